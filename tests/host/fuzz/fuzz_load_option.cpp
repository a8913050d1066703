// Boot#### records from NVRAM, which anyone with access to the variables
// can write: the load-option readers, the option builder, and the Windows
// boot manager's option as the hand-off reads it, each path it builds
// walked to its end. FilePathListLength bounds every walk: what follows the
// list is optional data, which changes no answer, and a list longer than
// its record is refused by every reader.
#include <cstdint>
#include <vector>

#include "bootmenu/load_option.h"
#include "fuzz/fuzz_support.h"
#include "load_option_builder.h"
#include "preboot/windows_loader.h"

using fixture::operator+;

namespace {

// The record in pool memory of exactly its size, as GetVariable leaves it.
VOID *pool_copy(const uint8_t *data, size_t size)
{
  VOID *copy = AllocatePool(size);
  fuzz::check(copy != NULL, "no pool");
  CopyMem(copy, data, size);
  return copy;
}

size_t block_size(const void *block)
{
  auto it = fake::fw().pool.live.find(const_cast<void *>(block));
  fuzz::check(it != fake::fw().pool.live.end(), "not a pool block");
  return it->second.size;
}

void read_options(const uint8_t *data, UINT32 size)
{
  CHAR16 path[LOAD_OPTION_TEXT_BUFFER_SIZE / sizeof(CHAR16)];
  if (!EFI_ERROR(HwVarGetLoadOptionFilePath(data, size, path, sizeof(path)))) {
    fuzz::check(path[sizeof(path) / sizeof(CHAR16) - 1] == 0, "path not terminated");
  }
  // A buffer of three units, all of it in the heap.
  std::vector<CHAR16> small(3);
  if (!EFI_ERROR(HwVarGetLoadOptionFilePath(data, size, small.data(), 6))) {
    fuzz::check(small[2] == 0, "short path not terminated");
  }
  HwVarIsLoadOptionDescription(data, size, STR16("Windows Boot Manager"));
  HwVarIsLoadOptionDescription(data, size, STR16(""));
}

void prepare_option(const uint8_t *data, UINT32 size)
{
  VOID *option = NULL;
  UINT32 option_size = 0;
  if (EFI_ERROR(HwVarPrepareLoadOption(data, size, &option, &option_size,
                                       STR16("\\EFI\\Tarvex\\Boot\\vyrldr.efi"),
                                       STR16("Tarvex Disk Encryption loader")))) {
    return;
  }
  fuzz::check(block_size(option) == option_size, "option size is not its block's");
  // Its nodes tile its path list, which ends with an end node. (The
  // partition node is the source's, whatever it holds: the product's
  // callers pass the Windows Boot Manager's entry, a hard drive node first.)
  const UINT8 *bytes = static_cast<const UINT8 *>(option);
  const UINT16 list_size = ReadUnaligned16(reinterpret_cast<const UINT16 *>(bytes + 4));
  const UINTN description = StrSize(reinterpret_cast<const CHAR16 *>(bytes + 6));
  fuzz::check(6 + description + list_size == option_size, "path list and option sizes differ");
  const UINT8 *list = bytes + 6 + description;
  UINTN at = 0;
  UINTN last = 0;
  while (at < list_size) {
    fuzz::check(list_size - at >= 4, "a node header beyond the path list");
    const UINT16 length = ReadUnaligned16(reinterpret_cast<const UINT16 *>(list + at + 2));
    fuzz::check(length >= 4 && length <= list_size - at, "a node beyond the path list");
    last = at;
    at += length;
  }
  fuzz::check(list[last] == END_DEVICE_PATH_TYPE && list[last + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE,
              "the path list does not end with an end node");
  FreePool(option);
}

// The hand-off's path for a record that passed as the Windows entry.
EFI_DEVICE_PATH_PROTOCOL *windows_path(VOID *record, UINT32 size, const fixture::Bytes &volume,
                                       BOOLEAN moved)
{
  windows_entry entry = {record, size, 0, 0, 0, 0};
  if (!windows_entry_parse(record, size, &entry.partition, &entry.file)) {
    return NULL;
  }
  return build_windows_loader_path(
      reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(volume.data())), entry,
      moved);
}

void windows_option(const uint8_t *data, UINT32 size, const fixture::Bytes &volume)
{
  for (BOOLEAN moved : {FALSE, TRUE}) {
    VOID *record = pool_copy(data, size);
    EFI_DEVICE_PATH_PROTOCOL *path = windows_path(record, size, volume, moved);
    if (path != NULL) {
      fuzz::check(IsDevicePathValid(path, block_size(path)), "the loader path is not valid");
      // Walked node by node to its end, as LoadImage would.
      UINTN nodes = 0;
      for (const EFI_DEVICE_PATH_PROTOCOL *n = path; !IsDevicePathEnd(n); n = NextDevicePathNode(n)) {
        nodes++;
      }
      fuzz::check(nodes >= 2, "no file node after the volume's");
      FreePool(path);
    }
    FreePool(record);
  }
}

// Everything the readers answer about one record.
struct Answers {
  EFI_STATUS path_status = EFI_SUCCESS;
  std::vector<CHAR16> path;
  BOOLEAN own_description = FALSE;
  BOOLEAN windows = FALSE;
  std::vector<std::vector<uint8_t>> joined;   // moved FALSE, then TRUE; empty for none
  EFI_STATUS prepared_status = EFI_SUCCESS;
  std::vector<uint8_t> prepared;
};

Answers answers(const uint8_t *data, UINT32 size, const std::vector<CHAR16> &description,
                const fixture::Bytes &volume)
{
  Answers a;
  a.path.assign(LOAD_OPTION_TEXT_BUFFER_SIZE / sizeof(CHAR16), 0);
  a.path_status = HwVarGetLoadOptionFilePath(data, size, a.path.data(), LOAD_OPTION_TEXT_BUFFER_SIZE);
  a.own_description = HwVarIsLoadOptionDescription(data, size, description.data());
  a.windows = is_windows_entry(data, size, NULL);
  for (BOOLEAN moved : {FALSE, TRUE}) {
    VOID *record = pool_copy(data, size);
    EFI_DEVICE_PATH_PROTOCOL *path = windows_path(record, size, volume, moved);
    a.joined.emplace_back();
    if (path != NULL) {
      const uint8_t *bytes = reinterpret_cast<const uint8_t *>(path);
      a.joined.back().assign(bytes, bytes + block_size(path));
      FreePool(path);
    }
    FreePool(record);
  }
  VOID *option = NULL;
  UINT32 option_size = 0;
  a.prepared_status = HwVarPrepareLoadOption(data, size, &option, &option_size,
                                             STR16("\\EFI\\Tarvex\\Boot\\vyrldr.efi"),
                                             STR16("Tarvex Disk Encryption loader"));
  if (!EFI_ERROR(a.prepared_status)) {
    const uint8_t *bytes = static_cast<const uint8_t *>(option);
    a.prepared.assign(bytes, bytes + option_size);
    FreePool(option);
  }
  return a;
}

void list_bounds(const uint8_t *data, UINT32 size, const fixture::Bytes &volume)
{
  // The description, found as any reader would: its NUL within the record.
  UINT32 at = 6;
  std::vector<CHAR16> description;
  while (at + 2 <= size && (data[at] != 0 || data[at + 1] != 0)) {
    description.push_back(static_cast<CHAR16>(data[at] | (data[at + 1] << 8)));
    at += 2;
  }
  if (at + 2 > size) {
    return;
  }
  description.push_back(0);
  const UINT32 list_end = at + 2 + (data[4] | (data[5] << 8));
  const Answers as_read = answers(data, size, description, volume);
  if (list_end > size) {
    fuzz::check(EFI_ERROR(as_read.path_status) && !as_read.own_description && !as_read.windows &&
                    as_read.joined[0].empty() && as_read.joined[1].empty() &&
                    EFI_ERROR(as_read.prepared_status),
                "a list longer than its record is read");
    return;
  }
  if (list_end == size) {
    return;
  }
  std::vector<uint8_t> changed(data, data + size);
  for (UINT32 i = list_end; i < size; i++) {
    changed[i] ^= 0xFF;
  }
  const Answers as_changed = answers(changed.data(), size, description, volume);
  fuzz::check(as_read.path_status == as_changed.path_status && as_read.path == as_changed.path &&
                  as_read.own_description == as_changed.own_description &&
                  as_read.windows == as_changed.windows,
              "the optional data changes what the readers find");
  fuzz::check(as_read.joined == as_changed.joined, "the optional data changes the joined path");
  fuzz::check(as_read.prepared_status == as_changed.prepared_status &&
                  as_read.prepared == as_changed.prepared,
              "the optional data changes the option built");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 0xFFFF) {
    return 0;   // a variable is no bigger
  }
  fuzz::Machine machine;
  const fixture::Bytes volume = fixture::hard_drive_node() + fixture::end_node();
  try {
    read_options(data, static_cast<UINT32>(size));
    prepare_option(data, static_cast<UINT32>(size));
    windows_option(data, static_cast<UINT32>(size), volume);
    list_bounds(data, static_cast<UINT32>(size), volume);
  } catch (const fake::ScenarioEnd &end) {
    fuzz::finding(end.what());
  }
  return 0;
}
