// The real-time clock read as seconds since 1970.
#pragma once

#include "preboot/uefi.h"

// Formed in 32 bits and stored sign-extended: callers use only differences
// of two counts and the low 32 bits. EFI_INVALID_PARAMETER when the clock
// fails or reads a year before 1970.
EFI_STATUS get_epoch_time(UINT64 *seconds);
