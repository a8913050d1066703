// Key strokes, the pause for any key, timed waits and the clock in seconds.
#pragma once

#include "preboot/uefi.h"

EFI_STATUS read_key(EFI_INPUT_KEY *key);
EFI_STATUS poll_key(EFI_INPUT_KEY *key);
EFI_STATUS wait_any_key();
EFI_STATUS wait_seconds_or_key(INT32 seconds, EFI_INPUT_KEY *key);
EFI_STATUS get_epoch_time(UINT64 *seconds);
