# Sourced by the build scripts, with ROOT set: the machine set up, and the
# environment of EDK II's build. The repo is the workspace (it may be
# cloned under any folder name); MdePkg comes from the EDK II tree.
"$ROOT/tools/setup.sh"
EDK2=$(cat "${VYR_CACHE:-$ROOT/.cache}/edk2-path")
TARGET=${VYR_BUILD_TARGET:-RELEASE}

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

# AArch64: Debian's cross compiler, and the helper object that EDK II's LTO
# link of AArch64 modules names (-llto-aarch64), assembled from the tree as
# Debian's own edk2 build does, into build/lto-aarch64/ (the DSCs' -L).
export GCC5_AARCH64_PREFIX=aarch64-linux-gnu-
LTO_AARCH64=$ROOT/build/lto-aarch64/liblto-aarch64.a
if [ ! -f "$LTO_AARCH64" ]; then
  mkdir -p "${LTO_AARCH64%/*}"
  "${GCC5_AARCH64_PREFIX}gcc" -c -fpic "$EDK2/ArmPkg/Library/GccLto/liblto-aarch64.s" -o "$LTO_AARCH64.tmp"
  mv "$LTO_AARCH64.tmp" "$LTO_AARCH64"
fi
