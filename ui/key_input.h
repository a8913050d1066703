// Key strokes, the pause for any key and timed waits.
#pragma once

#include "preboot/uefi.h"

EFI_STATUS read_key(EFI_INPUT_KEY *key);
EFI_STATUS poll_key(EFI_INPUT_KEY *key);
EFI_STATUS wait_any_key();
EFI_STATUS wait_seconds_or_key(INT32 seconds, EFI_INPUT_KEY *key);
