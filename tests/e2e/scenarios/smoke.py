"""The product image boots from the rescue stick under real firmware."""
import hashlib

import disk_images
import vm
from scenario import BOOT_TIMEOUT, Drive, check, scenario


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@scenario
def rescue_stick_shows_the_main_menu_and_reboots(env):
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
        machine.expect("                Korvane Full Disk Encryption             ", BOOT_TIMEOUT)
        machine.expect("[7] Reboot")
        machine.expect("Type 1..7 to select option: ")
        machine.type("7")
        machine.press("enter")
        reason = machine.wait_exit(BOOT_TIMEOUT)
        check(reason == "reset", "Reboot ended the machine by %s, not a reset" % reason)
    check(volume.tree() == before, "the boot changed files on the stick")
