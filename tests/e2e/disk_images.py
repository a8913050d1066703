"""Disk images for OVMF: FAT volumes filled and read with mtools, a GPT disk
with a Windows-like EFI System Partition (sgdisk), and the rescue stick.

Usable on its own (python3 tests/e2e/disk_images.py --help), so that the demo
machine and the stick image for dd are made by the same code as the tests.
"""
import argparse
import collections
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import uuid

SECTOR = 512
PARTITION_START_LBA = 2048          # 1 MiB alignment, as Windows and Linux tools do
ESP_SIZE_MIB = 100                  # Windows' default ESP on 512-byte-sector disks

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build")
PRODUCT_IMAGE = os.path.join(BUILD, "vyr_rescue.efi")
PRODUCT_IMAGE_X64 = os.path.join(BUILD, "vyr_rescue_x64.efi")
PRODUCT_IMAGE_AA64 = os.path.join(BUILD, "vyr_rescue_aa64.efi")
TEST_IMAGES = os.path.join(BUILD, "test-images")
# The *_x86.*, *_x64.* and *_aa64.* files of a test rescue medium
# (tools/build_test_images.sh).
TEST_COMPONENTS = os.path.join(TEST_IMAGES, "components")

# What differs between an IA32, an X64 and an AArch64 PC: the firmware's
# fallback boot file, the suffix of the rescue medium's components, the
# product image and the test images built for it.
Arch = collections.namedtuple("Arch", "fallback suffix product test_images")
ARCHES = {
    "ia32": Arch("bootia32.efi", "x86", PRODUCT_IMAGE, TEST_IMAGES),
    "x64": Arch("bootx64.efi", "x64", PRODUCT_IMAGE_X64, os.path.join(TEST_IMAGES, "x64")),
    "aa64": Arch("bootaa64.efi", "aa64", PRODUCT_IMAGE_AA64, os.path.join(TEST_IMAGES, "aa64")),
}


def fallback_boot(arch="ia32"):
    """The firmware's fallback boot file of the architecture."""
    return "\\EFI\\Boot\\" + ARCHES[arch].fallback


def test_image(name, arch="ia32"):
    """Path of a test-only firmware image built by tools/build_test_images.sh."""
    return os.path.join(ARCHES[arch].test_images, name)


def _run(args, **kwargs):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    result = subprocess.run(args, env=env, capture_output=True, **kwargs)
    if result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (
            " ".join(args), result.returncode,
            result.stderr.decode(errors="replace").strip()))
    return result.stdout


class FatVolume:
    """A FAT file system at a byte offset inside an image file.

    Paths are written as on the firmware side, with backslashes
    ("\\EFI\\Boot\\bootia32.efi"); mtools is given them with slashes.
    """

    def __init__(self, image, offset=0):
        self.image = image
        self.offset = offset

    @property
    def drive(self):
        return "%s@@%d" % (self.image, self.offset)

    @staticmethod
    def _m(path):
        return "::" + path.replace("\\", "/")

    def format(self, sectors, label, fat32=False):
        args = ["mformat", "-i", self.drive, "-T", str(sectors), "-H", str(self.offset // SECTOR),
                "-v", label]
        if fat32:
            args += ["-F", "-c", "1"]
        _run(args + ["::"])

    def mkdir(self, path):
        """Creates the directory and its missing parents."""
        parts = [p for p in path.split("\\") if p]
        for i in range(1, len(parts) + 1):
            sub = "\\" + "\\".join(parts[:i])
            if not self.exists(sub):
                _run(["mmd", "-i", self.drive, self._m(sub)])

    def write(self, path, data):
        """Writes a file (bytes, or the path of a host file), making its folders."""
        folder = path.rsplit("\\", 1)[0]
        if folder:
            self.mkdir(folder)
        if isinstance(data, (bytes, bytearray)):
            with tempfile.NamedTemporaryFile(dir=os.path.dirname(os.path.abspath(self.image))) as f:
                f.write(data)
                f.flush()
                _run(["mcopy", "-o", "-i", self.drive, f.name, self._m(path)])
        else:
            _run(["mcopy", "-o", "-i", self.drive, data, self._m(path)])

    def read(self, path):
        return _run(["mcopy", "-n", "-i", self.drive, self._m(path), "-"])

    def exists(self, path):
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        return subprocess.run(["mdir", "-b", "-i", self.drive, self._m(path)], env=env,
                              capture_output=True).returncode == 0

    def delete(self, path):
        _run(["mdel", "-i", self.drive, self._m(path)])

    def free_bytes(self):
        """The room left for file data, as mtools counts it."""
        listing = _run(["mdir", "-i", self.drive, "::"]).decode()
        for line in listing.splitlines():
            if line.strip().endswith("bytes free"):
                return int(line.replace("bytes free", "").replace(" ", ""))
        raise RuntimeError("mdir shows no free space: %s" % listing)

    def cluster_bytes(self):
        info = _run(["minfo", "-i", self.drive, "::"]).decode()
        sector = cluster = None
        for line in info.splitlines():
            if line.startswith("sector size:"):
                sector = int(line.split()[2])
            elif line.startswith("cluster size:"):
                cluster = int(line.split()[2])
        return sector * cluster

    def fill(self, path, leave):
        """A file that takes all free room but `leave` bytes (whole clusters)."""
        self.write(path, b"\0" * max(self.free_bytes() - leave, 0))
        # Its directory entry may have taken a cluster of the room left.
        short = leave - self.free_bytes()
        if short > 0:
            self.write(path, b"\0" * (len(self.read(path)) - short))
        if self.free_bytes() != leave:
            raise RuntimeError("%s leaves %d bytes free, not %d" % (
                path, self.free_bytes(), leave))

    def clear_creation_date(self, path, volume_bytes):
        """Zeroes the optional creation time and date of a file with an 8.3
        name, as some tools leave them; FAT then reports a time its SetInfo
        refuses."""
        stem, ext = path.rsplit("\\", 1)[1].upper().split(".")
        short = (stem.ljust(8) + ext.ljust(3)).encode()
        with open(self.image, "r+b") as f:
            f.seek(self.offset)
            data = f.read(volume_bytes)
            found = [at for at in range(0, len(data) - 32, 32)
                     if data[at:at + 11] == short and data[at + 11] & 0x0F != 0x0F]
            if len(found) != 1:
                raise RuntimeError("%d directory entries named %s" % (len(found), short))
            f.seek(self.offset + found[0] + 13)
            f.write(b"\0" * 5)     # creation tenths, time and date

    def tree(self):
        """Every file and folder: {path: sha256 of the contents, or None for a folder}."""
        listing = _run(["mdir", "-/", "-b", "-i", self.drive, "::"]).decode()
        result = {}
        for line in listing.splitlines():
            if not line.startswith("::/"):
                continue
            path = line[2:].replace("/", "\\")
            if path.endswith("\\"):
                result[path.rstrip("\\")] = None
            else:
                result[path] = hashlib.sha256(self.read(path)).hexdigest()
        return result


def _blank(path, size_mib):
    with open(path, "wb") as f:
        f.truncate(size_mib * 1024 * 1024)


def _mbr_single_partition(path, start_lba, sectors, kind):
    """A classic MBR with one bootable-type partition, as on a bought USB stick."""
    entry = struct.pack("<B3sB3sII", 0x00, b"\xfe\xff\xff", kind, b"\xfe\xff\xff", start_lba,
                        sectors)
    with open(path, "r+b") as f:
        f.seek(446)
        f.write(entry + b"\0" * 48 + b"\x55\xaa")


def fat_stick(path, files, size_mib=32, label="RESCUE"):
    """A USB stick image: an MBR with one FAT partition holding files.

    files maps firmware paths to bytes or host file paths.
    Returns the FatVolume of the partition.
    """
    _blank(path, size_mib)
    sectors = size_mib * 1024 * 1024 // SECTOR - PARTITION_START_LBA
    _mbr_single_partition(path, PARTITION_START_LBA, sectors, 0x0C)
    volume = FatVolume(path, PARTITION_START_LBA * SECTOR)
    volume.format(sectors, label, fat32=size_mib >= 64)
    for target, source in files.items():
        volume.write(target, source)
    return volume


class GptDisk:
    """A GPT disk laid out as Windows lays out a new disk: EFI System
    Partition, Microsoft reserved partition, basic data partition."""

    def __init__(self, path, disk_guid, esp_guid, size_mib=160):
        self.path = path
        self.disk_guid = disk_guid
        self.esp_guid = esp_guid
        self.size_mib = size_mib
        self.esp_start_lba = PARTITION_START_LBA
        self.esp_sectors = ESP_SIZE_MIB * 1024 * 1024 // SECTOR
        self.esp = FatVolume(path, self.esp_start_lba * SECTOR)

    def create(self):
        _blank(self.path, self.size_mib)
        _run(["sgdisk", "-o",
              "-n", "1:%d:+%dM" % (self.esp_start_lba, ESP_SIZE_MIB), "-t", "1:ef00",
              "-c", "1:EFI system partition", "-u", "1:%s" % self.esp_guid,
              "-n", "2:0:+16M", "-t", "2:0c01", "-c", "2:Microsoft reserved partition",
              "-n", "3:0:0", "-t", "3:0700", "-c", "3:Basic data partition",
              "-U", str(self.disk_guid), self.path])
        self.esp.format(self.esp_sectors, "SYSTEM", fat32=True)
        return self


# What Windows leaves on the ESP of a machine of the architecture, with the
# stand-in boot manager in Microsoft's two boot files and placeholders for
# its data files.
def windows_esp_files(boot_manager, arch="ia32"):
    return {
        "\\EFI\\Microsoft\\Boot\\bootmgfw.efi": boot_manager,
        "\\EFI\\Microsoft\\Boot\\bootmgr.efi": boot_manager,
        "\\EFI\\Microsoft\\Boot\\BCD": b"regf" + b"\0" * 4092,
        "\\EFI\\Microsoft\\Boot\\BCD.LOG": b"",
        "\\EFI\\Microsoft\\Boot\\boot.stl": b"\0" * 64,
        "\\EFI\\Microsoft\\Boot\\en-US\\bootmgfw.efi.mui": b"MUI placeholder\n",
        "\\EFI\\Microsoft\\Boot\\Fonts\\segmono_boot.ttf": b"font placeholder\n",
        "\\EFI\\Microsoft\\Recovery\\BCD": b"regf" + b"\0" * 4092,
        fallback_boot(arch): boot_manager,
    }


def windows_disk(path, boot_manager=None, disk_guid=None, esp_guid=None, extra_files=None,
                 arch="ia32"):
    """A Windows disk with a fresh ESP; returns the GptDisk.

    The firmware boot entry that Windows would add goes into NVRAM separately
    (load_options.windows_boot_manager_option).
    """
    disk = GptDisk(path, disk_guid or uuid.uuid4(), esp_guid or uuid.uuid4()).create()
    files = windows_esp_files(boot_manager or test_image("winboot.efi", arch), arch)
    files.update(extra_files or {})
    for target, source in files.items():
        disk.esp.write(target, source)
    return disk


# Where the product keeps its files on the ESP, and the rescue medium's
# name of each (the images and signature files of the components).
PRODUCT_DIR = "\\EFI\\Tarvex\\Boot\\"
MEDIUM_DIR = "\\EFI\\Tarvex\\"
COMPONENT_FILES = ["vyrldr.efi", "vyrgui.efi", "vyrdrv.efi", "vyrldr.sig", "vyrgui.sig",
                   "vyrdrv.sig"]


def medium_name(esp_name, arch="ia32"):
    """vyrdrv.efi -> vyrdrv_x86.efi (vyrdrv_x64.efi on X64, vyrdrv_aa64.efi on AArch64)"""
    stem, ext = esp_name.rsplit(".", 1)
    return "%s_%s.%s" % (stem, ARCHES[arch].suffix, ext)


def installed_esp_files(boot_manager, config, product=None,
                        components_dir=TEST_COMPONENTS, arch="ia32"):
    """A Windows ESP with the product installed as its bootloader recovery
    with windows-loader overwrite leaves it: the product's files in
    \\EFI\\Tarvex\\Boot, its loader over bootmgfw.efi and the fallback boot
    file, and Microsoft's files as bootm_bk.efi and boot_bk.efi; config is
    vyr.cfg. The product and components are those of the architecture."""
    product = product or ARCHES[arch].product
    files = windows_esp_files(boot_manager, arch)
    files.update({
        "\\EFI\\Microsoft\\Boot\\bootmgfw.efi": product,
        "\\EFI\\Microsoft\\Boot\\bootm_bk.efi": boot_manager,
        fallback_boot(arch): product,
        "\\EFI\\Boot\\boot_bk.efi": boot_manager,
        PRODUCT_DIR + "vyrldr.efi": product,
        PRODUCT_DIR + "vyr.cfg": config,
    })
    for name in COMPONENT_FILES[1:]:
        files[PRODUCT_DIR + name] = os.path.join(components_dir, medium_name(name, arch))
    return files


def installed_windows_disk(path, config, boot_manager=None, product=None,
                           components_dir=TEST_COMPONENTS, extra_files=None, arch="ia32",
                           **guids):
    """A Windows disk on which the product is installed (installed_esp_files)."""
    files = installed_esp_files(boot_manager or test_image("winboot.efi", arch), config, product,
                                components_dir, arch)
    files.update(extra_files or {})
    disk = GptDisk(path, guids.get("disk_guid") or uuid.uuid4(),
                   guids.get("esp_guid") or uuid.uuid4()).create()
    for target, source in files.items():
        disk.esp.write(target, source)
    return disk


def rescue_stick_files(product=PRODUCT_IMAGE, components_dir=None, extra_files=None,
                       product_x64=PRODUCT_IMAGE_X64, product_aa64=PRODUCT_IMAGE_AA64,
                       arches=("ia32", "x64", "aa64")):
    """The rescue medium's files, for each architecture of arches (X64 and
    AArch64 only where their product images are built): the product as the
    fallback boot file and as the loader source, the components
    (vyrdrv_x86.efi and the other *_x86.* files, or *_x64.*, *_aa64.*) from
    a folder, and any further files."""
    products = {"ia32": product, "x64": product_x64, "aa64": product_aa64}
    files = {}
    for arch in arches:
        if not products[arch] or not os.path.exists(products[arch]):
            continue
        suffix = "_" + ARCHES[arch].suffix
        files[fallback_boot(arch)] = products[arch]
        files["\\EFI\\Tarvex\\vyrldr%s.efi" % suffix] = products[arch]
        for name in sorted(os.listdir(components_dir)) if components_dir else []:
            stem, dot, ext = name.rpartition(".")
            # The loader image is the product itself; its .sig is a component.
            if dot and stem.endswith(suffix) and name != "vyrldr%s.efi" % suffix:
                files["\\EFI\\Tarvex\\" + name] = os.path.join(components_dir, name)
    files.update(extra_files or {})
    return files


def rescue_stick(path, product=PRODUCT_IMAGE, components_dir=None, extra_files=None,
                 size_mib=32, **sets):
    return fat_stick(path, rescue_stick_files(product, components_dir, extra_files, **sets),
                     size_mib)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="kind", required=True)
    stick = sub.add_parser("rescue-stick", help="a USB stick image laid out as the rescue medium")
    stick.add_argument("out")
    stick.add_argument("--product", default=PRODUCT_IMAGE)
    stick.add_argument("--components", help="folder with vyrdrv_x86.efi and the other *_x86.* (and *_x64.*, *_aa64.*) files")
    stick.add_argument("--size-mib", type=int, default=32)
    disk = sub.add_parser("windows-disk", help="a GPT disk with a Windows-like ESP")
    disk.add_argument("out")
    disk.add_argument("--boot-manager", default=test_image("winboot.efi"))
    args = parser.parse_args(argv)
    if args.kind == "rescue-stick":
        rescue_stick(args.out, args.product, args.components, size_mib=args.size_mib)
    else:
        d = windows_disk(args.out, args.boot_manager)
        print("ESP partition GUID %s, LBA %d, %d sectors" % (d.esp_guid, d.esp_start_lba,
                                                              d.esp_sectors))
    return 0


if __name__ == "__main__":
    sys.exit(main())
