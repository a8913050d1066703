#include "esp/replacement_record.h"

#define RECORD_VARIABLE   STR16("VyrReplacement")
#define RECORD_VERSION    1
// Non-volatile, for boot services only: nothing after the hand-off needs it.
#define RECORD_ATTRIBUTES (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)

extern "C" EFI_GUID gVyrRescueVariableGuid;

static BOOLEAN copy_path(CHAR16 *to, const CHAR16 *from)
{
  if (from == NULL) {
    to[0] = 0;
    return TRUE;
  }
  const UINTN length = StrnLenS(from, RECORD_PATH_CHARS);
  if (length >= RECORD_PATH_CHARS) {
    return FALSE;
  }
  CopyMem(to, from, (length + 1) * sizeof(CHAR16));
  return TRUE;
}

BOOLEAN record_replacement(const CHAR16 *path, const VOID *bytes, UINTN size,
                           const CHAR16 *source, BOOLEAN source_on_stick, const CHAR16 *kept)
{
  replacement_record record;
  ZeroMem(&record, sizeof(record));
  record.version = RECORD_VERSION;
  record.size = static_cast<UINT32>(size);
  record.crc = CalculateCrc32(const_cast<VOID *>(bytes), size);
  record.source_on_stick = source_on_stick;
  if (size > MAX_UINT32 || !copy_path(record.path, path) || !copy_path(record.source, source) ||
      !copy_path(record.kept, kept)) {
    return FALSE;
  }
  const EFI_STATUS status = gRT->SetVariable(const_cast<CHAR16 *>(RECORD_VARIABLE),
                                             &gVyrRescueVariableGuid, RECORD_ATTRIBUTES,
                                             sizeof(record), &record);
  return EFI_ERROR(status) ? FALSE : TRUE;
}

BOOLEAN recorded_replacement(replacement_record *record)
{
  UINTN size = sizeof(*record);
  UINT32 attributes;
  const EFI_STATUS status = gRT->GetVariable(const_cast<CHAR16 *>(RECORD_VARIABLE),
                                             &gVyrRescueVariableGuid, &attributes, &size, record);
  // Only a whole record of this version, from the product's own store,
  // terminated where it should be, is acted on.
  if (EFI_ERROR(status) || size != sizeof(*record) || record->version != RECORD_VERSION ||
      (attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) {
    return FALSE;
  }
  record->path[RECORD_PATH_CHARS - 1] = 0;
  record->source[RECORD_PATH_CHARS - 1] = 0;
  record->kept[RECORD_PATH_CHARS - 1] = 0;
  return record->path[0] != 0 ? TRUE : FALSE;
}

void clear_replacement_record()
{
  // A record that stays names a replacement that is done: the next start
  // finds the file whole and clears it then.
  gRT->SetVariable(const_cast<CHAR16 *>(RECORD_VARIABLE), &gVyrRescueVariableGuid,
                   RECORD_ATTRIBUTES, 0, NULL);
}

BOOLEAN record_matches(const replacement_record &record, const VOID *bytes, UINTN size)
{
  return size == record.size && CalculateCrc32(const_cast<VOID *>(bytes), size) == record.crc
             ? TRUE
             : FALSE;
}
