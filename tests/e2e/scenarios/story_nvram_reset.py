"""Story: the variable store wiped after the product is installed (a
firmware update or a settings reset, or on ARM firmware a cut inside a long
variable write): the firmware then starts the disk's fallback boot file,
the product's loader. Windows starts through the pre-boot prompt from
Microsoft's boot manager by its path, and the product's entry is back,
first, for the next start."""
import re

import load_options as lo
import vm
from scenario import BOOT_TIMEOUT, Drive, check, scenario
from stories import BOOTM_BK, product_entries, state, unlock, windows_started

MISSING = ("Warning: the Windows Boot Manager's boot entry is missing, starting "
           "\\EFI\\Microsoft\\Boot\\bootm_bk.efi\n")


def _wiped_store_still_starts_windows(env):
    disk, _, _ = env.installed_machine(state().text())
    vm.new_vars(env.vars, env.arch)
    with env.boot([Drive(disk.path, "sata")], "wiped") as machine:
        unlock(machine)
        machine.expect(MISSING)
        report = windows_started(machine)
    check(report.group("file") == BOOTM_BK, "Windows was started from " + report.group("file"))
    check(int(report.group("size")) == 0,
          "Microsoft's boot manager got load options without an entry: " + report.group(0))
    entries = env.read_boot_entries(other_drives=[Drive(disk.path, "sata")])
    own = product_entries(entries)
    check(len(own) == 1, "not one product entry after the start: %s" % own)
    number = int(own[0][4:], 16)
    check(entries.order()[0] == number, "the product's entry is not first: %s" % entries.order())
    _, _, nodes, _ = lo.parse_load_option(entries.entry(number)[1])
    check(re.search(r"vyrldr\.efi", repr(nodes), re.I) is not None,
          "the product's entry does not lead to its loader: %r" % (nodes,))

    # The next start goes through the product's entry again.
    with env.boot([Drive(disk.path, "sata")], "again") as machine:
        unlock(machine)
        report = windows_started(machine)
    check(report.group("file") == BOOTM_BK, "the next start did not reach Microsoft's file")


@scenario
def wiped_variable_store_still_starts_windows(env):
    _wiped_store_still_starts_windows(env)


@scenario(arch="x64")
def x64_wiped_variable_store_still_starts_windows(env):
    _wiped_store_still_starts_windows(env)


@scenario(arch="aa64")
def aa64_wiped_variable_store_still_starts_windows(env):
    _wiped_store_still_starts_windows(env)
