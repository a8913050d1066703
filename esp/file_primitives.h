// Volumes and whole-file primitives on the ESP and the rescue medium.
#pragma once

#include "preboot/uefi.h"

extern "C" {
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleFileSystem.h>
#include <Guid/FileInfo.h>
}

EFI_STATUS open_volume(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, EFI_FILE_PROTOCOL **root);
EFI_STATUS get_esp_volume();
BOOLEAN file_exists(EFI_FILE_PROTOCOL *root, const CHAR16 *path);
// Whether the file is there. An open that fails for another reason than
// its absence proves nothing: it is printed and its status returned.
EFI_STATUS file_lookup(EFI_FILE_PROTOCOL *root, const CHAR16 *path, BOOLEAN *present);
EFI_STATUS file_read_all(EFI_FILE_PROTOCOL *root, const CHAR16 *path, VOID **buffer, UINTN *size);
EFI_STATUS file_write_all(EFI_FILE_PROTOCOL *root, const CHAR16 *path, const VOID *buffer,
                          UINTN size);
// With nothing at `path`, the old file that a replacement cut short left
// under the aside name goes back under its own; *put_back says whether it
// did. The open of `path` failing otherwise than with EFI_NOT_FOUND is no
// sign of a missing file: nothing is done.
EFI_STATUS file_put_back_aside(EFI_FILE_PROTOCOL *root, const CHAR16 *path, BOOLEAN *put_back);
EFI_STATUS file_copy(EFI_FILE_PROTOCOL *source_root, const CHAR16 *source_path,
                     EFI_FILE_PROTOCOL *dest_root, const CHAR16 *dest_path);
EFI_STATUS file_delete(EFI_FILE_PROTOCOL *root, const CHAR16 *path);
EFI_STATUS dir_create(EFI_FILE_PROTOCOL *root, const CHAR16 *path);
EFI_STATUS create_product_dirs();
