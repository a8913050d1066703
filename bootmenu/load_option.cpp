#include "bootmenu/load_option.h"

#include "preboot/guards.h"

extern "C" {
#include <Protocol/DevicePath.h>
}

// The fixed head of a record: Attributes, then FilePathListLength.
#define LOAD_OPTION_HEADER_SIZE 6
#define DEVICE_PATH_HEADER_SIZE 4

static_assert(sizeof(EFI_LOAD_OPTION) == LOAD_OPTION_HEADER_SIZE, "load option header");
static_assert(OFFSET_OF(EFI_LOAD_OPTION, FilePathListLength) == 4, "FilePathListLength");
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == DEVICE_PATH_HEADER_SIZE, "node header");
static_assert(OFFSET_OF(EFI_DEVICE_PATH_PROTOCOL, Length) == 2, "node length");
static_assert(LOAD_OPTION_TEXT_BUFFER_SIZE % sizeof(CHAR16) == 0, "whole units");

void boot_variable_name(UINT16 number, CHAR16 *name)
{
  ZeroMem(name, BOOT_VARIABLE_NAME_SIZE);
  UnicodeSPrint(name, BOOT_VARIABLE_NAME_SIZE, STR16("Boot%04X"), static_cast<UINTN>(number));
}

EFI_STATUS HwVarGetGlobalUEFIVariable(const CHAR16 *name, VOID **buffer, UINT32 *size)
{
  *size = 0;
  UINTN needed = 0;
  EFI_STATUS status = gRT->GetVariable(const_cast<CHAR16 *>(name), &gEfiGlobalVariableGuid,
                                       NULL, &needed, NULL);
  if (EFI_ERROR(status) && status != EFI_BUFFER_TOO_SMALL) {
    return status;
  }
  pool_ptr<VOID> data(AllocatePool(needed));
  if (data.get() == NULL) {
    AsciiPrint("AllocatePool() error size=%d\n", needed);
    return EFI_OUT_OF_RESOURCES;
  }
  status = gRT->GetVariable(const_cast<CHAR16 *>(name), &gEfiGlobalVariableGuid, NULL, &needed,
                            data.get());
  if (EFI_ERROR(status)) {
    return status;
  }
  *buffer = data.release();
  *size = static_cast<UINT32>(needed);
  return EFI_SUCCESS;
}

EFI_STATUS HwVarFindFreeBootNumber(const UINT16 *boot_order, UINT32 entries, UINT16 *number)
{
  // One bit per number: a single pass whatever the length of the boot order.
  UINT8 used[0x10000 / 8];
  ZeroMem(used, sizeof(used));
  for (UINT32 i = 0; i < entries; i++) {
    used[boot_order[i] >> 3] |= static_cast<UINT8>(1u << (boot_order[i] & 7));
  }
  for (UINT32 candidate = 0; candidate < 0xFFFF; candidate++) {
    if ((used[candidate >> 3] & (1u << (candidate & 7))) == 0) {
      *number = static_cast<UINT16>(candidate);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// The description's units before its NUL. FALSE when the record is shorter
// than its header, or when the description and its NUL do not end at least
// one unit before the end of the record.
static BOOLEAN measure_description(const UINT8 *option, UINT32 size, UINT32 *units)
{
  if (size < LOAD_OPTION_HEADER_SIZE) {
    return FALSE;
  }
  const UINT32 limit = (size - LOAD_OPTION_HEADER_SIZE) / sizeof(CHAR16);
  const UINT32 n = static_cast<UINT32>(
      StrnLenS(reinterpret_cast<const CHAR16 *>(option + LOAD_OPTION_HEADER_SIZE), limit));
  if (n + 1 >= limit) {
    return FALSE;
  }
  *units = n;
  return TRUE;
}

static UINT32 first_node_offset(UINT32 description_units)
{
  return LOAD_OPTION_HEADER_SIZE + (description_units + 1) * sizeof(CHAR16);
}

// The node at offset, or NULL unless its header and its whole Length lie in
// the record; a Length shorter than the header is malformed too.
static const EFI_DEVICE_PATH_PROTOCOL *node_at(const UINT8 *option, UINT32 size, UINT32 offset)
{
  if (offset > size || size - offset < DEVICE_PATH_HEADER_SIZE) {
    return NULL;
  }
  const EFI_DEVICE_PATH_PROTOCOL *node =
      reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(option + offset);
  const UINTN length = DevicePathNodeLength(node);
  if (length < DEVICE_PATH_HEADER_SIZE || length > size - offset) {
    return NULL;
  }
  return node;
}

EFI_STATUS HwVarGetLoadOptionFilePath(const VOID *option, UINT32 size, CHAR16 *path,
                                      UINT32 path_size)
{
  const UINT8 *bytes = static_cast<const UINT8 *>(option);
  UINT32 units;
  if (!measure_description(bytes, size, &units)) {
    return EFI_NOT_FOUND;
  }
  const UINT32 first_offset = first_node_offset(units);
  const EFI_DEVICE_PATH_PROTOCOL *first = node_at(bytes, size, first_offset);
  if (first == NULL || DevicePathType(first) != MEDIA_DEVICE_PATH ||
      DevicePathSubType(first) != MEDIA_HARDDRIVE_DP) {
    return EFI_NOT_FOUND;
  }
  // The second node's type byte is not examined, only its subtype.
  const EFI_DEVICE_PATH_PROTOCOL *second = node_at(
      bytes, size, first_offset + static_cast<UINT32>(DevicePathNodeLength(first)));
  if (second == NULL || DevicePathSubType(second) != MEDIA_FILEPATH_DP) {
    return EFI_NOT_FOUND;
  }

  // Two bytes stay zero, so the copy ends with a NUL even when the node's
  // text lacks one or is cut.
  ZeroMem(path, path_size);
  UINT32 text = static_cast<UINT32>(DevicePathNodeLength(second)) - DEVICE_PATH_HEADER_SIZE;
  const UINT32 room = path_size >= sizeof(CHAR16) ? path_size - sizeof(CHAR16) : 0;
  if (text > room) {
    text = room;
  }
  CopyMem(path, reinterpret_cast<const UINT8 *>(second) + DEVICE_PATH_HEADER_SIZE, text);
  return EFI_SUCCESS;
}

BOOLEAN HwVarIsLoadOptionDescription(const VOID *option, UINT32 size,
                                     const CHAR16 *description)
{
  const UINT8 *bytes = static_cast<const UINT8 *>(option);
  UINT32 units;
  if (!measure_description(bytes, size, &units)) {
    return FALSE;
  }
  if ((units + 1) * sizeof(CHAR16) > LOAD_OPTION_TEXT_BUFFER_SIZE) {
    return FALSE;
  }
  CHAR16 copy[LOAD_OPTION_TEXT_BUFFER_SIZE / sizeof(CHAR16)];
  ZeroMem(copy, sizeof(copy));
  CopyMem(copy, bytes + LOAD_OPTION_HEADER_SIZE, units * sizeof(CHAR16));
  return HwStriCmp(copy, description) == 0;
}

static CHAR16 fold_ascii_letter(CHAR16 c)
{
  return (c >= 'a' && c <= 'z') ? static_cast<CHAR16>(c - ('a' - 'A')) : c;
}

INTN HwStriCmp(const CHAR16 *first, const CHAR16 *second)
{
  while (*first != 0 && *second != 0 && fold_ascii_letter(*first) == fold_ascii_letter(*second)) {
    first++;
    second++;
  }
  return static_cast<INTN>(fold_ascii_letter(*first)) -
         static_cast<INTN>(fold_ascii_letter(*second));
}

typedef BOOLEAN (*option_test)(const VOID *option, UINT32 size, const CHAR16 *wanted);

static BOOLEAN has_loader_path(const VOID *option, UINT32 size, const CHAR16 *wanted)
{
  CHAR16 path[LOAD_OPTION_TEXT_BUFFER_SIZE / sizeof(CHAR16)];
  ZeroMem(path, sizeof(path));
  if (EFI_ERROR(HwVarGetLoadOptionFilePath(option, size, path, sizeof(path)))) {
    return FALSE;
  }
  return HwStriCmp(path, wanted) == 0;
}

// The first option in boot order that passes the test wins; every other
// option read is freed.
static EFI_STATUS find_in_boot_order(const UINT16 *boot_order, UINT16 entries, VOID **option,
                                     UINT32 *option_size, UINT16 *number, UINT16 *position,
                                     const CHAR16 *wanted, option_test test)
{
  for (UINT16 i = 0; i < entries; i++) {
    CHAR16 name[BOOT_VARIABLE_NAME_SIZE / sizeof(CHAR16)];
    boot_variable_name(boot_order[i], name);
    pool_ptr<VOID> candidate;
    UINT32 size;
    // Only an entry without its variable is no candidate: one that cannot
    // be read may be the one looked for, and "not there" would be a guess.
    const EFI_STATUS status = HwVarGetGlobalUEFIVariable(name, candidate.out(), &size);
    if (status == EFI_NOT_FOUND) {
      continue;
    }
    if (EFI_ERROR(status)) {
      return status;
    }
    if (test(candidate.get(), size, wanted)) {
      *option = candidate.release();
      *option_size = size;
      *number = boot_order[i];
      *position = i;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS HwVarGetLoaderVariable(const UINT16 *boot_order, UINT16 entries, VOID **option,
                                  UINT32 *option_size, UINT16 *number, UINT16 *position,
                                  const CHAR16 *path)
{
  return find_in_boot_order(boot_order, entries, option, option_size, number, position, path,
                            has_loader_path);
}

EFI_STATUS HwVarGetDescriptionVariable(const UINT16 *boot_order, UINT16 entries,
                                       VOID **option, UINT32 *option_size, UINT16 *number,
                                       UINT16 *position, const CHAR16 *description)
{
  return find_in_boot_order(boot_order, entries, option, option_size, number, position,
                            description, HwVarIsLoadOptionDescription);
}

EFI_STATUS HwVarPrepareLoadOption(const VOID *source, UINT32 source_size, VOID **option,
                                  UINT32 *option_size, const CHAR16 *path,
                                  const CHAR16 *description)
{
  const UINT8 *bytes = static_cast<const UINT8 *>(source);
  UINT32 units;
  if (!measure_description(bytes, source_size, &units)) {
    return EFI_INVALID_PARAMETER;
  }
  // The partition node is taken whole, whatever its kind.
  const EFI_DEVICE_PATH_PROTOCOL *partition =
      node_at(bytes, source_size, first_node_offset(units));
  if (partition == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 l = static_cast<UINT32>(DevicePathNodeLength(partition));
  const UINT32 p = static_cast<UINT32>(StrSize(path));
  const UINT32 d = static_cast<UINT32>(StrSize(description));
  // FilePathListLength is 16-bit: a longer list would be written truncated.
  if (l + p + 8 > MAX_UINT16) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 total = l + d + p + 14;
  UINT8 *out = static_cast<UINT8 *>(AllocateZeroPool(total));
  if (out == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  WriteUnaligned32(reinterpret_cast<UINT32 *>(out), ReadUnaligned32(
                                                        reinterpret_cast<const UINT32 *>(bytes)));
  WriteUnaligned16(reinterpret_cast<UINT16 *>(out + 4), static_cast<UINT16>(l + p + 8));
  CopyMem(out + LOAD_OPTION_HEADER_SIZE, description, d);
  UINT8 *node = out + LOAD_OPTION_HEADER_SIZE + d;
  CopyMem(node, partition, l);
  node += l;
  node[0] = MEDIA_DEVICE_PATH;
  node[1] = MEDIA_FILEPATH_DP;
  WriteUnaligned16(reinterpret_cast<UINT16 *>(node + 2), static_cast<UINT16>(p + 4));
  CopyMem(node + DEVICE_PATH_HEADER_SIZE, path, p);
  node += DEVICE_PATH_HEADER_SIZE + p;
  node[0] = END_DEVICE_PATH_TYPE;
  node[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  WriteUnaligned16(reinterpret_cast<UINT16 *>(node + 2), DEVICE_PATH_HEADER_SIZE);

  *option = out;
  *option_size = total;
  return EFI_SUCCESS;
}
