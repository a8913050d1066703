// The floor of the image size: an application that prints one line, built
// with the product's toolchain, flags and library classes.
#include "preboot/uefi.h"

extern "C" EFI_STATUS EFIAPI floor_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table)
{
  (void)image;
  (void)system_table;
  AsciiPrint("floor\n");
  return EFI_SUCCESS;
}
