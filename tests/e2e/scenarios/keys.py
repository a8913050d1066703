"""Keys sent through QMP reach a UEFI application as the key strokes the
application acts on: the harness's key map, proved against OVMF's own
keyboard driver."""
from scenario import BOOT_TIMEOUT, Drive, check, scenario

# (how the harness sends it, ScanCode, UnicodeChar)
KEYS = [
    ("esc", 0x17, 0), ("f5", 0x0F, 0), ("enter", 0, 0x0D), ("backspace", 0, 0x08),
    ("a", 0, ord("a")), ("z", 0, ord("z")), ("A", 0, ord("A")), ("Z", 0, ord("Z")),
    ("0", 0, ord("0")), ("9", 0, ord("9")), ("+", 0, ord("+")), ("/", 0, ord("/")),
    ("-", 0, ord("-")), ("!", 0, ord("!")),
]


@scenario
def keys_arrive_as_the_application_sees_them(env):
    stick = env.tool_stick("keys", ["keys %d" % len(KEYS)])
    with env.boot([Drive(stick)]) as machine:
        machine.expect("fwtool: reading %d keys\n" % len(KEYS), BOOT_TIMEOUT)
        for key, _, _ in KEYS:
            if len(key) > 1:
                machine.press(key)
            else:
                machine.type(key)
        output = machine.expect("fwtool: done\n", BOOT_TIMEOUT)
    got = [line for line in output.splitlines() if line.startswith("fwtool: key ")]
    expected = ["fwtool: key scan=0x%04X char=0x%04X" % (scan, char) for _, scan, char in KEYS]
    check(got == expected, "keys came through as:\n%s\nexpected:\n%s" % (
        "\n".join(got), "\n".join(expected)))
