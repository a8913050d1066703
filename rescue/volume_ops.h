// Decrypting a volume, and removing a volume's record from the
// configuration.
#pragma once

#include "preboot/uefi.h"
#include "preboot/vyr_drv_protocol.h"

EFI_STATUS decrypt_volume();
EFI_STATUS remove_volume_record();
// decrypt_volume's loop over the driver's steps, offered on its own for the
// tests.
EFI_STATUS rescue_volume_decrypt_ext(VYR_DRV_PROTOCOL *drv_prot);
