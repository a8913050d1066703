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

// Reads a variable of the global namespace into a new pool buffer that the
// caller frees.
EFI_STATUS HwVarGetGlobalUEFIVariable(const CHAR16 *name, VOID **buffer, UINT32 *size);

// The lowest number from 0x0000 to 0xFFFE not listed in the boot order.
EFI_STATUS HwVarFindFreeBootNumber(const UINT16 *boot_order, UINT32 entries, UINT16 *number);

// The loader path of a loader option (hard drive node, then a file node),
// always NUL-terminated in the output buffer.
EFI_STATUS HwVarGetLoadOptionFilePath(const VOID *option, UINT32 size, CHAR16 *path,
                                      UINT32 path_size);
BOOLEAN HwVarIsLoadOptionDescription(const VOID *option, UINT32 size,
                                     const CHAR16 *description);

// 0 when equal, folding only "a" to "z".
INTN HwStriCmp(const CHAR16 *first, const CHAR16 *second);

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

// Forms "Boot%04X" into a zero-filled BOOT_VARIABLE_NAME_SIZE buffer.
void boot_variable_name(UINT16 number, CHAR16 *name);
