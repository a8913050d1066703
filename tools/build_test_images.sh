#!/usr/bin/env bash
# Builds the test-only firmware images of tests/firmware/ with EDK II's own
# build (GCC5, IA32, RELEASE), like the product but apart from it, into
# build/test-images/: vyrdrv.efi (driver simulator), winboot.efi (stand-in
# Windows boot manager) and fwtool.efi (boot entries and image test tool).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tools/edk2_env.sh
. "$ROOT/tools/edk2_env.sh"

# From a folder without an INF: in the repo root, build would take
# vyr_rescue.inf for the module to build.
(cd "$CONF_PATH" && build -p tests/firmware/TestImages.dsc -a IA32 -t GCC5 -b "$TARGET" -n "$(nproc)" -q "$@")

OUT=$ROOT/build/test-edk2/${TARGET}_GCC5/IA32
DEST=$ROOT/build/test-images
mkdir -p "$DEST"
for image in vyrdrv winboot fwtool; do
  cp "$OUT/$image.efi" "$DEST/$image.efi"
done

# Version resources. The stand-in Windows boot manager must name
# "Microsoft Corporation" in its resources, as Microsoft's file does, for the
# application to take it for Microsoft's. The same post-link tool that gives
# vyr_rescue.efi its version resource stamps it here; until that tool is in
# tools/, the stand-in goes without one and says so.
# HOOK(version resource): call the tool on "$DEST/winboot.efi" with
#   CompanyName "Microsoft Corporation", ProductName "Microsoft Windows
#   Operating System", FileDescription "Boot Manager".
echo "build_test_images: note: winboot.efi has no version resource yet (no tool in tools/)" >&2

echo "built build/test-images/{vyrdrv,winboot,fwtool}.efi"
