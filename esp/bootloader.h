// Installing the product's boot loader on the ESP from the rescue medium,
// and giving the Windows boot manager's places back to Microsoft's files.
#pragma once

#include "preboot/uefi.h"

// overwrite TRUE also takes over loader places that have no backup yet.
EFI_STATUS bootloader_recovery(BOOLEAN overwrite);
EFI_STATUS bootloader_remove();
// The product's images and signature files onto the ESP, then its boot
// entry; a loader's own file that is there already is left pending, to be
// replaced after the takeover.
EFI_STATUS restore_product_files(BOOLEAN *loader_pending);
// The product's loader over bootmgfw.efi and bootia32.efi, by whose they are.
EFI_STATUS replace_boot_loaders(BOOLEAN overwrite);
