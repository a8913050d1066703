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
# SBAT: the shim project's header line, then the product's own:
# component, generation (SBAT_GENERATION: raised when a fault in an older
# version must be revoked), vendor, package, version, the vendor's address.
SBAT_URL=https://tarvex.example/korvane/sbat  # the maker's own before shipping
generation=$(tr -d '[:space:]' < "$ROOT/SBAT_GENERATION")
[[ $generation =~ ^[1-9][0-9]{0,8}$ ]] \
  || { echo "build: SBAT_GENERATION must be a number from 1: '$generation'" >&2; exit 1; }
company=$(sed -n 's/^#define VENDOR_COMPANY_NAME "\(.*\)"$/\1/p' "$ROOT/esp/vendor_name.h")
product=$(sed -n 's/^ *VALUE "ProductName", "\(.*\)"$/\1/p' "$ROOT/vyr_rescue.rc")
[[ -n $company && -n $product && $company$product != *,* ]] \
  || { echo "build: the maker's and the product's names for SBAT are missing or hold a comma" >&2; exit 1; }
printf '%s\n' "sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md" \
  "vyr_rescue,$generation,$company,$product,$VERSION,$SBAT_URL" > "$ROOT/build/vyr_rescue.sbat"
# The SBOM's date is the sources', as reproducible builds take it: the last
# commit's, else (a tree exported by git archive) the VERSION file's.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || stat -c %Y "$ROOT/VERSION")
fi
# GenFw names its input in the image's debug directory, and the build hands
# it the absolute path: the same conversion from the module's own folder
# names only the file, so no build path reaches the image, nor its length.
# The post-link step then adds the version resource, .sbat and .sbom, packs
# the page-aligned sections at 512 bytes in the file and sets NX_COMPAT.
convert() {  # ARCH IMAGE
  local module=$ROOT/build/edk2/${TARGET}_GCC5/$1/vyr_rescue
  local nopath=$ROOT/build/${2%.efi}.nopath.efi sbom=$ROOT/build/${2%.efi}.spdx.json
  (cd "$module/DEBUG" && GenFw -e UEFI_APPLICATION -o "$nopath" vyr_rescue.dll)
  python3 "$ROOT/tools/sbom.py" --arch "$1" --module-dir "$module" --edk2 "$EDK2" --root "$ROOT" \
    --created "$SOURCE_DATE_EPOCH" "$sbom"
  python3 "$ROOT/tools/pe_add_resources.py" "$nopath" "$ROOT/build/vyr_rescue.res" "$ROOT/build/$2" \
    --section .sbat="$ROOT/build/vyr_rescue.sbat" --section .sbom="$sbom" \
    --file-alignment 0x200 --nx-compat
}
convert IA32 vyr_rescue.efi
convert X64 vyr_rescue_x64.efi
convert AARCH64 vyr_rescue_aa64.efi
echo "built build/vyr_rescue.efi (IA32), build/vyr_rescue_x64.efi (X64) and build/vyr_rescue_aa64.efi (AARCH64)"
