// Decrypting a volume, and removing a volume's record from the
// configuration.
#pragma once

#include "preboot/uefi.h"
#include "preboot/vyr_drv_protocol.h"

EFI_STATUS decrypt_volume();
EFI_STATUS remove_volume_record();
EFI_STATUS rescue_volume_decrypt_ext(VYR_DRV_PROTOCOL *drv_prot);
