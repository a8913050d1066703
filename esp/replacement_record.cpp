#include "esp/replacement_record.h"

#include "esp/esp_paths.h"

#define RECORD_VARIABLE   STR16("VyrReplacement")
#define RECORD_VERSION    2
// Non-volatile, for boot services only: nothing after the hand-off needs it.
#define RECORD_ATTRIBUTES (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)
#define BACKUP_DIGITS     8

static_assert(sizeof(replacement_record) == 44, "stored as it stands, no padding");

extern "C" EFI_GUID gVyrRescueVariableGuid;

static BOOLEAN hex_digit(CHAR16 c, UINT32 *value)
{
  if (c >= u'0' && c <= u'9') {
    *value = c - u'0';
  } else if (c >= u'a' && c <= u'f') {
    *value = c - u'a' + 10;
  } else if (c >= u'A' && c <= u'F') {
    *value = c - u'A' + 10;
  } else {
    return FALSE;
  }
  return TRUE;
}

// The number of a configuration backup's path, as its name rule makes it:
// the product's boot folder, 8 hexadecimal digits and ".cfg".
static BOOLEAN backup_number_of(const CHAR16 *path, UINT32 *number)
{
  const CHAR16 *prefix = ESP_PRODUCT_BOOT_DIR_PREFIX;
  const UINTN prefix_length = StrLen(prefix);
  if (StrnLenS(path, PATH_MAX_CHARS + 1) != prefix_length + BACKUP_DIGITS + 4 ||
      StrnCmp(path, prefix, prefix_length) != 0 ||
      StrCmp(path + prefix_length + BACKUP_DIGITS, STR16(".cfg")) != 0) {
    return FALSE;
  }
  UINT32 value = 0;
  for (UINTN i = 0; i < BACKUP_DIGITS; i++) {
    UINT32 digit;
    if (!hex_digit(path[prefix_length + i], &digit)) {
      return FALSE;
    }
    value = (value << 4) | digit;
  }
  *number = value;
  return TRUE;
}

BOOLEAN record_for(const CHAR16 *path, replacement_record *record)
{
  ZeroMem(record, sizeof(*record));
  record->version = RECORD_VERSION;
  const UINTN i = esp_file_index(path);
  if (i < ESP_FILE_COUNT) {
    record->file = static_cast<UINT8>(i);
    return TRUE;
  }
  if (backup_number_of(path, &record->number)) {
    record->file = RECORD_CONFIG_BACKUP;
    return TRUE;
  }
  return FALSE;
}

BOOLEAN record_for_name(const CHAR16 *path, replacement_record *record, UINT8 *variant)
{
  if (record_for(path, record)) {
    *variant = NAME_FILE;
    return TRUE;
  }
  const UINTN length = StrnLenS(path, PATH_MAX_CHARS + 1);
  const UINTN suffix = sizeof(TEMP_SUFFIX) - 1;
  if (length <= suffix || length > PATH_MAX_CHARS) {
    return FALSE;
  }
  CHAR16 file[PATH_MAX_CHARS + 1];
  CopyMem(file, path, (length - suffix) * sizeof(CHAR16));
  file[length - suffix] = 0;
  const CHAR16 *tail = path + length - suffix;
  if (StrCmp(tail, STR16(TEMP_SUFFIX)) == 0) {
    *variant = NAME_TEMP;
  } else if (StrCmp(tail, STR16(ASIDE_SUFFIX)) == 0) {
    *variant = NAME_ASIDE;
  } else {
    return FALSE;
  }
  return record_for(file, record);
}

BOOLEAN record_file_path(UINT8 file, UINT32 number, UINT8 variant, CHAR16 *out)
{
  CHAR16 path[PATH_MAX_CHARS + 1];
  if (file < ESP_FILE_COUNT) {
    StrCpyS(path, ARRAY_SIZE(path), kEspFiles[file].path);
  } else if (file == RECORD_CONFIG_BACKUP) {
    UnicodeSPrint(path, sizeof(path), STR16("%s%08lx.cfg"), ESP_PRODUCT_BOOT_DIR_PREFIX,
                  static_cast<UINT64>(number));
  } else {
    return FALSE;
  }
  switch (variant) {
  case NAME_FILE:
    StrCpyS(out, PATH_MAX_CHARS + 1, path);
    return TRUE;
  case NAME_TEMP:
    return suffixed_path(path, STR16(TEMP_SUFFIX), out);
  case NAME_ASIDE:
    return suffixed_path(path, STR16(ASIDE_SUFFIX), out);
  default:
    return FALSE;
  }
}

BOOLEAN record_origin_path(const replacement_record &record, UINT8 origin, CHAR16 *out)
{
  switch (origin) {
  case ORIGIN_NONE:
  case ORIGIN_STICK:
    return FALSE;
  case ORIGIN_ASIDE:
    return record_file_path(record.file, record.number, NAME_ASIDE, out);
  case ORIGIN_CONFIG_BACKUP:
    return record_file_path(RECORD_CONFIG_BACKUP, record.number, NAME_FILE, out);
  default:
    return record_file_path(static_cast<UINT8>(origin - 1), 0, NAME_FILE, out);
  }
}

EFI_STATUS write_record(const replacement_record &record)
{
  return gRT->SetVariable(const_cast<CHAR16 *>(RECORD_VARIABLE), &gVyrRescueVariableGuid,
                          RECORD_ATTRIBUTES, sizeof(record),
                          const_cast<replacement_record *>(&record));
}

// Attributes 0 remove a variable whatever attributes it was made with.
static EFI_STATUS remove_record()
{
  return gRT->SetVariable(const_cast<CHAR16 *>(RECORD_VARIABLE), &gVyrRescueVariableGuid, 0, 0,
                          NULL);
}

BOOLEAN read_record(replacement_record *record)
{
  UINT8 data[sizeof(replacement_record) + 1];
  UINTN size = sizeof(data);
  UINT32 attributes = 0;
  const EFI_STATUS status = gRT->GetVariable(const_cast<CHAR16 *>(RECORD_VARIABLE),
                                             &gVyrRescueVariableGuid, &attributes, &size, data);
  if (status == EFI_NOT_FOUND) {
    return FALSE;
  }
  // Only a whole record of this version, from the product's own store, is
  // acted on; one that the OS can write (runtime access) would otherwise
  // also make every write of the product's own fail.
  if (!EFI_ERROR(status) && attributes == RECORD_ATTRIBUTES && size == sizeof(*record)) {
    CopyMem(record, data, sizeof(*record));
    if (record->version == RECORD_VERSION && record->reserved == 0) {
      return TRUE;
    }
  }
  if (status != EFI_BUFFER_TOO_SMALL && EFI_ERROR(status)) {
    return FALSE;
  }
  const EFI_STATUS removed = remove_record();
  AsciiPrint("Warning: unknown variable VyrReplacement (attributes 0x%x) %a\n", attributes,
             EFI_ERROR(removed) ? "not removed" : "removed");
  return FALSE;
}

EFI_STATUS clear_record()
{
  EFI_STATUS status = remove_record();
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND) {
    status = remove_record();
  }
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND) {
    return report_status("Error: replacement record not cleared 0x%x\n", status);
  }
  return EFI_SUCCESS;
}

EFI_STATUS probe_record_store()
{
  replacement_record idle;
  ZeroMem(&idle, sizeof(idle));
  idle.version = RECORD_VERSION;
  idle.file = RECORD_IDLE;
  EFI_STATUS status = write_record(idle);
  if (!EFI_ERROR(status)) {
    status = clear_record();
  }
  return status;
}

UINT32 crc32_update(UINT32 crc, const VOID *bytes, UINTN size)
{
  static const UINT32 kNibbles[16] = {
    0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4,
    0x4DB26158, 0x5005713C, 0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C,
    0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C,
  };
  const UINT8 *p = static_cast<const UINT8 *>(bytes);
  crc = ~crc;
  for (UINTN i = 0; i < size; i++) {
    crc ^= p[i];
    crc = (crc >> 4) ^ kNibbles[crc & 0xF];
    crc = (crc >> 4) ^ kNibbles[crc & 0xF];
  }
  return ~crc;
}

BOOLEAN bytes_match(UINT32 size, UINT32 crc, const VOID *bytes, UINTN length)
{
  return length == size && crc32_update(0, bytes, length) == crc ? TRUE : FALSE;
}
