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
// A replacement keeps the old file until the new one is whole, which
// needs room for both. Where the volume has room for the new bytes only in
// the old file's place, it may overwrite the old file when the caller
// says the old bytes are not lost with it: they were just copied
// elsewhere, or they are being replaced by a copy of a file that stays on
// the same volume. Otherwise it refuses and changes nothing.
enum in_place_policy {
  KEEP_OLD_FILE,
  IN_PLACE_WITHOUT_ROOM,
};
EFI_STATUS file_write_all(EFI_FILE_PROTOCOL *root, const CHAR16 *path, const VOID *buffer,
                          UINTN size, in_place_policy policy = KEEP_OLD_FILE);
// A file that a replacement cut short left only under its aside name goes
// back under its own, and *put_back says so; with the file in place, or
// neither, nothing changes. A path that cannot be looked up is no sign of
// a missing file: the failure is printed and returned.
EFI_STATUS file_put_back_aside(EFI_FILE_PROTOCOL *root, const CHAR16 *path, BOOLEAN *put_back);
EFI_STATUS file_copy(EFI_FILE_PROTOCOL *source_root, const CHAR16 *source_path,
                     EFI_FILE_PROTOCOL *dest_root, const CHAR16 *dest_path,
                     in_place_policy policy = KEEP_OLD_FILE);
EFI_STATUS file_delete(EFI_FILE_PROTOCOL *root, const CHAR16 *path);
EFI_STATUS dir_create(EFI_FILE_PROTOCOL *root, const CHAR16 *path);
EFI_STATUS create_product_dirs();
