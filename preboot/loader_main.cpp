#include "preboot/uefi.h"
#include "preboot/vyr_drv_protocol.h"
#include "ui/key_input.h"

extern "C" EFI_STATUS EFIAPI loader_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table)
{
  (void)image;
  // The prompts wait for the user without limit.
  gBS->SetWatchdogTimer(0, 0, 0, NULL);
  system_table->ConOut->SetMode(system_table->ConOut, 0);
  system_table->ConOut->Reset(system_table->ConOut, TRUE);

  wait_any_key();
  return EFI_SUCCESS;
}
