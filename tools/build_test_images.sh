#!/usr/bin/env bash
# Builds the test-only firmware images of tests/firmware/ with EDK II's own
# build (GCC5, IA32, RELEASE), like the product but apart from it, into
# build/test-images/: vyrdrv.efi (driver simulator), winboot.efi (stand-in
# Windows boot manager), fwtool.efi (boot entries and image test tool),
# vyrgui.efi (stand-in component), and components/, the *_x86.* files of a
# test rescue medium.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tools/edk2_env.sh
. "$ROOT/tools/edk2_env.sh"

# From a folder without an INF: in the repo root, build would take
# vyr_rescue.inf for the module to build.
(cd "$CONF_PATH" && build -p tests/firmware/TestImages.dsc -a IA32 -t GCC5 -b "$TARGET" -n "$(nproc)" -q "$@")

OUT=$ROOT/build/test-edk2/${TARGET}_GCC5/IA32
DEST=$ROOT/build/test-images
RES=$ROOT/build/test-res
mkdir -p "$DEST" "$RES"
cp "$OUT/fwtool.efi" "$DEST/fwtool.efi"

# Version resources, by the same post-link step as the product's. The
# stand-in Windows boot manager names "Microsoft Corporation", as Microsoft's
# file does, so that the application takes it for Microsoft's; the
# component stand-ins name the maker, as the product's own files do.
# "--": llvm-rc reads a path such as /c... as one of its /-options.
llvm-rc -fo "$RES/winboot.res" -- "$ROOT/tests/firmware/winboot.rc"
python3 "$ROOT/tools/pe_add_resources.py" "$OUT/winboot.efi" "$RES/winboot.res" "$DEST/winboot.efi"
CHECK=$ROOT/tests/firmware/check_version_resource.py
/usr/bin/python3 "$CHECK" "$DEST/winboot.efi" "CompanyName=Microsoft Corporation" \
  "ProductName=Microsoft Windows Operating System" "FileDescription=Boot Manager"

COMPONENT_VERSION=6.0.1
component() {  # name description
  llvm-rc -I "$ROOT" -D "COMPONENT_NAME=\"$1\"" -D "COMPONENT_FILE=\"$1.efi\"" \
    -D "COMPONENT_DESCRIPTION=\"$2\"" -D "COMPONENT_VERSION=\"$COMPONENT_VERSION\"" \
    -D "COMPONENT_VERSION_BINARY=${COMPONENT_VERSION//./,},0" \
    -fo "$RES/$1.res" -- "$ROOT/tests/firmware/component.rc"
  python3 "$ROOT/tools/pe_add_resources.py" "$OUT/$1.efi" "$RES/$1.res" "$DEST/$1.efi"
  company=$(sed -n 's/^#define VENDOR_COMPANY_NAME "\(.*\)"$/\1/p' "$ROOT/esp/vendor_name.h")
  /usr/bin/python3 "$CHECK" "$DEST/$1.efi" "CompanyName=$company" \
    "ProductVersion=$COMPONENT_VERSION"
}
component vyrdrv "Encryption driver simulator (test stand-in)"
component vyrgui "vyrgui component (test stand-in)"

# The components folder of a test rescue medium: every \EFI\Tarvex\*_x86.*
# file but the product's own image. The signature files are placeholders:
# the application only copies and deletes them.
COMPONENTS=$DEST/components
rm -rf "$COMPONENTS"
mkdir -p "$COMPONENTS"
cp "$DEST/vyrdrv.efi" "$COMPONENTS/vyrdrv_x86.efi"
cp "$DEST/vyrgui.efi" "$COMPONENTS/vyrgui_x86.efi"
for name in vyrldr vyrdrv vyrgui; do
  printf 'Test stand-in; never ships. A placeholder for the signature of %s.efi.\n' "$name" \
    > "$COMPONENTS/${name}_x86.sig"
done

echo "built build/test-images/{vyrdrv,winboot,fwtool,vyrgui}.efi and build/test-images/components/"
