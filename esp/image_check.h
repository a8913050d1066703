// Whether this PC's firmware would start the images that a bootloader
// recovery is about to put on the ESP from the rescue medium.
#pragma once

#include "preboot/uefi.h"

// The medium's driver, loader and GUI, each loaded and unloaded again, never
// started. A refusal (EFI_ACCESS_DENIED, EFI_SECURITY_VIOLATION) is told
// in one line and returned, as is a failed read of one of them; any other
// answer lets the recovery go on, and so does a file that is not there
// (the copy tells). Needs get_esp_volume first.
EFI_STATUS check_medium_images();
