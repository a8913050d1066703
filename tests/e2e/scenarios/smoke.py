"""The product image boots from the rescue stick under real firmware."""
import vm
from scenario import BOOT_TIMEOUT, Drive, scenario


@scenario
def product_waits_for_a_key_then_returns(env):
    stick = env.rescue_stick()
    with env.boot([Drive(stick)]) as machine:
        machine.expect_re(vm.FIRMWARE_BOOTS.pattern, BOOT_TIMEOUT)
        machine.expect("Press any key to continue..", BOOT_TIMEOUT)
        machine.press("enter")
        # The application returned: the firmware goes on to its own menu,
        # the next entry of a fresh NVRAM.
        machine.expect_re(vm.FIRMWARE_FRONT_PAGE.pattern, BOOT_TIMEOUT)
