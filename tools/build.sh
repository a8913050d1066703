#!/usr/bin/env bash
# Builds build/vyr_rescue.efi with EDK II's own build (GCC5, IA32, RELEASE).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tools/edk2_env.sh
. "$ROOT/tools/edk2_env.sh"

if ! build -p VyrRescuePkg.dsc -a IA32 -t GCC5 -b "$TARGET" -n "$(nproc)" -q "$@"; then
  # -q hides the compiler's words: build again to show them.
  build -p VyrRescuePkg.dsc -a IA32 -t GCC5 -b "$TARGET" -n 1 "$@" 2>&1 \
    | grep -E 'error|warning|undefined reference|note:' | grep -v '^"gcc"' >&2 || true
  exit 1
fi

OUT=$ROOT/build/edk2/${TARGET}_GCC5/IA32

# The image's version resource, from the one version number in VERSION.
VERSION=$(tr -d '[:space:]' < "$ROOT/VERSION")
# At most 12 characters: the system information screen shows no more.
if ! [[ $VERSION =~ ^[0-9]{1,5}(\.[0-9]{1,5}){0,3}$ ]] || [ ${#VERSION} -gt 12 ]; then
  echo "build: VERSION must be one to four numbers joined by dots, at most 12 characters: '$VERSION'" >&2
  exit 1
fi
IFS=. read -r -a version_parts <<< "$VERSION"
for part in "${version_parts[@]}"; do
  [ "$part" -le 65535 ] || { echo "build: VERSION parts must not exceed 65535: '$VERSION'" >&2; exit 1; }
done
while [ ${#version_parts[@]} -lt 4 ]; do version_parts+=(0); done
inf_version=$(sed -n 's/^ *VERSION_STRING *= *//p' "$ROOT/vyr_rescue.inf" | tr -d '[:space:]')
[ "$inf_version" = "$VERSION" ] \
  || { echo "build: vyr_rescue.inf's VERSION_STRING ($inf_version) must follow VERSION ($VERSION)" >&2; exit 1; }
# "--": llvm-rc reads a path such as /c... as one of its /-options.
llvm-rc -I "$ROOT" -D "VYR_VERSION=\"$VERSION\"" \
  -D "VYR_VERSION_BINARY=$(IFS=,; echo "${version_parts[*]}")" \
  -fo "$ROOT/build/vyr_rescue.res" -- "$ROOT/vyr_rescue.rc"
# GenFw names its input in the image's debug directory, and the build hands
# it the absolute path: the same conversion from the module's own folder
# names only the file, so no build path reaches the image, nor its length.
(cd "$OUT/vyr_rescue/DEBUG" && GenFw -e UEFI_APPLICATION -o "$ROOT/build/vyr_rescue.nopath.efi" vyr_rescue.dll)
python3 "$ROOT/tools/pe_add_resources.py" "$ROOT/build/vyr_rescue.nopath.efi" \
  "$ROOT/build/vyr_rescue.res" "$ROOT/build/vyr_rescue.efi"
echo "built build/vyr_rescue.efi"
