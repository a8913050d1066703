// Changing and resetting the disk password, and giving it to the driver
// before a volume is decrypted.
#pragma once

#include "preboot/uefi.h"
#include "preboot/vyr_drv_protocol.h"

EFI_STATUS password_change();
EFI_STATUS password_reset();
EFI_STATUS ensure_password(VYR_DRV_PROTOCOL *drv_prot);
