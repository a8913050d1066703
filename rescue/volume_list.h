// The driver's volumes as a numbered table, and the user's choice of one.
#pragma once

#include "preboot/uefi.h"
#include "preboot/vyr_drv_protocol.h"

// Outputs are written only on EFI_SUCCESS; found may be NULL.
EFI_STATUS select_volume(const CHAR16 *title, const RESCUE_VOLUME *list, UINT32 count,
                         UINT8 *volume_id, UINT64 *offset, BOOLEAN *found);
