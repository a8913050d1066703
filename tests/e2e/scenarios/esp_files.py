"""Bootloader recovery from the stick's main menu replaces the product's files
on an installed ESP through the firmware's own FAT driver: each file's new
bytes written whole under <name>.tmp, the old file deleted (the Delete
recorded in NVRAM first), the temporary renamed into place (or, where the
firmware refuses renames as U-Boot does, its bytes written under the name).
The driver's old bytes, which exist nowhere else, wait as a copy under
<name>.old until then. Before it, the put-right deals with what
interrupted replacements left beside or in place of a file."""
import hashlib
import os

import disk_images
import load_options
from scenario import BOOT_TIMEOUT, Drive, check, scenario


def sha256(data):
    return hashlib.sha256(data).hexdigest()


@scenario
def bootloader_recovery_replaces_files_on_real_fat(env):
    gui = b"vyrgui component, new\n"
    stick = env.rescue_stick(extra_files={"\\EFI\\Tarvex\\vyrgui_x86.efi": gui})
    with open(disk_images.PRODUCT_IMAGE, "rb") as f:
        product = f.read()
    with open(disk_images.test_image("vyrdrv.efi"), "rb") as f:
        driver = f.read()
    windows = disk_images.test_image("winboot.efi")
    # Installed: the product's loader in bootmgfw.efi, Microsoft's file kept
    # as bootm_bk.efi. vyrgui.efi is under no name, its bytes only under the
    # aside name: the put-right moves them back before the recovery replaces
    # the file. vyrdrv.efi has a temporary and an aside copy beside it, as a
    # cut before its old file's Delete leaves them: beside the file in place,
    # with no record, they are leftovers, which go.
    disk = disk_images.windows_disk(env.path("disk.img"), extra_files={
        "\\EFI\\Microsoft\\Boot\\bootmgfw.efi": product,
        "\\EFI\\Microsoft\\Boot\\bootm_bk.efi": windows,
        "\\EFI\\Tarvex\\Boot\\vyrldr.efi": b"loader, old\n",
        "\\EFI\\Tarvex\\Boot\\vyrgui.efi.old": b"vyrgui, old\n",
        "\\EFI\\Tarvex\\Boot\\vyrdrv.efi": b"driver, old\n",
        "\\EFI\\Tarvex\\Boot\\vyrdrv.efi.old": b"driver, older\n",
        "\\EFI\\Tarvex\\Boot\\vyrdrv.efi.tmp": b"driver, half a copy\n",
    })
    before = disk.esp.tree()
    # The Windows entry that the product's own entry is made from.
    env.seed_boot_entries({0x10: load_options.windows_boot_manager_option(disk)}, first=[0x10],
                          other_drives=[Drive(disk.path, "sata")])
    env.next_boot_from_stick()

    with env.boot([Drive(stick), Drive(disk.path, "sata")]) as machine:
        machine.expect("Type 1..7 to select option: ", BOOT_TIMEOUT)
        machine.type("4")
        machine.press("enter")
        machine.expect("Are you sure you want to restore Bootloader? [y/n]: ")
        machine.type("y")
        machine.press("enter")
        output = machine.expect("Press any key to continue..", BOOT_TIMEOUT)
        check("Bootloader recovery has completed successfully." in output,
              "the recovery did not complete:\n" + output)
        check("error" not in output, "the recovery reported an error:\n" + output)
        machine.press("enter")
        machine.expect("Type 1..7 to select option: ")
        machine.type("7")
        machine.press("enter")
        check(machine.wait_exit(BOOT_TIMEOUT) == "reset", "Reboot did not reset")

    expected = dict(before)
    for leftover in ("\\EFI\\Tarvex\\Boot\\vyrgui.efi.old", "\\EFI\\Tarvex\\Boot\\vyrdrv.efi.old",
                     "\\EFI\\Tarvex\\Boot\\vyrdrv.efi.tmp"):
        del expected[leftover]
    expected.update({
        "\\EFI\\Microsoft\\Boot\\bootmgfw.efi": sha256(product),
        "\\EFI\\Tarvex\\Boot\\vyrldr.efi": sha256(product),
        "\\EFI\\Tarvex\\Boot\\vyrgui.efi": sha256(gui),
        "\\EFI\\Tarvex\\Boot\\vyrdrv.efi": sha256(driver),
    })
    # The stick's signature files come along.
    for name in ("vyrldr.sig", "vyrgui.sig", "vyrdrv.sig"):
        with open(os.path.join(disk_images.TEST_COMPONENTS, disk_images.medium_name(name)),
                  "rb") as f:
            expected["\\EFI\\Tarvex\\Boot\\" + name] = sha256(f.read())
    after = disk.esp.tree()
    changed = sorted(p for p in set(expected) | set(after) if expected.get(p) != after.get(p))
    check(not changed, "the ESP differs from the expected tree at %s" % changed)
