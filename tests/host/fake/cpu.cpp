// The processor primitives that end or pause a program on real hardware.
#include "fake/fake_firmware.h"

extern "C" {

// halt's endless loop: on the host it ends the scenario instead.
VOID EFIAPI CpuDeadLoop(VOID)
{
  if (fake::fw().on_halt) {
    fake::fw().on_halt();
  }
  fake::end_scenario(fake::ScenarioEnd::Halted, "the program halted (CpuDeadLoop)");
}

VOID EFIAPI CpuPause(VOID) {}

VOID EFIAPI CpuBreakpoint(VOID)
{
  fake::end_scenario(fake::ScenarioEnd::BadCall, "CpuBreakpoint");
}

}
