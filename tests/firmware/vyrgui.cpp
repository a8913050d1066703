// Stand-in for the product's vyrgui.efi component. The application only
// copies and deletes that file; if anything ever starts it, it says so.
#include "preboot/uefi.h"

extern "C" EFI_STATUS EFIAPI vyrgui_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table)
{
  (void)image;
  (void)system_table;
  AsciiPrint("vyrgui stand-in: started\n");
  return EFI_SUCCESS;
}
