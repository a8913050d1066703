"""One boot of a machine under OVMF in QEMU, an IA32 PC or an X64 PC, or
under AAVMF, an AArch64 PC: the serial console read as it comes, keys sent
through QMP, and the way the machine ended. Or, the second firmware, under
U-Boot's UEFI, an IA32 or an AArch64 PC, whose keys come over the serial
console."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import uuid

OVMF_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
# The X64 PC: OVMF without Secure Boot, which needs no SMM and so runs
# under KVM where /dev/kvm is usable; and its Secure Boot build, which, as
# the IA32 one, needs SMM and a secure flash, under TCG. Both take the same
# NVRAM store.
OVMF_X64_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_X64_SECURE_CODE = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"
OVMF_X64_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
# The AArch64 PC: Debian's AAVMF on QEMU's virt machine, under TCG. The
# firmware is its Secure Boot build, with no keys enrolled.
AAVMF_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"
VARS = {"ia32": OVMF_VARS, "x64": OVMF_X64_VARS, "aa64": AAVMF_VARS}
# The second firmware: Debian's U-Boot (u-boot-qemu) on QEMU's pc machine
# (its x86 build's device tree is the i440FX one) and on virt, under TCG.
# No X64 PC: U-Boot starts X64 images with SSE off, which EDK II's code needs.
# U-Boot keeps its UEFI variables in a file on the first EFI System
# Partition it finds (UBOOT_VARS_FILE), rewritten whole at each write.
UBOOT = {"ia32": ("qemu-system-i386", ["-machine", "pc,accel=tcg"],
                  "/usr/lib/u-boot/qemu-x86/u-boot.rom"),
         "aa64": ("qemu-system-aarch64", ["-machine", "virt,accel=tcg", "-cpu", "cortex-a57"],
                  "/usr/lib/u-boot/qemu_arm64/u-boot.bin")}
UBOOT_VARS_FILE = "\\ubootefi.var"
UBOOT_AUTOBOOT = "Hit any key to stop autoboot"
UBOOT_PROMPT = "=> "
MAX_BOOT_SECONDS = 600
# Long past the time AAVMF takes to its boot manager's first line under load.
AAVMF_STALL_SECONDS = 60

# Texts of the firmware itself (OVMF's boot manager), as seen on its console.
FIRMWARE_BOOTS = re.compile(r'BdsDxe: starting (Boot[0-9A-F]{4}) "([^"]*)"')
FIRMWARE_FRONT_PAGE = re.compile(r'BdsDxe: starting Boot[0-9A-F]{4} "UiApp"')

# Control sequences, and the cursor's save and restore (ESC 7, ESC 8) of
# U-Boot's question for the terminal's size.
_CSI = re.compile(r"\x1b(?:\[[0-9;=?]*[A-Za-z]|[78])")


class ScenarioFailure(AssertionError):
    pass


def new_vars(path, arch="ia32"):
    """A fresh NVRAM store; one per scenario, kept across its boots."""
    shutil.copyfile(VARS[arch], path)


_accel = []
_accel_lock = threading.Lock()


def x64_accel():
    """kvm where it runs OVMF X64, else tcg. Some hosts open /dev/kvm but
    cannot run the firmware (a nested guest without all the processor's
    features stops with "KVM internal error" at once), so a short boot of
    the firmware alone decides, once per run; VYR_E2E_ACCEL sets it."""
    with _accel_lock:
        if not _accel:
            _accel.append(os.environ.get("VYR_E2E_ACCEL") or _probe_kvm())
        return _accel[0]


def _probe_kvm():
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return "tcg"
    with tempfile.TemporaryDirectory(prefix="vyr-kvm-probe-") as folder:
        vars_path = os.path.join(folder, "vars.fd")
        new_vars(vars_path, "x64")
        try:
            result = subprocess.run(
                ["timeout", "-k", "2", "3", "qemu-system-x86_64", "-machine", "q35,accel=kvm",
                 "-m", "64", "-display", "none", "-nodefaults",
                 "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + OVMF_X64_CODE,
                 "-drive", "if=pflash,format=raw,unit=1,file=" + vars_path],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                timeout=15)
        except subprocess.TimeoutExpired:
            return "tcg"
    # Still running when the time was up (timeout's 124), without a complaint.
    ok = result.returncode == 124 and b"KVM internal error" not in result.stderr
    return "kvm" if ok else "tcg"


def console_text(raw, firmware="edk2"):
    """The console as text: terminal control sequences dropped, CR LF as LF.
    U-Boot's serial console puts a CR before every LF, also before the
    application's own CR LF."""
    if firmware == "uboot":
        raw = raw.replace("\r\r\n", "\r\n")
    return _CSI.sub("", raw).replace("\r\n", "\n")


# Keys by name, and the characters that can be typed, as QEMU key codes.
_NAMED_KEYS = {"esc": "esc", "f5": "f5", "enter": "ret", "backspace": "backspace",
               "up": "up", "down": "down", "tab": "tab", "space": "spc"}
_SHIFTED = {"+": "equal", "_": "minus", "!": "1", "@": "2", "#": "3", "$": "4", "%": "5",
            "^": "6", "&": "7", "*": "8", "(": "9", ")": "0", ":": "semicolon", "?": "slash",
            "<": "comma", ">": "dot", "\"": "apostrophe", "{": "bracket_left",
            "}": "bracket_right", "|": "backslash", "~": "grave_accent"}
_PLAIN = {"/": "slash", "-": "minus", "=": "equal", ".": "dot", ",": "comma", ";": "semicolon",
          "'": "apostrophe", "[": "bracket_left", "]": "bracket_right", "\\": "backslash",
          "`": "grave_accent", " ": "spc"}


# The same keys as a terminal sends them over a serial line, as U-Boot's
# console reads them: ESC alone as ESC ESC, since after a lone ESC it waits
# for the rest of a sequence.
_SERIAL_KEYS = {"esc": "\x1b\x1b", "f5": "\x1b[15~", "enter": "\r", "backspace": "\x7f",
                "up": "\x1b[A", "down": "\x1b[B", "tab": "\t", "space": " "}


def _qcodes_for(char):
    if "a" <= char <= "z" or "0" <= char <= "9":
        return [char]
    if "A" <= char <= "Z":
        return ["shift", char.lower()]
    if char in _SHIFTED:
        return ["shift", _SHIFTED[char]]
    if char in _PLAIN:
        return [_PLAIN[char]]
    raise ValueError("no key for %r" % char)


class Qmp:
    """QMP client: commands in order, events collected by a reader thread."""

    def __init__(self, path, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise ScenarioFailure("QMP socket never came up")
                time.sleep(0.05)
        self.file = self.sock.makefile("rwb")
        self.events = []
        self.replies = []
        self.cond = threading.Condition()
        self.closed = False
        threading.Thread(target=self._reader, daemon=True).start()
        self._wait_reply(lambda m: "QMP" in m, 30)
        self.command("qmp_capabilities")

    def _reader(self):
        try:
            for line in self.file:
                message = json.loads(line)
                with self.cond:
                    (self.events if "event" in message else self.replies).append(message)
                    self.cond.notify_all()
        except (OSError, ValueError):
            pass
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def _wait_reply(self, accept, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i, message in enumerate(self.replies):
                    if accept(message):
                        return self.replies.pop(i)
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    raise ScenarioFailure("no QMP reply")
                self.cond.wait(left)

    def command(self, name, **arguments):
        message = {"execute": name}
        if arguments:
            message["arguments"] = arguments
        self.file.write(json.dumps(message).encode() + b"\n")
        self.file.flush()
        reply = self._wait_reply(lambda m: "return" in m or "error" in m, 30)
        if "error" in reply:
            raise ScenarioFailure("QMP %s: %s" % (name, reply["error"]))
        return reply["return"]

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Drive:
    """A disk image attached to the machine: a USB stick or a SATA disk.

    Only USB drives can be read-only: OVMF sees their write protection and
    answers writes with EFI_WRITE_PROTECTED. (QEMU's SATA disks cannot be
    read-only, and on a read-only virtio-scsi disk OVMF's writes fail with
    EFI_DEVICE_ERROR instead.)"""

    def __init__(self, image, kind="usb", read_only=False):
        if kind not in ("usb", "sata"):
            raise ValueError("no drive kind " + kind)
        if kind != "usb" and read_only:
            raise ValueError("only USB drives can be read-only")
        self.image = image
        self.kind = kind
        self.read_only = read_only


def qemu_machine_args(vars_path, drives, arch="ia32", secure_boot=False, firmware="edk2"):
    """QEMU's command line for the machine itself: q35 with SMM and OVMF
    IA32 (its one build has Secure Boot), or (arch "x64") q35 with OVMF X64,
    under KVM where it is usable, or with secure_boot its Secure Boot build,
    with SMM, or (arch "aa64") virt with AAVMF (its one build has Secure
    Boot); the given NVRAM store, and the drives in the order given (USB
    sticks each on their own xHCI port from port 1, SATA disks on the AHCI
    controller's ports; on virt, which has neither AHCI nor a driver for it
    in AAVMF, virtio disks stand in for them, and a USB keyboard on an xHCI
    controller of its own for the PS/2 one). With firmware "uboot", U-Boot
    (UBOOT) with no NVRAM store of its own and every drive a virtio disk.
    Console and control are the caller's."""
    uboot = firmware == "uboot"
    if uboot:
        qemu, machine, image = UBOOT[arch]
        args = [qemu] + machine + ["-m", "256", "-bios", image]
    elif arch == "aa64":
        args = ["qemu-system-aarch64", "-machine", "virt,accel=tcg", "-cpu", "cortex-a57",
                "-m", "256",
                "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + AAVMF_CODE]
    elif arch == "x64" and not secure_boot:
        args = ["qemu-system-x86_64", "-machine",
                "q35,accel=" + x64_accel(), "-m", "256",
                "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + OVMF_X64_CODE]
    else:
        qemu, code = {"ia32": ("qemu-system-i386", OVMF_CODE),
                      "x64": ("qemu-system-x86_64", OVMF_X64_SECURE_CODE)}[arch]
        args = [qemu, "-machine", "q35,smm=on,accel=tcg", "-m", "256",
                "-global", "driver=cfi.pflash01,property=secure,value=on",
                "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + code]
    if not uboot:
        args += ["-drive", "if=pflash,format=raw,unit=1,file=" + vars_path,
                 "-device", "qemu-xhci,id=xhci"]
    usb_port = sata_port = 0
    for i, drive in enumerate(drives):
        drive_id = "drive%d" % i
        args += ["-drive", "if=none,id=%s,format=raw,file=%s%s" % (
            drive_id, drive.image, ",readonly=on" if drive.read_only else "")]
        if drive.kind == "usb" and not uboot:
            usb_port += 1
            args += ["-device", "usb-storage,bus=xhci.0,port=%d,drive=%s,removable=on" % (
                usb_port, drive_id)]
        elif arch == "aa64" or uboot:
            args += ["-device", "virtio-blk-pci,drive=" + drive_id]
        else:
            args += ["-device", "ide-hd,bus=ide.%d,drive=%s" % (sata_port, drive_id)]
            sata_port += 1
    if arch == "aa64" and not uboot:
        args += ["-device", "qemu-xhci,id=keyboard", "-device", "usb-kbd,bus=keyboard.0"]
    return args


class Machine:
    """One boot. Drives are attached in the order given: USB sticks each on
    their own xHCI port (the first on port 1, so its firmware entry stays the
    same from boot to boot), SATA disks on the AHCI controller's ports.

    Under U-Boot (firmware "uboot") every drive is a virtio disk and the keys
    go over the serial console, which QEMU opens as a client of a socket of
    ours; what comes back is written to the same console log as under OVMF.
    The machine stops at U-Boot's prompt (stop_autoboot), where command()
    types U-Boot's own commands."""

    def __init__(self, workdir, name, vars_path, drives, log=print, key_gap=0.15, arch="ia32",
                 secure_boot=False, firmware="edk2"):
        self.workdir = workdir
        self.name = name
        self.log = log
        self.key_gap = key_gap
        self.serial_path = os.path.join(workdir, name + ".serial.log")
        self.qmp_path = os.path.join(workdir, name + ".qmp")
        self.arch = arch
        self.firmware = firmware
        # x86's U-Boot has no power-off: its ResetSystem(EfiResetShutdown) spins.
        self.powers_off = not (firmware == "uboot" and arch == "ia32")
        self.restarted = False
        self.console = None
        self.args = qemu_machine_args(vars_path, drives, arch, secure_boot, firmware)
        if firmware == "uboot":
            # An abstract socket: no path to outgrow a socket address.
            self.console_name = "vyr-e2e-console-%d-%s" % (os.getpid(), uuid.uuid4().hex)
            serial = ["-chardev", "socket,id=console,path=%s,abstract=on" % self.console_name,
                      "-serial", "chardev:console"]
        else:
            serial = ["-serial", "file:" + self.serial_path]
        self.args += ["-display", "none", "-no-reboot", "-nodefaults", "-vga", "none",
                      "-monitor", "none"] + serial + [
                      "-qmp", "unix:%s,server=on,wait=off" % self.qmp_path]
        self.log("boot %s: %s" % (name, " ".join(self.args)))
        self._launch()

    def _launch(self):
        self.raw = ""
        self.cursor = 0          # position in text() after the last expect
        self.exit_reason = None
        self.started = time.monotonic()
        # In a process group of its own, under a hard time limit, so that no
        # machine outlives an interrupted or broken run.
        qemu_log_path = os.path.join(self.workdir, self.name + ".qemu.log")
        listener = None
        if self.firmware == "uboot":
            listener = socket.socket(socket.AF_UNIX)
            listener.bind("\0" + self.console_name)
            listener.listen(1)
        with open(qemu_log_path, "wb") as qemu_log:
            self.process = subprocess.Popen(
                ["timeout", "-k", "10", str(MAX_BOOT_SECONDS)] + self.args,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=qemu_log,
                start_new_session=True)
        try:
            if listener:
                self._serial_console(listener)
            self.qmp = Qmp(self.qmp_path)
        except BaseException:
            self._kill()
            with open(qemu_log_path, "rb") as qemu_log:
                complaint = qemu_log.read().decode(errors="replace").strip()
            if complaint:
                raise ScenarioFailure("%s: QEMU did not start: %s" % (self.name, complaint))
            raise

    def _serial_console(self, listener):
        """Takes QEMU's connection to the console and copies what comes in
        to the console log as it comes, so that the guest never waits on us
        (QEMU's own logfile= logs twice a byte the socket would not take)."""
        with listener:
            listener.settimeout(30)
            try:
                self.console, _ = listener.accept()
            except socket.timeout:
                raise ScenarioFailure("%s: QEMU never opened its console" % self.name)

        def copy(connection, path):
            with open(path, "ab") as log:
                while True:
                    try:
                        chunk = connection.recv(65536)
                    except OSError:
                        return
                    if not chunk:
                        return
                    log.write(chunk)
                    log.flush()
        threading.Thread(target=copy, args=(self.console, self.serial_path), daemon=True).start()

    def _stalled_firmware(self):
        """AAVMF under TCG now and then stops after its banner, before its
        boot manager has started anything: no image of ours has run, so
        the machine is started once more."""
        return (self.arch == "aa64" and self.firmware == "edk2" and not self.restarted and
                "BdsDxe:" not in self.raw and
                time.monotonic() - self.started > AAVMF_STALL_SECONDS)

    def _start_again(self):
        self.log("boot %s: AAVMF stalled before its boot manager started anything; "
                 "started once more" % self.name)
        self._kill()
        self.qmp.close()
        os.replace(self.serial_path, self.serial_path + ".stalled")
        # The stalled machine's socket, which a connect would find first.
        if os.path.exists(self.qmp_path):
            os.remove(self.qmp_path)
        self.restarted = True
        self._launch()

    def _kill(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()

    # The power gone at once: no shutdown, nothing flushed.
    power_cut = _kill

    # Console.

    def _poll(self):
        try:
            with open(self.serial_path, "rb") as f:
                f.seek(len(self.raw))       # latin-1: one character per byte
                chunk = f.read()
        except FileNotFoundError:
            return
        if chunk:
            self.raw += chunk.decode("latin-1")

    def text(self):
        """The whole console so far, as text."""
        self._poll()
        return console_text(self.raw, self.firmware)

    def _wait(self, find, what, timeout):
        deadline = time.monotonic() + timeout
        while True:
            stopped = self.process.poll() is not None
            found = find(self.text())
            if found is not None:
                return found
            if stopped:
                self._reap()
                self.text()
                raise ScenarioFailure("%s: machine stopped (%s) before %s" % (
                    self.name, self.exit_reason, what))
            if self._stalled_firmware():
                self._start_again()
                deadline = time.monotonic() + timeout
                continue
            if time.monotonic() > deadline:
                raise ScenarioFailure("%s: no %s within %d s" % (self.name, what, timeout))
            time.sleep(0.1)

    def expect(self, exact, timeout=60):
        """Waits for the exact text after the previous match; returns what came between."""
        def find(text):
            at = text.find(exact, self.cursor)
            if at < 0:
                return None
            between = text[self.cursor:at]
            self.cursor = at + len(exact)
            return between
        return self._wait(find, repr(exact), timeout)

    def expect_re(self, pattern, timeout=60):
        """Waits for a regular expression after the previous match; returns the match."""
        regex = re.compile(pattern)

        def find(text):
            match = regex.search(text, self.cursor)
            if match is None:
                return None
            self.cursor = match.end()
            return match
        return self._wait(find, "/%s/" % regex.pattern, timeout)

    def expect_line(self, prefix, timeout=60):
        """Waits for a whole line beginning with prefix; returns the line."""
        return self.expect_re(r"(?m)^" + re.escape(prefix) + r"[^\n]*(?=\n)", timeout).group(0)

    # Keys.

    def _key(self, key):
        """One key: QEMU key codes through QMP, or under U-Boot the
        characters a terminal sends for it."""
        if self.console:
            self._send_serial(key)
        else:
            self.qmp.command("send-key", keys=[{"type": "qcode", "data": q} for q in key])
        time.sleep(self.key_gap)

    def _send_serial(self, text):
        try:
            self.console.sendall(text.encode("latin-1"))
        except OSError:
            raise ScenarioFailure("%s: the console is closed" % self.name)

    def press(self, *names):
        """Named keys, one after the other: esc, f5, enter, backspace, ..."""
        for name in names:
            self._key(_SERIAL_KEYS[name] if self.console else [_NAMED_KEYS[name]])

    def type(self, text):
        """Types the characters one by one (letters, digits, + / and the like)."""
        for char in text:
            self._key(char if self.console else _qcodes_for(char))

    # U-Boot's prompt.

    def stop_autoboot(self, timeout=60):
        """Stops U-Boot's countdown: a space every quarter of a second from
        the start until the prompt comes, so that a run slow to read the
        console cannot miss the two seconds (the prompt takes the spaces
        left over as blanks before the first command)."""
        def prompt(text):
            at = text.find(UBOOT_AUTOBOOT, self.cursor)
            if at >= 0 and text.find(UBOOT_PROMPT, at) >= 0:
                return True
            self._send_serial(" ")
            time.sleep(0.25)
            return None
        self._wait(prompt, "U-Boot's prompt", timeout)
        self.expect(UBOOT_AUTOBOOT)
        self.expect(UBOOT_PROMPT)

    def command(self, line, timeout=60):
        """Types one of U-Boot's commands at its prompt and returns what it
        printed up to the next prompt."""
        self._send_serial(line + "\r")
        self.expect(line + "\n")
        return self.expect(UBOOT_PROMPT, timeout)

    def start_command(self, line):
        """Types a command that gives the machine to an image: no prompt follows."""
        self._send_serial(line + "\r")
        self.expect(line + "\n")

    # End of the boot.

    def _reap(self):
        if self.exit_reason is not None:
            return
        for event in self.qmp.events:
            if event["event"] == "SHUTDOWN":
                reason = event.get("data", {}).get("reason", "")
                self.exit_reason = {"guest-shutdown": "shutdown",
                                    "guest-reset": "reset"}.get(reason, reason)
                break
        else:
            self.exit_reason = "exit %s" % self.process.returncode

    def wait_exit(self, timeout=60):
        """Waits until the machine stops; returns "shutdown", "reset" or another reason."""
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise ScenarioFailure("%s: still running after %d s" % (self.name, timeout))
        time.sleep(0.1)     # the last QMP event may still be on its way
        self._reap()
        self.text()
        return self.exit_reason

    def stop(self):
        """Ends the boot at once (the NVRAM store is left as the firmware wrote it)."""
        if self.process.poll() is None:
            # QEMU may be ending on its own (a guest that powered off): its
            # QMP socket may already be closed.
            try:
                self.qmp.command("quit")
            except (ScenarioFailure, OSError):
                pass
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self._kill()
        self._reap()
        self.qmp.close()
        if self.console:
            self.console.close()
        self.text()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
