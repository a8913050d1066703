#include "esp/interrupted_replacement.h"

#include "esp/esp_paths.h"
#include "esp/file_primitives.h"
#include "esp/pe_version.h"
#include "esp/replacement_record.h"
#include "preboot/guards.h"

#define PUT_BACK_TEXT "File %s put back after an interrupted replacement\n"

// A file is taken as there or missing only on the volume's word: a lookup
// that fails otherwise proves neither, and nothing is done on it.
enum presence { THERE, MISSING, UNKNOWN };

static presence look_up(EFI_FILE_PROTOCOL *root, const CHAR16 *path)
{
  BOOLEAN there;
  if (EFI_ERROR(file_lookup_quietly(root, path, &there))) {
    return UNKNOWN;
  }
  return there ? THERE : MISSING;
}

static BOOLEAN present(EFI_FILE_PROTOCOL *root, const CHAR16 *path)
{
  return look_up(root, path) == THERE;
}

static BOOLEAN missing(EFI_FILE_PROTOCOL *root, const CHAR16 *path)
{
  return look_up(root, path) == MISSING;
}

static BOOLEAN reads_as_recorded(EFI_FILE_PROTOCOL *root, const CHAR16 *path,
                                 const replacement_record &record)
{
  pool_ptr<VOID> bytes;
  UINTN size;
  return !EFI_ERROR(file_read_quietly(root, path, bytes.out(), &size)) &&
         record_matches(record, bytes.get(), size);
}

static BOOLEAN holds_bytes(EFI_FILE_PROTOCOL *root, const CHAR16 *path)
{
  pool_ptr<VOID> bytes;
  UINTN size;
  return !EFI_ERROR(file_read_quietly(root, path, bytes.out(), &size)) && size != 0;
}

static BOOLEAN is_vendor_at(EFI_FILE_PROTOCOL *root, const CHAR16 *path)
{
  pool_ptr<VOID> bytes;
  UINTN size;
  return !EFI_ERROR(file_read_quietly(root, path, bytes.out(), &size)) &&
         is_vendor_file(bytes.get(), size);
}

// `from`'s bytes as the file at `path`.
static BOOLEAN copy_back(EFI_FILE_PROTOCOL *from_root, const CHAR16 *from,
                         EFI_FILE_PROTOCOL *root, const CHAR16 *path,
                         const replacement_record *record)
{
  pool_ptr<VOID> bytes;
  UINTN size;
  if (EFI_ERROR(file_read_quietly(from_root, from, bytes.out(), &size)) ||
      (record != NULL && !record_matches(*record, bytes.get(), size))) {
    return FALSE;
  }
  return EFI_ERROR(file_write_all(root, path, bytes.get(), size)) ? FALSE : TRUE;
}

// A temporary or aside file left by a replacement that could not finish,
// beside its file in place, is not the file: it goes first of all, before
// anything is written. A Delete cut short can leave an entry over
// clusters already freed; deleted now, FAT frees only what is its own,
// where after the next write it would free another file's.
static void clear_leftovers(EFI_FILE_PROTOCOL *esp, const CHAR16 *path,
                            const leftover_names &names, const replacement_record *record)
{
  const CHAR16 *temp = names.temp;
  const CHAR16 *aside = names.aside;
  if (!present(esp, path)) {
    return;
  }
  // A file whose entry outlived its clusters (its Delete cut short) beside
  // what a replacement left is no file: it leaves its name to what can be
  // put back.
  if ((present(esp, temp) || present(esp, aside)) &&
      file_chain_status(esp, path) == EFI_VOLUME_CORRUPTED) {
    file_delete_before_writes(esp, path);
    return;
  }
  // The recorded file's own: a whole temporary may still be the new file.
  const BOOLEAN recorded = record != NULL && StrCmp(record->path, path) == 0;
  if (present(esp, temp) && (!recorded || !reads_as_recorded(esp, temp, *record))) {
    file_delete_before_writes(esp, temp);
  }
  if (!recorded && present(esp, aside)) {
    file_delete_before_writes(esp, aside);
  }
}

// An aside copy left beside a file that was just put back from its
// temporary. Something may have been written by now: one whose clusters
// are gone is set apart, not deleted.
static void clear_aside_after(EFI_FILE_PROTOCOL *esp, const CHAR16 *path,
                              const leftover_names &names)
{
  if (present(esp, path) && present(esp, names.aside)) {
    file_delete(esp, names.aside);
  }
}

// The recorded replacement: done when the file holds the new bytes;
// finished from its whole temporary, or from the new bytes' source where
// it can be read; else undone: the old file kept in place, or its bytes
// put back from where they were kept. FALSE when none of that can be
// done now (the source is on a stick that is not there): the record
// stays for the stick's next operation.
static BOOLEAN finish_recorded(EFI_FILE_PROTOCOL *esp, EFI_FILE_PROTOCOL *stick,
                               const replacement_record &record)
{
  const CHAR16 *path = record.path;
  if (reads_as_recorded(esp, path, record)) {
    return TRUE;
  }
  CHAR16 temp[PATH_MAX_CHARS + 1];
  if (!suffixed_path(path, STR16(TEMP_SUFFIX), temp)) {
    return TRUE;
  }
  BOOLEAN done = FALSE;
  if (reads_as_recorded(esp, temp, record)) {
    done = (missing(esp, path) || !EFI_ERROR(file_delete(esp, path))) &&
           !EFI_ERROR(file_rename(esp, temp, file_name_of(path)));
  }
  EFI_FILE_PROTOCOL *source_root = record.source_on_stick ? stick : esp;
  if (!done && source_root != NULL && record.source[0] != 0) {
    done = copy_back(source_root, record.source, esp, path, &record);
  }
  if (done) {
    AsciiPrint(PUT_BACK_TEXT, path);
    return TRUE;
  }
  // Undone: the old file is still whole in its place, or comes back.
  if (!EFI_ERROR(file_chain_status(esp, path))) {
    return TRUE;
  }
  // The old bytes where they were kept: the aside copy goes back under the
  // name, any other place is copied.
  CHAR16 aside[PATH_MAX_CHARS + 1];
  const BOOLEAN kept_aside = suffixed_path(path, STR16(ASIDE_SUFFIX), aside) &&
                             StrCmp(record.kept, aside) == 0;
  if (record.kept[0] != 0 &&
      (kept_aside ? !EFI_ERROR(file_rename(esp, aside, file_name_of(path)))
                  : copy_back(esp, record.kept, esp, path, NULL))) {
    AsciiPrint(PUT_BACK_TEXT, path);
    return TRUE;
  }
  return FALSE;
}

// A file a start needs that is under no name: back from the temporary that
// a replacement left whole (the old file goes only once it is), from the
// aside copy, or, for the Windows boot manager's file while Microsoft's
// is kept under its backup name, from the product's loader that stood
// there, and for the product's loader from its copy there.
static void put_back_missing(EFI_FILE_PROTOCOL *esp, const CHAR16 *path,
                             const leftover_names &names, BOOLEAN trust_names)
{
  const CHAR16 *temp = names.temp;
  const CHAR16 *aside = names.aside;
  if (!missing(esp, path)) {
    return;
  }
  // Each way in turn, until one puts the file back. An empty temporary is
  // what a create that failed leaves, never a whole file a start needs.
  BOOLEAN done = trust_names && holds_bytes(esp, temp) &&
                 !EFI_ERROR(file_rename(esp, temp, file_name_of(path)));
  done = done || (trust_names && present(esp, aside) &&
                  !EFI_ERROR(file_rename(esp, aside, file_name_of(path))));
  // Without it the ESP is taken for a rescue stick and the firmware's
  // Windows Boot Manager entry finds nothing. The fallback boot file waits
  // for the stick: no start depends on it.
  done = done || (StrCmp(path, ESP_WINDOWS_BOOT_MANAGER) == 0 &&
                  present(esp, ESP_WINDOWS_BOOT_MANAGER_BACKUP) && present(esp, ESP_LOADER) &&
                  copy_back(esp, ESP_LOADER, esp, path, NULL));
  // The product's loader, the same way back, where the product's files
  // stand: from its copy in bootmgfw.efi.
  done = done || (StrCmp(path, ESP_LOADER) == 0 && present(esp, ESP_DRIVER) &&
                  is_vendor_at(esp, ESP_WINDOWS_BOOT_MANAGER) &&
                  copy_back(esp, ESP_WINDOWS_BOOT_MANAGER, esp, path, NULL));
  if (done) {
    AsciiPrint(PUT_BACK_TEXT, path);
  }
}

void put_right_interrupted_replacements(EFI_FILE_PROTOCOL *esp, EFI_FILE_PROTOCOL *stick)
{
  replacement_record record;
  const BOOLEAN recorded = recorded_replacement(&record);
  const CHAR16 *const start_files[] = ESP_PUT_RIGHT_FILES;
  const CHAR16 *const other_files[] = ESP_OTHER_PRODUCT_FILES;
  struct file_names {
    const CHAR16 *path;
    BOOLEAN start;   // a file a start needs
    leftover_names names;
  } files[ARRAY_SIZE(start_files) + ARRAY_SIZE(other_files)];
  for (UINTN i = 0; i < ARRAY_SIZE(files); i++) {
    const BOOLEAN start = i < ARRAY_SIZE(start_files) ? TRUE : FALSE;
    files[i].path = start ? start_files[i] : other_files[i - ARRAY_SIZE(start_files)];
    files[i].start = start;
    leftover_names_of(files[i].path, &files[i].names);   // the fixed paths always fit
  }
  for (const file_names &f : files) {
    clear_leftovers(esp, f.path, f.names, recorded && f.start ? &record : NULL);
  }
  if (recorded && finish_recorded(esp, stick, record)) {
    leftover_names names;
    if (leftover_names_of(record.path, &names)) {
      clear_leftovers(esp, record.path, names, NULL);
    }
    clear_replacement_record();
  }
  // The names alone decide only where no record said otherwise: the
  // recorded file's temporary and aside copy were weighed above.
  for (const file_names &f : files) {
    const BOOLEAN trust_names = !recorded || StrCmp(record.path, f.path) != 0;
    put_back_missing(esp, f.path, f.names, trust_names);
    clear_aside_after(esp, f.path, f.names);
  }
}
