"""The driver simulator's state file vyr.cfg, written and read on the host.

Secrets are kept only as SHA-256(salt || secret), as the simulator does."""
import hashlib
import os
from dataclasses import dataclass, field

STATE_PATH = "\\EFI\\Tarvex\\Boot\\vyr.cfg"


def digest(salt, secret):
    return hashlib.sha256(salt + secret.encode()).hexdigest()


@dataclass
class Volume:
    volume_id: bytes
    offset: int
    size: int
    letter: str = ""
    system: bool = False
    found: bool = True
    algorithm: int = 1
    progress: int = 0
    decrypted: int = None

    def line(self):
        words = ["volume", "letter=%s" % (self.letter or "-"), "system=%d" % self.system,
                 "found=%d" % self.found, "algorithm=%d" % self.algorithm,
                 "progress=%d" % self.progress]
        if self.decrypted is not None:
            words.append("decrypted=%d" % self.decrypted)
        words += ["volume_id=%s" % self.volume_id.hex(), "offset=%d" % self.offset,
                  "size=%d" % self.size]
        return " ".join(words)


@dataclass
class DriverState:
    password: str = None            # None: no password set
    password_required: bool = True
    change_password_required: bool = False
    object_id: str = "OBJ-0001"
    recovery_code: str = None
    recovery_password: str = None
    hibernation: bool = False
    volumes: list = field(default_factory=list)
    salt: bytes = field(default_factory=lambda: os.urandom(16))
    # Test controls.
    revision: int = None
    install_protocol: bool = True
    decrypt_delay_ms: int = 0
    bench: bool = False             # steps without work of their own, timed (bench/)
    failures: list = field(default_factory=list)   # (operation, status, after)

    def text(self):
        lines = ["# driver simulator state, made by the test",
                 "password_exist %d" % (self.password is not None),
                 "password_required %d" % self.password_required,
                 "change_password_required %d" % self.change_password_required,
                 "hibernation %d" % self.hibernation,
                 "salt %s" % self.salt.hex(),
                 "password_digest %s" % (digest(self.salt, self.password)
                                         if self.password is not None else "-"),
                 "object_id %s" % self.object_id]
        if self.recovery_code is not None:
            lines += ["recovery_code_digest %s" % digest(self.salt, self.recovery_code),
                      "recovery_password_digest %s" % digest(self.salt, self.recovery_password)]
        lines += [v.line() for v in self.volumes]
        if self.revision is not None:
            lines.append("revision %d" % self.revision)
        if not self.install_protocol:
            lines.append("install_protocol 0")
        if self.decrypt_delay_ms:
            lines.append("decrypt_delay_ms %d" % self.decrypt_delay_ms)
        if self.bench:
            lines.append("bench 1")
        for operation, status, after in self.failures:
            lines.append("fail %s 0x%X after %d" % (operation, status, after))
        return ("\n".join(lines) + "\n").encode()


def parse(data):
    """The file as the simulator wrote it: {key: value} for single lines,
    "volumes": [{field: value}], "fail": [words]."""
    result = {"volumes": [], "fail": []}
    for line in data.decode().splitlines():
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if words[0] == "volume":
            result["volumes"].append(dict(w.split("=", 1) for w in words[1:]))
        elif words[0] == "fail":
            result["fail"].append(words[1:])
        else:
            result[words[0]] = " ".join(words[1:])
    return result


def password_matches(parsed, secret):
    return parsed.get("password_digest") == digest(bytes.fromhex(parsed["salt"]), secret)
