#include "bootmenu/windows_entry.h"

#include "esp/esp_paths.h"
#include "preboot/guards.h"

extern "C" {
#include <Protocol/DevicePath.h>
}

static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42, "the hard-drive node");
// Room for the Windows boot manager's path and its NUL.
#define WINDOWS_TEXT_UNITS 40

static BOOLEAN is_node(const EFI_DEVICE_PATH_PROTOCOL *node, UINT8 type, UINT8 subtype)
{
  return node != NULL && DevicePathType(node) == type && DevicePathSubType(node) == subtype;
}

BOOLEAN windows_entry_parse(const VOID *option, UINT32 size, UINT32 *partition, UINT32 *file)
{
  load_option_record record;
  if (!load_option_read(option, size, &record)) {
    return FALSE;
  }
  const UINT32 first = load_option_first_node(record);
  const EFI_DEVICE_PATH_PROTOCOL *hard_drive = load_option_node(record, first);
  if (!is_node(hard_drive, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) ||
      DevicePathNodeLength(hard_drive) != sizeof(HARDDRIVE_DEVICE_PATH)) {
    return FALSE;
  }
  const UINT32 second = first + sizeof(HARDDRIVE_DEVICE_PATH);
  const EFI_DEVICE_PATH_PROTOCOL *file_node = load_option_node(record, second);
  // The text is the path and its NUL, no more and no less: its length in
  // characters is the node's, not where a NUL happens to stand.
  const UINT32 text_bytes = static_cast<UINT32>(StrSize(ESP_WINDOWS_BOOT_MANAGER));
  if (!is_node(file_node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP) ||
      DevicePathNodeLength(file_node) != DEVICE_PATH_HEADER_SIZE + text_bytes) {
    return FALSE;
  }
  CHAR16 text[WINDOWS_TEXT_UNITS];
  static_assert(sizeof(text) >= sizeof(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"), "room");
  CopyMem(text, reinterpret_cast<const UINT8 *>(file_node) + DEVICE_PATH_HEADER_SIZE,
          text_bytes);
  const UINTN units = text_bytes / sizeof(CHAR16);
  // FAT folds more than a to z, but nothing else onto the ASCII of this path.
  if (text[units - 1] != 0 || StrnLenS(text, units) != units - 1 ||
      HwStriCmp(text, ESP_WINDOWS_BOOT_MANAGER) != 0) {
    return FALSE;
  }
  const UINT32 third = second + DEVICE_PATH_HEADER_SIZE + text_bytes;
  const EFI_DEVICE_PATH_PROTOCOL *end = load_option_node(record, third);
  if (!is_node(end, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE) ||
      DevicePathNodeLength(end) != END_DEVICE_PATH_LENGTH ||
      third + END_DEVICE_PATH_LENGTH != record.list_end) {
    return FALSE;
  }
  *partition = first;
  *file = second;
  return TRUE;
}

BOOLEAN is_windows_entry(const VOID *option, UINT32 size, const CHAR16 *wanted)
{
  (void)wanted;
  UINT32 partition;
  UINT32 file;
  return windows_entry_parse(option, size, &partition, &file);
}

EFI_STATUS find_windows_entry(unreadable_entry unreadable, windows_entry *entry)
{
  pool_ptr<UINT16> boot_order;
  UINT32 size;
  EFI_STATUS status = HwVarGetGlobalUEFIVariable(STR16("BootOrder"), boot_order.out_void(),
                                                 &size);
  if (EFI_ERROR(status)) {
    return EFI_NOT_FOUND;
  }
  boot_order_match match;
  status = find_in_boot_order(boot_order.get(), size / sizeof(UINT16), is_windows_entry, NULL,
                              unreadable, &match);
  if (EFI_ERROR(status)) {
    return status;
  }
  entry->option = match.option;
  entry->size = match.size;
  entry->number = match.number;
  entry->position = match.position;
  windows_entry_parse(match.option, match.size, &entry->partition, &entry->file);
  return EFI_SUCCESS;
}

void windows_entry_partition(const windows_entry &entry, partition_signature *signature)
{
  HARDDRIVE_DEVICE_PATH node;
  CopyMem(&node, static_cast<const UINT8 *>(entry.option) + entry.partition, sizeof(node));
  CopyMem(signature->signature, node.Signature, sizeof(signature->signature));
  signature->mbr_type = node.MBRType;
  signature->signature_type = node.SignatureType;
}
