#!/usr/bin/env bash
# Boots build/vyr_rescue.efi as the default boot file of a FAT stick under
# OVMF IA32 and checks that it reached its console.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
IMAGE=$ROOT/build/vyr_rescue.efi
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

OVMF_CODE=/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd
cp /usr/share/OVMF/OVMF32_VARS_4M.fd "$WORK/vars.fd"

dd if=/dev/zero of="$WORK/stick.img" bs=1M count=16 status=none
mformat -i "$WORK/stick.img" ::
mmd -i "$WORK/stick.img" ::/EFI ::/EFI/Boot
mcopy -i "$WORK/stick.img" "$IMAGE" ::/EFI/Boot/bootia32.efi

timeout 180 qemu-system-i386 -machine q35,smm=on,accel=tcg -m 256 \
  -global driver=cfi.pflash01,property=secure,value=on \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$OVMF_CODE" \
  -drive if=pflash,format=raw,unit=1,file="$WORK/vars.fd" \
  -drive if=none,id=stick,format=raw,file="$WORK/stick.img" \
  -device qemu-xhci -device usb-storage,drive=stick,removable=on \
  -display none -no-reboot -serial file:"$WORK/serial.log" \
  -monitor none -nodefaults -vga none &
QEMU=$!

for _ in $(seq 1 170); do
  if grep -q "Press any key to continue\.\." "$WORK/serial.log" 2>/dev/null; then
    kill "$QEMU" 2>/dev/null || true
    wait "$QEMU" 2>/dev/null || true
    echo "boot smoke: vyr_rescue.efi started under OVMF IA32 and waits for a key"
    exit 0
  fi
  sleep 1
done
kill "$QEMU" 2>/dev/null || true
echo "boot smoke: the application's console text never appeared; serial log:" >&2
tr -d '\033' < "$WORK/serial.log" | tail -c 2000 >&2
exit 1
