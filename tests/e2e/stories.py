"""What the users' stories share: the application's own texts, moving
through its menus with the keys a user presses, the stand-in Windows boot
manager's report, and the files and entries a story checks afterwards."""
import hashlib
import os
import re
import struct
import time

import disk_images
import drv_state
import load_options as lo
from scenario import BOOT_TIMEOUT, Drive, check

# The application's texts, exactly.
MAIN_PROMPT = "Type 1..7 to select option: "
ADVANCED_PROMPT = "Type 1..5 to select option (or press ESC to return): "
SERVICE_PROMPT = "Type 1..5 to select option (or press ESC to exit): "
PAUSE = "Press any key to continue..\n"
UNLOCK_PROMPT = "\nEnter password (or press ESC to enter menu): "
BANNER = "\nKorvane Full Disk Encryption: pre-boot authentication\n"
TITLE = "                Korvane Full Disk Encryption             \n"
MAX_ATTEMPTS = "Error: maximum number of password attempts was exceeded.\n"
RESTORE_QUESTION = "Are you sure you want to restore Bootloader? [y/n]: "
REMOVE_QUESTION = "Are you sure you want to remove Bootloader? [y/n]: "
PRODUCT_ENTRY_STARTS = re.compile(r'BdsDxe: starting Boot([0-9A-F]{4}) "%s"' % re.escape(
    lo.PRODUCT_DESCRIPTION))

WINDOWS_BOOT = "\\EFI\\Microsoft\\Boot\\"
BOOTMGFW = WINDOWS_BOOT + "bootmgfw.efi"
BOOTM_BK = WINDOWS_BOOT + "bootm_bk.efi"
BOOTIA32 = "\\EFI\\Boot\\bootia32.efi"
BOOT_BK = "\\EFI\\Boot\\boot_bk.efi"
CONFIG = drv_state.STATE_PATH
MEDIUM_CONFIG = "\\EFI\\Tarvex\\vyr.cfg"

PASSWORD = "disk-pass1"
RECOVERY_CODE = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/AbCdE"
RECOVERY_PASSWORD = "code-pass1"
MIB = 1024 * 1024
VOLUME_C = drv_state.Volume(bytes.fromhex("0100") + bytes(range(14)), offset=MIB,
                            size=12 * MIB, letter="C", system=True)
GONE = drv_state.Volume(bytes.fromhex("2b1a") + bytes(range(14, 28)), offset=2048 * MIB,
                        size=32 * MIB, found=False, algorithm=2, progress=2500)


def state(**fields):
    """The driver simulator's state of a machine in the stories."""
    values = dict(password=PASSWORD, recovery_code=RECOVERY_CODE,
                  recovery_password=RECOVERY_PASSWORD, object_id="OBJ-4711",
                  volumes=[VOLUME_C])
    values.update(fields)
    return drv_state.DriverState(**values)


def product_version():
    with open(os.path.join(disk_images.ROOT, "VERSION")) as f:
        return f.read().strip()


# Keys.

def choose(machine, number):
    """Types a menu choice and Enter."""
    machine.type(str(number))
    machine.press("enter")


def enter(machine, text):
    """Types a line (a password, an answer) and Enter."""
    machine.type(text)
    machine.press("enter")


def recovery_with_overwrite(machine):
    """From the stick's main menu: bootloader recovery with windows-loader
    overwrite, confirmed."""
    machine.expect(MAIN_PROMPT, BOOT_TIMEOUT)
    choose(machine, 6)
    machine.expect(ADVANCED_PROMPT)
    choose(machine, 4)
    machine.expect(RESTORE_QUESTION)
    enter(machine, "y")


def unlock(machine, password=PASSWORD, skip_wait=True):
    """At the pre-boot prompt: the password, accepted; the five-second wait
    ended by a key unless skip_wait is False."""
    machine.expect(UNLOCK_PROMPT, BOOT_TIMEOUT)
    enter(machine, password)
    check(machine.expect("Wait 5 seconds...\n") == "*" * len(password) + "\n",
          "the password was not taken as it was typed")
    if skip_wait:
        machine.press("enter")


def install_from_the_stick(machine):
    """From the stick's main menu: configuration recovery, then bootloader
    recovery with windows-loader overwrite, answered yes; returns what the
    recovery printed up to its success line."""
    machine.expect(MAIN_PROMPT, BOOT_TIMEOUT)
    choose(machine, 6)
    machine.expect(ADVANCED_PROMPT)
    choose(machine, 2)
    machine.expect("Configuration recovery has completed successfully.\n")
    machine.expect(PAUSE)
    machine.press("enter")
    machine.expect(ADVANCED_PROMPT)
    choose(machine, 4)
    machine.expect(RESTORE_QUESTION)
    enter(machine, "y")
    return machine.expect("Bootloader recovery has completed successfully.\n")


def reboot_from_main_menu(machine):
    machine.expect(MAIN_PROMPT)
    choose(machine, 7)
    check(machine.wait_exit(BOOT_TIMEOUT) == "reset", "Reboot did not reset the machine")


def removal_gives_windows_back(env, disk, stick, what):
    """Bootloader removal from the stick on a PC of env's architecture: it
    gives Windows its boot manager and fallback boot file back; the
    configuration, which the driver has written since, stays."""
    config = disk.esp.read(CONFIG)
    fallback = disk_images.fallback_boot(env.arch)
    env.next_boot_from_stick()
    with env.boot([Drive(stick), Drive(disk.path, "sata")], "removal") as machine:
        machine.expect(MAIN_PROMPT, BOOT_TIMEOUT)
        choose(machine, 5)
        machine.expect(REMOVE_QUESTION)
        enter(machine, "y")
        output = machine.expect("Bootloader removed successfully.\n")
        lines_in_order(output, ["restore %s ..." % BOOTMGFW, "restore %s ..." % fallback])
        check("Warning" not in output and "Error" not in output,
              "the %s removal warned or failed:\n%s" % (what, output))
        machine.expect(PAUSE)
        machine.press("enter")
        reboot_from_main_menu(machine)
    expected = disk_images.windows_esp_files(disk_images.test_image("winboot.efi", env.arch),
                                             env.arch)
    expected[CONFIG] = config
    expected.update(env.firmware_files(disk.esp))
    check_files(disk.esp, expected_files(expected), "after the %s removal" % what)


# The stand-in Windows boot manager's report.

STAND_IN = re.compile(
    r"Windows Boot Manager stand-in: device=(?P<device>\S+) file=(?P<file>\S+) "
    r"options_size=(?P<size>\d+)(?P<options>[^\n]*)\n")
# The load options as a whole entry, when they are one.
STAND_IN_ENTRY = re.compile(
    r' attributes=0x(?P<attributes>[0-9A-F]+) description="(?P<description>[^"]*)" '
    r'file_path_list_length=(?P<list_length>\d+) nodes=\[(?P<nodes>[^\]]*)\] '
    r'optional_data_size=(?P<optional>\d+)$')


def windows_started(machine, timeout=BOOT_TIMEOUT):
    """Waits for the stand-in's report and its power-off (or, on a machine
    whose firmware cannot power off, stops it); returns the report."""
    report = machine.expect_re(STAND_IN.pattern, timeout)
    if machine.powers_off:
        check(machine.wait_exit(30) == "shutdown", "the stand-in did not power the machine off")
    else:
        machine.stop()
    return report


def check_started_through_entry(report, entry, path):
    """The stand-in was loaded from path with the whole entry, its file path
    renamed to path, as load options (the application's hand-off)."""
    check(report.group("file") == path, "Windows was started from %s, not %s" % (
        report.group("file"), path))
    check(int(report.group("size")) == len(entry),
          "the load options are %s bytes, not the whole entry's %d" % (
              report.group("size"), len(entry)))
    _, description, nodes, optional = lo.parse_load_option(entry)
    options = STAND_IN_ENTRY.match(report.group("options"))
    check(options is not None and options.group("description") == description and
          int(options.group("optional")) == len(optional),
          "the load options are not the Windows Boot Manager's entry: " + report.group(0))
    shown = options.group("nodes").split(" ")
    check(len(shown) == 3 and shown[0].startswith("4/1/%d:HD(" % (4 + len(nodes[0][2]))) and
          shown[1] == "4/4/%d:%s" % (4 + len(nodes[1][2]), path) and
          shown[2].startswith("127/255/4:"),
          "the entry's device path is not the Windows entry's with %s: %s" % (path, shown))


# Files.

def sha256(data):
    return hashlib.sha256(data).hexdigest()


def contents(source):
    if isinstance(source, (bytes, bytearray)):
        return bytes(source)
    with open(source, "rb") as f:
        return f.read()


def files_of(volume):
    """{path: sha256} of every file on the volume (folders left out)."""
    return {path: digest for path, digest in volume.tree().items() if digest is not None}


def expected_files(files):
    """{path: sha256} of a map of paths to bytes or host files."""
    return {path: sha256(contents(source)) for path, source in files.items()}


def check_files(volume, expected, what):
    got = files_of(volume)
    wrong = sorted(p for p in set(got) | set(expected) if got.get(p) != expected.get(p))
    check(not wrong, "%s: files differ from what was expected: %s" % (what, ", ".join(
        "%s (%s)" % (p, "missing" if p not in got else "unexpected" if p not in expected
                     else "other contents") for p in wrong)))


def lines_in_order(text, expected):
    """Each expected line appears whole in text, in this order."""
    lines = text.split("\n")
    at = 0
    for line in expected:
        while at < len(lines) and lines[at] != line:
            at += 1
        check(at < len(lines), "missing line %r (in order) in:\n%s" % (line, text))
        at += 1


def check_line_feeds_with_cr(machine, first, last=None):
    """Every LF of the application's output, from the text `first` on (up to
    `last`, when given), reached the serial console as CR LF: on a real
    screen a bare LF starts the next line mid-screen."""
    raw = machine.raw
    start = raw.find(first.replace("\n", "\r\n"))
    check(start >= 0, "%r is not on the serial console" % first)
    end = len(raw) if last is None else raw.find(last, start)
    check(end >= 0, "%r is not on the serial console" % last)
    for at in range(start, end):
        if raw[at] == "\n" and (at == 0 or raw[at - 1] != "\r"):
            check(False, "a bare LF reached the serial console after %r" % raw[max(0, at - 60):at])


def pause_passes(machine, seconds=3):
    """Nothing more is printed for a while: the application has stopped."""
    before = machine.text()
    time.sleep(seconds)
    check(machine.process.poll() is None, "the machine stopped instead of halting")
    return machine.text()[len(before):]


def product_entries(entries):
    """Names of the Boot#### variables that are the product's entries."""
    return sorted(name for name, (_, data) in entries.variables.items()
                  if re.match(r"Boot[0-9A-F]{4}$", name) and
                  "Tarvex" in lo.parse_load_option(data)[1])


# Volumes, as the volume list shows them.

def volume_row(number, volume):
    letter = "%s:" % volume.letter if volume.letter else "--"
    algorithm = {1: "VYR-AES ", 2: "VYR-GOST"}.get(volume.algorithm, "GRV     ")
    progress = "%d.%02d%%" % (volume.progress // 100, volume.progress % 100)
    size = "----      " if volume.algorithm == 3 else "%dMB" % (volume.size >> 20)
    return "[%d]  %s      %s     %s   %-7s   %04X    %-10s %-10s %s" % (
        number, letter, "yes" if volume.system else "no ", algorithm, progress,
        struct.unpack_from("<H", volume.volume_id)[0], "%dMB" % (volume.offset >> 20), size,
        "yes" if volume.found else "no ")


def volume_table(title, volumes):
    return ["", "------------------------ %s --------------------------------" % title,
            "     letter  system  algorithm  progress  hdd_id  offset     size       found"] + [
        volume_row(i + 1, v) for i, v in enumerate(volumes)] + ["-" * 77]


def volume_prompt(count):
    return "Type 1..%d to select option (or press ESC to cancel): " % count
