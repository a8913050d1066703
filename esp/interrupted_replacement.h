// Putting right, before anything else, a replacement of a file that a
// start needs that was cut short.
#pragma once

#include "preboot/uefi.h"

// On the ESP's root; `stick` is the rescue medium, where the new bytes of
// a recovery come from (NULL at a start from the disk). Each file put back
// is told; failures are printed and the start goes on.
void put_right_interrupted_replacements(EFI_FILE_PROTOCOL *esp, EFI_FILE_PROTOCOL *stick);
// Before a rescue operation changes the ESP: the put-right, then a proof
// that each change can be recorded; without it, the operation says so and
// changes nothing, since a Delete a cut tore could not be finished.
EFI_STATUS prepare_esp_changes(EFI_FILE_PROTOCOL *esp, EFI_FILE_PROTOCOL *stick);
