"""Two disks, each with its own Windows ESP, and the Windows Boot Manager's
entry naming one of them: the rescue stick's bootloader recovery installs
on that one, in either order of the disks, asks nothing, and leaves the
other disk's ESP as it was; the next start from the disk goes through the
product."""
import disk_images
from scenario import BOOT_TIMEOUT, Drive, check, scenario
from stories import (ADVANCED_PROMPT, BANNER, BOOTMGFW, BOOTM_BK, PAUSE, PRODUCT_ENTRY_STARTS,
                     files_of, reboot_from_main_menu, recovery_with_overwrite)

CHOICE_LIST = "More than one volume may be the ESP of this PC:"
LOADER = "\\EFI\\Tarvex\\Boot\\vyrldr.efi"


def install_beside_a_second_windows_disk(env, other_first):
    other = disk_images.windows_disk(env.path("other.img"), env.images["winboot"], arch=env.arch)
    disk, _ = env.windows_machine()
    untouched = files_of(other.esp)
    fresh = files_of(disk.esp)
    stick = env.rescue_stick()
    disks = [Drive(other.path, "sata"), Drive(disk.path, "sata")]
    if not other_first:
        disks.reverse()
    with env.boot([Drive(stick)] + disks, "install") as machine:
        recovery_with_overwrite(machine)
        output = machine.expect("Bootloader recovery has completed successfully.\n")
        check(CHOICE_LIST not in output, "the recovery asked which ESP:\n" + output)
        check("Error" not in output, "the recovery failed:\n" + output)
        machine.expect(PAUSE)
        machine.press("enter")
        machine.expect(ADVANCED_PROMPT)
        machine.press("esc")
        reboot_from_main_menu(machine)

    check(files_of(other.esp) == untouched, "the second disk's ESP was changed")
    installed = files_of(disk.esp)
    check(LOADER in installed, "the product's loader is not on the ESP the Windows entry names")
    check(installed.get(BOOTM_BK) == fresh[BOOTMGFW],
          "the Windows ESP's boot manager was not kept as bootm_bk.efi")

    # The disks alone, in the same order: the firmware starts the product's
    # entry, which leads to the pre-boot prompt.
    with env.boot(disks, "preboot") as machine:
        machine.expect_re(PRODUCT_ENTRY_STARTS.pattern, BOOT_TIMEOUT)
        machine.expect(BANNER)


@scenario
def two_windows_disks_the_other_first(env):
    install_beside_a_second_windows_disk(env, other_first=True)


@scenario
def two_windows_disks_the_other_second(env):
    install_beside_a_second_windows_disk(env, other_first=False)


@scenario(arch="x64")
def x64_two_windows_disks_the_other_first(env):
    install_beside_a_second_windows_disk(env, other_first=True)
