// Test-only: writes into its own code section. Firmware that maps a
// page-aligned image with its code read-only must stop it there with a
// fault; where the write goes through, the probe says so and returns.
#include "preboot/uefi.h"

extern "C" EFI_STATUS EFIAPI nxprobe_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table)
{
  (void)image;
  (void)system_table;
  // The entry point's first byte, written back unchanged: harmless where
  // the firmware allows it.
  volatile UINT8 *code = reinterpret_cast<volatile UINT8 *>(&nxprobe_main);
  AsciiPrint("nxprobe: writing into its code section at 0x%lx\n", (UINT64)(UINTN)code);
  code[0] = code[0];
  AsciiPrint("nxprobe: the write into its code section went through\n");
  return EFI_SUCCESS;
}
