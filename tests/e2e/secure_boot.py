"""Secure Boot for the test machines: test keys made with openssl, their
signed lists made with efitools, and the images signed with the db key by
tools/sign.sh. The test tool enrolls the lists into a machine's NVRAM store
(Scenario.enforce_secure_boot): db and KEK first, PK last, after which the
firmware has left setup mode and checks every image it loads.

Keys are made once per folder and kept (the demo machine keeps its own);
the images, IA32 and X64, are signed afresh each time. The e2e run makes
one set, at the first scenario that asks for it, in a temporary folder."""
import os
import shutil
import subprocess
import tempfile
import threading

import disk_images

SIGN = os.path.join(disk_images.ROOT, "tools", "sign.sh")
# The owner of the test keys' signature list entries (any GUID will do).
OWNER_GUID = "5d7e1a3c-8f4b-4e2a-9c61-0b3d2f7a9e15"
# Enrolled in this order: the firmware takes db and KEK as given while it
# is in setup mode; PK, signed by itself, ends setup mode.
ENROLL_ORDER = ["db", "KEK", "PK"]
# Who signs each list: PK itself and KEK by PK, db by KEK.
LIST_SIGNER = {"PK": "PK", "KEK": "PK", "db": "KEK"}
# The images that run on a machine with Secure Boot enforced.
IMAGE_NAMES = ("product", "winboot", "fwtool", "vyrdrv", "vyrgui")


def images(arch):
    """The unsigned builds of those images for a PC of the architecture."""
    return {name: disk_images.ARCHES[arch].product if name == "product"
            else disk_images.test_image(name + ".efi", arch) for name in IMAGE_NAMES}


def _run(args):
    result = subprocess.run(args, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(args), result.returncode,
                                                   (result.stderr + result.stdout).strip()))


class TestKeys:
    """PK, KEK and db: key, certificate, signature list and signed list of
    each, in a folder; and signed copies of the test machines' images, of
    each architecture."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        for name in ENROLL_ORDER:
            if not os.path.exists(self.path(name + ".crt")):
                _run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes",
                      "-sha256", "-days", "3650", "-subj", "/CN=Korvane test %s/" % name,
                      "-keyout", self.path(name + ".key"), "-out", self.path(name + ".crt")])
                _run(["cert-to-efi-sig-list", "-g", OWNER_GUID, self.path(name + ".crt"),
                      self.path(name + ".esl")])
        for name in ENROLL_ORDER:
            if not os.path.exists(self.auth(name)):
                signer = LIST_SIGNER[name]
                _run(["sign-efi-sig-list", "-g", OWNER_GUID, "-k", self.path(signer + ".key"),
                      "-c", self.path(signer + ".crt"), name, self.path(name + ".esl"),
                      self.auth(name)])
        self.signed = {}
        self._sign_images()

    def path(self, name):
        return os.path.join(self.folder, name)

    def auth(self, name):
        """The signed list for an authenticated write of the variable."""
        return self.path(name + ".auth")

    def sign(self, image, output):
        """image signed with the db key into output."""
        _run([SIGN, self.path("db.key"), self.path("db.crt"), image, output])
        return output

    def images(self, arch):
        """The signed images for a PC of the architecture, and the folder of
        the signed components (components)."""
        return dict(self.signed[arch], components=self.components)

    def _sign_images(self):
        for arch in disk_images.ARCHES:
            signed = self.path(os.path.join("signed", arch))
            os.makedirs(signed, exist_ok=True)
            self.signed[arch] = {name: self.sign(image, os.path.join(signed, name + ".efi"))
                                 for name, image in images(arch).items()}
        # The components of a rescue medium, both sets: the images signed,
        # the signature placeholders as they are.
        components = self.path("components")
        shutil.rmtree(components, ignore_errors=True)
        os.makedirs(components)
        for name in os.listdir(disk_images.TEST_COMPONENTS):
            source = os.path.join(disk_images.TEST_COMPONENTS, name)
            target = os.path.join(components, name)
            if name.endswith(".efi"):
                self.sign(source, target)
            else:
                shutil.copyfile(source, target)
        self.components = components


_shared = None
_shared_lock = threading.Lock()


def shared_keys():
    """The run's one set of test keys and signed images, made at first use
    in a temporary folder (removed by remove_shared_keys)."""
    global _shared
    with _shared_lock:
        if _shared is None:
            _shared = TestKeys(tempfile.mkdtemp(prefix="vyr-e2e-secure-boot-"))
        return _shared


def remove_shared_keys():
    global _shared
    with _shared_lock:
        if _shared is not None:
            shutil.rmtree(_shared.folder, ignore_errors=True)
            _shared = None
