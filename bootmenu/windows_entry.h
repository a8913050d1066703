// The Windows Boot Manager's Boot#### entry: recognised by its exact shape,
// found in BootOrder, and handed out parsed, so that no caller walks its
// nodes again.
#pragma once

#include "bootmenu/load_option.h"

// One record that passed windows_entry_parse; offsets are into option.
struct windows_entry {
  VOID *option;        // the whole record, pool; the caller frees it
  UINT32 size;
  UINT32 partition;    // its hard-drive node
  UINT32 file;         // its file node, whose text is the boot manager's path
  UINT16 number;
  UINTN position;      // in BootOrder
};

// Exactly a hard-drive node, one node of type MEDIA and subtype FILEPATH
// whose text (its characters counted from its byte length) is
// \EFI\Microsoft\Boot\bootmgfw.efi with its NUL, compared as FAT compares
// it, and the end node, which ends the node list. Any other shape is not
// the Windows entry, whatever its text: the hand-off starts what it names.
BOOLEAN windows_entry_parse(const VOID *option, UINT32 size, UINT32 *partition, UINT32 *file);
// windows_entry_parse as a BootOrder walk's test; `wanted` is not used.
BOOLEAN is_windows_entry(const VOID *option, UINT32 size, const CHAR16 *wanted);
// The first such entry in BootOrder. Reads BootOrder itself and prints
// nothing; EFI_NOT_FOUND when there is no BootOrder or no Windows entry.
EFI_STATUS find_windows_entry(unreadable_entry unreadable, windows_entry *entry);
// The partition signature of its hard-drive node, with the node's kind of
// signature: what a volume's own hard-drive node is compared with.
struct partition_signature {
  UINT8 signature[16];
  UINT8 mbr_type;
  UINT8 signature_type;
};
void windows_entry_partition(const windows_entry &entry, partition_signature *signature);
