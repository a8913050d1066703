#!/usr/bin/env bash
# Builds the application with EDK II's own build (GCC5, RELEASE) for IA32,
# build/vyr_rescue.efi, for X64, build/vyr_rescue_x64.efi, and for AARCH64,
# build/vyr_rescue_aa64.efi (Debian's cross compiler, GCC5_AARCH64_PREFIX).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tools/edk2_env.sh
. "$ROOT/tools/edk2_env.sh"

# One build per architecture: each in its own folder, as a build of that
# architecture alone makes it.
for arch in IA32 X64 AARCH64; do
  if ! build -p VyrRescuePkg.dsc -a $arch -t GCC5 -b "$TARGET" -n "$(nproc)" -q "$@"; then
    # -q hides the compiler's words: build again to show them.
    build -p VyrRescuePkg.dsc -a $arch -t GCC5 -b "$TARGET" -n 1 "$@" 2>&1 \
      | grep -E 'error|warning|undefined reference|note:' | grep -v '^"gcc"' >&2 || true
    exit 1
  fi
done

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
convert() {  # ARCH IMAGE
  local out=$ROOT/build/edk2/${TARGET}_GCC5/$1/vyr_rescue/DEBUG nopath=$ROOT/build/${2%.efi}.nopath.efi
  (cd "$out" && GenFw -e UEFI_APPLICATION -o "$nopath" vyr_rescue.dll)
  python3 "$ROOT/tools/pe_add_resources.py" "$nopath" "$ROOT/build/vyr_rescue.res" "$ROOT/build/$2"
}
convert IA32 vyr_rescue.efi
convert X64 vyr_rescue_x64.efi
convert AARCH64 vyr_rescue_aa64.efi
echo "built build/vyr_rescue.efi (IA32), build/vyr_rescue_x64.efi (X64) and build/vyr_rescue_aa64.efi (AARCH64)"
