"""The decryption loop on real firmware (OVMF IA32 under QEMU), against a
bare loop, in one boot.

The test tool binds the driver simulator in bench mode (no work per step,
the state kept in memory between steps), runs a bare loop of STEPS steps on
one volume, then starts vyr_rescue.efi from its stick, which decrypts a
second volume of the same size through "[3] Volume decryption". For each
finished volume the simulator prints the time stamp counter from its first
step to its last and the counter's rate, which it measured against the
firmware's Stall when it started."""
import os
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

import disk_images  # noqa: E402
import drv_state  # noqa: E402
from scenario import BOOT_TIMEOUT, Scenario  # noqa: E402
from vm import Drive, ScenarioFailure  # noqa: E402

STEPS = 2000
MIB = 1024 * 1024
DRIVER = "esp:\\EFI\\Tarvex\\Boot\\vyrdrv.efi"
TIMING = r"vyrdrv: bench steps=(\d+) first_to_last_tsc=(\d+) tsc_per_ms=(\d+)"


def _run(env, steps):
    bare = drv_state.Volume(bytes(range(16)), offset=MIB, size=steps * MIB, letter="C")
    app = drv_state.Volume(bytes(range(16, 32)), offset=(steps + 1) * MIB, size=steps * MIB,
                           letter="D")
    state = drv_state.DriverState(password=None, password_required=False, volumes=[bare, app],
                                  bench=True)
    disk = disk_images.windows_disk(env.path("disk.img"), extra_files={
        "\\EFI\\Tarvex\\Boot\\vyrdrv.efi": disk_images.test_image("vyrdrv.efi"),
        drv_state.STATE_PATH: state.text()})
    script = ["load-driver " + DRIVER,
              "drv rescue_volume_set %s %d" % (bare.volume_id.hex(), bare.offset),
              "drv rescue_volume_decrypt_next_mb %d quiet" % steps,
              "start \\vyr_rescue.efi"]
    stick = env.tool_stick("bench", script,
                           extra_files={"\\vyr_rescue.efi": disk_images.PRODUCT_IMAGE})
    with env.boot([Drive(stick), Drive(disk.path, "sata")], "bench") as machine:
        machine.expect("fwtool: start\n", BOOT_TIMEOUT)
        bare_timing = machine.expect_re(TIMING, BOOT_TIMEOUT)
        machine.expect("fwtool: drv rescue_volume_decrypt_next_mb status=0x0 progress=10000 "
                       "done=1\n", BOOT_TIMEOUT)
        machine.expect("Type 1..7 to select option: ", BOOT_TIMEOUT)
        machine.type("3")
        machine.press("enter")
        machine.expect("Type 1..2 to select option (or press ESC to cancel): ", BOOT_TIMEOUT)
        machine.type("2")
        machine.press("enter")
        machine.expect("Starting decryption (press ESC to stop)...", BOOT_TIMEOUT)
        app_timing = machine.expect_re(TIMING, 240)
        machine.expect("Decryption completed successfully.\n", BOOT_TIMEOUT)
    saved = drv_state.parse(disk.esp.read(drv_state.STATE_PATH))
    if [v["progress"] for v in saved["volumes"]] != ["10000", "10000"]:
        raise ScenarioFailure("not both volumes were decrypted: %s" % saved["volumes"])
    return [tuple(int(g) for g in m.groups()) for m in (bare_timing, app_timing)]


def measure(steps=STEPS, log=lambda text: None):
    """{"steps", "bare_s", "app_s"}: seconds per step of each loop."""
    workdir = tempfile.mkdtemp(prefix="vyr-bench-decrypt-")
    try:
        with open(os.path.join(workdir, "bench.log"), "w") as log_file:
            def both(text):
                log_file.write(text + "\n")
                log(text)
            timings = _run(Scenario("decrypt_loop", workdir, both), steps)
    except Exception:
        sys.stderr.write("decrypt_loop: failed; kept %s\n" % workdir)
        raise
    shutil.rmtree(workdir, ignore_errors=True)
    result = {"steps": steps}
    for name, (counted, ticks, per_ms) in zip(("bare_s", "app_s"), timings):
        if counted != steps or per_ms == 0:
            raise ScenarioFailure("timing of %d steps at %d ticks/ms" % (counted, per_ms))
        # From the first step's start to the last one's: steps - 1 turns of the loop.
        result[name] = ticks / per_ms / 1000.0 / (steps - 1)
    return result


if __name__ == "__main__":
    print(measure())
