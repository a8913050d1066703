"""What a scenario is given: its own folder and NVRAM store, boots of the
machine, and the test tool's boots that seed and read the firmware's state.

A scenario is a function in tests/e2e/scenarios/*.py taking a Scenario,
registered with @scenario; it fails by raising (check() does). For example:

    @scenario
    def rescue_stick_starts(env):
        stick = env.rescue_stick(extra_files={drv_state.STATE_PATH: state.text()})
        disk = disk_images.windows_disk(env.path("disk.img"))
        env.seed_boot_entries({0x10: load_options.windows_boot_manager_option(disk)},
                              first=[0x10], other_drives=[Drive(disk.path, "sata")])
        with env.boot([Drive(stick), Drive(disk.path, "sata")]) as machine:
            machine.expect("Press any key to continue..")   # exact text, after the last match
            machine.press("enter")                          # or machine.type("secret1")
        check(disk.esp.read("\\EFI\\Boot\\bootia32.efi") == ..., "...")
        entries = env.read_boot_entries()                   # a boot of the test tool

Every boot of a scenario shares its NVRAM store, so entries written in one
boot are there in the next. The stick is always on the same USB port, so
env.next_boot_from_stick() makes the next boot start from whatever stick is
there, even when an entry on the disk comes first in BootOrder.

env.enforce_secure_boot() enrolls the run's test keys; from then on the
machines the scenario makes carry the signed images (env.images)."""
import os
import re

import disk_images
import load_options
import secure_boot
import vm
from secure_boot import images as unsigned_images
from vm import Drive, ScenarioFailure

REGISTRY = []

# A boot to the firmware, the test tool's run and its power-off fit easily
# in this under TCG on a loaded machine.
BOOT_TIMEOUT = 90


def scenario(function=None, arch="ia32"):
    """Registers a scenario: @scenario for an IA32 PC, @scenario(arch="x64")
    for an X64 PC, @scenario(arch="aa64") for an AArch64 PC."""
    def register(function):
        function.arch = arch
        REGISTRY.append(function)
        return function
    return register(function) if function else register


def check(condition, message):
    if not condition:
        raise ScenarioFailure(message)


class BootEntries:
    """The firmware's boot entries as the test tool read them."""

    def __init__(self, lines):
        self.variables = {}      # name -> (attributes, data)
        self.missing = set()
        for line in lines:
            match = re.match(r"fwtool: var (\w+) attributes=0x([0-9A-F]+) size=(\d+) data=(\S+)$",
                             line)
            if match:
                data = b"" if match.group(4) == "-" else bytes.fromhex(match.group(4))
                check(len(data) == int(match.group(3)), "size and data differ: " + line)
                self.variables[match.group(1)] = (int(match.group(2), 16), data)
            elif re.match(r"fwtool: var (\w+) missing", line):
                self.missing.add(line.split()[2])

    def order(self):
        if "BootOrder" not in self.variables:
            return []
        return load_options.boot_order(self.variables["BootOrder"][1])

    def entry(self, number):
        """(attributes of the variable, data) of Boot####, or None."""
        return self.variables.get("Boot%04X" % number)

    def current(self):
        value = self.variables.get("BootCurrent")
        return load_options.boot_order(value[1])[0] if value else None


class Scenario:
    def __init__(self, name, workdir, log, fresh_vars=True, arch="ia32", secure_boot=False):
        self.name = name
        self.workdir = workdir
        self.log = log
        self.arch = arch
        # The firmware's Secure Boot build (IA32 has no other);
        # enforce_secure_boot() chooses it.
        self.secure_boot = secure_boot
        self.vars = self.path("vars.fd")
        if fresh_vars:
            vm.new_vars(self.vars, arch)
        self._boots = 0
        # The images the scenario's machines are made of, of its
        # architecture (Secure Boot swaps in the signed ones).
        self.images = dict(unsigned_images(arch), components=disk_images.TEST_COMPONENTS)

    def path(self, name):
        return os.path.join(self.workdir, name)

    def boot(self, drives, name=None):
        """Starts a boot with the given drives; use it in a with statement."""
        self._boots += 1
        return vm.Machine(self.workdir, name or "boot%d" % self._boots, self.vars, drives,
                          log=self.log, arch=self.arch, secure_boot=self.secure_boot)

    def rescue_stick(self, name="stick", extra_files=None):
        """The rescue medium with today's product image, the test components
        (the driver simulator as vyrdrv_x86.efi, the vyrgui stand-in, the
        signature placeholders), and any further files."""
        image = self.path(name + ".img")
        # Both sets; the scenario's own architecture's product from its images.
        products = {"product" if self.arch == "ia32" else "product_" + self.arch:
                    self.images["product"]}
        disk_images.rescue_stick(image, components_dir=self.images["components"],
                                 extra_files=extra_files, **products)
        return image

    def enforce_secure_boot(self, keys=None):
        """Enrolls the test keys (db, KEK, then PK) in setup mode, so that
        the firmware enforces Secure Boot from the next boot on; the
        scenario's machines are then made of the signed images. From this
        boot on the machines run the firmware's Secure Boot build."""
        keys = keys or secure_boot.shared_keys()
        self.secure_boot = True
        files = {"\\%s.auth" % name: keys.auth(name) for name in secure_boot.ENROLL_ORDER}
        script = ["get SetupMode"] + ["enroll %s \\%s.auth" % (name, name)
                                      for name in secure_boot.ENROLL_ORDER] + ["get SetupMode"]
        lines = self.run_tool(script, extra_files=files, name="enroll%d" % (self._boots + 1))
        mode = "fwtool: var SetupMode attributes=0x6 size=1 data="
        check(lines == [mode + "01"] + ["fwtool: enroll %s status=0x0" % name for name in
                                        secure_boot.ENROLL_ORDER] + [mode + "00"],
              "the keys were not enrolled, or setup mode did not end: %s" % lines)
        self.use_signed_images(keys)
        return keys

    def use_signed_images(self, keys):
        """The scenario's machines made of the images signed with the keys."""
        self.images = keys.images(self.arch)

    # The test tool.

    def tool_stick(self, name, script, extra_files=None):
        """A stick that boots the test tool and runs script (a list of lines)."""
        files = {disk_images.fallback_boot(self.arch): self.images["fwtool"],
                 "\\fwtool.txt": ("\n".join(script) + "\n").encode(),
                 "\\startup.nsh": tool_startup(self.arch)}
        files.update(extra_files or {})
        image = self.path(name + ".img")
        disk_images.fat_stick(image, files, label="FWTOOL")
        return image

    def run_tool(self, script, other_drives=(), extra_files=None, name=None):
        """Boots the test tool's stick first (then other_drives), runs the
        script and returns the tool's output lines. The tool powers off."""
        name = name or "tool%d" % (self._boots + 1)
        stick = self.tool_stick(name, script, extra_files)
        with self.boot([Drive(stick)] + list(other_drives), name) as machine:
            if machine.expect_re(r"fwtool: start\n|%s" % SHELL_COUNTDOWN,
                                 BOOT_TIMEOUT).group(0) != "fwtool: start\n":
                machine.press("enter")      # the shell runs startup.nsh at once
                machine.expect("fwtool: start\n", BOOT_TIMEOUT)
            output = machine.expect("fwtool: done\n", BOOT_TIMEOUT)
            reason = machine.wait_exit(30)
        check(reason == "shutdown", "%s: the tool ended with %s, not a power-off" % (name, reason))
        lines = output.splitlines()
        for line in lines:
            self.log("  " + line)
        return lines

    def next_boot_from_stick(self):
        """Points BootNext at the firmware's entry for the first USB port.
        The tool boots alone, so that no disk's entry can start first."""
        lines = self.run_tool(["bootnext-current"], name="bootnext%d" % (self._boots + 1))
        check(lines == ["fwtool: bootnext-current BootNext status=0x0"],
              "BootNext not set: %s" % lines)

    def read_boot_entries(self, other_drives=()):
        return BootEntries(self.run_tool(["dump"], other_drives, name="read%d" % (self._boots + 1)))

    def seed_boot_entries(self, entries, first=(), other_drives=(), then_stick=False):
        """Writes Boot#### variables ({number: load option bytes}) and puts
        the numbers in first at the head of BootOrder; with then_stick the
        next boot starts from the stick (as next_boot_from_stick)."""
        script = ["set Boot%04X 0x%X %s" % (n, load_options.NV_BS_RT, data.hex())
                  for n, data in sorted(entries.items())]
        if first:
            script.append("prepend-bootorder " + " ".join("%04X" % n for n in first))
        if then_stick:
            script.append("bootnext-current")
        lines = self.run_tool(script, other_drives, name="seed%d" % (self._boots + 1))
        for line in lines:
            check(line.endswith("status=0x0"), "seeding failed: " + line)

    # Machines as the stories begin.

    def windows_machine(self, extra_files=None, then_stick=True, name="disk"):
        """A Windows PC as Windows leaves it: a fresh ESP and the Windows Boot
        Manager's entry first in BootOrder. Returns (disk, Windows entry)."""
        disk = disk_images.windows_disk(self.path(name + ".img"), self.images["winboot"],
                                        extra_files=extra_files, arch=self.arch)
        windows = load_options.windows_boot_manager_option(disk)
        self.seed_boot_entries({WINDOWS_ENTRY: windows}, first=[WINDOWS_ENTRY],
                               other_drives=[Drive(disk.path, "sata")], then_stick=then_stick)
        return disk, windows

    def installed_machine(self, config, extra_files=None, then_stick=False, entries=None,
                          name="disk"):
        """A Windows PC with the product installed: the installed layout on the
        ESP with config as vyr.cfg, and NVRAM with the Windows Boot Manager's
        entry and the product's, first. entries replaces the seeded entries
        ({number: record}, all put first in that order). Returns
        (disk, Windows entry, product entry)."""
        disk = disk_images.installed_windows_disk(self.path(name + ".img"), config,
                                                  self.images["winboot"], self.images["product"],
                                                  self.images["components"],
                                                  extra_files=extra_files, arch=self.arch)
        windows = load_options.windows_boot_manager_option(disk)
        product = load_options.product_boot_option(windows)
        if entries is None:
            entries = {PRODUCT_ENTRY: product, WINDOWS_ENTRY: windows}
        self.seed_boot_entries(entries, first=list(entries),
                               other_drives=[Drive(disk.path, "sata")], then_stick=then_stick)
        return disk, windows, product


# When the boot order reaches the firmware's UEFI Shell before the tool's
# stick (a removal can put it there), the shell's start-up script finds the
# tool's volume and starts the tool from it.
def tool_startup(arch="ia32"):
    return (b"@echo -off\r\n"
            b"for %a run (0 9)\r\n"
            b"  if exist fs%a:\\fwtool.txt then\r\n"
            b"    fs%a:" + disk_images.fallback_boot(arch).encode() + b"\r\n"
            b"  endif\r\n"
            b"endfor\r\n")


SHELL_COUNTDOWN = r"Press ESC in \d seconds to skip startup\.nsh"

# The numbers under which the stories seed the two entries.
WINDOWS_ENTRY = 0x0010
PRODUCT_ENTRY = 0x0011
