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
machines the scenario makes carry the signed images (env.images).

Under U-Boot (@scenario(arch=..., firmware="uboot")) there is no test tool:
each boot stops at U-Boot's prompt, types the entries seeded since the last
boot with U-Boot's `setenv -e`, then starts `bootefi bootmgr`, or, after
env.next_boot_from_stick(), the first drive's fallback boot file. Its
variables live in a file on the ESP, which env.read_boot_entries(esp=...)
reads on the host."""
import os
import re
import struct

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


def scenario(function=None, arch="ia32", firmware="edk2"):
    """Registers a scenario: @scenario for an IA32 PC, @scenario(arch="x64")
    for an X64 PC, @scenario(arch="aa64") for an AArch64 PC; firmware="uboot"
    for the PC under U-Boot in place of OVMF or AAVMF (IA32 and AArch64)."""
    def register(function):
        function.arch = arch
        function.firmware = firmware
        REGISTRY.append(function)
        return function
    return register(function) if function else register


def check(condition, message):
    if not condition:
        raise ScenarioFailure(message)


class BootEntries:
    """The firmware's boot entries as the test tool read them (or as
    U-Boot's variable file holds them: variables)."""

    def __init__(self, lines=(), variables=None):
        self.variables = dict(variables or {})      # name -> (attributes, data)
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


# U-Boot's variable file: a header (reserved, magic, length, CRC-32), then
# each variable's data length, attributes, time, GUID and UTF-16 name with
# its data right after, each variable 8-byte aligned.
UBOOT_VARS_MAGIC = 0x0161566966456255
EFI_GLOBAL_VARIABLE = bytes.fromhex("61dfe48bca93d211aa0d00e098032b8c")


def uboot_variables(data):
    """{name: (attributes, data)} of the global variables in U-Boot's file."""
    _, magic, length, _ = struct.unpack_from("<QQII", data)
    check(magic == UBOOT_VARS_MAGIC and length <= len(data),
          "not U-Boot's variable file: %s" % data[:24].hex())
    variables = {}
    at = 24
    while at < length:
        size, attributes, _ = struct.unpack_from("<IIQ", data, at)
        guid = data[at + 16:at + 32]
        end = at + 32
        while data[end:end + 2] != b"\0\0":
            end += 2
        if guid == EFI_GLOBAL_VARIABLE:
            variables[data[at + 32:end].decode("utf-16-le")] = (
                attributes, data[end + 2:end + 2 + size])
        at = (end + 2 + size + 7) // 8 * 8
    return variables


class Scenario:
    def __init__(self, name, workdir, log, fresh_vars=True, arch="ia32", secure_boot=False,
                 firmware="edk2"):
        self.name = name
        self.workdir = workdir
        self.log = log
        self.arch = arch
        self.firmware = firmware
        # The firmware's Secure Boot build (IA32 has no other);
        # enforce_secure_boot() chooses it.
        self.secure_boot = secure_boot
        self.vars = self.path("vars.fd")
        if fresh_vars and firmware == "edk2":
            vm.new_vars(self.vars, arch)
        # Under U-Boot: what the next boot types at its prompt before it
        # starts, how it starts, and the numbers seeded into BootOrder.
        self._uboot_seeds = []
        self._uboot_from_stick = False
        self._uboot_order = []
        self._boots = 0
        # The images the scenario's machines are made of, of its
        # architecture (Secure Boot swaps in the signed ones).
        self.images = dict(unsigned_images(arch), components=disk_images.TEST_COMPONENTS)

    def path(self, name):
        return os.path.join(self.workdir, name)

    def boot(self, drives, name=None):
        """Starts a boot with the given drives; use it in a with statement."""
        self._boots += 1
        machine = vm.Machine(self.workdir, name or "boot%d" % self._boots, self.vars, drives,
                             log=self.log, arch=self.arch, secure_boot=self.secure_boot,
                             firmware=self.firmware)
        if self.firmware == "uboot":
            try:
                self._start_uboot(machine)
            except BaseException:
                machine.stop()
                raise
        return machine

    def _start_uboot(self, machine):
        """At U-Boot's prompt: the seeded entries, then the start as a user
        of U-Boot types it."""
        machine.stop_autoboot(BOOT_TIMEOUT)
        # x86's U-Boot looks for virtio disks only when told to, and its
        # UEFI sees only the disks found before its first UEFI command.
        machine.command("virtio scan")
        for line in self._uboot_seeds:
            output = machine.command(line)
            check("## " not in output and "Failed to persist" not in output,
                  "U-Boot did not take %r: %s" % (line, output))
        self._uboot_seeds = []
        if self._uboot_from_stick:
            self._uboot_from_stick = False
            path = disk_images.fallback_boot(self.arch).replace("\\", "/")
            output = machine.command("load virtio 0:1 ${loadaddr} " + path)
            check("bytes read" in output, "U-Boot did not load %s: %s" % (path, output))
            machine.start_command("bootefi ${loadaddr}")
        else:
            machine.start_command("bootefi bootmgr")

    def _seed_uboot(self, name, data):
        """U-Boot's commands that set a boot variable, 64 bytes a line."""
        digits = data.hex()
        for at in range(0, len(digits), 128):
            self._uboot_seeds.append("setenv -e -nv -bs -rt %s%s =H%s" % (
                "-a " if at else "", name, digits[at:at + 128]))

    def firmware_files(self, esp):
        """{path: bytes} of the files the firmware itself keeps on the ESP:
        under U-Boot its variable file, once written."""
        if self.firmware == "uboot" and esp.exists(vm.UBOOT_VARS_FILE):
            return {vm.UBOOT_VARS_FILE: esp.read(vm.UBOOT_VARS_FILE)}
        return {}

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
        The tool boots alone, so that no disk's entry can start first.
        Under U-Boot the next boot starts the first drive's fallback boot
        file, as U-Boot's user would (it has no entries for removable media)."""
        if self.firmware == "uboot":
            self._uboot_from_stick = True
            return
        lines = self.run_tool(["bootnext-current"], name="bootnext%d" % (self._boots + 1))
        check(lines == ["fwtool: bootnext-current BootNext status=0x0"],
              "BootNext not set: %s" % lines)

    def read_boot_entries(self, other_drives=(), esp=None):
        """The boot entries as the test tool reads them; under U-Boot as the
        variable file on the ESP (esp, a FatVolume) holds them."""
        if self.firmware == "uboot":
            return BootEntries(variables=uboot_variables(esp.read(vm.UBOOT_VARS_FILE)))
        return BootEntries(self.run_tool(["dump"], other_drives, name="read%d" % (self._boots + 1)))

    def seed_boot_entries(self, entries, first=(), other_drives=(), then_stick=False):
        """Writes Boot#### variables ({number: load option bytes}) and puts
        the numbers in first at the head of BootOrder; with then_stick the
        next boot starts from the stick (as next_boot_from_stick). Under
        U-Boot the next boot types them, and BootOrder is first followed by
        the numbers seeded before."""
        if self.firmware == "uboot":
            for n, data in sorted(entries.items()):
                self._seed_uboot("Boot%04X" % n, data)
            if first:
                self._uboot_order = list(first) + [
                    n for n in self._uboot_order if n not in first]
                self._seed_uboot("BootOrder", load_options.boot_order_data(self._uboot_order))
            if then_stick:
                self.next_boot_from_stick()
            return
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
