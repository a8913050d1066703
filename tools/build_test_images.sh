#!/usr/bin/env bash
# Builds the test-only firmware images of tests/firmware/ with EDK II's own
# build (GCC5, RELEASE), like the product but apart from it, for IA32 into
# build/test-images/, for X64 into build/test-images/x64/ and for AARCH64
# into build/test-images/aa64/: vyrdrv.efi
# (driver simulator), winboot.efi (stand-in Windows boot manager), fwtool.efi
# (boot entries and image test tool), vyrgui.efi (stand-in component),
# nxprobe.efi (writes into its own code section); and
# components/, the *_x86.*, *_x64.* and *_aa64.* files of a test rescue medium.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tools/edk2_env.sh
. "$ROOT/tools/edk2_env.sh"

# From a folder without an INF: in the repo root, build would take
# vyr_rescue.inf for the module to build.
for arch in IA32 X64 AARCH64; do
  (cd "$CONF_PATH" && build -p tests/firmware/TestImages.dsc -a $arch -t GCC5 -b "$TARGET" -n "$(nproc)" -q "$@")
done

RES=$ROOT/build/test-res
mkdir -p "$RES"
CHECK=$ROOT/tests/firmware/check_version_resource.py
COMPONENT_VERSION=6.0.1
llvm-rc -fo "$RES/winboot.res" -- "$ROOT/tests/firmware/winboot.rc"
component_res() {  # name description
  llvm-rc -I "$ROOT" -D "COMPONENT_NAME=\"$1\"" -D "COMPONENT_FILE=\"$1.efi\"" \
    -D "COMPONENT_DESCRIPTION=\"$2\"" -D "COMPONENT_VERSION=\"$COMPONENT_VERSION\"" \
    -D "COMPONENT_VERSION_BINARY=${COMPONENT_VERSION//./,},0" \
    -fo "$RES/$1.res" -- "$ROOT/tests/firmware/component.rc"
}
component_res vyrdrv "Encryption driver simulator (test stand-in)"
component_res vyrgui "vyrgui component (test stand-in)"
company=$(sed -n 's/^#define VENDOR_COMPANY_NAME "\(.*\)"$/\1/p' "$ROOT/esp/vendor_name.h")

images() {  # architecture destination
  local out=$ROOT/build/test-edk2/${TARGET}_GCC5/$1 dest=$2 name
  mkdir -p "$dest"
  cp "$out/fwtool.efi" "$dest/fwtool.efi"
  cp "$out/nxprobe.efi" "$dest/nxprobe.efi"

  # Version resources, by the same post-link step as the product's. The
  # stand-in Windows boot manager names "Microsoft Corporation", as
  # Microsoft's file does, so that the application takes it for Microsoft's;
  # the component stand-ins name the maker, as the product's own files do.
  python3 "$ROOT/tools/pe_add_resources.py" "$out/winboot.efi" "$RES/winboot.res" "$dest/winboot.efi"
  /usr/bin/python3 "$CHECK" "$dest/winboot.efi" "CompanyName=Microsoft Corporation" \
    "ProductName=Microsoft Windows Operating System" "FileDescription=Boot Manager"
  for name in vyrdrv vyrgui; do
    python3 "$ROOT/tools/pe_add_resources.py" "$out/$name.efi" "$RES/$name.res" "$dest/$name.efi"
    /usr/bin/python3 "$CHECK" "$dest/$name.efi" "CompanyName=$company" \
      "ProductVersion=$COMPONENT_VERSION"
  done
}
DEST=$ROOT/build/test-images
images IA32 "$DEST"
images X64 "$DEST/x64"
images AARCH64 "$DEST/aa64"

# The components folder of a test rescue medium: every \EFI\Tarvex\*_x86.*,
# *_x64.* and *_aa64.* file but the product's own images. The signature files are
# placeholders: the application only copies and deletes them.
COMPONENTS=$DEST/components
rm -rf "$COMPONENTS"
mkdir -p "$COMPONENTS"
component_set() {  # suffix images-folder note
  cp "$2/vyrdrv.efi" "$COMPONENTS/vyrdrv_$1.efi"
  cp "$2/vyrgui.efi" "$COMPONENTS/vyrgui_$1.efi"
  for name in vyrldr vyrdrv vyrgui; do
    printf 'Test stand-in; never ships. A placeholder for the signature of %s.efi%s.\n' \
      "$name" "$3" > "$COMPONENTS/${name}_$1.sig"
  done
}
component_set x86 "$DEST" ""
component_set x64 "$DEST/x64" " (x64)"
component_set aa64 "$DEST/aa64" " (aa64)"

echo "built build/test-images/{,x64/,aa64/}{vyrdrv,winboot,fwtool,vyrgui,nxprobe}.efi and build/test-images/components/"
