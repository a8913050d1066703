// Boot#### records from NVRAM, which anyone with access to the variables
// can write: the load-option readers, the option builder, and the Windows
// boot manager's option as the hand-off reads it, each path it builds
// walked to its end.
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

void windows_option(const uint8_t *data, UINT32 size, const fixture::Bytes &volume)
{
  is_windows_boot_option(data, size);
  for (BOOLEAN moved : {FALSE, TRUE}) {
    VOID *record = pool_copy(data, size);
    EFI_DEVICE_PATH_PROTOCOL *path = build_windows_loader_path(
        reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(volume.data())), record,
        size, moved);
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
  } catch (const fake::ScenarioEnd &end) {
    fuzz::finding(end.what());
  }
  return 0;
}
