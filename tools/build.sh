#!/usr/bin/env bash
# Builds build/vyr_rescue.efi with EDK II's own build (GCC5, IA32, RELEASE).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/tools/setup.sh"
EDK2=$(cat "${VYR_CACHE:-$ROOT/.cache}/edk2-path")
TARGET=${VYR_BUILD_TARGET:-RELEASE}

# The repo is the workspace (it may be cloned under any folder name);
# MdePkg comes from the EDK II tree.
export WORKSPACE=$ROOT
export PACKAGES_PATH=$EDK2
export EDK_TOOLS_PATH=$EDK2/BaseTools
export CONF_PATH=$ROOT/build/Conf
mkdir -p "$CONF_PATH"
for f in target.txt tools_def.txt build_rule.txt; do
  [ -f "$CONF_PATH/$f" ] || cp "$EDK2/BaseTools/Conf/${f%.txt}.template" "$CONF_PATH/$f"
done

set +u
# shellcheck disable=SC1091
. "$EDK2/edksetup.sh" >/dev/null
set -u

build -p VyrRescuePkg.dsc -a IA32 -t GCC5 -b "$TARGET" -n "$(nproc)" -q "$@"

OUT=$ROOT/build/edk2/${TARGET}_GCC5/IA32
cp "$OUT/vyr_rescue.efi" "$ROOT/build/vyr_rescue.efi"
echo "built build/vyr_rescue.efi"
