"""Story 8, power cuts: the power gone at a series of moments through the
start-up takeover after a Windows update, the bootloader recovery from the
stick after a Windows update, and the bootloader removal from the stick.
After each cut the disk is started alone and the firmware walks BootOrder
as a PC does: the start must come through the pre-boot prompt to the
Windows boot manager, or, after a removal, straight to it.

The span cut into is measured once per operation in the same run, by a run
of the operation without a cut (whose own next start must pass too): from
the key that sets the operation going to its last line. VYR_E2E_CUTS sets
how many evenly spread cuts each operation gets (40 by default, a few in
make test); each cut is a scenario of its own, so that they run in
parallel. The moments are host times, so where in the operation a cut lands
varies with the host's load: each cut logs the console's last lines at the
cut, and a failure names them."""
import atexit
import collections
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

import disk_images
import load_options as lo
import scenario as scenario_module
import vm
from scenario import BOOT_TIMEOUT, SHELL_COUNTDOWN, Drive, ScenarioFailure, check, scenario
from stories import (BOOTIA32, BOOTMGFW, MAIN_PROMPT, PASSWORD, REMOVE_QUESTION,
                     RESTORE_QUESTION, STAND_IN, UNLOCK_PROMPT, choose, contents, enter,
                     files_of, sha256, state)

CUTS = int(os.environ.get("VYR_E2E_CUTS", "40"))

# Every start of the firmware's boot manager, with the entry's device path:
# an entry that names no file (OVMF's own for a disk) only reaches the
# fallback boot file by the firmware's choice, which a PC need not make.
ENTRY_STARTS = re.compile(r'BdsDxe: starting (Boot[0-9A-F]{4}) "([^"]*)" from ([^\n]*)')
NAMES_A_FILE = re.compile(r"\\[^\\/]+\.efi$", re.IGNORECASE)

# What a start can come to. The password prompt and the wait are steps on
# the way; an error line is a halt only if nothing follows it.
OUTCOMES = re.compile("|".join([
    r"(?P<prompt>%s)" % re.escape(UNLOCK_PROMPT),
    r"(?P<wait>Wait 5 seconds\.\.\.\n)",
    r"(?P<windows>%s)" % STAND_IN.pattern,
    r"(?P<menu>%s)" % re.escape(MAIN_PROMPT),
    r"(?P<shell>%s|Shell> )" % SHELL_COUNTDOWN,
    r"(?P<front>%s)" % vm.FIRMWARE_FRONT_PAGE.pattern,
    r"(?P<full>[^\n]*not enough free space[^\n]*\n)",
    r"(?P<error>Error: [^\n]*\n)",
]))
HALT_SECONDS = 8
# Entries of another category than boot (OVMF's UiApp) are not booted from BootOrder.
LOAD_OPTION_CATEGORY = 0x1F00

Operation = collections.namedtuple("Operation", "name machine start final removal")


def _updated(env):
    # A Windows update: a newer Microsoft boot manager in both of its places.
    return contents(env.images["winboot"]) + b"\0" * 4096


def _takeover_machine(env):
    updated = _updated(env)
    disk, _, _ = env.installed_machine(state().text(), extra_files={
        BOOTMGFW: updated, BOOTIA32: updated})
    return disk, [Drive(disk.path, "sata")]


def _takeover_start(machine):
    machine.expect(UNLOCK_PROMPT, BOOT_TIMEOUT)
    enter(machine, PASSWORD)
    machine.expect("Wait 5 seconds...\n")
    # The key that ends the wait sets the copies going.


def _recovery_machine(env):
    updated = _updated(env)
    disk, _, _ = env.installed_machine(state().text(), then_stick=True, extra_files={
        BOOTMGFW: updated, BOOTIA32: updated})
    return disk, [Drive(env.rescue_stick()), Drive(disk.path, "sata")]


def _confirmed_item(item, question):
    def start(machine):
        machine.expect(MAIN_PROMPT, BOOT_TIMEOUT)
        choose(machine, item)
        machine.expect(question)
        machine.type("y")
    return start


_recovery_start = _confirmed_item(4, RESTORE_QUESTION)


def _removal_machine(env):
    disk, _, _ = env.installed_machine(state().text(), then_stick=True)
    return disk, [Drive(env.rescue_stick()), Drive(disk.path, "sata")]


_removal_start = _confirmed_item(5, REMOVE_QUESTION)


OPERATIONS = [
    Operation("takeover", _takeover_machine, _takeover_start, STAND_IN.pattern, False),
    Operation("recovery", _recovery_machine, _recovery_start,
              re.escape("Bootloader recovery has completed successfully.\n"), False),
    Operation("removal", _removal_machine, _removal_start,
              re.escape("Bootloader removed successfully.\n"), True),
]


# Timing: the key sent straight through QMP, the console polled finely.

def _go(machine):
    machine.qmp.command("send-key", keys=[{"type": "qcode", "data": "ret"}])
    return time.monotonic()


def _final_line_at(machine, pattern, timeout=BOOT_TIMEOUT):
    regex = re.compile(pattern)
    deadline = time.monotonic() + timeout
    while True:
        if regex.search(machine.text(), machine.cursor):
            return time.monotonic()
        check(machine.process.poll() is None, "%s: the machine stopped before /%s/" % (
            machine.name, pattern))
        check(time.monotonic() < deadline, "%s: no /%s/ within %d s" % (
            machine.name, pattern, timeout))
        time.sleep(0.002)


def _power_cut(machine):
    machine.power_cut()


def _last_lines(text, count=6):
    lines = [line.rstrip() for line in text.split("\n") if line.strip()]
    return " | ".join(lines[-count:]) or "nothing"


# What the ESP held, with the files the story knows by name.

def _esp_listing(env, disk, before):
    """Every file, each change from before ({path: sha256}) shown beside it."""
    names = {sha256(contents(env.images["product"])): "product loader",
             sha256(contents(env.images["winboot"])): "boot manager",
             sha256(_updated(env)): "updated boot manager", sha256(b""): "empty"}
    try:
        files = files_of(disk.esp)
    except RuntimeError as error:
        return "unreadable (%s)" % error

    def name(digest):
        return names.get(digest, digest[:8])
    shown = []
    for path in sorted(set(files) | set(before)):
        if path not in files:
            shown.append("%s MISSING (was %s)" % (path, name(before[path])))
        elif path not in before:
            shown.append("%s=%s (new)" % (path, name(files[path])))
        elif files[path] != before[path]:
            shown.append("%s=%s (was %s)" % (path, name(files[path]), name(before[path])))
        else:
            shown.append(path)
    return ", ".join(shown)


def _fsck(env, disk, what):
    """What fsck.fat -n finds on the ESP; reported, never failed on."""
    image = env.path("esp-%s.img" % what)
    block = 1 << 16
    size = disk.esp_sectors * disk_images.SECTOR
    with open(disk.path, "rb") as source, open(image, "wb") as target:
        source.seek(disk.esp_start_lba * disk_images.SECTOR)
        for _ in range(size // block):
            data = source.read(block)
            if data.count(0) == len(data):
                target.seek(len(data), os.SEEK_CUR)     # kept sparse, as the disk is
            else:
                target.write(data)
        target.truncate(size)
    result = subprocess.run(["fsck.fat", "-n", image], capture_output=True, text=True)
    os.remove(image)
    findings = [line for line in (result.stdout + result.stderr).splitlines()[1:]
                if line.strip() and not re.match(r"\S+: \d+ files, \d+/\d+ clusters$", line)]
    return "clean" if result.returncode == 0 and not findings else "; ".join(findings)


# The judge: the disk alone, started as the firmware starts it.

def _next_start(env, disk, operation, name):
    """None when the start passes, else what it showed instead."""
    prompted = 0        # where the console was when the password went in
    halt = None
    with env.boot([Drive(disk.path, "sata")], name) as machine:
        while True:
            try:
                found = machine.expect_re(OUTCOMES.pattern,
                                          HALT_SECONDS if halt else BOOT_TIMEOUT)
            except ScenarioFailure as failure:
                if halt:
                    return "a halt at %r; the console ended: %s" % (
                        halt.strip(), _last_lines(machine.text()))
                return "%s; the console ended: %s" % (failure, _last_lines(machine.text()))
            kind = found.lastgroup
            text = machine.text()[:found.start()]
            starts = ENTRY_STARTS.findall(text)
            entry = starts[-1] if starts else None
            if kind == "error":
                halt = found.group(0)
                continue
            halt = None
            if kind in ("prompt", "windows") and (
                    entry is None or not NAMES_A_FILE.search(entry[2])):
                return "%s, reached through %s, an entry that names no file; the console: %s" % (
                    "the pre-boot prompt" if kind == "prompt" else "Windows",
                    '%s "%s"' % entry[:2] if entry else "no entry",
                    _last_lines(machine.text()))
            if kind == "prompt":
                if prompted:
                    again = ("the password was refused" if "Invalid password" in text[prompted:]
                             else "the pre-boot prompt came a second time")
                    return "%s: %s" % (again, _last_lines(machine.text()))
                prompted = found.end()
                enter(machine, PASSWORD)
            elif kind == "wait":
                machine.press("enter")
            elif kind == "windows":
                # Straight to Windows only once a removal put Microsoft's file back.
                if prompted or operation.removal and found.group("file") == BOOTMGFW:
                    machine.wait_exit(30)
                    return None
                return "Windows started from %s without the pre-boot prompt (entry %s)" % (
                    found.group("file"), entry[1])
            else:
                what = {"menu": "the rescue menu from the disk", "shell": "the UEFI Shell",
                        "front": "the firmware's front page", "full": "no room"}[kind]
                return "%s; the console ended: %s" % (what, _last_lines(machine.text()))


# Once per operation and run: the machine before the operation, kept as a
# template that each cut copies (so that no cut seeds NVRAM again), and the
# span of a run without a cut.

Measured = collections.namedtuple("Measured", "span folder drives disk_guid esp_guid before")
_measured = {}
_measure_locks = {operation.name: threading.Lock() for operation in OPERATIONS}
_templates = []
_templates_lock = threading.Lock()


def _templates_folder():
    with _templates_lock:
        if not _templates:
            _templates.append(tempfile.mkdtemp(prefix="vyr-e2e-power-cut-"))
            atexit.register(shutil.rmtree, _templates[0], True)
        return _templates[0]


def _copy(source, target):
    # The disks are sparse files; a plain copy would write every byte.
    subprocess.run(["cp", "--sparse=always", source, target], check=True)


def _measure(env, operation):
    disk, drives = operation.machine(env)
    before = files_of(disk.esp)
    folder = os.path.join(_templates_folder(), operation.name)
    os.makedirs(folder)
    for path in [drive.image for drive in drives] + [env.vars]:
        _copy(path, folder)
    with env.boot(drives, "uncut") as machine:
        operation.start(machine)
        began = _go(machine)
        span = _final_line_at(machine, operation.final) - began
    failure = _next_start(env, disk, operation, "after-uncut")
    check(failure is None, "the start after the uncut %s: %s; the ESP: %s" % (
        operation.name, failure, _esp_listing(env, disk, before)))
    fsck = _fsck(env, disk, "after-uncut")
    env.log("fsck.fat -n after the start that followed the uncut run: " + fsck)
    # A failed entry must lead to something that is not Windows, so that
    # the judge sees it: OVMF's own entries (its disk, the Shell) follow.
    entries = env.read_boot_entries()
    order = entries.order()
    check(scenario_module.WINDOWS_ENTRY in order, "no Windows entry in BootOrder: %s" % order)
    later = [lo.parse_load_option(entries.entry(number)[1]) for number in
             order[order.index(scenario_module.WINDOWS_ENTRY) + 1:] if entries.entry(number)]
    check(any(attributes & lo.LOAD_OPTION_ACTIVE and not attributes & LOAD_OPTION_CATEGORY and
              "Windows" not in description for attributes, description, _, _ in later),
          "no other entry to boot after the Windows entry: %s" % [d for _, d, _, _ in later])
    return Measured(span, folder, [(os.path.basename(d.image), d.kind) for d in drives],
                    disk.disk_guid, disk.esp_guid, before)


def _measured_for(env, operation):
    with _measure_locks[operation.name]:
        if operation.name not in _measured:
            folder = env.path("uncut")
            os.makedirs(folder)
            uncut = scenario_module.Scenario(env.name, folder, env.log, arch=env.arch)
            try:
                _measured[operation.name] = (_measure(uncut, operation), None, env.name)
            except Exception as error:      # every cut of the operation reports it
                _measured[operation.name] = (None, str(error), env.name)
        measured, error, measured_by = _measured[operation.name]
    check(error is None, "the %s without a cut (in %s): %s" % (operation.name, measured_by,
                                                                error))
    env.log("%s: %.0f ms from the key to its last line (measured in %s)" % (
        operation.name, measured.span * 1000, measured_by))
    return measured


def _cut(env, operation, number):
    measured = _measured_for(env, operation)
    for name in os.listdir(measured.folder):
        _copy(os.path.join(measured.folder, name), env.path(name))
    disk = disk_images.GptDisk(env.path("disk.img"), measured.disk_guid, measured.esp_guid)
    drives = [Drive(env.path(name), kind) for name, kind in measured.drives]
    offset = measured.span * number / (CUTS + 1)
    when = "cut %d of %d at %.0f ms of %.0f ms" % (number, CUTS, offset * 1000,
                                                  measured.span * 1000)
    with env.boot(drives, "cut") as machine:
        operation.start(machine)
        began = _go(machine)
        time.sleep(max(0.0, began + offset - time.monotonic()))
        _power_cut(machine)
        at_cut = _last_lines(machine.text(), 2)
    env.log("%s, the console's last lines: %s" % (when, at_cut))
    esp = _esp_listing(env, disk, measured.before)
    env.log("the ESP after the cut: " + esp)
    failure = _next_start(env, disk, operation, "next")
    fsck = _fsck(env, disk, "next")
    env.log("fsck.fat -n after the next start: " + fsck)
    if fsck != "clean":
        print("%s: fsck.fat -n after the next start: %s" % (env.name, fsck), flush=True)
    check(failure is None, "%s (the console at the cut: %s): the next start came to %s; "
          "the ESP after the cut held: %s; fsck.fat -n after the next start: %s" % (
              when, at_cut, failure, esp, fsck))


def _register(operation, number):
    def cut(env):
        _cut(env, operation, number)
    cut.__name__ = "power_cut_during_%s_%02d_of_%02d" % (operation.name, number, CUTS)
    scenario(cut)


for _operation in OPERATIONS:
    for _number in range(1, CUTS + 1):
        _register(_operation, _number)
