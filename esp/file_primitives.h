// Whole-file primitives on the ESP and the rescue medium.
#pragma once

#include "esp/esp_paths.h"
#include "preboot/uefi.h"

extern "C" {
#include <Protocol/SimpleFileSystem.h>
#include <Guid/FileInfo.h>
}

BOOLEAN file_exists(EFI_FILE_PROTOCOL *root, const CHAR16 *path);
// Whether the file is there. An open that fails for another reason than
// its absence proves nothing: it is printed and its status returned.
EFI_STATUS file_lookup(EFI_FILE_PROTOCOL *root, const CHAR16 *path, BOOLEAN *present);
// The same without a message of its own.
EFI_STATUS file_lookup_quietly(EFI_FILE_PROTOCOL *root, const CHAR16 *path, BOOLEAN *present);
EFI_STATUS file_read_all(EFI_FILE_PROTOCOL *root, const CHAR16 *path, VOID **buffer, UINTN *size);
// A replacement writes the new bytes beside the old file, under a
// temporary name, and renames them into place once they are whole. What
// becomes of the old bytes is the caller's to say:
enum old_file_policy {
  // Replaced only with room for both copies.
  KEEP_OLD_FILE,
  // Also a copy of the old bytes under the aside name until the new file
  // is in place: for a file a start needs whose old bytes exist nowhere
  // else, since a FAT rename cut short leaves its file under no name.
  KEEP_OLD_ASIDE,
  // The old bytes are superseded or kept elsewhere: short of room, the old
  // file may go first (only with the replacement recorded in NVRAM).
  OLD_FILE_SUPERSEDED,
};
// For the record of a replacement of a file a start needs: where the new
// bytes come from and where the old ones stay meanwhile (NULL for none).
struct replacement_origin {
  const CHAR16 *source;
  BOOLEAN source_on_stick;
  const CHAR16 *kept;
};
// Room is found by trying: the free space a volume reports can be stale.
EFI_STATUS file_write_all(EFI_FILE_PROTOCOL *root, const CHAR16 *path, const VOID *buffer,
                          UINTN size, old_file_policy policy = KEEP_OLD_FILE,
                          const replacement_origin *origin = NULL);
// EFI_SUCCESS when the file is there and its last byte reads; a file whose
// entry outlived its clusters gives EFI_VOLUME_CORRUPTED.
EFI_STATUS file_chain_status(EFI_FILE_PROTOCOL *root, const CHAR16 *path);
// The whole file, without a message of its own for any failure.
EFI_STATUS file_read_quietly(EFI_FILE_PROTOCOL *root, const CHAR16 *path, VOID **buffer,
                             UINTN *size);
// The last component of a path.
const CHAR16 *file_name_of(const CHAR16 *path);
// Whether `size` bytes and `spare_clusters` clusters more fit once `freed`
// bytes are gone, by the room the volume reports; `unknown` where it does
// not say.
BOOLEAN file_may_fit(EFI_FILE_PROTOCOL *root, UINT64 size, UINT64 freed, UINT32 spare_clusters,
                     BOOLEAN unknown = TRUE);
// The file under `name` in its own directory; not tried without a cluster
// free (see rename_keeping).
EFI_STATUS file_rename(EFI_FILE_PROTOCOL *root, const CHAR16 *path, const CHAR16 *name);
// The temporary and aside files that a replacement of `path` cut short
// left.
EFI_STATUS file_delete_leftovers(EFI_FILE_PROTOCOL *root, const CHAR16 *path,
                                 UINT8 record_flags = 0);
struct replacement_record;
// `from` under the name `to` (in its directory): its bytes written under
// `to` (which must be free) and read back, then `from` deleted; renamed
// only where that finds no room. Each Delete is recorded, in `context` where
// given (the change of `to` it finishes).
EFI_STATUS file_move(EFI_FILE_PROTOCOL *root, const CHAR16 *from, const CHAR16 *to,
                     const replacement_record *context);
// The size and CRC-32 of a file's bytes, read in pieces; EFI_VOLUME_CORRUPTED
// when its chain does not read to its end.
EFI_STATUS file_crc(EFI_FILE_PROTOCOL *root, const CHAR16 *path, UINT32 *size, UINT32 *crc);
// A name that is no 8.3 name keeps, beside its long-name entries, a short
// alias (`vyrdrv.efi.old`: `VYRDRV~1.OLD`); a Delete cut after the long
// entries went leaves the file under the alias alone. The path of such an
// alias of `path` in its directory, of a file of `size` bytes (or `any`);
// EFI_NOT_FOUND for none.
EFI_STATUS file_short_alias(EFI_FILE_PROTOCOL *root, const CHAR16 *path, UINT32 size,
                            BOOLEAN any, CHAR16 *alias);
// A Delete that a cut tore, finished at the start before anything is
// written, as `record` names it (kept in NVRAM meanwhile).
EFI_STATUS file_delete_as_recorded(EFI_FILE_PROTOCOL *root, const CHAR16 *path,
                                   replacement_record *record, UINT8 variant);
// The temporary and aside names of a path; FALSE when they are too long.
struct leftover_names {
  CHAR16 temp[PATH_MAX_CHARS + 1];
  CHAR16 aside[PATH_MAX_CHARS + 1];
};
BOOLEAN leftover_names_of(const CHAR16 *path, leftover_names *names);
EFI_STATUS file_copy(EFI_FILE_PROTOCOL *source_root, const CHAR16 *source_path,
                     EFI_FILE_PROTOCOL *dest_root, const CHAR16 *dest_path,
                     old_file_policy policy = KEEP_OLD_FILE, const CHAR16 *kept = NULL);
// A file goes only when it reads back whole: a Delete cut short can leave
// an entry over clusters already freed, or since taken by another file,
// which deleting it again would free. One that does not read back is set
// apart under its name and `.bad`, never deleted or written again.
// Each Delete of a file of the ESP is recorded first (`record_flags` with
// it) and not done when the store refuses.
EFI_STATUS file_delete(EFI_FILE_PROTOCOL *root, const CHAR16 *path, UINT8 record_flags = 0);
// At the start of a run, before anything is written, even a file whose
// clusters a cut Delete freed goes whole: none of them can be another
// file's yet, and FAT frees only the chain's own.
EFI_STATUS file_delete_before_writes(EFI_FILE_PROTOCOL *root, const CHAR16 *path);
// One directory, as create_product_dirs makes them; offered on its own for
// the tests.
EFI_STATUS dir_create(EFI_FILE_PROTOCOL *root, const CHAR16 *path);
EFI_STATUS create_product_dirs();
