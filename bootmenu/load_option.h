// Boot#### load option records and the BootOrder walks over them.
#pragma once

#include "preboot/uefi.h"

// Attributes of every variable the program writes: non-volatile,
// boot-service and runtime access.
#define BOOT_VARIABLE_ATTRIBUTES                                                   \
  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |                   \
   EFI_VARIABLE_RUNTIME_ACCESS)

// Working buffers for a loader path or a description: 259 units and a NUL.
#define LOAD_OPTION_TEXT_BUFFER_SIZE 520
// "Boot%04X" is formed into a buffer of this many bytes.
#define BOOT_VARIABLE_NAME_SIZE 40

// The fixed head of a record (Attributes, then FilePathListLength), and of
// each device path node (Type, SubType, then Length).
#define LOAD_OPTION_HEADER_SIZE 6
#define DEVICE_PATH_HEADER_SIZE 4

// One record read with every bound checked: whoever walks a load option
// goes through these.
struct load_option_record {
  const UINT8 *bytes;
  UINT32 size;
  UINT32 description_units;   // before its NUL
  UINT32 list_end;            // where FilePathListLength ends the node list
};

// FALSE when the record is shorter than its header, when the description
// and its NUL do not end at least one unit before the end of the record,
// or when FilePathListLength runs past the record (as EDK II's boot
// manager refuses such an option).
BOOLEAN load_option_read(const VOID *option, UINT32 size, load_option_record *record);
// Where the device path list begins: right after the description's NUL.
UINT32 load_option_first_node(const load_option_record &record);
// The node at offset, or NULL unless its header and its whole Length lie in
// the node list: a walk never runs on into the optional data. A Length
// shorter than the header is malformed too.
const EFI_DEVICE_PATH_PROTOCOL *load_option_node(const load_option_record &record,
                                                 UINT32 offset);
// A node's text into a zero-filled buffer of text_size bytes, at most two
// bytes less of it, so the copy ends with a NUL even when the node's text
// lacks one or is cut.
void load_option_node_text(const EFI_DEVICE_PATH_PROTOCOL *node, CHAR16 *text,
                           UINT32 text_size);

// Reads a variable of the global namespace into a new pool buffer that the
// caller frees.
EFI_STATUS HwVarGetGlobalUEFIVariable(const CHAR16 *name, VOID **buffer, UINT32 *size);

// The lowest number from 0x0000 to 0xFFFE not listed in the boot order.
EFI_STATUS HwVarFindFreeBootNumber(const UINT16 *boot_order, UINT32 entries, UINT16 *number);

// The loader path of a loader option (hard drive node, then a file node),
// always NUL-terminated in the output buffer.
EFI_STATUS HwVarGetLoadOptionFilePath(const VOID *option, UINT32 size, CHAR16 *path,
                                      UINT32 path_size);
// The description walk's test; offered too for the fuzz target's judge.
BOOLEAN HwVarIsLoadOptionDescription(const VOID *option, UINT32 size,
                                     const CHAR16 *description);

// 0 when equal, folding only "a" to "z".
INTN HwStriCmp(const CHAR16 *first, const CHAR16 *second);
// Whether the option is a loader option whose loader path is `path`.
BOOLEAN load_option_has_path(const VOID *option, UINT32 size, const CHAR16 *path);

// What a walk of BootOrder does with a listed entry whose variable is there
// but cannot be read; an entry without its variable is passed by always.
enum unreadable_entry {
  // The boot entry operations: it may be the entry looked for, and a write
  // made on a guess could add a second one.
  UNREADABLE_ENDS_WALK,
  // The hand-off: passed by without a word, as firmware goes on to the next
  // entry; another may still start Windows.
  UNREADABLE_PASSED_BY,
};
typedef BOOLEAN (*load_option_test)(const VOID *option, UINT32 size, const CHAR16 *wanted);
struct boot_order_match {
  VOID *option;   // the caller frees it
  UINT32 size;
  UINT16 number;
  UINTN position;
};
// The first entry in boot order whose option passes the test; every other
// option read is freed. EFI_NOT_FOUND when none does, or the failed read
// of an entry that ends the walk.
EFI_STATUS find_in_boot_order(const UINT16 *boot_order, UINTN entries, load_option_test test,
                              const CHAR16 *wanted, unreadable_entry unreadable,
                              boot_order_match *match);

// The first option in boot order whose loader path, or description, matches;
// the caller frees the option.
EFI_STATUS HwVarGetLoaderVariable(const UINT16 *boot_order, UINT16 entries, VOID **option,
                                  UINT32 *option_size, UINT16 *number, UINT16 *position,
                                  const CHAR16 *path);
EFI_STATUS HwVarGetDescriptionVariable(const UINT16 *boot_order, UINT16 entries,
                                       VOID **option, UINT32 *option_size, UINT16 *number,
                                       UINT16 *position, const CHAR16 *description);

// A new option on the source's partition with another path and description;
// the caller frees it.
EFI_STATUS HwVarPrepareLoadOption(const VOID *source, UINT32 source_size, VOID **option,
                                  UINT32 *option_size, const CHAR16 *path,
                                  const CHAR16 *description);

// The same from its parts: the attributes, the partition node (copied
// whole), the loader path and the description.
EFI_STATUS build_loader_option(UINT32 attributes, const EFI_DEVICE_PATH_PROTOCOL *partition,
                               const CHAR16 *path, const CHAR16 *description, VOID **option,
                               UINT32 *option_size);

// Forms "Boot%04X" into a zero-filled BOOT_VARIABLE_NAME_SIZE buffer.
void boot_variable_name(UINT16 number, CHAR16 *name);
