"""The test-only images work under OVMF: the driver simulator serves its
protocol from vyr.cfg and writes every change back, and the stand-in
Windows boot manager reports the load options it was started with."""
import re

import disk_images
import drv_state
import load_options as lo
from scenario import BOOT_TIMEOUT, Drive, check, scenario

CODE = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/AbCdE"      # 43 characters
VOLUME_C = drv_state.Volume(bytes(range(16)), offset=1048576, size=4 * 1048576, letter="C",
                            system=True)
VOLUME_D = drv_state.Volume(bytes(range(16, 32)), offset=2097152, size=8 * 1048576,
                            letter="D", found=False, algorithm=2, progress=2500)
DRIVER = "esp:\\EFI\\Tarvex\\Boot\\vyrdrv.efi"
OK = "status=0x0"
DENIED = "status=0x8000000F"
NOT_FOUND = "status=0x8000000E"


def expect_in_order(lines, expected):
    """Each expected text appears in a line, in this order."""
    at = 0
    for text in expected:
        while at < len(lines) and text not in lines[at]:
            at += 1
        check(at < len(lines), "missing %r after the earlier lines in:\n%s" % (
            text, "\n".join(lines)))
        at += 1


def driver_disk(env, state):
    disk = disk_images.windows_disk(env.path("disk.img"), extra_files={
        "\\EFI\\Tarvex\\Boot\\vyrdrv.efi": disk_images.test_image("vyrdrv.efi"),
        drv_state.STATE_PATH: state.text()})
    return disk


@scenario
def driver_simulator_and_windows_stand_in(env):
    state = drv_state.DriverState(password="first-pass", recovery_code=CODE,
                                  recovery_password="code-pass", object_id="OBJ-4711",
                                  volumes=[VOLUME_C, VOLUME_D])
    disk = driver_disk(env, state)
    windows = lo.windows_boot_manager_option(disk)
    c = "%s %d" % (VOLUME_C.volume_id.hex(), VOLUME_C.offset)
    d = "%s %d" % (VOLUME_D.volume_id.hex(), VOLUME_D.offset)
    script = [
        "set Boot0010 0x7 " + windows.hex(),
        "load-driver " + DRIVER,
        "drv is_password_required", "drv is_password_exist",
        "drv is_change_password_required", "drv rescue_is_hibernation",
        "drv check_password wrong-pass", "drv check_password first-pass",
        "drv change_password wrong-pass second-pass", "drv change_password first-pass second-pass",
        "drv get_object_id",
        "drv check_recovery_code %s wrong-pass" % CODE, "drv check_recovery_code %s code-pass" % CODE,
        "drv reset_password %s code-pass third-pass" % CODE, "drv check_password third-pass",
        "drv rescue_volume_get_list",
        "drv rescue_volume_set " + c, "drv rescue_volume_decrypt_next_mb 2",
        "drv rescue_volume_remove " + d, "drv rescue_volume_remove " + d,
        "drv rescue_volume_get_list", "drv notify_os_boot",
        "start esp:\\EFI\\Microsoft\\Boot\\bootmgfw.efi Boot0010",
    ]
    stick = env.tool_stick("tool", script)
    with env.boot([Drive(stick), Drive(disk.path, "sata")]) as machine:
        machine.expect("fwtool: start\n", BOOT_TIMEOUT)
        start = machine.cursor
        report = machine.expect_line("Windows Boot Manager stand-in: ", BOOT_TIMEOUT)
        lines = [line for line in machine.text()[start:machine.cursor].splitlines()
                 if line.startswith("fwtool: ")]
        reason = machine.wait_exit(30)
    for line in lines + [report]:
        env.log("  " + line)
    expect_in_order(lines, [
        "set Boot0010 " + OK, "load-driver %s %s" % (DRIVER, OK),
        "driver protocol handles=1 on_image=yes", "driver revision=6",
        "is_password_required %s value=1" % OK, "is_password_exist %s value=1" % OK,
        "is_change_password_required %s value=0" % OK, "rescue_is_hibernation %s value=0" % OK,
        "check_password " + DENIED, "check_password " + OK,
        "change_password " + DENIED, "change_password " + OK,
        'get_object_id %s object_id="OBJ-4711"' % OK,
        "check_recovery_code " + DENIED, "check_recovery_code " + OK,
        "reset_password " + OK, "check_password " + OK,
        "rescue_volume_get_list %s count=2" % OK,
        "volume letter=C system=1 found=1 algorithm=1 progress=0 volume_id=%s offset=1048576 "
        "size=4194304" % VOLUME_C.volume_id.hex(),
        "volume letter=D system=0 found=0 algorithm=2 progress=2500",
        "rescue_volume_set " + OK,
        "rescue_volume_decrypt_next_mb %s progress=2500 done=0" % OK,
        "rescue_volume_decrypt_next_mb %s progress=5000 done=0" % OK,
        "rescue_volume_remove " + OK, "rescue_volume_remove " + NOT_FOUND,
        "rescue_volume_get_list %s count=1" % OK, "volume letter=C", "notify_os_boot " + OK,
    ])

    # The stand-in names the file it was loaded from and the whole entry it got.
    check(reason == "shutdown", "the stand-in did not power off: %s" % reason)
    match = re.match(r'Windows Boot Manager stand-in: device=(\S+) file=(\S+) options_size=(\d+) '
                     r'attributes=0x1 description="Windows Boot Manager" '
                     r'file_path_list_length=(\d+) nodes=\[(.*)\] optional_data_size=(\d+)$', report)
    check(match is not None, "stand-in line not as expected: " + report)
    check(match.group(2) == "\\EFI\\Microsoft\\Boot\\bootmgfw.efi", "loaded from " + match.group(2))
    check("Sata(" in match.group(1) and "HD(1,GPT,%s" % str(disk.esp_guid).upper() in match.group(1),
          "not loaded from the disk's ESP: " + match.group(1))
    check(int(match.group(3)) == len(windows), "load options are not the whole entry")
    check(int(match.group(6)) == len(lo.WINDOWS_OPTIONAL_DATA), "optional data size")
    nodes = match.group(5).split(" ")
    check(len(nodes) == 3 and nodes[0].startswith("4/1/42:HD(1,GPT,") and
          nodes[1] == "4/4/%d:\\EFI\\Microsoft\\Boot\\bootmgfw.efi" % len(
              lo.file_node("\\EFI\\Microsoft\\Boot\\bootmgfw.efi")) and
          nodes[2].startswith("127/255/4:"),
          "nodes: %s" % nodes)

    # Every change is in the file; no password in the clear.
    saved_bytes = disk.esp.read(drv_state.STATE_PATH)
    saved = drv_state.parse(saved_bytes)
    check(drv_state.password_matches(saved, "third-pass"), "the reset password was not saved")
    for secret in (b"first-pass", b"second-pass", b"third-pass", b"code-pass", CODE.encode()):
        check(secret not in saved_bytes, "a secret is in the clear in vyr.cfg")
    check([v["letter"] for v in saved["volumes"]] == ["C"], "the removal was not saved")
    check(saved["volumes"][0]["decrypted"] == str(2 * 1048576) and
          saved["volumes"][0]["progress"] == "5000", "the decryption steps were not saved")
    check(saved["notify_os_boot_count"] == "1", "notify_os_boot was not counted")

    # Next boot: the state is still there; the file's test controls take effect.
    disk.esp.write(drv_state.STATE_PATH, saved_bytes + b"revision 5\n"
                   b"fail rescue_volume_decrypt_next_mb 0x80000007 after 1\n")
    lines = env.run_tool(["load-driver " + DRIVER, "drv check_password third-pass",
                          "drv rescue_volume_set " + c, "drv rescue_volume_decrypt_next_mb 2"],
                         [Drive(disk.path, "sata")])
    expect_in_order(lines, ["driver revision=5", "check_password " + OK, "rescue_volume_set " + OK,
                            "rescue_volume_decrypt_next_mb %s progress=7500 done=0" % OK,
                            "rescue_volume_decrypt_next_mb status=0x80000007"])
    check(drv_state.parse(disk.esp.read(drv_state.STATE_PATH))["volumes"][0]["progress"] == "7500",
          "the step before the failure was not saved")


@scenario
def driver_simulator_failures(env):
    # On the ESP the driver refuses to start; on the tool's own stick it
    # starts without installing its protocol.
    refusing = drv_state.DriverState(failures=[("entry", 0x8000000E, 0)])
    disk = driver_disk(env, refusing)
    quiet = drv_state.DriverState(install_protocol=False).text()
    lines = env.run_tool(["load-driver " + DRIVER, "load-driver \\EFI\\Tarvex\\Boot\\vyrdrv.efi"],
                         [Drive(disk.path, "sata")],
                         extra_files={"\\EFI\\Tarvex\\Boot\\vyrdrv.efi":
                                      disk_images.test_image("vyrdrv.efi"),
                                      drv_state.STATE_PATH: quiet})
    expect_in_order(lines, ["load-driver %s %s" % (DRIVER, NOT_FOUND),
                            "load-driver \\EFI\\Tarvex\\Boot\\vyrdrv.efi " + OK,
                            "driver protocol missing status=0x8000000E"])

    # On a write-protected ESP (the disk as a read-only USB drive) a change
    # fails with the firmware's status and the file stays as it was.
    state = drv_state.DriverState(password="first-pass", volumes=[VOLUME_C])
    disk.esp.write(drv_state.STATE_PATH, state.text())
    lines = env.run_tool(["load-driver " + DRIVER, "drv check_password first-pass",
                          "drv change_password first-pass second-pass"],
                         [Drive(disk.path, "usb", read_only=True)])
    expect_in_order(lines, ["driver revision=6", "check_password " + OK,
                            "vyrdrv: cannot write vyr.cfg 0x80000008",
                            "change_password status=0x80000008"])
    check(disk.esp.read(drv_state.STATE_PATH) == state.text(), "vyr.cfg changed on a read-only ESP")


@scenario
def driver_simulator_bench_mode(env):
    # Steps kept in memory reach vyr.cfg before the next other call reads
    # it, and when the volume is done; the quiet loop prints its last answer.
    state = drv_state.DriverState(volumes=[VOLUME_C], bench=True)
    disk = driver_disk(env, state)
    c = "%s %d" % (VOLUME_C.volume_id.hex(), VOLUME_C.offset)
    lines = env.run_tool(["load-driver " + DRIVER, "drv rescue_volume_set " + c,
                          "drv rescue_volume_decrypt_next_mb 2 quiet", "drv rescue_volume_get_list",
                          "drv rescue_volume_decrypt_next_mb 5 quiet"],
                         [Drive(disk.path, "sata")])
    steps = [line for line in lines if "rescue_volume_decrypt_next_mb" in line]
    check(steps == ["fwtool: drv rescue_volume_decrypt_next_mb %s progress=5000 done=0" % OK,
                    "fwtool: drv rescue_volume_decrypt_next_mb %s progress=10000 done=1" % OK],
          "quiet loops answered: %s" % steps)
    expect_in_order(lines, ["rescue_volume_get_list %s count=1" % OK, "progress=5000",
                            "vyrdrv: bench steps=4 first_to_last_tsc="])
    saved = drv_state.parse(disk.esp.read(drv_state.STATE_PATH))
    check(saved["volumes"][0]["progress"] == "10000" and saved["bench"] == "1",
          "the finished volume was not saved: %s" % saved)
