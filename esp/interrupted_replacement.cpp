#include "esp/interrupted_replacement.h"

#include "esp/esp_paths.h"
#include "esp/file_primitives.h"
#include "esp/pe_version.h"
#include "esp/replacement_record.h"
#include "preboot/guards.h"

#define PUT_BACK_TEXT "File %s put back after an interrupted replacement\n"
#define STALE_TEXT    "Warning: stale replacement record dropped\n"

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

static BOOLEAN reads_as(EFI_FILE_PROTOCOL *root, const CHAR16 *path, UINT32 size, UINT32 crc)
{
  UINT32 file_size;
  UINT32 file_crc_value;
  return !EFI_ERROR(file_crc(root, path, &file_size, &file_crc_value)) && file_size == size &&
                 file_crc_value == crc
             ? TRUE
             : FALSE;
}

static BOOLEAN holds_bytes(EFI_FILE_PROTOCOL *root, const CHAR16 *path)
{
  UINT32 size;
  UINT32 crc;
  return !EFI_ERROR(file_crc(root, path, &size, &crc)) && size != 0;
}

static BOOLEAN reads_empty(EFI_FILE_PROTOCOL *root, const CHAR16 *path)
{
  UINT32 size;
  UINT32 crc;
  return !EFI_ERROR(file_crc(root, path, &size, &crc)) && size == 0;
}

static BOOLEAN is_vendor_at(EFI_FILE_PROTOCOL *root, const CHAR16 *path)
{
  pool_ptr<VOID> bytes;
  UINTN size;
  return !EFI_ERROR(file_read_quietly(root, path, bytes.out(), &size)) &&
         is_vendor_file(bytes.get(), size);
}

// `from`'s bytes as the file at `path`.
static BOOLEAN copy_back(EFI_FILE_PROTOCOL *root, const CHAR16 *from, const CHAR16 *path)
{
  pool_ptr<VOID> bytes;
  UINTN size;
  return !EFI_ERROR(file_read_quietly(root, from, bytes.out(), &size)) &&
                 !EFI_ERROR(file_write_all(root, path, bytes.get(), size))
             ? TRUE
             : FALSE;
}

// The copies a record may name, by the file they are of: what the
// product's own operations record, and nothing else. A loader place takes
// the product's loader or its own backup, and gives its old bytes to the
// backup or keeps them in the loader's place; the product's loader comes
// back from its copy in the Windows boot manager's place.
static BOOLEAN allowed(UINT8 file, UINT8 origin, BOOLEAN kept)
{
  for (UINTN i = 0; i < LOADER_PAIR_COUNT; i++) {
    const UINTN place = esp_file_index(kLoaderPairs[i].loader);
    const UINTN backup = esp_file_index(kLoaderPairs[i].backup);
    if (file == place && (origin == 1 + FILE_LOADER || origin == 1 + backup)) {
      return TRUE;
    }
    if (!kept && file == backup && origin == 1 + place) {
      return TRUE;
    }
  }
  return !kept && file == FILE_LOADER &&
                 origin == 1 + esp_file_index(kLoaderPairs[WINDOWS_LOADER_PAIR].loader)
             ? TRUE
             : FALSE;
}

// Whether the product could have written this record: a file of the table
// (or a configuration backup), a name of it, and for a replacement a file a
// start needs, its own source and a kept copy of its own.
static BOOLEAN well_formed(const replacement_record &r)
{
  if ((r.file >= ESP_FILE_COUNT && r.file != RECORD_CONFIG_BACKUP) || r.deleting > NAME_ASIDE) {
    return FALSE;
  }
  if ((r.flags & RECORD_REPLACING) == 0) {
    return r.source == ORIGIN_NONE && r.kept == ORIGIN_NONE ? TRUE : FALSE;
  }
  if (r.file >= ESP_FILE_COUNT || !kEspFiles[r.file].start_needs) {
    return FALSE;
  }
  const BOOLEAN source_ok =
      r.source == ORIGIN_NONE ||
      (r.source == ORIGIN_STICK && kEspFiles[r.file].stick_source != NULL) ||
      allowed(r.file, r.source, FALSE);
  const BOOLEAN kept_ok =
      r.kept == ORIGIN_NONE || r.kept == ORIGIN_ASIDE ||
      (r.kept == ORIGIN_CONFIG_BACKUP && r.file == FILE_CONFIG) ||
      allowed(r.file, r.kept, TRUE);
  return source_ok && kept_ok;
}

enum outcome { DONE, PENDING, STALE };

// The Delete under way when the power went, finished before anything is
// written: its name goes when it still holds the bytes recorded, or when
// its chain a cut freed (nothing has taken those clusters yet, unless
// another system started since, which a record after the product's boot
// entry went allows for). Any other bytes there: the record is stale.
static outcome finish_delete(EFI_FILE_PROTOCOL *esp, replacement_record &r)
{
  CHAR16 name[PATH_MAX_CHARS + 1];
  if (r.deleting == NAME_NONE) {
    return DONE;
  }
  if (!record_file_path(r.file, r.number, r.deleting, name)) {
    return STALE;
  }
  presence there = look_up(esp, name);
  if (there == UNKNOWN) {
    return PENDING;
  }
  // Cut after its long name went, the file stands under its short alias.
  CHAR16 alias[PATH_MAX_CHARS + 1];
  if (there == MISSING && r.deleting != NAME_FILE &&
      !EFI_ERROR(file_short_alias(esp, name, r.gone_size, (r.flags & RECORD_GONE_ANY) != 0,
                                  alias))) {
    StrCpyS(name, ARRAY_SIZE(name), alias);
    there = THERE;
  }
  if (there == THERE) {
    UINT32 size;
    UINT32 crc;
    const EFI_STATUS status = file_crc(esp, name, &size, &crc);
    const BOOLEAN strict = (r.flags & RECORD_NO_PRODUCT_START) != 0;
    const BOOLEAN ours =
        (!EFI_ERROR(status) && size == r.gone_size && crc == r.gone_crc) ||
        (!strict && (status == EFI_VOLUME_CORRUPTED ||
                     (!EFI_ERROR(status) && (r.flags & RECORD_GONE_ANY) != 0)));
    if (!ours) {
      return EFI_ERROR(status) && status != EFI_VOLUME_CORRUPTED ? PENDING : STALE;
    }
    if (EFI_ERROR(file_delete_as_recorded(esp, name, &r, r.deleting))) {
      return PENDING;
    }
  }
  r.deleting = NAME_NONE;
  return DONE;
}

// The recorded replacement: done when the file holds the new bytes;
// finished from its whole temporary, or from the new bytes' source where
// it can be read; else undone: the old file kept in place, or its bytes
// put back from where they were kept. A file whose own Delete was under
// way may lie over freed clusters even where it reads whole: it goes
// before anything is written, and only when bytes to put in its place are
// at hand. PENDING when none of that can be done now (the source is on a
// stick that is not there): the record stays for the stick's next
// operation.
static outcome finish_replacement(EFI_FILE_PROTOCOL *esp, EFI_FILE_PROTOCOL *stick,
                                  replacement_record &r)
{
  CHAR16 path[PATH_MAX_CHARS + 1];
  CHAR16 temp[PATH_MAX_CHARS + 1];
  if (!record_file_path(r.file, r.number, NAME_FILE, path) ||
      !record_file_path(r.file, r.number, NAME_TEMP, temp)) {
    return STALE;
  }
  // A rename of the temporary cut after its long-name entries went leaves
  // it under its short alias alone: it takes its name back first.
  CHAR16 alias[PATH_MAX_CHARS + 1];
  if (missing(esp, temp) &&
      !EFI_ERROR(file_short_alias(esp, temp, r.new_size, FALSE, alias)) &&
      reads_as(esp, alias, r.new_size, r.new_crc) &&
      EFI_ERROR(file_rename(esp, alias, file_name_of(temp)))) {
    return PENDING;
  }
  // While the old file's Delete was under way the name holds no new bytes,
  // whatever it reads as (the new bytes may be the old ones).
  if (r.deleting != NAME_FILE && reads_as(esp, path, r.new_size, r.new_crc)) {
    return DONE;
  }
  const presence there = look_up(esp, path);
  if (there == UNKNOWN) {
    return PENDING;
  }
  UINT32 size = 0;
  UINT32 crc = 0;
  const EFI_STATUS whole = there == THERE ? file_crc(esp, path, &size, &crc) : EFI_NOT_FOUND;
  const BOOLEAN old_in_place = !EFI_ERROR(whole) && (r.flags & RECORD_HAD_OLD) != 0 &&
                               size == r.old_size && crc == r.old_crc;
  // An empty file where bytes were to come is what a write under the name
  // that failed left, its Delete refused: no file, nor a stranger's.
  const BOOLEAN emptied = there == THERE && !EFI_ERROR(whole) && size == 0 && r.new_size != 0 &&
                          !old_in_place;
  // Bytes of neither the old file nor the new one: something else wrote
  // the file since, and the record is not about it any more; unless the
  // record says the name was being deleted or written over by the change
  // itself.
  if (there == THERE && !EFI_ERROR(whole) && !old_in_place && !emptied &&
      r.deleting != NAME_FILE) {
    return STALE;
  }
  if (there == THERE && EFI_ERROR(whole) && whole != EFI_VOLUME_CORRUPTED) {
    return PENDING;
  }
  const BOOLEAN torn =
      there == THERE && (whole == EFI_VOLUME_CORRUPTED || r.deleting == NAME_FILE || emptied);
  const BOOLEAN temp_whole = reads_as(esp, temp, r.new_size, r.new_crc);
  // The old file whole in place, and too little room to take the new
  // bytes' copy and, were a cut to lose that, still rename the temporary:
  // the change is undone, as a Delete needs no room. A stick's operation
  // cut short is run again.
  if (temp_whole && old_in_place && !torn && !file_may_fit(esp, r.new_size, r.old_size, 2)) {
    return EFI_ERROR(file_delete_as_recorded(esp, temp, &r, NAME_TEMP)) ? PENDING : DONE;
  }
  if (temp_whole) {
    if (there == THERE && EFI_ERROR(file_delete_as_recorded(esp, path, &r, NAME_FILE))) {
      return PENDING;
    }
    if (!EFI_ERROR(file_move(esp, temp, path, &r))) {
      AsciiPrint(PUT_BACK_TEXT, path);
      return DONE;
    }
    return PENDING;
  }
  if (old_in_place && !torn) {
    return DONE;
  }
  // The bytes for the place, read before anything changes: the new ones
  // from their source, else the old ones from where they were kept.
  CHAR16 source[PATH_MAX_CHARS + 1];
  EFI_FILE_PROTOCOL *source_root = NULL;
  if (r.source == ORIGIN_STICK) {
    source_root = stick;
    StrCpyS(source, ARRAY_SIZE(source), kEspFiles[r.file].stick_source);
  } else if (record_origin_path(r, r.source, source)) {
    source_root = esp;
  }
  CHAR16 kept[PATH_MAX_CHARS + 1];
  const BOOLEAN has_kept = record_origin_path(r, r.kept, kept);
  pool_ptr<VOID> bytes;
  UINTN length = 0;
  BOOLEAN from_source = source_root != NULL &&
                        !EFI_ERROR(file_read_quietly(source_root, source, bytes.out(), &length)) &&
                        bytes_match(r.new_size, r.new_crc, bytes.get(), length);
  BOOLEAN from_kept = FALSE;
  if (!from_source) {
    bytes.reset();
    from_kept = has_kept && !EFI_ERROR(file_read_quietly(esp, kept, bytes.out(), &length)) &&
                bytes_match(r.kept_size, r.kept_crc, bytes.get(), length);
  }
  if (!from_source && !from_kept) {
    bytes.reset();
    // The old file whole in its place is all there is: it stays.
    if (old_in_place) {
      return DONE;
    }
    return r.source == ORIGIN_STICK && stick == NULL ? PENDING : STALE;
  }
  if (there == THERE && EFI_ERROR(file_delete_as_recorded(esp, path, &r, NAME_FILE))) {
    return PENDING;
  }
  const replacement_origin origin = {source_root != NULL ? source : NULL,
                                     source_root == stick ? TRUE : FALSE,
                                     has_kept ? kept : NULL};
  // An aside copy goes back under the name first: a write never goes over
  // the one copy of the old bytes, and the new ones then replace them as
  // any replacement does, keeping them aside again meanwhile.
  const BOOLEAN aside = r.kept == ORIGIN_ASIDE && present(esp, kept);
  BOOLEAN back = !aside || !EFI_ERROR(file_move(esp, kept, path, &r));
  if (back && (from_source || !aside)) {
    back = !EFI_ERROR(file_write_all(esp, path, bytes.get(), length,
                                     aside ? KEEP_OLD_ASIDE : KEEP_OLD_FILE,
                                     from_source ? &origin : NULL));
  }
  // Where the new bytes find no room (cuts can lose clusters), the old ones
  // from their kept copy may still fit: the file back as it was.
  bytes.reset();
  if (!back && from_source && !aside && has_kept && missing(esp, path) &&
      !EFI_ERROR(file_read_quietly(esp, kept, bytes.out(), &length)) &&
      bytes_match(r.kept_size, r.kept_crc, bytes.get(), length)) {
    back = !EFI_ERROR(file_write_all(esp, path, bytes.get(), length));
  }
  if (!back) {
    return PENDING;
  }
  AsciiPrint(PUT_BACK_TEXT, path);
  return DONE;
}

// The record left by the change a cut interrupted: its Delete finished,
// its replacement finished or undone, then cleared. FALSE while it must
// stay, for a stick that holds the new bytes.
static BOOLEAN finish_record(EFI_FILE_PROTOCOL *esp, EFI_FILE_PROTOCOL *stick,
                             replacement_record &r)
{
  if (r.file == RECORD_IDLE && r.deleting == NAME_NONE && r.flags == 0) {
    clear_record();
    return TRUE;
  }
  // A replacement's own Delete of the file is weighed with the rest of it.
  const BOOLEAN replacing = (r.flags & RECORD_REPLACING) != 0;
  outcome result =
      !well_formed(r) ? STALE : replacing && r.deleting == NAME_FILE ? DONE : finish_delete(esp, r);
  if (result == DONE && replacing) {
    result = finish_replacement(esp, stick, r);
  }
  if (result == PENDING) {
    return FALSE;
  }
  if (result == STALE) {
    AsciiPrint(STALE_TEXT);
  }
  clear_record();
  return TRUE;
}

// A temporary or aside file left by a replacement that could not finish,
// beside its file in place, is not the file: it goes, before anything is
// written where possible.
static void clear_leftovers(EFI_FILE_PROTOCOL *esp, const CHAR16 *path,
                            const leftover_names &names, BOOLEAN before_writes)
{
  if (!present(esp, path)) {
    return;
  }
  EFI_STATUS (*remove)(EFI_FILE_PROTOCOL *, const CHAR16 *) =
      before_writes ? file_delete_before_writes : [](EFI_FILE_PROTOCOL *root, const CHAR16 *p) {
        return file_delete(root, p);
      };
  // A file whose entry outlived its clusters (its Delete cut short), or an
  // empty one (a write under the name that failed), beside what a
  // replacement left that holds bytes is no file: it leaves its name to
  // what can be put back.
  if ((present(esp, names.temp) || present(esp, names.aside)) &&
      (file_chain_status(esp, path) == EFI_VOLUME_CORRUPTED ||
       (reads_empty(esp, path) &&
        (holds_bytes(esp, names.temp) || holds_bytes(esp, names.aside))))) {
    remove(esp, path);
    return;
  }
  if (present(esp, names.temp)) {
    remove(esp, names.temp);
  }
  if (present(esp, names.aside)) {
    remove(esp, names.aside);
  }
}

// An aside copy left beside a file that was just put back.
static void clear_aside_after(EFI_FILE_PROTOCOL *esp, const CHAR16 *path,
                              const leftover_names &names)
{
  if (present(esp, path) && present(esp, names.aside)) {
    file_delete(esp, names.aside);
  }
}

// A file a start needs that is under no name: back from the temporary that
// a replacement left whole (the old file goes only once it is), from the
// aside copy, or, for the Windows boot manager's file while Microsoft's
// is kept under its backup name, from the product's loader that stood
// there, and for the product's loader from its copy there.
static void put_back_missing(EFI_FILE_PROTOCOL *esp, const CHAR16 *path,
                             const leftover_names &names)
{
  if (!missing(esp, path)) {
    return;
  }
  // Each way in turn, until one puts the file back. An empty temporary is
  // what a create that failed leaves, never a whole file a start needs.
  BOOLEAN done = holds_bytes(esp, names.temp) &&
                 !EFI_ERROR(file_move(esp, names.temp, path, NULL));
  done = done || (present(esp, names.aside) &&
                  !EFI_ERROR(file_move(esp, names.aside, path, NULL)));
  // Without it the ESP is taken for a rescue stick and the firmware's
  // Windows Boot Manager entry finds nothing. The fallback boot file waits
  // for the stick: no start depends on it.
  const loader_pair &windows = kLoaderPairs[WINDOWS_LOADER_PAIR];
  done = done || (StrCmp(path, windows.loader) == 0 && present(esp, windows.backup) &&
                  present(esp, ESP_LOADER) && copy_back(esp, ESP_LOADER, path));
  // The product's loader, the same way back, where the product's files
  // stand: from its copy in bootmgfw.efi.
  done = done || (StrCmp(path, ESP_LOADER) == 0 && present(esp, ESP_DRIVER) &&
                  is_vendor_at(esp, windows.loader) && copy_back(esp, windows.loader, path));
  if (done) {
    AsciiPrint(PUT_BACK_TEXT, path);
  }
}

void put_right_interrupted_replacements(EFI_FILE_PROTOCOL *esp, EFI_FILE_PROTOCOL *stick)
{
  // The record first: the Delete it names may have left a name over freed
  // clusters, which nothing may allocate before it is finished.
  replacement_record record;
  BOOLEAN pending = FALSE;
  BOOLEAN wrote = FALSE;
  if (read_record(&record)) {
    const BOOLEAN replacing = (record.flags & RECORD_REPLACING) != 0;
    pending = !finish_record(esp, stick, record);
    wrote = replacing;
  }
  leftover_names names[ESP_FILE_COUNT];
  for (UINTN i = 0; i < ESP_FILE_COUNT; i++) {
    leftover_names_of(kEspFiles[i].path, &names[i]);   // the fixed paths always fit
  }
  // The names alone decide where no record stays to say otherwise.
  for (UINTN i = 0; i < ESP_FILE_COUNT; i++) {
    if (!(pending && record.file == i)) {
      clear_leftovers(esp, kEspFiles[i].path, names[i], !wrote);
    }
  }
  for (UINTN i = 0; i < ESP_FILE_COUNT; i++) {
    if (!(pending && record.file == i)) {
      put_back_missing(esp, kEspFiles[i].path, names[i]);
      clear_aside_after(esp, kEspFiles[i].path, names[i]);
    }
  }
}

EFI_STATUS prepare_esp_changes(EFI_FILE_PROTOCOL *esp, EFI_FILE_PROTOCOL *stick)
{
  put_right_interrupted_replacements(esp, stick);
  const EFI_STATUS status = probe_record_store();
  if (EFI_ERROR(status)) {
    return report_status("Error: changes of the ESP cannot be recorded 0x%x\n", status);
  }
  return EFI_SUCCESS;
}
