#!/usr/bin/env bash
# The images are reproducible: a second copy of the sources, in a folder of
# another name and length, built later under another time zone, locale and
# umask, gives build/vyr_rescue.efi, build/vyr_rescue_x64.efi and
# build/vyr_rescue_aa64.efi byte for byte. The copy holds the tracked files as they are in the work tree
# (uncommitted edits included; a new file counts once git knows it), as a
# clean clone of them would.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
export VYR_CACHE=${VYR_CACHE:-$ROOT/.cache}
# The SBOM's date, for both builds: the copy has no history to read it from.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct)}
export SOURCE_DATE_EPOCH
TMP=$(mktemp -d "${TMPDIR:-/tmp}/vyr-reproducible-XXXXXX")
trap 'rm -rf "$TMP"' EXIT
"$ROOT/tools/build.sh" >"$TMP/build.log" 2>&1 || { cat "$TMP/build.log" >&2; exit 1; }
COPY=$TMP/another-clone.of-the-sources
mkdir -p "$COPY"
tree=$(git -C "$ROOT" stash create)
git -C "$ROOT" archive --format=tar "${tree:-HEAD}" | tar -x -C "$COPY"

sleep 1   # at least one second later than the first build
if ! (cd "$COPY" && umask 077 && TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 tools/build.sh \
        >"$TMP/build.log" 2>&1); then
  tail -n 30 "$TMP/build.log" >&2
  echo "reproducible: the copy in $COPY does not build" >&2
  exit 1
fi

for image in vyr_rescue.efi vyr_rescue_x64.efi vyr_rescue_aa64.efi; do
  if ! cmp -s "$ROOT/build/$image" "$COPY/build/$image"; then
    echo "reproducible: build/$image differs from the copy's:" >&2
    cmp -l "$ROOT/build/$image" "$COPY/build/$image" | head -n 20 >&2 || true
    ls -l "$ROOT/build/$image" "$COPY/build/$image" >&2
    exit 1
  fi
  echo "reproducible: build/$image is byte for byte the image of a copy in another folder" \
    "($(sha256sum < "$ROOT/build/$image" | cut -c1-16)...)"
done
