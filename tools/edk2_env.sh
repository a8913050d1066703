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
