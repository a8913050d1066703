"""Story 5, a Windows update: Microsoft's boot manager is back in both of
its places while the product's backups exist. The next boot from the disk
puts the product's loader back and starts the new boot manager."""
import disk_images
from scenario import BOOT_TIMEOUT, Drive, check, scenario
from stories import (BANNER, BOOTIA32, BOOTMGFW, BOOTM_BK, BOOT_BK, PRODUCT_ENTRY_STARTS,
                     check_started_through_entry, contents, files_of, sha256,
                     state, unlock, windows_started)


def _update_puts_its_boot_manager_back(env):
    # A newer boot manager: Microsoft's resources, other bytes.
    fallback = disk_images.fallback_boot(env.arch)
    updated = contents(env.images["winboot"]) + b"\0" * 4096
    disk, windows, _ = env.installed_machine(state().text(), extra_files={
        BOOTMGFW: updated, fallback: updated})
    before = files_of(disk.esp)
    with env.boot([Drive(disk.path, "sata")]) as machine:
        machine.expect_re(PRODUCT_ENTRY_STARTS.pattern, BOOT_TIMEOUT)
        machine.expect(BANNER)
        unlock(machine)
        check_started_through_entry(windows_started(machine), windows, BOOTM_BK)
    product = sha256(contents(env.images["product"]))
    expected = dict(before)
    expected.update({BOOTMGFW: product, BOOTM_BK: sha256(updated), fallback: product,
                     BOOT_BK: sha256(updated)})
    expected.pop(disk_images.PRODUCT_DIR + "vyr.cfg")     # the driver counts the hand-off
    got = files_of(disk.esp)
    got.pop(disk_images.PRODUCT_DIR + "vyr.cfg", None)
    check(got == expected, "the ESP after the boot: %s" % sorted(
        p for p in set(got) | set(expected) if got.get(p) != expected.get(p)))


@scenario
def windows_update_puts_its_boot_manager_back(env):
    _update_puts_its_boot_manager_back(env)


# On an X64 PC the fallback boot file that the update brings back is bootx64.efi.
@scenario(arch="x64")
def x64_windows_update_puts_its_boot_manager_back(env):
    _update_puts_its_boot_manager_back(env)


@scenario
def windows_update_cut_short_before_the_rename_into_place(env):
    # The loader's copy over the updated boot manager lost power after the
    # old file's Delete, before the rename into place, and no record in
    # NVRAM says so (a store wiped since): bootmgfw.efi is missing, the new
    # bytes wait whole under the temporary name, the updated boot manager
    # is bootm_bk.efi, and an aside copy of it is there too, which goes
    # once the file is back.
    updated = contents(disk_images.test_image("winboot.efi")) + b"\0" * 4096
    product_image = contents(disk_images.PRODUCT_IMAGE)
    disk, windows, _ = env.installed_machine(state().text(), extra_files={
        BOOTMGFW + ".old": updated, BOOTMGFW + ".tmp": product_image, BOOTM_BK: updated})
    disk.esp.delete(BOOTMGFW)
    before = files_of(disk.esp)
    with env.boot([Drive(disk.path, "sata")]) as machine:
        machine.expect_re(PRODUCT_ENTRY_STARTS.pattern, BOOT_TIMEOUT)
        check(machine.expect(BANNER).endswith(
            "File %s put back after an interrupted replacement\n" % BOOTMGFW),
              "the boot manager was not put back before the pre-boot prompt")
        unlock(machine)
        check_started_through_entry(windows_started(machine), windows, BOOTM_BK)
    expected = dict(before)
    expected[BOOTMGFW] = sha256(product_image)
    for leftover in (BOOTMGFW + ".old", BOOTMGFW + ".tmp"):
        expected.pop(leftover)
    expected.pop(disk_images.PRODUCT_DIR + "vyr.cfg")
    got = files_of(disk.esp)
    got.pop(disk_images.PRODUCT_DIR + "vyr.cfg", None)
    check(got == expected, "the ESP after the boot: %s" % sorted(
        p for p in set(got) | set(expected) if got.get(p) != expected.get(p)))


def _clusters(size, cluster):
    return -(-size // cluster) * cluster


@scenario
def windows_update_on_a_nearly_full_esp(env):
    # The ESP has room for the new bytes of each file the boot replaces, but
    # not for a copy of the new boot manager beside the old one: the first
    # copies overwrite in place (their old bytes are kept elsewhere or their
    # source stays), the last has room to keep its old file until the end.
    boot_manager = contents(disk_images.test_image("winboot.efi"))
    previous = boot_manager + b"\0" * (128 * 1024)
    updated = boot_manager + b"\0" * (160 * 1024)
    disk, windows, _ = env.installed_machine(state().text(), extra_files={
        BOOTMGFW: updated, BOOTIA32: updated, BOOTM_BK: previous, BOOT_BK: previous})
    cluster = disk.esp.cluster_bytes()
    # What deleting bootm_bk.efi and writing it anew needs, and a few
    # clusters for the driver's state file, which grows as it counts.
    room = _clusters(len(updated), cluster) - _clusters(len(previous), cluster) + 4 * cluster
    check(room < _clusters(len(updated), cluster),
          "no room for a second copy of the boot manager")
    disk.esp.fill("\\filler.bin", room)
    before = files_of(disk.esp)
    with env.boot([Drive(disk.path, "sata")]) as machine:
        machine.expect_re(PRODUCT_ENTRY_STARTS.pattern, BOOT_TIMEOUT)
        machine.expect(BANNER)
        unlock(machine)
        check_started_through_entry(windows_started(machine), windows, BOOTM_BK)
    product = sha256(contents(disk_images.PRODUCT_IMAGE))
    expected = dict(before)
    expected.update({BOOTMGFW: product, BOOTM_BK: sha256(updated), BOOTIA32: product,
                     BOOT_BK: sha256(updated)})
    expected.pop(disk_images.PRODUCT_DIR + "vyr.cfg")
    got = files_of(disk.esp)
    got.pop(disk_images.PRODUCT_DIR + "vyr.cfg", None)
    check(got == expected, "the ESP after the boot: %s" % sorted(
        p for p in set(got) | set(expected) if got.get(p) != expected.get(p)))


@scenario
def windows_update_over_a_file_without_a_creation_date(env):
    # The boot manager that the update left was written without the
    # optional creation date, which FAT reads back as a time its SetInfo
    # refuses: its replacement (read, copied to bootm_bk.efi, deleted) must
    # not trip over that.
    updated = contents(disk_images.test_image("winboot.efi")) + b"\0" * 4096
    disk, windows, _ = env.installed_machine(state().text(), extra_files={BOOTMGFW: updated})
    disk.esp.clear_creation_date(BOOTMGFW, disk_images.ESP_SIZE_MIB * 1024 * 1024)
    with env.boot([Drive(disk.path, "sata")]) as machine:
        machine.expect_re(PRODUCT_ENTRY_STARTS.pattern, BOOT_TIMEOUT)
        machine.expect(BANNER)
        unlock(machine)
        check_started_through_entry(windows_started(machine), windows, BOOTM_BK)
    got = files_of(disk.esp)
    check(got[BOOTMGFW] == sha256(contents(disk_images.PRODUCT_IMAGE)) and
          got[BOOTM_BK] == sha256(updated), "the product's loader is not back in place")
