#include "bootmenu/load_option.h"

#include "preboot/guards.h"

extern "C" {
#include <Protocol/DevicePath.h>
}

// The offsets in the code below come from these constants. If the library's structures had another
// layout, the parser would read the wrong bytes, so the build stops instead.
static_assert(sizeof(EFI_LOAD_OPTION) == LOAD_OPTION_HEADER_SIZE, "load option header");
static_assert(OFFSET_OF(EFI_LOAD_OPTION, FilePathListLength) == 4, "FilePathListLength");
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == DEVICE_PATH_HEADER_SIZE, "node header");
static_assert(OFFSET_OF(EFI_DEVICE_PATH_PROTOCOL, Length) == 2, "node length");
static_assert(LOAD_OPTION_TEXT_BUFFER_SIZE % sizeof(CHAR16) == 0, "whole units");

void boot_variable_name(UINT16 number, CHAR16 *name)
{
  // Number 0x1A gives "Boot001A". The caller's buffer must hold BOOT_VARIABLE_NAME_SIZE bytes;
  // UnicodeSPrint also takes its limit in bytes, not characters.
  ZeroMem(name, BOOT_VARIABLE_NAME_SIZE);
  UnicodeSPrint(name, BOOT_VARIABLE_NAME_SIZE, STR16("Boot%04X"), static_cast<UINTN>(number));
}

// quiet: no message of its own when pool memory runs out.
static EFI_STATUS read_global_variable(const CHAR16 *name, VOID **buffer, UINT32 *size,
                                       BOOLEAN quiet)
{
  *size = 0;
  // With a size of zero the first call only asks for the length. EFI_BUFFER_TOO_SMALL is the
  // expected answer and leaves the byte count in `needed`.
  UINTN needed = 0;
  EFI_STATUS status = gRT->GetVariable(const_cast<CHAR16 *>(name), &gEfiGlobalVariableGuid,
                                       NULL, &needed, NULL);
  if (EFI_ERROR(status) && status != EFI_BUFFER_TOO_SMALL) {
    return status;
  }
  pool_ptr<VOID> data(AllocatePool(needed));
  if (data.get() == NULL) {
    if (!quiet) {
      AsciiPrint("AllocatePool() error size=%d\n", needed);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  // The variable may have changed since its length was asked for, so this call can still fail. In
  // that case *buffer is left untouched and *size stays 0.
  status = gRT->GetVariable(const_cast<CHAR16 *>(name), &gEfiGlobalVariableGuid, NULL, &needed,
                            data.get());
  if (EFI_ERROR(status)) {
    return status;
  }
  *buffer = data.release();
  *size = static_cast<UINT32>(needed);
  return EFI_SUCCESS;
}

EFI_STATUS HwVarGetGlobalUEFIVariable(const CHAR16 *name, VOID **buffer, UINT32 *size)
{
  return read_global_variable(name, buffer, size, FALSE);
}

EFI_STATUS HwVarFindFreeBootNumber(const UINT16 *boot_order, UINT32 entries, UINT16 *number)
{
  // One bit per number: a single pass whatever the length of the boot order.
  UINT8 used[0x10000 / 8];
  // The map takes 8192 bytes of stack and must start clear, because a set bit means the number is
  // taken.
  ZeroMem(used, sizeof(used));
  for (UINT32 i = 0; i < entries; i++) {
    // The upper 13 bits choose the byte and the lower 3 the bit: 0x0013 is byte 2, bit 3. A number
    // listed twice sets the same bit again.
    used[boot_order[i] >> 3] |= static_cast<UINT8>(1u << (boot_order[i] & 7));
  }
  // Up to 0xFFFE only: the product never gives out 0xFFFF.
  for (UINT32 candidate = 0; candidate < 0xFFFF; candidate++) {
    // The first clear bit wins, which makes the result the lowest free number.
    if ((used[candidate >> 3] & (1u << (candidate & 7))) == 0) {
      *number = static_cast<UINT16>(candidate);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// The record points into the option's own bytes and copies nothing, so the option has to outlive
// it. When the result is FALSE, the record has not been written.
BOOLEAN load_option_read(const VOID *option, UINT32 size, load_option_record *record)
{
  // Without this check the subtraction for `limit` would wrap on a short variable.
  if (size < LOAD_OPTION_HEADER_SIZE) {
    return FALSE;
  }
  const UINT8 *bytes = static_cast<const UINT8 *>(option);
  const UINT32 limit = (size - LOAD_OPTION_HEADER_SIZE) / sizeof(CHAR16);
  const UINT32 n = static_cast<UINT32>(
      StrnLenS(reinterpret_cast<const CHAR16 *>(bytes + LOAD_OPTION_HEADER_SIZE), limit));
  // StrnLenS returns `limit` when there is no terminator, so this refuses an unterminated
  // description, and also one that ends flush with the data. With 16 bytes and a 6-byte header,
  // limit is 5: a length of 3 passes and a length of 4 does not.
  if (n + 1 >= limit) {
    return FALSE;
  }
  const UINT32 list_start = LOAD_OPTION_HEADER_SIZE + (n + 1) * sizeof(CHAR16);
  const UINT32 list_length = ReadUnaligned16(
      reinterpret_cast<const UINT16 *>(bytes + OFFSET_OF(EFI_LOAD_OPTION, FilePathListLength)));
  // The check above keeps list_start below size, so this subtraction cannot wrap.
  if (list_length > size - list_start) {
    return FALSE;
  }
  record->bytes = bytes;
  record->size = size;
  record->description_units = n;
  // Optional data begins here. Node lookups stop at this offset and so never take that data for a
  // node.
  record->list_end = list_start + list_length;
  return TRUE;
}

UINT32 load_option_first_node(const load_option_record &record)
{
  // Must give the same offset as list_start in load_option_read(): the header, the description and
  // its terminator.
  return LOAD_OPTION_HEADER_SIZE + (record.description_units + 1) * sizeof(CHAR16);
}

const EFI_DEVICE_PATH_PROTOCOL *load_option_node(const load_option_record &record,
                                                 UINT32 offset)
{
  // The first test has to precede the subtraction, which would wrap for an offset past the list.
  // The second makes sure that a whole header is there before its length is read.
  if (offset > record.list_end || record.list_end - offset < DEVICE_PATH_HEADER_SIZE) {
    return NULL;
  }
  const EFI_DEVICE_PATH_PROTOCOL *node =
      reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(record.bytes + offset);
  const UINTN length = DevicePathNodeLength(node);
  // A length below the header size would make the text length in load_option_node_text() wrap. A
  // length past the list would reach into other data.
  if (length < DEVICE_PATH_HEADER_SIZE || length > record.list_end - offset) {
    return NULL;
  }
  return node;
}

void load_option_node_text(const EFI_DEVICE_PATH_PROTOCOL *node, CHAR16 *text,
                           UINT32 text_size)
{
  // The buffer is cleared and the copy leaves its last unit free, so the text is terminated even
  // if the node's own text is not.
  ZeroMem(text, text_size);
  // The node must come from load_option_node(), which guarantees a length of at least the header.
  UINT32 bytes = static_cast<UINT32>(DevicePathNodeLength(node)) - DEVICE_PATH_HEADER_SIZE;
  const UINT32 room = text_size >= sizeof(CHAR16) ? text_size - sizeof(CHAR16) : 0;
  // A longer text is cut, not refused: with an 8-byte buffer and 10 bytes of text, 6 are copied
  // and the last unit stays zero.
  if (bytes > room) {
    bytes = room;
  }
  CopyMem(text, reinterpret_cast<const UINT8 *>(node) + DEVICE_PATH_HEADER_SIZE, bytes);
}

EFI_STATUS HwVarGetLoadOptionFilePath(const VOID *option, UINT32 size, CHAR16 *path,
                                      UINT32 path_size)
{
  load_option_record record;
  if (!load_option_read(option, size, &record)) {
    return EFI_NOT_FOUND;
  }
  const UINT32 first_offset = load_option_first_node(record);
  const EFI_DEVICE_PATH_PROTOCOL *first = load_option_node(record, first_offset);
  // Only a hard drive node followed directly by a file path node is accepted. Any other shape is
  // reported as EFI_NOT_FOUND.
  if (first == NULL || DevicePathType(first) != MEDIA_DEVICE_PATH ||
      DevicePathSubType(first) != MEDIA_HARDDRIVE_DP) {
    return EFI_NOT_FOUND;
  }
  // The second node's type byte is not examined, only its subtype.
  const EFI_DEVICE_PATH_PROTOCOL *second =
      load_option_node(record, first_offset + static_cast<UINT32>(DevicePathNodeLength(first)));
  if (second == NULL || DevicePathSubType(second) != MEDIA_FILEPATH_DP) {
    return EFI_NOT_FOUND;
  }
  load_option_node_text(second, path, path_size);
  return EFI_SUCCESS;
}

BOOLEAN HwVarIsLoadOptionDescription(const VOID *option, UINT32 size,
                                     const CHAR16 *description)
{
  load_option_record record;
  if (!load_option_read(option, size, &record)) {
    return FALSE;
  }
  const UINT32 units = record.description_units;
  // A description too long for the buffer counts as a mismatch; cutting it could make it equal to
  // a shorter name.
  if ((units + 1) * sizeof(CHAR16) > LOAD_OPTION_TEXT_BUFFER_SIZE) {
    return FALSE;
  }
  CHAR16 copy[LOAD_OPTION_TEXT_BUFFER_SIZE / sizeof(CHAR16)];
  ZeroMem(copy, sizeof(copy));
  // `units` leaves out the terminator, which the cleared copy supplies.
  CopyMem(copy, record.bytes + LOAD_OPTION_HEADER_SIZE, units * sizeof(CHAR16));
  return HwStriCmp(copy, description) == 0;
}

static CHAR16 fold_ascii_letter(CHAR16 c)
{
  // Only a to z are folded, so accented and other letters have to match exactly.
  return (c >= 'a' && c <= 'z') ? static_cast<CHAR16>(c - ('a' - 'A')) : c;
}

INTN HwStriCmp(const CHAR16 *first, const CHAR16 *second)
{
  while (*first != 0 && *second != 0 && fold_ascii_letter(*first) == fold_ascii_letter(*second)) {
    first++;
    second++;
  }
  // Zero if both strings ended together, otherwise the difference at the first mismatch. "Boot"
  // against "BOOTX" gives 0 minus 'X', which is -88.
  return static_cast<INTN>(fold_ascii_letter(*first)) -
         static_cast<INTN>(fold_ascii_letter(*second));
}

BOOLEAN load_option_has_path(const VOID *option, UINT32 size, const CHAR16 *path)
{
  CHAR16 text[LOAD_OPTION_TEXT_BUFFER_SIZE / sizeof(CHAR16)];
  // An option without a usable path is a mismatch and not an error, so the walk goes on to the
  // next entry.
  if (EFI_ERROR(HwVarGetLoadOptionFilePath(option, size, text, sizeof(text)))) {
    return FALSE;
  }
  return HwStriCmp(text, path) == 0;
}

EFI_STATUS find_in_boot_order(const UINT16 *boot_order, UINTN entries, load_option_test test,
                              const CHAR16 *wanted, unreadable_entry unreadable,
                              boot_order_match *match)
{
  for (UINTN i = 0; i < entries; i++) {
    CHAR16 name[BOOT_VARIABLE_NAME_SIZE / sizeof(CHAR16)];
    boot_variable_name(boot_order[i], name);
    pool_ptr<VOID> candidate;
    UINT32 size;
    const EFI_STATUS status = read_global_variable(name, candidate.out(), &size,
                                                   unreadable == UNREADABLE_PASSED_BY);
    // A number without a variable is passed over in both modes. Other read errors are skipped only
    // with UNREADABLE_PASSED_BY, which also silences the out-of-memory message.
    if (status == EFI_NOT_FOUND || (EFI_ERROR(status) && unreadable == UNREADABLE_PASSED_BY)) {
      continue;
    }
    if (EFI_ERROR(status)) {
      return status;
    }
    if (test(candidate.get(), size, wanted)) {
      // Ownership goes to the caller with the match. The first match in BootOrder sequence wins,
      // even if later entries would pass the test too.
      match->option = candidate.release();
      match->size = size;
      match->number = boot_order[i];
      // The index in BootOrder, which callers need for reordering; `number` is the value found
      // there.
      match->position = i;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// The boot entry operations' walks: one that cannot read an entry ends.
static EFI_STATUS find_entry(const UINT16 *boot_order, UINT16 entries, VOID **option,
                             UINT32 *option_size, UINT16 *number, UINT16 *position,
                             const CHAR16 *wanted, load_option_test test)
{
  boot_order_match match;
  const EFI_STATUS status =
      find_in_boot_order(boot_order, entries, test, wanted, UNREADABLE_ENDS_WALK, &match);
  // On failure none of the caller's outputs is written. On success the position fits 16 bits,
  // because `entries` is itself a 16-bit count.
  if (EFI_ERROR(status)) {
    return status;
  }
  *option = match.option;
  *option_size = match.size;
  *number = match.number;
  *position = static_cast<UINT16>(match.position);
  return EFI_SUCCESS;
}

EFI_STATUS HwVarGetLoaderVariable(const UINT16 *boot_order, UINT16 entries, VOID **option,
                                  UINT32 *option_size, UINT16 *number, UINT16 *position,
                                  const CHAR16 *path)
{
  return find_entry(boot_order, entries, option, option_size, number, position, path,
                    load_option_has_path);
}

EFI_STATUS HwVarGetDescriptionVariable(const UINT16 *boot_order, UINT16 entries,
                                       VOID **option, UINT32 *option_size, UINT16 *number,
                                       UINT16 *position, const CHAR16 *description)
{
  return find_entry(boot_order, entries, option, option_size, number, position, description,
                    HwVarIsLoadOptionDescription);
}

EFI_STATUS HwVarPrepareLoadOption(const VOID *source, UINT32 source_size, VOID **option,
                                  UINT32 *option_size, const CHAR16 *path,
                                  const CHAR16 *description)
{
  load_option_record record;
  if (!load_option_read(source, source_size, &record)) {
    return EFI_INVALID_PARAMETER;
  }
  // The partition node is taken whole, whatever its kind.
  const EFI_DEVICE_PATH_PROTOCOL *partition =
      load_option_node(record, load_option_first_node(record));
  if (partition == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  return build_loader_option(ReadUnaligned32(reinterpret_cast<const UINT32 *>(record.bytes)),
                             partition, path, description, option, option_size);
}

EFI_STATUS build_loader_option(UINT32 attributes, const EFI_DEVICE_PATH_PROTOCOL *partition,
                               const CHAR16 *path, const CHAR16 *description, VOID **option,
                               UINT32 *option_size)
{
  const UINT32 l = static_cast<UINT32>(DevicePathNodeLength(partition));
  const UINT32 p = static_cast<UINT32>(StrSize(path));
  const UINT32 d = static_cast<UINT32>(StrSize(description));
  // The list: the partition node, a file node with the path, the end node.
  const UINT32 file_node = DEVICE_PATH_HEADER_SIZE + p;
  const UINT32 list = l + file_node + END_DEVICE_PATH_LENGTH;
  // FilePathListLength is 16-bit: a longer list would be written truncated.
  if (list > MAX_UINT16) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 total = LOAD_OPTION_HEADER_SIZE + d + list;
  UINT8 *out = static_cast<UINT8 *>(AllocateZeroPool(total));
  if (out == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  // The Attributes, then FilePathListLength.
  WriteUnaligned32(reinterpret_cast<UINT32 *>(out), attributes);
  UINT8 *list_length = out + OFFSET_OF(EFI_LOAD_OPTION, FilePathListLength);
  WriteUnaligned16(reinterpret_cast<UINT16 *>(list_length), static_cast<UINT16>(list));
  CopyMem(out + LOAD_OPTION_HEADER_SIZE, description, d);
  UINT8 *node = out + LOAD_OPTION_HEADER_SIZE + d;
  CopyMem(node, partition, l);
  node += l;
  SetDevicePathNodeLength(node, file_node);
  node[0] = MEDIA_DEVICE_PATH;
  node[1] = MEDIA_FILEPATH_DP;
  CopyMem(node + DEVICE_PATH_HEADER_SIZE, path, p);
  node += file_node;
  SetDevicePathEndNode(node);

  *option = out;
  *option_size = total;
  return EFI_SUCCESS;
}
