// Finding, loading and starting the encryption driver, and taking its
// interface.
#pragma once

#include "preboot/uefi.h"
#include "preboot/vyr_drv_protocol.h"

BOOLEAN find_drv_protocol_handle(EFI_HANDLE *handle);
EFI_STATUS load_and_start_image(EFI_HANDLE image, const CHAR16 *path, EFI_HANDLE *loaded);
EFI_STATUS get_drv_protocol(VYR_DRV_PROTOCOL **drv_prot);
