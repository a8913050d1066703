#!/usr/bin/env bash
# Idempotent machine set-up: Debian packages, an EDK II tree and its BaseTools.
# Does nothing when everything is already in place.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
CACHE=${VYR_CACHE:-$ROOT/.cache}
STAMP_PKGS=$CACHE/.packages-v1

# The 32-bit compilers are gcc-12-multilib and g++-12-multilib, not the
# gcc-multilib metapackage: Debian makes that one conflict with every cross
# compiler, for its /usr/include/asm link, which linux-libc-dev:i386 stands
# in for (its own folder, which -m32 builds search).
PACKAGES=(
  build-essential gcc-12-multilib g++-12-multilib linux-libc-dev:i386 nasm uuid-dev python3 file
  cmake ninja-build googletest dpkg-dev
  qemu-system-x86 ovmf-ia32 ovmf mtools dosfstools gdisk u-boot-qemu
  gcc-aarch64-linux-gnu g++-aarch64-linux-gnu qemu-system-arm qemu-efi-aarch64
  clang lld llvm binutils-mingw-w64-i686 python3-pefile libimage-exiftool-perl
  libclang-rt-14-dev sbsigntool efitools openssl
)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

mkdir -p "$CACHE"

missing_packages() {
  local p
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || echo "$p"
  done
}

if [ ! -f "$STAMP_PKGS" ] || [ -n "$(missing_packages)" ]; then
  miss=$(missing_packages | tr '\n' ' ')
  if [ -n "$miss" ]; then
    echo "setup: installing Debian packages: $miss"
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      $SUDO dpkg --add-architecture i386
    fi
    $SUDO apt-get update -qq
    # dpkg's words go to a log, shown when the install fails.
    if ! DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $miss \
        >"$CACHE/apt-install.log" 2>&1; then
      tail -n 40 "$CACHE/apt-install.log" >&2
      exit 1
    fi
  fi
  touch "$STAMP_PKGS"
fi

# EDK II: the tree named by EDK2_DIR, else Debian's edk2 source package.
if [ -n "${EDK2_DIR:-}" ]; then
  EDK2=$EDK2_DIR
else
  EDK2=$(ls -d "$CACHE"/edk2-*/ 2>/dev/null | head -n 1 || true)
  EDK2=${EDK2%/}
  if [ -z "$EDK2" ] || [ ! -f "$EDK2/edksetup.sh" ]; then
    # A deb-src entry may be there with its index not yet fetched.
    if ! apt-get source --print-uris edk2 >/dev/null 2>&1; then
      $SUDO apt-get update -qq
    fi
    if ! apt-get source --print-uris edk2 >/dev/null 2>&1; then
      # deb-src entries for the mirrors this machine already uses, in files of
      # our own, whichever format (one-line or deb822) the machine has.
      echo "setup: adding deb-src entries under /etc/apt/sources.list.d/"
      $SUDO "$ROOT/tools/apt_deb_src.sh" /etc/apt
      $SUDO apt-get update -qq
    fi
    echo "setup: fetching the edk2 source package into $CACHE"
    (cd "$CACHE" && apt-get source -qq edk2 >/dev/null)
    EDK2=$(ls -d "$CACHE"/edk2-*/ | head -n 1)
    EDK2=${EDK2%/}
  fi
fi
[ -f "$EDK2/edksetup.sh" ] || { echo "setup: no EDK II tree at $EDK2" >&2; exit 1; }

if [ ! -x "$EDK2/BaseTools/Source/C/bin/GenFw" ]; then
  echo "setup: building EDK II BaseTools"
  # BaseTools' own tests run ${PYTHON_COMMAND}, else python, which Debian 12
  # has not without python-is-python3.
  make -s -C "$EDK2/BaseTools" -j"$(nproc)" PYTHON_COMMAND=python3 >"$CACHE/basetools.log" 2>&1 \
    || { tail -n 40 "$CACHE/basetools.log" >&2; exit 1; }
fi

echo "$EDK2" > "$CACHE/edk2-path"
