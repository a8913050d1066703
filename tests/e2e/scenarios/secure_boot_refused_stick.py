"""Secure Boot enforced, and a rescue stick whose loader or driver this PC's
firmware would refuse to start: one signed with a key that is not in db,
one whose loader's hash is in dbx (as after a revocation update). The
bootloader recovery with windows-loader overwrite, which would put the
loader over Microsoft's boot manager, asks the firmware first: it names
the refused file, changes nothing on the ESP, and the disk still starts
Windows."""
import hashlib
import struct
import subprocess
import uuid

import disk_images
import secure_boot
from scenario import BOOT_TIMEOUT, Drive, check, scenario
from stories import (recovery_with_overwrite, ADVANCED_PROMPT, BOOTMGFW, MAIN_PROMPT, PAUSE, RESTORE_QUESTION, check_files,
                     choose, enter, files_of, reboot_from_main_menu, windows_started)

MEDIUM_LOADER = "\\EFI\\Tarvex\\vyrldr_x86.efi"
MEDIUM_DRIVER = "\\EFI\\Tarvex\\vyrdrv_x86.efi"
MEDIUM_GUI = "\\EFI\\Tarvex\\vyrgui_x86.efi"
# OVMF denies what fails its check on a fixed disk.
ACCESS_DENIED = "8000000F"


def enforce_with_dbx(env, dbx_auth):
    """The test keys enrolled as env.enforce_secure_boot() does, with dbx
    (a list signed by KEK) written before PK ends setup mode: one boot."""
    keys = secure_boot.shared_keys()
    env.secure_boot = True
    order = ["db", "KEK", "dbx", "PK"]
    files = {"\\%s.auth" % name: keys.auth(name) for name in secure_boot.ENROLL_ORDER}
    files["\\dbx.auth"] = dbx_auth
    script = ["get SetupMode"] + ["enroll %s \\%s.auth" % (name, name) for name in order] + [
        "get SetupMode"]
    lines = env.run_tool(script, extra_files=files, name="enroll")
    mode = "fwtool: var SetupMode attributes=0x6 size=1 data="
    check(lines == [mode + "01"] + ["fwtool: enroll %s status=0x0" % name for name in order] +
          [mode + "00"], "the keys and dbx were not enrolled, or setup mode did not end: %s" % lines)
    env.use_signed_images(keys)
    return keys


def _run(args):
    result = subprocess.run(args, capture_output=True, text=True)
    check(result.returncode == 0, "%s failed: %s" % (" ".join(args), result.stderr + result.stdout))


def pe_checksum(data):
    """The PE header's checksum of the file: 16-bit sums, the field itself
    left out, plus the length."""
    field = struct.unpack_from("<I", data, 0x3C)[0] + 4 + 20 + 64
    padded = bytes(data) + b"\0" * (len(data) % 2)
    total = 0
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
    for (word,) in struct.iter_unpack("<H", padded[field:field + 4]):
        total -= word
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(data)


# EFI_CERT_SHA256_GUID: a signature list of image hashes.
CERT_SHA256 = uuid.UUID("c1c41626-504c-4092-aca9-41f936934328")


def authenticode_sha256(data):
    """The image's hash as Secure Boot takes it: the headers without their
    checksum and certificate table entry, the sections in file order, and
    what follows them but the certificate table."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    checksum = optional + 64
    directories = optional + (96 if struct.unpack_from("<H", data, optional)[0] == 0x10B else 112)
    certificates = directories + 4 * 8
    headers_size = struct.unpack_from("<I", data, optional + 60)[0]
    table_size = struct.unpack_from("<I", data, certificates + 4)[0]
    digest = hashlib.sha256(data[:checksum] + data[checksum + 4:certificates] +
                            data[certificates + 8:headers_size])
    hashed = headers_size
    table = optional + optional_size
    raw = sorted(struct.unpack_from("<16xII", data, table + 40 * i) for i in range(sections))
    for size, at in sorted(((size, at) for size, at in raw if size), key=lambda r: r[1]):
        digest.update(data[at:at + size])
        hashed += size
    digest.update(data[hashed:len(data) - table_size])
    return digest.digest()


def hash_list(image, output):
    """An EFI signature list holding the image's hash (efitools'
    hash-to-efi-sig-list takes only PE32+ images)."""
    with open(image, "rb") as f:
        digest = authenticode_sha256(f.read())
    entry = uuid.UUID(secure_boot.OWNER_GUID).bytes_le + digest
    with open(output, "wb") as f:
        f.write(CERT_SHA256.bytes_le + struct.pack("<III", 28 + len(entry), 0, len(entry)) + entry)
    return output


def sign_with(key, cert, image, output):
    _run([secure_boot.SIGN, key, cert, image, output])
    return output


def another_build(image, output):
    """The image with one character of its description changed and its
    checksum set again: the same program with a hash of its own, as an
    older release is."""
    with open(image, "rb") as f:
        data = bytearray(f.read())
    text = "Korvane pre-boot".encode("utf-16-le")
    at = data.find(text)
    check(at > 0, "no description in " + image)
    data[at] = ord("k")
    field = struct.unpack_from("<I", data, 0x3C)[0] + 4 + 20 + 64
    struct.pack_into("<I", data, field, pe_checksum(data))
    with open(output, "wb") as f:
        f.write(data)
    return output


def refused_recovery(env, stick, refused):
    """Recovery with windows-loader overwrite from the stick onto a fresh
    Windows ESP: the firmware refuses `refused`, nothing changes, and the
    next start is Windows'."""
    disk, _ = env.windows_machine()
    before = files_of(disk.esp)
    with env.boot([Drive(stick), Drive(disk.path, "sata")], "recovery") as machine:
        recovery_with_overwrite(machine)
        said = machine.expect(PAUSE)
        expected = ("y\nStarting Bootloader recovery (with windows-loader overwrite).. \n"
                    "Error: file %s refused by the firmware 0x%s\nError: %s\n" % (
                        refused, ACCESS_DENIED, ACCESS_DENIED))
        check(said == expected, "the recovery said %r, not %r" % (said, expected))
        machine.press("enter")
        machine.expect(ADVANCED_PROMPT)
        machine.press("esc")
        reboot_from_main_menu(machine)
    check_files(disk.esp, before, "after the refused recovery")
    with env.boot([Drive(disk.path, "sata")], "windows") as machine:
        report = windows_started(machine)
    check(report.group("file") == BOOTMGFW, "Windows was started from " + report.group("file"))
    check("Access Denied" not in machine.text(),
          "the firmware refused an image on the way:\n" + machine.text())


@scenario
def secure_boot_stick_signed_with_a_key_not_enrolled_changes_nothing(env):
    env.enforce_secure_boot()
    other_key, other_cert = env.path("other.key"), env.path("other.crt")
    _run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days",
          "3650", "-subj", "/CN=Korvane test, not enrolled/", "-keyout", other_key,
          "-out", other_cert])
    # The stick starts (its own image is signed for this PC); the set it
    # would install is signed with the other key. The driver is asked first.
    unsigned = secure_boot.images("ia32")
    signed_otherwise = {
        path: sign_with(other_key, other_cert, image, env.path(name))
        for path, image, name in [
            (MEDIUM_LOADER, unsigned["product"], "vyrldr.efi"),
            (MEDIUM_DRIVER, unsigned["vyrdrv"], "vyrdrv.efi"),
            (MEDIUM_GUI, unsigned["vyrgui"], "vyrgui.efi")]}
    refused_recovery(env, env.rescue_stick(extra_files=signed_otherwise), MEDIUM_DRIVER)


@scenario
def secure_boot_stick_with_a_revoked_loader_changes_nothing(env):
    keys = secure_boot.shared_keys()
    # Signed with the db key, its hash revoked: another build of the
    # product than the stick's own image, which must still start.
    revoked = keys.sign(another_build(disk_images.PRODUCT_IMAGE, env.path("old.efi")),
                        env.path("vyrldr_revoked.efi"))
    _run(["sign-efi-sig-list", "-g", secure_boot.OWNER_GUID, "-k", keys.path("KEK.key"),
          "-c", keys.path("KEK.crt"), "dbx", hash_list(revoked, env.path("dbx.esl")),
          env.path("dbx.auth")])
    enforce_with_dbx(env, env.path("dbx.auth"))
    refused_recovery(env, env.rescue_stick(extra_files={MEDIUM_LOADER: revoked}), MEDIUM_LOADER)
