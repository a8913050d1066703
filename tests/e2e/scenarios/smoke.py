"""The product image boots from the rescue stick under real firmware."""
import hashlib

import disk_images
import vm
from scenario import BOOT_TIMEOUT, Drive, check, scenario


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@scenario
def product_waits_for_a_key_then_returns(env):
    stick = env.rescue_stick()
    volume = disk_images.FatVolume(stick, disk_images.PARTITION_START_LBA * disk_images.SECTOR)
    before = volume.tree()
    product = sha256_of(disk_images.PRODUCT_IMAGE)
    check(before.get("\\EFI\\Boot\\bootia32.efi") == product and
          before.get("\\EFI\\Tarvex\\vyrldr_x86.efi") == product and
          before.get("\\EFI\\Tarvex\\vyrdrv_x86.efi") ==
          sha256_of(disk_images.test_image("vyrdrv.efi")),
          "the stick is not laid out as the rescue medium: %s" % sorted(before))
    with env.boot([Drive(stick)]) as machine:
        machine.expect_re(vm.FIRMWARE_BOOTS.pattern, BOOT_TIMEOUT)
        machine.expect("Press any key to continue..", BOOT_TIMEOUT)
        machine.press("enter")
        # The application returned success: OVMF does not try the next entry
        # but opens its own boot manager menu.
        machine.expect_re(vm.FIRMWARE_FRONT_PAGE.pattern, BOOT_TIMEOUT)
    check(volume.tree() == before, "the boot changed files on the stick")
