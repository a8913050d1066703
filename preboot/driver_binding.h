// Finding, loading and starting the encryption driver, and taking its
// interface.
#pragma once

#include "preboot/uefi.h"
#include "preboot/vyr_drv_protocol.h"

// The two steps of a binding, offered on their own for the tests.
BOOLEAN find_drv_protocol_handle(EFI_HANDLE *handle);
// `image` is the application's own, the parent: the file is taken from the
// volume of own_image.
EFI_STATUS load_and_start_image(EFI_HANDLE image, const CHAR16 *path, EFI_HANDLE *loaded);
// The pre-boot road's binding: the running driver, else the one on the
// application's own volume, and its interface of the right revision. Each
// failure is printed; the caller halts.
EFI_STATUS bind_driver_at_boot(EFI_HANDLE image, VYR_DRV_PROTOCOL **drv_prot);
// The rescue side's: the running driver, else the one on the ESP.
EFI_STATUS get_drv_protocol(VYR_DRV_PROTOCOL **drv_prot);
