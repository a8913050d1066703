"""The README's own commands: the demo machine of `make run`, booted as a
person sees it (tools/demo.py in a terminal, the serial console on stdio),
and the stick image of `make rescue-image`."""
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import time

import disk_images
import secure_boot
import vm
from scenario import BOOT_TIMEOUT, Drive, check, scenario
from stories import ADVANCED_PROMPT, MAIN_PROMPT, UNLOCK_PROMPT

TOOLS = os.path.join(disk_images.ROOT, "tools")
sys.path.insert(0, TOOLS)
import demo  # noqa: E402


class Terminal:
    """tools/demo.py on a pseudo-terminal, as `make run` starts it."""

    def __init__(self, env, folder, mode, *flags):
        self.env = env
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvp(sys.executable, [sys.executable, os.path.join(TOOLS, "demo.py"),
                                       "--dir", folder, "--mode", mode] + list(flags))
        self.raw = b""

    def text(self):
        return vm.console_text(self.raw.decode("latin-1")).replace("\r", "")

    def expect(self, exact, timeout=BOOT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while exact not in self.text():
            if time.monotonic() > deadline:
                self.env.log(self.text())
                raise vm.ScenarioFailure("no %r on the terminal within %d s" % (exact, timeout))
            if select.select([self.fd], [], [], 0.2)[0]:
                try:
                    self.raw += os.read(self.fd, 65536)
                except OSError:     # the other end is gone
                    time.sleep(0.2)

    def send(self, keys):
        for key in keys:
            os.write(self.fd, key.encode())
            time.sleep(0.1)

    def quit(self):
        """Ctrl-A X, QEMU's way out of -nographic; True when it ended so."""
        self.send("\x01x")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            pid, _ = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return True
            if select.select([self.fd], [], [], 0.2)[0]:
                try:
                    self.raw += os.read(self.fd, 65536)
                except OSError:
                    pass
        return False

    def close(self):
        try:
            os.killpg(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
        os.close(self.fd)


@scenario
def make_run_shows_the_menu_then_the_prompt(env):
    folder = env.path("demo")
    terminal = Terminal(env, folder, "rescue")
    try:
        terminal.expect(MAIN_PROMPT, 3 * BOOT_TIMEOUT)
        check(terminal.quit(), "Ctrl-A X did not end QEMU")
    finally:
        terminal.close()
    # The disk, with the README's password.
    terminal = Terminal(env, folder, "preboot")
    try:
        terminal.expect(UNLOCK_PROMPT.strip())
        terminal.send(demo.PASSWORD + "\r")
        terminal.expect("Wait 5 seconds...")
        terminal.expect("Windows Boot Manager stand-in: ")
        terminal.expect("file=\\EFI\\Microsoft\\Boot\\bootm_bk.efi ")
    finally:
        terminal.close()
    env.log(terminal.text())


def _make_run_secure_boot_enforces_it(env, *flags):
    terminal = Terminal(env, env.path("demo"), "rescue", "--secure-boot", *flags)
    try:
        terminal.expect(MAIN_PROMPT, 4 * BOOT_TIMEOUT)
        terminal.send("6\r")
        terminal.expect(ADVANCED_PROMPT)
        terminal.send("5\r")
        terminal.expect("Secureboot:             enabled\n")
        check(terminal.quit(), "Ctrl-A X did not end QEMU")
    finally:
        terminal.close()
    env.log(terminal.text())


@scenario
def make_run_secure_boot_enforces_it(env):
    _make_run_secure_boot_enforces_it(env)


@scenario
def make_run_arch_x64_secure_boot_enforces_it(env):
    _make_run_secure_boot_enforces_it(env, "--arch", "x64")
    with open(env.path(os.path.join("demo", "machine.json"))) as f:
        check('"arch": "x64"' in f.read(), "the demo machine is not the X64 PC")


def _make_run_arch_boots_its_pc(env, arch):
    folder = env.path("demo")
    terminal = Terminal(env, folder, "preboot", "--arch", arch)
    try:
        terminal.expect("making the demo machine (%s)" % arch.upper(), 3 * BOOT_TIMEOUT)
        terminal.expect(UNLOCK_PROMPT.strip(), 3 * BOOT_TIMEOUT)
        terminal.send(demo.PASSWORD + "\r")
        terminal.expect("Wait 5 seconds...")
        terminal.expect("file=\\EFI\\Microsoft\\Boot\\bootm_bk.efi ")
    finally:
        terminal.close()
    env.log(terminal.text())
    with open(os.path.join(folder, "machine.json")) as f:
        check('"arch": "%s"' % arch in f.read(), "the demo machine is not the %s PC" % arch)


@scenario
def make_run_arch_x64_boots_an_x64_pc(env):
    _make_run_arch_boots_its_pc(env, "x64")


@scenario
def make_run_arch_aa64_boots_an_arm_pc(env):
    _make_run_arch_boots_its_pc(env, "aa64")


def rescue_image(components, output, *flags):
    return subprocess.run([sys.executable, os.path.join(TOOLS, "rescue_image.py"), components,
                           output] + list(flags), capture_output=True, text=True)


@scenario
def make_rescue_image_gives_a_stick(env):
    image = env.path("rescue.img")
    refused = rescue_image(disk_images.TEST_COMPONENTS, image)
    check(refused.returncode != 0 and "is a test stand-in" in refused.stderr and
          not os.path.exists(image), "the test stand-ins were not refused: %s" % refused.stderr)
    empty = env.path("empty")
    os.makedirs(empty)
    lacking = rescue_image(empty, image, "--allow-test-components")
    check(lacking.returncode != 0 and "vyrdrv_x86.efi, vyrgui_x86.efi" in lacking.stderr,
          "a folder without the images was taken: %s" % lacking.stderr)
    half = env.path("half")
    os.makedirs(half)
    shutil.copy(os.path.join(disk_images.TEST_COMPONENTS, "vyrdrv_x64.efi"), half)
    lacking = rescue_image(half, image, "--allow-test-components")
    check(lacking.returncode != 0 and "lacks vyrgui_x64.efi for the X64 set" in lacking.stderr,
          "half a set was taken: %s" % lacking.stderr)
    made = rescue_image(disk_images.TEST_COMPONENTS, image, "--allow-test-components")
    check(made.returncode == 0, "no image: %s" % made.stderr)
    check("rescue-image: sets: IA32 (*_x86.*), X64 (*_x64.*), AArch64 (*_aa64.*)\n" in made.stdout,
          "the sets written were not named: " + made.stdout)

    volume = disk_images.FatVolume(image, disk_images.PARTITION_START_LBA * disk_images.SECTOR)
    names = sorted(volume.tree())
    expected = sorted(["\\EFI", "\\EFI\\Boot", "\\EFI\\Boot\\bootia32.efi", "\\EFI\\Boot\\bootx64.efi",
                       "\\EFI\\Boot\\bootaa64.efi", "\\EFI\\Tarvex"]) + sorted(
        "\\EFI\\Tarvex\\%s_%s.%s" % (n, suffix, ext) for n in ("vyrldr", "vyrdrv", "vyrgui")
        for suffix in ("x86", "x64", "aa64") for ext in ("efi", "sig"))
    check(names == expected, "the stick holds %s" % names)
    for boot, loader, built in (("bootia32.efi", "vyrldr_x86.efi", disk_images.PRODUCT_IMAGE),
                                ("bootx64.efi", "vyrldr_x64.efi", disk_images.PRODUCT_IMAGE_X64),
                                ("bootaa64.efi", "vyrldr_aa64.efi", disk_images.PRODUCT_IMAGE_AA64)):
        product = volume.read("\\EFI\\Boot\\" + boot)
        with open(built, "rb") as f:
            check(product == f.read() and volume.read("\\EFI\\Tarvex\\" + loader) == product,
                  "%s is not the stick's %s and %s" % (built, boot, loader))

    # A folder with the X64 set alone makes a stick for X64 PCs alone.
    x64_only = env.path("x64-only")
    os.makedirs(x64_only)
    for name in os.listdir(disk_images.TEST_COMPONENTS):
        if "_x64." in name:
            shutil.copy(os.path.join(disk_images.TEST_COMPONENTS, name), x64_only)
    x64_image = env.path("rescue-x64.img")
    made_x64 = rescue_image(x64_only, x64_image, "--allow-test-components")
    check(made_x64.returncode == 0 and "rescue-image: sets: X64 (*_x64.*)\n" in made_x64.stdout,
          "no X64 stick: %s %s" % (made_x64.stdout, made_x64.stderr))
    x64_names = sorted(disk_images.FatVolume(
        x64_image, disk_images.PARTITION_START_LBA * disk_images.SECTOR).tree())
    check("\\EFI\\Boot\\bootia32.efi" not in x64_names and
          "\\EFI\\Boot\\bootx64.efi" in x64_names and
          not any("_x86." in n for n in x64_names), "the X64 stick holds %s" % x64_names)
    # It boots as the rescue medium.
    with env.boot([Drive(image)]) as machine:
        machine.expect(MAIN_PROMPT, BOOT_TIMEOUT)
    check(re.search(r"\(\d+ MiB\)", made.stdout), "no size reported: " + made.stdout)

    # With the signed loaders (SIGN_KEY, SIGN_CERT): both names of each hold
    # it, the components are as given.
    keys = secure_boot.shared_keys()
    signed = keys.signed["ia32"]["product"]
    signed_x64 = keys.signed["x64"]["product"]
    signed_aa64 = keys.signed["aa64"]["product"]
    made = rescue_image(disk_images.TEST_COMPONENTS, image, "--allow-test-components",
                        "--loader", signed, "--loader-x64", signed_x64, "--loader-aa64", signed_aa64)
    check(made.returncode == 0, "no image with the signed loaders: %s" % made.stderr)
    for path, boot, loader in ((signed, "bootia32.efi", "vyrldr_x86.efi"),
                               (signed_x64, "bootx64.efi", "vyrldr_x64.efi"),
                               (signed_aa64, "bootaa64.efi", "vyrldr_aa64.efi")):
        with open(path, "rb") as f:
            data = f.read()
        check(volume.read("\\EFI\\Boot\\" + boot) == data and
              volume.read("\\EFI\\Tarvex\\" + loader) == data,
              "the signed loader is not the stick's %s and %s" % (boot, loader))
    with open(os.path.join(disk_images.TEST_COMPONENTS, "vyrdrv_x86.efi"), "rb") as f:
        check(volume.read("\\EFI\\Tarvex\\vyrdrv_x86.efi") == f.read(),
              "the driver is not as given")
