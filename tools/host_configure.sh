# shellcheck shell=bash
# Sourced by the scripts that build the host programs of tests/host, with
# ROOT set. host_configure ARCH FOLDER [CMAKE-OPTION...] configures FOLDER
# for ARCH's width (IA32 or X64) against the product's EDK II build of that
# architecture; CC and CXX, where set, choose the compilers.
host_configure() {
  local arch=$1 folder=$2 edk2
  shift 2
  edk2=$(cat "${VYR_CACHE:-$ROOT/.cache}/edk2-path")
  cmake -S "$ROOT/tests/host" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVYR_ARCH="$arch" \
    -DEDK2_DIR="$edk2" -DEDK2_BUILD="$ROOT/build/edk2/${VYR_BUILD_TARGET:-RELEASE}_GCC5/$arch" \
    "$@" >/dev/null
}
