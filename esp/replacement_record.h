// The replacement of a file that a start needs, recorded in NVRAM before it
// begins: a variable write is not torn by a power cut the way the blocks of
// a FAT rename are, so the next start can tell what was under way and
// finish it or undo it.
#pragma once

#include "preboot/uefi.h"

// Paths are short and fixed (or a configuration backup's name); a longer
// one is simply not recorded.
#define RECORD_PATH_CHARS 64

struct replacement_record {
  UINT32 version;
  // The new bytes: their size and CRC-32, and where they come from.
  UINT32 size;
  UINT32 crc;
  BOOLEAN source_on_stick;
  CHAR16 path[RECORD_PATH_CHARS];     // the file replaced, on the ESP
  CHAR16 source[RECORD_PATH_CHARS];   // "" when none is known
  // Where the old bytes stay on the ESP while the file is replaced, to
  // undo with; "" when they are superseded.
  CHAR16 kept[RECORD_PATH_CHARS];
};

// FALSE when the record could not be made (a path too long, a full or
// refusing variable store): the caller then keeps to an order that the
// names on the volume alone can finish.
BOOLEAN record_replacement(const CHAR16 *path, const VOID *bytes, UINTN size,
                           const CHAR16 *source, BOOLEAN source_on_stick, const CHAR16 *kept);
BOOLEAN recorded_replacement(replacement_record *record);
void clear_replacement_record();
// Whether `bytes` are the ones the record was made for.
BOOLEAN record_matches(const replacement_record &record, const VOID *bytes, UINTN size);
