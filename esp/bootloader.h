// Installing the product's boot loader on the ESP from the rescue medium,
// and giving the Windows boot manager's places back to Microsoft's files.
#pragma once

#include "preboot/uefi.h"

// overwrite TRUE also takes over loader places that have no backup yet.
EFI_STATUS bootloader_recovery(BOOLEAN overwrite);
EFI_STATUS bootloader_remove();
