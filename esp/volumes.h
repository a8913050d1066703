// The volumes the program works on: its own, and the ESP found among all.
#pragma once

#include "preboot/uefi.h"

extern "C" {
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleFileSystem.h>
}

EFI_STATUS open_volume(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, EFI_FILE_PROTOCOL **root);
// Set own_image, of image_handle, and own_root once; later calls change
// nothing.
EFI_STATUS find_own_image();
EFI_STATUS open_own_volume();
// Sets esp_root (and esp_device) once; later calls change nothing.
EFI_STATUS get_esp_volume();
// Whether the volume holds the Windows boot manager's file, which marks
// the ESP. Only that the file opens counts, not what it holds.
BOOLEAN is_esp_root(EFI_FILE_PROTOCOL *root);
// Whether the volume is an ESP whose Windows boot manager's file a
// replacement cut short may have left under no name: its backup, its
// temporary or its aside copy is there. A rescue stick has none of them.
BOOLEAN is_esp_in_replacement(EFI_FILE_PROTOCOL *root);
