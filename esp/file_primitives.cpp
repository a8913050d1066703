// Whole-file primitives on the ESP and the rescue medium.
#include "esp/file_primitives.h"

#include "esp/esp_paths.h"
#include "esp/replacement_record.h"

extern "C" {
#include <Guid/FileSystemInfo.h>
}
#include "preboot/guards.h"
#include "preboot/program_state.h"

#define MODE_READ       EFI_FILE_MODE_READ
#define MODE_READ_WRITE (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE)
#define MODE_CREATE     (EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE)

// A replacement for which the volume has no room.
#define NO_ROOM_TEXT "File %s not replaced: not enough free space\n"
// A change of a file of the ESP that the record cannot tell the next start.
#define RECORD_REFUSED_TEXT "File %s not changed: the change cannot be recorded 0x%x\n"
// Files are read in pieces of this size for their CRC.
#define CRC_PIECE SIZE_32KB

// The record of the changes to one file of the ESP, kept up to date as
// they go: before any Delete it names the name and the bytes going, so
// that the next start finishes a Delete that a cut tore before anything
// is allocated. `recorded` FALSE: a path the record cannot name.
struct change {
  BOOLEAN recorded;
  replacement_record record;
};

// The handle is taken only on success: a failed Open promises nothing
// about what it left in the out-parameter.
static EFI_STATUS open_path(EFI_FILE_PROTOCOL *root, const CHAR16 *path, UINT64 mode,
                            UINT64 attributes, file_handle &file)
{
  EFI_FILE_PROTOCOL *opened = NULL;
  EFI_STATUS status = root->Open(root, &opened, const_cast<CHAR16 *>(path), mode, attributes);
  if (!EFI_ERROR(status)) {
    file.reset(opened);
  }
  return status;
}

// Delete closes the handle whatever it answers. Its warning means the file
// is still there.
static EFI_STATUS delete_open_file(file_handle &file, const CHAR16 *path)
{
  EFI_FILE_PROTOCOL *handle = file.release();
  EFI_STATUS status = handle->Delete(handle);
  if (status == EFI_WARN_DELETE_FAILURE) {
    report_status("File %s delete error 0x%x\n", path, status);
    return EFI_ACCESS_DENIED;
  }
  if (EFI_ERROR(status)) {
    return report_status("File %s delete error 0x%x\n", path, status);
  }
  return EFI_SUCCESS;
}

// The change records that `variant` of its file, holding `size` bytes of
// `crc`, is about to go. FALSE (said) when the store refuses: the Delete is
// then not done, since a torn one could not be finished.
static BOOLEAN note_delete(change *c, UINT8 variant, UINT32 size, UINT32 crc, BOOLEAN any,
                           const CHAR16 *path)
{
  if (c == NULL || !c->recorded) {
    return TRUE;
  }
  c->record.deleting = variant;
  c->record.gone_size = size;
  c->record.gone_crc = crc;
  c->record.flags = static_cast<UINT8>(any ? c->record.flags | RECORD_GONE_ANY
                                           : c->record.flags & ~RECORD_GONE_ANY);
  const EFI_STATUS status = write_record(c->record);
  if (EFI_ERROR(status)) {
    report_status(RECORD_REFUSED_TEXT, path, status);
    return FALSE;
  }
  return TRUE;
}

// The old file's Delete is done: the record stops naming it, so that the
// next start does not take the new file in its place for a torn one.
// Should that write fail, the record names a file that is gone, no harm.
static void note_deleted(change *c)
{
  if (c != NULL && c->recorded && (c->record.flags & RECORD_REPLACING) != 0) {
    c->record.deleting = NAME_NONE;
    write_record(c->record);
  }
}

// Drops a file of this write's own on a failure path; the failure already
// reported wins. Delete's answer is returned: a file that stays holds room.
static EFI_STATUS discard(file_handle &file, change *c, UINT8 variant, const CHAR16 *path)
{
  if (!note_delete(c, variant, 0, 0, TRUE, path)) {
    file.reset();
    return EFI_WRITE_PROTECTED;
  }
  EFI_FILE_PROTOCOL *handle = file.release();
  return handle->Delete(handle);
}

// A record of `type` about an open file or its volume; `fixed_size` is the
// part before the name, which any answer must hold.
template <typename T>
static EFI_STATUS info_record(EFI_FILE_PROTOCOL *file, EFI_GUID *type, UINTN fixed_size,
                              pool_ptr<T> &info)
{
  UINTN size = 0;
  EFI_STATUS status = file->GetInfo(file, type, &size, NULL);
  if (status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(status) ? status : EFI_PROTOCOL_ERROR;
  }
  if (size < fixed_size) {
    return EFI_PROTOCOL_ERROR;
  }
  info.reset(static_cast<T *>(AllocatePool(size)));
  if (info.get() == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  status = file->GetInfo(file, type, &size, info.get());
  if (EFI_ERROR(status)) {
    info.reset();
  }
  return status;
}

// The file's own information record, its name as stored included.
static EFI_STATUS file_info(EFI_FILE_PROTOCOL *file, pool_ptr<EFI_FILE_INFO> &info)
{
  return info_record(file, &gEfiFileInfoGuid, SIZE_OF_EFI_FILE_INFO, info);
}

// Whether an open file's last byte can be read: FAT reaches it through the
// whole cluster chain, so an entry whose chain a cut Delete freed answers
// EFI_VOLUME_CORRUPTED here without a read of the file's bytes. Only the
// read says so; a failure before it says nothing either way and comes back
// as EFI_DEVICE_ERROR at worst. Directories count as whole.
static EFI_STATUS chain_status(EFI_FILE_PROTOCOL *file)
{
  pool_ptr<EFI_FILE_INFO> info;
  EFI_STATUS status = file_info(file, info);
  if (!EFI_ERROR(status) && (info.get()->Attribute & EFI_FILE_DIRECTORY) == 0 &&
      info.get()->FileSize != 0) {
    status = file->SetPosition(file, info.get()->FileSize - 1);
    if (!EFI_ERROR(status)) {
      UINT8 last;
      UINTN size = 1;
      status = file->Read(file, &size, &last);
      return !EFI_ERROR(status) && size != 1 ? EFI_VOLUME_CORRUPTED : status;
    }
  }
  return status == EFI_VOLUME_CORRUPTED ? EFI_DEVICE_ERROR : status;
}

// The size and CRC of an open file's bytes, read from its start in
// pieces; a chain that does not read to the end gives EFI_VOLUME_CORRUPTED.
static EFI_STATUS handle_crc(EFI_FILE_PROTOCOL *file, UINT32 *size, UINT32 *crc)
{
  pool_ptr<EFI_FILE_INFO> info;
  EFI_STATUS status = file_info(file, info);
  if (EFI_ERROR(status)) {
    return status;
  }
  // A directory is recorded by its name alone.
  UINT64 left = (info.get()->Attribute & EFI_FILE_DIRECTORY) != 0 ? 0 : info.get()->FileSize;
  if (left > MAX_UINT32) {
    return EFI_BAD_BUFFER_SIZE;
  }
  *size = static_cast<UINT32>(left);
  *crc = 0;
  if (left == 0) {
    return EFI_SUCCESS;
  }
  status = file->SetPosition(file, 0);
  if (EFI_ERROR(status)) {
    return status;
  }
  pool_ptr<UINT8> piece(static_cast<UINT8 *>(AllocatePool(left < CRC_PIECE ? (UINTN)left : CRC_PIECE)));
  if (piece.get() == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  while (left != 0) {
    UINTN read = left < CRC_PIECE ? static_cast<UINTN>(left) : CRC_PIECE;
    status = file->Read(file, &read, piece.get());
    if (EFI_ERROR(status)) {
      return status;
    }
    if (read == 0) {
      return EFI_VOLUME_CORRUPTED;
    }
    *crc = crc32_update(*crc, piece.get(), read);
    left -= read;
  }
  return EFI_SUCCESS;
}

// An open file of the change's goes, its bytes read first for the record.
static EFI_STATUS delete_recorded(file_handle &file, change *c, UINT8 variant,
                                  const CHAR16 *path)
{
  UINT32 size = 0;
  UINT32 crc = 0;
  // A replacement's old file was read for its record already.
  if (c != NULL && c->recorded && variant == NAME_FILE &&
      (c->record.flags & RECORD_HAD_OLD) != 0) {
    size = c->record.old_size;
    crc = c->record.old_crc;
  } else if (c != NULL && c->recorded) {
    const EFI_STATUS status = handle_crc(file.get(), &size, &crc);
    if (EFI_ERROR(status)) {
      return report_status("File %s delete error 0x%x\n", path, status);
    }
  }
  if (!note_delete(c, variant, size, crc, FALSE, path)) {
    return EFI_WRITE_PROTECTED;
  }
  return delete_open_file(file, path);
}

static BOOLEAN open_to_delete(EFI_FILE_PROTOCOL *root, const CHAR16 *path, file_handle &file,
                              EFI_STATUS *status);

// At the start, before anything is written, a file whose chain a cut
// Delete freed goes too, recorded as any bytes. Its bytes are read through
// a handle of their own: FAT refuses to delete a file once a read of it
// has failed.
static EFI_STATUS delete_torn(EFI_FILE_PROTOCOL *root, const CHAR16 *path, change *c,
                              UINT8 variant)
{
  UINT32 size = 0;
  UINT32 crc = 0;
  BOOLEAN any = FALSE;
  if (c->recorded) {
    const EFI_STATUS status = file_crc(root, path, &size, &crc);
    if (status == EFI_VOLUME_CORRUPTED) {
      size = 0;
      crc = 0;
      any = TRUE;
    } else if (EFI_ERROR(status) && status != EFI_NOT_FOUND) {
      return report_status("File %s delete error 0x%x\n", path, status);
    }
  }
  file_handle file;
  EFI_STATUS status;
  if (!open_to_delete(root, path, file, &status)) {
    return status;
  }
  if (!note_delete(c, variant, size, crc, any, path)) {
    return EFI_WRITE_PROTECTED;
  }
  return delete_open_file(file, path);
}

// `current` with `name` in place of its name, ready for a SetInfo on the
// file. The times are zero, which keeps the file's own: FAT refuses some
// of the times it reports (a creation date that was never set).
static EFI_STATUS renamed_info(const EFI_FILE_INFO *current, const CHAR16 *name,
                               pool_ptr<EFI_FILE_INFO> &renamed)
{
  const UINTN name_size = StrSize(name);
  renamed.reset(static_cast<EFI_FILE_INFO *>(AllocatePool(SIZE_OF_EFI_FILE_INFO + name_size)));
  if (renamed.get() == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(renamed.get(), current, SIZE_OF_EFI_FILE_INFO);
  renamed.get()->Size = SIZE_OF_EFI_FILE_INFO + name_size;
  ZeroMem(&renamed.get()->CreateTime, sizeof(EFI_TIME));
  ZeroMem(&renamed.get()->LastAccessTime, sizeof(EFI_TIME));
  ZeroMem(&renamed.get()->ModificationTime, sizeof(EFI_TIME));
  CopyMem(renamed.get()->FileName, name, name_size);
  return EFI_SUCCESS;
}

static EFI_STATUS set_info(EFI_FILE_PROTOCOL *file, EFI_FILE_INFO *info)
{
  return file->SetInfo(file, &gEfiFileInfoGuid, static_cast<UINTN>(info->Size), info);
}

static EFI_STATUS rename_file(EFI_FILE_PROTOCOL *file, const CHAR16 *name)
{
  pool_ptr<EFI_FILE_INFO> current;
  EFI_STATUS status = file_info(file, current);
  if (EFI_ERROR(status)) {
    return status;
  }
  pool_ptr<EFI_FILE_INFO> renamed;
  status = renamed_info(current.get(), name, renamed);
  if (EFI_ERROR(status)) {
    return status;
  }
  return set_info(file, renamed.get());
}

const CHAR16 *file_name_of(const CHAR16 *path)
{
  const CHAR16 *name = path + StrLen(path);
  while (name > path && name[-1] != u'\\') {
    name--;
  }
  return name;
}

static EFI_STATUS rename_keeping(EFI_FILE_PROTOCOL *root, const CHAR16 *path,
                                 const CHAR16 *name);

// A file whose clusters are gone, under its name and `.bad`, where nothing
// deletes or writes it again; FALSE when it keeps its name.
static BOOLEAN set_apart(EFI_FILE_PROTOCOL *root, const CHAR16 *path)
{
  CHAR16 apart[PATH_MAX_CHARS + 1];
  if (!suffixed_path(path, STR16(SET_APART_SUFFIX), apart)) {
    return FALSE;
  }
  const EFI_STATUS status = rename_keeping(root, path, file_name_of(apart));
  if (EFI_ERROR(status)) {
    report_status("File %s rename error 0x%x\n", path, status);
    return FALSE;
  }
  AsciiPrint("File %s set apart as %s\n", path, apart);
  return TRUE;
}

// All of `size` bytes in one call; a write that takes fewer failed.
static EFI_STATUS write_whole(EFI_FILE_PROTOCOL *file, const VOID *buffer, UINTN size)
{
  UINTN written = size;
  EFI_STATUS status = file->Write(file, &written, const_cast<VOID *>(buffer));
  if (!EFI_ERROR(status) && written != size) {
    status = EFI_DEVICE_ERROR;
  }
  return status;
}

// The names a replacement works with. The temporary and the aside file sit
// in the file's own directory, so that SetInfo can rename them into place.
struct replacement {
  const CHAR16 *path;
  const CHAR16 *name;   // the last component of path
  CHAR16 temp_path[PATH_MAX_CHARS + 1];
  CHAR16 aside_path[PATH_MAX_CHARS + 1];
};

static EFI_STATUS name_replacement(const CHAR16 *path, replacement &r)
{
  r.path = path;
  r.name = file_name_of(path);
  if (*r.name == 0 || !suffixed_path(path, STR16(TEMP_SUFFIX), r.temp_path) ||
      !suffixed_path(path, STR16(ASIDE_SUFFIX), r.aside_path)) {
    return report_status("File %s Open() error 0x%x\n", path, EFI_INVALID_PARAMETER);
  }
  return EFI_SUCCESS;
}

// `bytes` as a new file at `path`, flushed to the disk and closed. A
// failure leaves no file there (unless the delete fails too, which the
// next write of the path meets as a leftover).
static EFI_STATUS write_new_file(EFI_FILE_PROTOCOL *root, change *c, UINT8 variant,
                                 const CHAR16 *path, const CHAR16 *shown_path, const VOID *bytes,
                                 UINTN size, BOOLEAN quiet_when_full)
{
  file_handle file;
  EFI_STATUS status = open_path(root, path, MODE_CREATE, 0, file);
  if (EFI_ERROR(status)) {
    if (status != EFI_VOLUME_FULL || !quiet_when_full) {
      report_status("File %s Open() error 0x%x\n", shown_path, status);
    }
    // A create that failed half way may have left an empty entry, which a
    // start would take for the whole file: the name was free before.
    if (!EFI_ERROR(open_path(root, path, MODE_READ_WRITE, 0, file))) {
      discard(file, c, variant, path);
    }
    return status;
  }
  status = write_whole(file.get(), bytes, size);
  if (!EFI_ERROR(status)) {
    status = file->Flush(file.get());
  }
  if (EFI_ERROR(status)) {
    if (status != EFI_VOLUME_FULL || !quiet_when_full) {
      report_status("File %s write error 0x%x\n", shown_path, status);
    }
    const EFI_STATUS discarded = discard(file, c, variant, path);
    if (EFI_ERROR(discarded)) {
      report_status("File %s delete error 0x%x\n", path, discarded);
      // A file that will not go is no ground for trying more: the
      // volume misbehaves.
      return status == EFI_VOLUME_FULL ? EFI_DEVICE_ERROR : status;
    }
    return status;
  }
  return EFI_SUCCESS;
}

static EFI_STATUS rename_quietly(EFI_FILE_PROTOCOL *root, const CHAR16 *path,
                                 const CHAR16 *name)
{
  file_handle file;
  EFI_STATUS status = open_path(root, path, MODE_READ_WRITE, 0, file);
  if (!EFI_ERROR(status)) {
    status = rename_file(file.get(), name);
  }
  return status;
}

// A file whose bytes are nowhere else. EDK II's FAT driver drops the old
// name before it looks for room for the new one, which a full directory
// must grow by a cluster to give: a rename that finds no room loses the
// file. Without a cluster free, or a volume that says so, it is not tried.
static EFI_STATUS rename_keeping(EFI_FILE_PROTOCOL *root, const CHAR16 *path,
                                 const CHAR16 *name)
{
  return file_may_fit(root, 0, 0, 1, FALSE) ? rename_quietly(root, path, name) : EFI_VOLUME_FULL;
}

EFI_STATUS file_rename(EFI_FILE_PROTOCOL *root, const CHAR16 *path, const CHAR16 *name)
{
  const EFI_STATUS status = rename_keeping(root, path, name);
  if (EFI_ERROR(status)) {
    report_status("File %s rename error 0x%x\n", path, status);
  }
  return status;
}

BOOLEAN leftover_names_of(const CHAR16 *path, leftover_names *names)
{
  return suffixed_path(path, STR16(TEMP_SUFFIX), names->temp) &&
                 suffixed_path(path, STR16(ASIDE_SUFFIX), names->aside)
             ? TRUE
             : FALSE;
}

EFI_STATUS file_delete_leftovers(EFI_FILE_PROTOCOL *root, const CHAR16 *path, UINT8 record_flags)
{
  leftover_names names;
  if (!leftover_names_of(path, &names)) {
    return EFI_SUCCESS;
  }
  EFI_STATUS status = file_delete(root, names.temp, record_flags);
  return EFI_ERROR(status) ? status : file_delete(root, names.aside, record_flags);
}

// The room that `size` bytes take in clusters of `cluster` bytes.
static UINT64 allocated(UINT64 size, UINT32 cluster)
{
  UINT32 rest;
  const UINT64 whole = DivU64x32Remainder(size, cluster, &rest);
  return MultU64x32(whole + (rest != 0 ? 1 : 0), cluster);
}

BOOLEAN file_may_fit(EFI_FILE_PROTOCOL *root, UINT64 size, UINT64 freed, UINT32 spare_clusters,
                     BOOLEAN unknown)
{
  pool_ptr<EFI_FILE_SYSTEM_INFO> volume;
  if (EFI_ERROR(info_record(root, &gEfiFileSystemInfoGuid, SIZE_OF_EFI_FILE_SYSTEM_INFO,
                            volume))) {
    return unknown;
  }
  // Clusters of no size: only whether any room is left is known.
  if (volume.get()->BlockSize == 0) {
    return unknown || volume.get()->FreeSpace != 0 ? TRUE : FALSE;
  }
  const UINT32 cluster = volume.get()->BlockSize;
  return allocated(size, cluster) + MultU64x32(spare_clusters, cluster) <=
                 volume.get()->FreeSpace + allocated(freed, cluster)
             ? TRUE
             : FALSE;
}

// Whether the new bytes could fit once the old file is gone, by the room
// the volume reports: a hint only, never the reason to write, but reason
// enough not to give up a superseded file for nothing. A volume that does
// not say is tried.
static BOOLEAN may_fit_without_old(EFI_FILE_PROTOCOL *root, EFI_FILE_PROTOCOL *old_file,
                                   UINTN size)
{
  pool_ptr<EFI_FILE_INFO> old_info;
  if (EFI_ERROR(file_info(old_file, old_info))) {
    return TRUE;
  }
  // And a cluster for the directory: EDK II's FAT driver appends the
  // entries of every new name, and a directory that must grow for them
  // finds no room either, for the new file nor for the old one's return.
  return file_may_fit(root, size, old_info.get()->FileSize, 1);
}

// Where the new bytes stand while the old file goes: under the temporary
// name, whole on the disk. Short of room, and only where the caller lets
// the old bytes go first and the record can tell a start how to finish,
// the old file goes and the write is tried again. *old_gone says so.
static EFI_STATUS write_temp(EFI_FILE_PROTOCOL *root, const replacement &r, const VOID *buffer,
                             UINTN size, BOOLEAN may_go_first, file_handle &old_file,
                             BOOLEAN *old_gone, change *c)
{
  *old_gone = FALSE;
  // A volume that runs full is told once, by the caller.
  EFI_STATUS status = write_new_file(root, c, NAME_TEMP, r.temp_path, r.path, buffer, size, TRUE);
  if (status != EFI_VOLUME_FULL || !may_go_first ||
      !may_fit_without_old(root, old_file.get(), size)) {
    return status;
  }
  status = delete_recorded(old_file, c, NAME_FILE, r.path);
  if (EFI_ERROR(status)) {
    return status;
  }
  note_deleted(c);
  *old_gone = TRUE;
  return write_new_file(root, c, NAME_TEMP, r.temp_path, r.path, buffer, size, TRUE);
}

// The old bytes back where they were kept, after a replacement that had to
// let the old file go first could not write the new one; FALSE when they
// could not come back.
static BOOLEAN undo_from_kept(EFI_FILE_PROTOCOL *root, const replacement &r, const CHAR16 *kept,
                              change *c)
{
  pool_ptr<VOID> bytes;
  UINTN size;
  if (kept == NULL || EFI_ERROR(file_read_quietly(root, kept, bytes.out(), &size)) ||
      EFI_ERROR(write_new_file(root, c, NAME_FILE, r.path, r.path, bytes.get(), size, FALSE))) {
    return FALSE;
  }
  AsciiPrint("File %s put back after an interrupted replacement\n", r.path);
  return TRUE;
}

// The old file as a copy under the aside name, which stays until the new
// file is in place.
static EFI_STATUS write_aside(EFI_FILE_PROTOCOL *root, const replacement &r, change *c)
{
  pool_ptr<VOID> bytes;
  UINTN size;
  EFI_STATUS status = file_read_all(root, r.path, bytes.out(), &size);
  if (EFI_ERROR(status)) {
    return status;
  }
  return write_new_file(root, c, NAME_ASIDE, r.aside_path, r.path, bytes.get(), size, TRUE);
}

// A temporary or aside copy of this replacement's own, healthy, that is no
// longer needed: one that will not go is a leftover the next start clears,
// nothing to tell.
static void drop(EFI_FILE_PROTOCOL *root, const CHAR16 *path, change *c, UINT8 variant)
{
  file_handle file;
  if (!EFI_ERROR(open_path(root, path, MODE_READ_WRITE, 0, file))) {
    delete_recorded(file, c, variant, path);
  }
}

// The temporary under the file's own name. Should the rename fail (some
// firmware refuses every rename), the new bytes are written under the name
// itself, so that the path is not left without a file; the rename's error
// is told only when that fails too.
static EFI_STATUS into_place(EFI_FILE_PROTOCOL *root, const replacement &r, const VOID *buffer,
                             UINTN size, change *c)
{
  const EFI_STATUS renamed = rename_quietly(root, r.temp_path, r.name);
  if (!EFI_ERROR(renamed)) {
    return EFI_SUCCESS;
  }
  const EFI_STATUS status =
      write_new_file(root, c, NAME_FILE, r.path, r.path, buffer, size, FALSE);
  if (EFI_ERROR(status)) {
    report_status("File %s rename error 0x%x\n", r.temp_path, renamed);
    return status;
  }
  drop(root, r.temp_path, c, NAME_TEMP);
  return EFI_SUCCESS;
}

// `from`'s bytes written under `to` and read back; `to` is left absent on
// any failure.
static EFI_STATUS copy_under(EFI_FILE_PROTOCOL *root, const CHAR16 *from, const CHAR16 *to,
                             change *c)
{
  pool_ptr<VOID> bytes;
  UINTN size;
  EFI_STATUS status = file_read_quietly(root, from, bytes.out(), &size);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = write_new_file(root, c, NAME_FILE, to, to, bytes.get(), size, TRUE);
  if (!EFI_ERROR(status)) {
    UINT32 copy_size;
    UINT32 copy_crc;
    status = file_crc(root, to, &copy_size, &copy_crc);
    if (!EFI_ERROR(status) && !bytes_match(copy_size, copy_crc, bytes.get(), size)) {
      status = EFI_VOLUME_CORRUPTED;
    }
  }
  return status;
}

EFI_STATUS file_move(EFI_FILE_PROTOCOL *root, const CHAR16 *from, const CHAR16 *to,
                     const replacement_record *context)
{
  change c;
  UINT8 variant = NAME_NONE;
  if (context != NULL) {
    c.recorded = TRUE;
    c.record = *context;
    replacement_record named;
    if (!record_for_name(from, &named, &variant)) {
      c.recorded = FALSE;
    }
  } else {
    c.recorded = record_for_name(from, &c.record, &variant);
  }
  // A file the firmware starts by itself takes the name by a rename, which
  // never leaves it half written under it (only a firmware that refuses
  // renames gets a copy there).
  BOOLEAN started_by_firmware = StrCmp(to, ESP_LOADER) == 0 ? TRUE : FALSE;
  for (UINTN i = 0; i < LOADER_PAIR_COUNT; i++) {
    started_by_firmware = started_by_firmware || StrCmp(to, kLoaderPairs[i].loader) == 0;
  }
  if (started_by_firmware && !EFI_ERROR(rename_keeping(root, from, file_name_of(to)))) {
    if (context == NULL && c.recorded) {
      clear_record();
    }
    return EFI_SUCCESS;
  }
  // Any other file by a copy first: FAT's rename drops the old entry
  // before it makes the new one, so a rename cut short loses a file whose
  // bytes are nowhere else. Only where the copy finds no room (or the
  // firmware renames, the copy failing otherwise) does the rename go
  // ahead. While the copy is written the record says so: a copy a cut left
  // short is the start's to delete and write again, never taken for the
  // file; a start loads such files only after the put-right. Where the
  // volume has no room for the copy and, should a cut lose the copy's
  // clusters, still a cluster for the rename, the rename goes first.
  BOOLEAN tight = FALSE;
  if (c.recorded) {
    UINT32 size;
    UINT32 crc;
    EFI_STATUS status = file_crc(root, from, &size, &crc);
    if (EFI_ERROR(status)) {
      return report_status("File %s rename error 0x%x\n", from, status);
    }
    tight = !file_may_fit(root, size, 0, 2);
    if (context == NULL && c.record.file < ESP_FILE_COUNT && kEspFiles[c.record.file].start_needs) {
      c.record.flags |= RECORD_REPLACING;
      c.record.new_size = size;
      c.record.new_crc = crc;
      if (variant == NAME_ASIDE) {
        c.record.kept = ORIGIN_ASIDE;
        c.record.kept_size = size;
        c.record.kept_crc = crc;
      }
    }
    if (tight && !EFI_ERROR(rename_keeping(root, from, file_name_of(to)))) {
      return EFI_SUCCESS;
    }
    if (!note_delete(&c, NAME_FILE, 0, 0, TRUE, to)) {
      return EFI_WRITE_PROTECTED;
    }
  }
  EFI_STATUS status = copy_under(root, from, to, &c);
  if (EFI_ERROR(status)) {
    const EFI_STATUS renamed =
        tight ? EFI_VOLUME_FULL : rename_keeping(root, from, file_name_of(to));
    if (!EFI_ERROR(renamed)) {
      if (context == NULL && c.recorded) {
        clear_record();
      }
      return EFI_SUCCESS;
    }
    return report_status("File %s rename error 0x%x\n", from, renamed);
  }
  drop(root, from, &c, variant);
  if (context == NULL && c.recorded) {
    clear_record();
  }
  return EFI_SUCCESS;
}

EFI_STATUS file_chain_status(EFI_FILE_PROTOCOL *root, const CHAR16 *path)
{
  file_handle file;
  EFI_STATUS status = open_path(root, path, MODE_READ, 0, file);
  return EFI_ERROR(status) ? status : chain_status(file.get());
}

BOOLEAN file_exists(EFI_FILE_PROTOCOL *root, const CHAR16 *path)
{
  file_handle file;
  return EFI_ERROR(open_path(root, path, MODE_READ_WRITE, 0, file)) ? FALSE : TRUE;
}

EFI_STATUS file_lookup_quietly(EFI_FILE_PROTOCOL *root, const CHAR16 *path, BOOLEAN *present)
{
  file_handle file;
  const EFI_STATUS status = open_path(root, path, MODE_READ, 0, file);
  *present = EFI_ERROR(status) ? FALSE : TRUE;
  return status == EFI_NOT_FOUND ? EFI_SUCCESS : status;
}

EFI_STATUS file_lookup(EFI_FILE_PROTOCOL *root, const CHAR16 *path, BOOLEAN *present)
{
  const EFI_STATUS status = file_lookup_quietly(root, path, present);
  if (EFI_ERROR(status)) {
    return report_status("File %s Open() error 0x%x\n", path, status);
  }
  return EFI_SUCCESS;
}

static EFI_STATUS read_whole(EFI_FILE_PROTOCOL *root, const CHAR16 *path, VOID **buffer,
                             UINTN *size, BOOLEAN quiet)
{
  file_handle file;
  EFI_STATUS status = open_path(root, path, MODE_READ, 0, file);
  if (EFI_ERROR(status)) {
    return status;
  }

  UINTN info_size = 0;
  status = file->GetInfo(file.get(), &gEfiFileInfoGuid, &info_size, NULL);
  if (status != EFI_BUFFER_TOO_SMALL || info_size < SIZE_OF_EFI_FILE_INFO) {
    // A record that fits in no bytes, or in fewer than its fixed part, is
    // no description of the file.
    if (!EFI_ERROR(status)) {
      status = EFI_PROTOCOL_ERROR;
    }
    if (!quiet) {
      report_status("File %s GetInfo() error 0x%x\n", path, status);
    }
    return status;
  }
  pool_ptr<EFI_FILE_INFO> info(static_cast<EFI_FILE_INFO *>(AllocatePool(info_size)));
  if (info.get() == NULL) {
    if (!quiet) {
      AsciiPrint(" AllocatePool() error size=%d\n", info_size);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  status = file->GetInfo(file.get(), &gEfiFileInfoGuid, &info_size, info.get());
  if (EFI_ERROR(status)) {
    if (!quiet) {
      report_status("File %s GetInfo() error2 0x%x\n", path, status);
    }
    return status;
  }
  // A size beyond UINTN would be read as its low bits: a truncated "whole file".
  if (info.get()->FileSize > MAX_UINTN) {
    if (!quiet) {
      report_status("File %s GetInfo() error 0x%x\n", path, EFI_BAD_BUFFER_SIZE);
    }
    return EFI_BAD_BUFFER_SIZE;
  }
  const UINTN length = static_cast<UINTN>(info.get()->FileSize);
  info.reset();

  pool_ptr<VOID> data(AllocatePool(length));
  if (data.get() == NULL) {
    if (!quiet) {
      AsciiPrint(" AllocatePool() error2 size=%d\n", length);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN read = length;
  status = file->Read(file.get(), &read, data.get());
  // A short read would hand out a buffer whose tail is not the file.
  if (!EFI_ERROR(status) && read != length) {
    status = EFI_VOLUME_CORRUPTED;
  }
  if (EFI_ERROR(status)) {
    if (!quiet) {
      report_status("Read 0x%x\n", status);
    }
    return status;
  }
  file.reset();
  *buffer = data.release();
  *size = length;
  return EFI_SUCCESS;
}

EFI_STATUS file_read_all(EFI_FILE_PROTOCOL *root, const CHAR16 *path, VOID **buffer, UINTN *size)
{
  return read_whole(root, path, buffer, size, FALSE);
}

EFI_STATUS file_read_quietly(EFI_FILE_PROTOCOL *root, const CHAR16 *path, VOID **buffer,
                             UINTN *size)
{
  return read_whole(root, path, buffer, size, TRUE);
}

// Leftovers of an earlier replacement that could not finish: a temporary
// always, an aside file only beside the file in place (alone, it is the
// old file, which goes back under its name first).
static EFI_STATUS clear_leftover(EFI_FILE_PROTOCOL *root, const replacement &r,
                                 const CHAR16 *leftover)
{
  // Only a name that is not there counts as free: one that cannot be
  // looked up might still hold a file.
  file_handle file;
  EFI_STATUS status = open_path(root, leftover, MODE_READ_WRITE, 0, file);
  if (status == EFI_NOT_FOUND) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(status)) {
    return report_status("File %s Open() error 0x%x\n", r.path, status);
  }
  file.reset();
  return file_delete(root, leftover);
}

static EFI_STATUS clear_leftovers(EFI_FILE_PROTOCOL *root, const replacement &r,
                                  BOOLEAN old_present)
{
  EFI_STATUS status = EFI_SUCCESS;
  if (old_present) {
    status = clear_leftover(root, r, r.aside_path);
  }
  if (!EFI_ERROR(status)) {
    status = clear_leftover(root, r, r.temp_path);
  }
  return status;
}

// The file in place, opened for writing; none when there is nothing to
// replace. An old file that exists but cannot be opened for writing
// (read-only, write-protected) cannot be replaced: stop before writing
// anything. With nothing in place, a file under the aside name is the old
// file of a replacement that could not finish, which only the put-right
// at start may bring back: written over, it would be lost unseen.
static EFI_STATUS take_old_file(EFI_FILE_PROTOCOL *root, const replacement &r,
                                file_handle &old_file)
{
  EFI_STATUS status = open_path(root, r.path, MODE_READ_WRITE, 0, old_file);
  if (status == EFI_NOT_FOUND) {
    file_handle aside;
    status = open_path(root, r.aside_path, MODE_READ, 0, aside);
    if (status == EFI_NOT_FOUND) {
      return EFI_SUCCESS;
    }
    if (!EFI_ERROR(status)) {
      status = EFI_ACCESS_DENIED;
    }
  }
  if (EFI_ERROR(status)) {
    report_status("File %s Open() error 0x%x\n", r.path, status);
  }
  return status;
}

// The old file is found and the leftovers of earlier failures go. The new bytes are
// written whole under the temporary name, the old file goes, the new one
// takes its name: at every moment the path, the temporary or (for a file
// a start needs) the record in NVRAM tells a start what to finish.
// The path holds no file any more, on the volume's word.
static BOOLEAN entry_gone(EFI_FILE_PROTOCOL *root, const CHAR16 *path)
{
  file_handle still;
  return open_path(root, path, MODE_READ, 0, still) == EFI_NOT_FOUND ? TRUE : FALSE;
}

// Where a replacement's new bytes come from, or its old ones stay, as the
// record names them; ORIGIN_NONE for a place it cannot name.
static UINT8 origin_of(const replacement &r, UINT8 file, const CHAR16 *path, BOOLEAN on_stick,
                       replacement_record *record)
{
  if (path == NULL) {
    return ORIGIN_NONE;
  }
  if (on_stick) {
    const CHAR16 *own = kEspFiles[file].stick_source;
    return own != NULL && StrCmp(own, path) == 0 ? ORIGIN_STICK : ORIGIN_NONE;
  }
  if (StrCmp(path, r.aside_path) == 0) {
    return ORIGIN_ASIDE;
  }
  const UINTN i = esp_file_index(path);
  if (i < ESP_FILE_COUNT) {
    return static_cast<UINT8>(i + 1);
  }
  replacement_record backup;
  if (record_for(path, &backup) && backup.file == RECORD_CONFIG_BACKUP) {
    record->number = backup.number;
    return ORIGIN_CONFIG_BACKUP;
  }
  return ORIGIN_NONE;
}

EFI_STATUS file_crc(EFI_FILE_PROTOCOL *root, const CHAR16 *path, UINT32 *size, UINT32 *crc)
{
  file_handle file;
  EFI_STATUS status = open_path(root, path, MODE_READ, 0, file);
  return EFI_ERROR(status) ? status : handle_crc(file.get(), size, crc);
}

// The record of a replacement of a file a start needs: its new bytes, where
// they come from and where the old ones stay meanwhile, with their bytes.
static void describe_replacement(EFI_FILE_PROTOCOL *root, const replacement &r, change &c,
                                 const VOID *buffer, UINTN size,
                                 const replacement_origin *origin, const CHAR16 *kept,
                                 EFI_FILE_PROTOCOL *old_file)
{
  replacement_record &record = c.record;
  record.new_size = static_cast<UINT32>(size);
  record.new_crc = crc32_update(0, buffer, size);
  if (record.file >= ESP_FILE_COUNT || !kEspFiles[record.file].start_needs || origin == NULL) {
    return;
  }
  record.flags |= RECORD_REPLACING;
  record.source = origin_of(r, record.file, origin->source, origin->source_on_stick, &record);
  record.kept = origin_of(r, record.file, kept, FALSE, &record);
  if (old_file != NULL && !EFI_ERROR(handle_crc(old_file, &record.old_size, &record.old_crc))) {
    record.flags |= RECORD_HAD_OLD;
  }
  // The aside copy will hold the old file's bytes; any other kept copy is
  // taken as it stands.
  EFI_STATUS status = EFI_NOT_FOUND;
  if (record.kept == ORIGIN_ASIDE && (record.flags & RECORD_HAD_OLD) != 0) {
    record.kept_size = record.old_size;
    record.kept_crc = record.old_crc;
    status = EFI_SUCCESS;
  } else if (record.kept != ORIGIN_NONE && record.kept != ORIGIN_ASIDE) {
    status = file_crc(root, kept, &record.kept_size, &record.kept_crc);
  }
  if (EFI_ERROR(status)) {
    record.kept = ORIGIN_NONE;
    record.kept_size = 0;
    record.kept_crc = 0;
  }
}

EFI_STATUS file_write_all(EFI_FILE_PROTOCOL *root, const CHAR16 *path, const VOID *buffer,
                          UINTN size, old_file_policy policy, const replacement_origin *origin)
{
  replacement r;
  EFI_STATUS status = name_replacement(path, r);
  if (EFI_ERROR(status)) {
    return status;
  }
  change c;
  c.recorded = record_for(path, &c.record);
  if (c.recorded && size > MAX_UINT32) {
    return report_status("File %s write error 0x%x\n", path, EFI_BAD_BUFFER_SIZE);
  }
  file_handle old_file;
  status = take_old_file(root, r, old_file);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = clear_leftovers(root, r, old_file.get() != NULL);
  if (EFI_ERROR(status)) {
    return status;
  }
  pool_ptr<EFI_FILE_INFO> old_info;
  if (old_file.get() != NULL) {
    status = file_info(old_file.get(), old_info);
    if (EFI_ERROR(status)) {
      return report_status("File %s rename error 0x%x\n", path, status);
    }
  }
  const BOOLEAN old_is_file =
      old_file.get() != NULL && (old_info.get()->Attribute & EFI_FILE_DIRECTORY) == 0;
  // An old file whose last byte does not read may lie over clusters that
  // are free or another file's: once the new file is whole it is set
  // apart, not deleted (see file_delete), and it is neither copied nor let
  // go first.
  const BOOLEAN damaged = old_is_file && chain_status(old_file.get()) == EFI_VOLUME_CORRUPTED;
  const BOOLEAN aside = policy == KEEP_OLD_ASIDE && old_is_file && !damaged;
  const CHAR16 *kept = aside ? r.aside_path : origin != NULL ? origin->kept : NULL;
  if (c.recorded) {
    describe_replacement(root, r, c, buffer, size, origin, kept,
                         old_is_file && !damaged ? old_file.get() : NULL);
    // Nothing is written that the record could not tell a start about.
    status = write_record(c.record);
    if (EFI_ERROR(status)) {
      return report_status(RECORD_REFUSED_TEXT, path, status);
    }
  }
  const BOOLEAN recorded = c.recorded && (c.record.flags & RECORD_REPLACING) != 0;
  // The old file goes first only where the record names bytes on the ESP
  // that a start can put back: the kept copy, or the new bytes' source.
  const BOOLEAN restorable = c.record.kept != ORIGIN_NONE ||
                             (c.record.source != ORIGIN_NONE && c.record.source != ORIGIN_STICK);
  const BOOLEAN may_go_first =
      policy == OLD_FILE_SUPERSEDED && old_is_file && !damaged && recorded && restorable;

  BOOLEAN old_gone;
  status = write_temp(root, r, buffer, size, may_go_first, old_file, &old_gone, &c);
  if (!EFI_ERROR(status) && aside) {
    status = write_aside(root, r, &c);
    if (EFI_ERROR(status)) {
      drop(root, r.temp_path, &c, NAME_TEMP);
    }
  }
  if (EFI_ERROR(status)) {
    if (old_gone && undo_from_kept(root, r, kept, &c)) {
      old_gone = FALSE;
    }
    if (status == EFI_VOLUME_FULL) {
      AsciiPrint(NO_ROOM_TEXT, path);
    }
    // Only a volume that ran full is known to have taken back what was
    // written; after any other failure the disk may hold more than the
    // driver says, and the record tells the next start what it is.
    if (c.recorded && (!recorded || (status == EFI_VOLUME_FULL && !old_gone))) {
      clear_record();
    }
    return status;
  }
  // An empty directory in the way holds nothing to keep, and Delete
  // refuses any other.
  if (damaged) {
    old_file.reset();
    status = set_apart(root, path) ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED;
    if (EFI_ERROR(status)) {
      report_status("File %s delete error 0x%x\n", path, status);
    }
    // FAT's rename drops the old entry before it makes the new one: one
    // that failed for want of room may have lost the old file, and then
    // the new one must take its place.
    if (EFI_ERROR(status) && entry_gone(root, path)) {
      status = EFI_SUCCESS;
    }
    if (EFI_ERROR(status)) {
      drop(root, r.temp_path, &c, NAME_TEMP);
    }
  } else if (old_file.get() != NULL) {
    status = delete_recorded(old_file, &c, NAME_FILE, path);
    if (!EFI_ERROR(status)) {
      note_deleted(&c);
    }
    // A Delete that failed half way may have taken the entry all the same:
    // then the new file must still take its place.
    if (EFI_ERROR(status) && entry_gone(root, path)) {
      status = EFI_SUCCESS;
    }
    if (EFI_ERROR(status)) {
      drop(root, r.temp_path, &c, NAME_TEMP);
      if (aside) {
        drop(root, r.aside_path, &c, NAME_ASIDE);
      }
    }
  }
  const BOOLEAN path_free = !EFI_ERROR(status);
  if (path_free) {
    status = into_place(root, r, buffer, size, &c);
  }
  if (!EFI_ERROR(status) && aside) {
    drop(root, r.aside_path, &c, NAME_ASIDE);
  }
  // A path left without its file keeps its record for the next start.
  if (c.recorded && (!EFI_ERROR(status) || !path_free || !recorded)) {
    clear_record();
  }
  return status;
}

EFI_STATUS file_copy(EFI_FILE_PROTOCOL *source_root, const CHAR16 *source_path,
                     EFI_FILE_PROTOCOL *dest_root, const CHAR16 *dest_path,
                     old_file_policy policy, const CHAR16 *kept)
{
  pool_ptr<VOID> data;
  UINTN size;
  EFI_STATUS status = file_read_all(source_root, source_path, data.out(), &size);
  if (EFI_ERROR(status)) {
    return status;
  }
  const replacement_origin origin = {source_path, source_root != dest_root ? TRUE : FALSE, kept};
  status = file_write_all(dest_root, dest_path, data.get(), size, policy,
                          is_put_right_file(dest_path) ? &origin : NULL);
  return EFI_ERROR(status) ? status : EFI_SUCCESS;
}

// The file, opened to be deleted; *status EFI_SUCCESS and no handle when
// there is nothing to delete. Only a file that is not there is already
// gone; one that cannot be opened (read-only, write-protected, a failing
// disk) is still there.
static BOOLEAN open_to_delete(EFI_FILE_PROTOCOL *root, const CHAR16 *path, file_handle &file,
                              EFI_STATUS *status)
{
  *status = open_path(root, path, MODE_READ_WRITE, 0, file);
  if (*status == EFI_NOT_FOUND) {
    *status = EFI_SUCCESS;
    return FALSE;
  }
  if (EFI_ERROR(*status)) {
    report_status("File %s delete error 0x%x\n", path, *status);
    return FALSE;
  }
  return TRUE;
}

EFI_STATUS file_delete_before_writes(EFI_FILE_PROTOCOL *root, const CHAR16 *path)
{
  change c;
  UINT8 variant;
  c.recorded = record_for_name(path, &c.record, &variant);
  const EFI_STATUS status = delete_torn(root, path, &c, variant);
  if (c.recorded && !EFI_ERROR(status)) {
    clear_record();
  }
  return status;
}

EFI_STATUS file_delete_as_recorded(EFI_FILE_PROTOCOL *root, const CHAR16 *path,
                                   replacement_record *record, UINT8 variant)
{
  change c;
  c.recorded = TRUE;
  c.record = *record;
  const EFI_STATUS status = delete_torn(root, path, &c, variant);
  *record = c.record;
  return status;
}

EFI_STATUS file_delete(EFI_FILE_PROTOCOL *root, const CHAR16 *path, UINT8 record_flags)
{
  file_handle file;
  EFI_STATUS status;
  if (!open_to_delete(root, path, file, &status)) {
    return status;
  }
  EFI_STATUS whole = chain_status(file.get());
  if (!EFI_ERROR(whole)) {
    change c;
    UINT8 variant;
    c.recorded = record_for_name(path, &c.record, &variant);
    c.record.flags = record_flags;
    status = delete_recorded(file, &c, variant, path);
    if (c.recorded && !EFI_ERROR(status)) {
      clear_record();
    }
    return status;
  }
  if (whole != EFI_VOLUME_CORRUPTED) {
    return report_status("File %s delete error 0x%x\n", path, whole);
  }
  file.reset();
  // Not deleted, so said as a failure; the name is free again all the same.
  report_status("File %s delete error 0x%x\n", path, EFI_VOLUME_CORRUPTED);
  set_apart(root, path);
  return EFI_VOLUME_CORRUPTED;
}

// Whether `entry` is a short alias FAT would make of the long name: the
// part before '~' a prefix of the name's letters before its last dot
// (dots and blanks dropped, upper case), and the same extension.
static BOOLEAN is_alias_of(const CHAR16 *entry, const CHAR16 *name)
{
  const CHAR16 *last_dot = NULL;
  for (const CHAR16 *c = name; *c != 0; c++) {
    if (*c == u'.') {
      last_dot = c;
    }
  }
  const CHAR16 *tilde = NULL;
  const CHAR16 *entry_dot = NULL;
  for (const CHAR16 *c = entry; *c != 0; c++) {
    if (*c == u'~' && tilde == NULL) {
      tilde = c;
    }
    if (*c == u'.') {
      entry_dot = c;
    }
  }
  if (tilde == NULL || tilde == entry || last_dot == NULL || entry_dot == NULL ||
      entry_dot < tilde) {
    return FALSE;
  }
  // The extension: up to three letters after the last dot.
  UINTN i = 0;
  for (; i < 3 && last_dot[1 + i] != 0; i++) {
    if (CharToUpper(last_dot[1 + i]) != CharToUpper(entry_dot[1 + i])) {
      return FALSE;
    }
  }
  if (entry_dot[1 + i] != 0) {
    return FALSE;
  }
  // The base: the name's letters before its last dot, dots and blanks left out.
  const CHAR16 *b = name;
  for (const CHAR16 *e = entry; e < tilde; e++) {
    while (b < last_dot && (*b == u'.' || *b == u' ')) {
      b++;
    }
    if (b >= last_dot || CharToUpper(*b) != CharToUpper(*e)) {
      return FALSE;
    }
    b++;
  }
  for (const CHAR16 *d = tilde + 1; d < entry_dot; d++) {
    if (*d < u'0' || *d > u'9') {
      return FALSE;
    }
  }
  return TRUE;
}

EFI_STATUS file_short_alias(EFI_FILE_PROTOCOL *root, const CHAR16 *path, UINT32 size,
                            BOOLEAN any, CHAR16 *alias)
{
  const CHAR16 *name = file_name_of(path);
  const UINTN dir_length = static_cast<UINTN>(name - path);
  if (dir_length == 0 || dir_length > PATH_MAX_CHARS) {
    return EFI_NOT_FOUND;
  }
  // The directory's path: the root's is its backslash.
  CHAR16 dir_path[PATH_MAX_CHARS + 1];
  const UINTN kept = dir_length == 1 ? 1 : dir_length - 1;
  CopyMem(dir_path, path, kept * sizeof(CHAR16));
  dir_path[kept] = 0;
  file_handle dir;
  EFI_STATUS status = open_path(root, dir_path, MODE_READ, 0, dir);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Room for the record and a name of up to 255 units.
  const UINTN buffer_size = SIZE_OF_EFI_FILE_INFO + 256 * sizeof(CHAR16);
  pool_ptr<EFI_FILE_INFO> info(static_cast<EFI_FILE_INFO *>(AllocatePool(buffer_size)));
  if (info.get() == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (;;) {
    UINTN read = buffer_size;
    status = dir->Read(dir.get(), &read, info.get());
    if (EFI_ERROR(status)) {
      return status;
    }
    if (read == 0) {
      return EFI_NOT_FOUND;
    }
    const EFI_FILE_INFO *entry = info.get();
    if ((entry->Attribute & EFI_FILE_DIRECTORY) == 0 && is_alias_of(entry->FileName, name) &&
        (any || entry->FileSize == size) &&
        dir_length + StrnLenS(entry->FileName, PATH_MAX_CHARS) <= PATH_MAX_CHARS) {
      CopyMem(alias, path, dir_length * sizeof(CHAR16));
      StrCpyS(alias + dir_length, PATH_MAX_CHARS + 1 - dir_length, entry->FileName);
      return EFI_SUCCESS;
    }
  }
}

EFI_STATUS dir_create(EFI_FILE_PROTOCOL *root, const CHAR16 *path)
{
  file_handle dir;
  if (!EFI_ERROR(open_path(root, path, MODE_READ, 0, dir))) {
    return EFI_SUCCESS;
  }
  EFI_STATUS status = open_path(root, path, MODE_CREATE, EFI_FILE_DIRECTORY, dir);
  if (EFI_ERROR(status)) {
    return report_status("Directory %s create error 0x%x\n", path, status);
  }
  return EFI_SUCCESS;
}

EFI_STATUS create_product_dirs()
{
  EFI_STATUS status = dir_create(esp_root, ESP_PRODUCT_DIR);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = dir_create(esp_root, ESP_PRODUCT_BOOT_DIR);
  if (EFI_ERROR(status)) {
    return status;
  }
  return EFI_SUCCESS;
}
