// Whole-file primitives on the ESP and the rescue medium.
#pragma once

#include "preboot/uefi.h"

extern "C" {
#include <Protocol/SimpleFileSystem.h>
#include <Guid/FileInfo.h>
}

BOOLEAN file_exists(EFI_FILE_PROTOCOL *root, const CHAR16 *path);
// Whether the file is there. An open that fails for another reason than
// its absence proves nothing: it is printed and its status returned.
EFI_STATUS file_lookup(EFI_FILE_PROTOCOL *root, const CHAR16 *path, BOOLEAN *present);
EFI_STATUS file_read_all(EFI_FILE_PROTOCOL *root, const CHAR16 *path, VOID **buffer, UINTN *size);
EFI_STATUS file_write_all(EFI_FILE_PROTOCOL *root, const CHAR16 *path, const VOID *buffer,
                          UINTN size);
EFI_STATUS file_copy(EFI_FILE_PROTOCOL *source_root, const CHAR16 *source_path,
                     EFI_FILE_PROTOCOL *dest_root, const CHAR16 *dest_path);
EFI_STATUS file_delete(EFI_FILE_PROTOCOL *root, const CHAR16 *path);
EFI_STATUS dir_create(EFI_FILE_PROTOCOL *root, const CHAR16 *path);
EFI_STATUS create_product_dirs();
