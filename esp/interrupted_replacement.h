// Putting right, at start, a replacement of the Windows boot manager's
// files that was cut short.
#pragma once

#include "preboot/uefi.h"

// On the root of the application's own volume. Without bootmgfw.efi the
// ESP would be taken for a rescue stick; failures are printed and the
// start goes on.
void put_right_interrupted_replacements(EFI_FILE_PROTOCOL *root);
