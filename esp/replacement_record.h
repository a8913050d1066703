// A change of the ESP, recorded in NVRAM before it begins: a variable write
// is not torn by a power cut the way a FAT Delete or rename is, so the next
// start can tell what was under way and finish it or undo it before
// anything on the volume is allocated. Files are named by their place in
// the table of the ESP's files, so the variable stays short enough for
// flash drivers to program in place.
#pragma once

#include "preboot/uefi.h"

// The names of a file a record can speak of.
enum record_variant {
  NAME_NONE = 0,
  NAME_FILE = 1,
  NAME_TEMP = 2,    // <name>.tmp
  NAME_ASIDE = 3,   // <name>.old
};
// `file` of a configuration backup, named by its number.
#define RECORD_CONFIG_BACKUP 0xFE
// Where a replacement's new bytes come from, and where the old ones stay;
// any other value is 1 + the place of a file of the ESP in the table.
#define ORIGIN_NONE          0x00
#define ORIGIN_STICK         0xFF   // the file's own source on the rescue medium
#define ORIGIN_ASIDE         0xFE   // the file's aside copy
#define ORIGIN_CONFIG_BACKUP 0xFD   // the configuration backup of `number`

// A replacement is under way: the new bytes, their source and the kept
// copy are valid.
#define RECORD_REPLACING        0x01
// No start of the product follows this change (the product's boot entry
// is gone): another system may have written the volume since.
#define RECORD_NO_PRODUCT_START 0x02
// The replaced file was there before, holding old_size bytes of old_crc.
#define RECORD_HAD_OLD          0x04

// Stored as it stands, every byte set: 44 bytes.
struct replacement_record {
  UINT8 version;
  UINT8 file;       // its place in the table, or RECORD_CONFIG_BACKUP
  UINT8 deleting;   // the name a Delete is under way on, NAME_NONE for none
  UINT8 source;
  UINT8 kept;
  UINT8 flags;
  UINT16 reserved;  // zero
  UINT32 number;    // of a configuration backup named by `file` or `kept`
  UINT32 new_size;
  UINT32 new_crc;
  UINT32 gone_size;   // the bytes under the name being deleted
  UINT32 gone_crc;
  UINT32 kept_size;   // the bytes the kept copy holds
  UINT32 kept_crc;
  UINT32 old_size;    // the bytes the replaced file held
  UINT32 old_crc;
};

// The record of a change of `path`, zero but its name; FALSE when the path
// is no file of the table nor a configuration backup.
BOOLEAN record_for(const CHAR16 *path, replacement_record *record);
// The same for any of the file's names: *variant tells which.
BOOLEAN record_for_name(const CHAR16 *path, replacement_record *record, UINT8 *variant);
// The path a record's file (or, for ORIGIN_*, a source or kept copy)
// stands for, with `variant`'s suffix; FALSE when it names none.
BOOLEAN record_file_path(UINT8 file, UINT32 number, UINT8 variant, CHAR16 *out);
BOOLEAN record_origin_path(const replacement_record &record, UINT8 origin, CHAR16 *out);
// The record in NVRAM; a failure of the store comes back as it is.
EFI_STATUS write_record(const replacement_record &record);
// FALSE when there is none. A variable of the record's name that the
// product could not have written (other attributes, another size or
// version) is removed, and said so, never obeyed.
BOOLEAN read_record(replacement_record *record);
// Cleared, tried again once; a record that stays is reported.
EFI_STATUS clear_record();
// Whether changes can be recorded now: an idle record written and cleared.
EFI_STATUS probe_record_store();
// A record of nothing under way: what the probe writes.
#define RECORD_IDLE 0xFF
// CRC-32 (the IEEE polynomial, as UEFI's), in steps: start from 0.
UINT32 crc32_update(UINT32 crc, const VOID *bytes, UINTN size);
BOOLEAN bytes_match(UINT32 size, UINT32 crc, const VOID *bytes, UINTN length);
