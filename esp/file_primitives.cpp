// Whole-file primitives on the ESP and the rescue medium.
#include "esp/file_primitives.h"

#include "esp/esp_paths.h"
#include "preboot/guards.h"
#include "preboot/program_state.h"

extern "C" {
#include <Guid/FileSystemInfo.h>
}

#define MODE_READ       EFI_FILE_MODE_READ
#define MODE_READ_WRITE (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE)
#define MODE_CREATE     (EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE)

// New contents are written next to the file under this suffix first, so
// that a full or failing volume never costs the old file.
#define TEMP_SUFFIX       ".tmp"
// The old file waits under this suffix while the new one takes its place,
// so that the path always names one of the two.
#define ASIDE_SUFFIX      ".old"
#define SUFFIX_CHARS      (sizeof(TEMP_SUFFIX) - 1)
static_assert(sizeof(TEMP_SUFFIX) == sizeof(ASIDE_SUFFIX), "one bound for both names");
// A replacement that would need more room than the volume has.
#define NO_ROOM_TEXT      "File %s not replaced: not enough free space\n"
// No FAT path is longer (EDK II's EFI_PATH_STRING_LENGTH); bounds the
// buffers of the two names.
#define PATH_MAX_CHARS    260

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
    AsciiPrint("File %s delete error 0x%x\n", path, shown_status(status));
    return EFI_ACCESS_DENIED;
  }
  if (EFI_ERROR(status)) {
    AsciiPrint("File %s delete error 0x%x\n", path, shown_status(status));
    return status;
  }
  return EFI_SUCCESS;
}

// Only a file that is not there counts as none: creating over one that
// could not be opened would keep its tail behind the new contents.
static EFI_STATUS delete_stale(EFI_FILE_PROTOCOL *root, const CHAR16 *stale_path,
                               const CHAR16 *path)
{
  file_handle stale;
  EFI_STATUS status = open_path(root, stale_path, MODE_READ_WRITE, 0, stale);
  if (status == EFI_NOT_FOUND) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(status)) {
    AsciiPrint("File %s Open() error 0x%x\n", path, shown_status(status));
    return status;
  }
  return delete_open_file(stale, path);
}

// Drops a temporary file on a failure path; the failure already reported
// wins. Delete's answer is returned: a temporary that stays holds room.
static EFI_STATUS discard(file_handle &file)
{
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

// `path` with `suffix` appended; the caller has checked that it fits.
static void suffixed(const CHAR16 *path, UINTN length, const CHAR16 *suffix, CHAR16 *out)
{
  CopyMem(out, path, length * sizeof(CHAR16));
  CopyMem(out + length, suffix, (SUFFIX_CHARS + 1) * sizeof(CHAR16));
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
  const CHAR16 *aside_name;
};

static EFI_STATUS name_replacement(const CHAR16 *path, replacement &r)
{
  const UINTN length = StrLen(path);
  const CHAR16 *name = path + length;
  while (name > path && name[-1] != u'\\') {
    name--;
  }
  if (*name == 0 || length > PATH_MAX_CHARS || SUFFIX_CHARS > PATH_MAX_CHARS - length) {
    AsciiPrint("File %s Open() error 0x%x\n", path, shown_status(EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  r.path = path;
  r.name = name;
  suffixed(path, length, STR16(TEMP_SUFFIX), r.temp_path);
  suffixed(path, length, STR16(ASIDE_SUFFIX), r.aside_path);
  r.aside_name = r.aside_path + (name - path);
  return EFI_SUCCESS;
}

enum room {
  ROOM_FOR_BOTH,      // the new bytes fit beside the old file
  ROOM_IN_PLACE_ONLY, // only in the old file's own clusters
  NO_ROOM,
};

// The room that `size` bytes take on a volume of `cluster`-byte clusters.
static UINT64 allocated(UINT64 size, UINT32 cluster)
{
  UINT32 rest;
  const UINT64 whole = DivU64x32Remainder(size, cluster, &rest);
  return MultU64x32(whole + (rest != 0 ? 1 : 0), cluster);
}

// By the free room the volume reports, in its own clusters. The way
// beside the old file also needs a cluster for the directory: EDK II's FAT
// driver appends the entries of every new name at the directory's end,
// and a rename that finds no room for them has already deleted the old
// entry. Names as short as these need at most one cluster per replacement.
// A volume that does not report its room is tried as if the new bytes fit:
// the writes then tell.
static room room_for(EFI_FILE_PROTOCOL *root, const EFI_FILE_INFO *old_info, UINTN size)
{
  pool_ptr<EFI_FILE_SYSTEM_INFO> volume;
  if (EFI_ERROR(info_record(root, &gEfiFileSystemInfoGuid, SIZE_OF_EFI_FILE_SYSTEM_INFO,
                            volume))) {
    return ROOM_FOR_BOTH;
  }
  const UINT32 cluster = volume.get()->BlockSize != 0 ? volume.get()->BlockSize : 1;
  const UINT64 needed = allocated(size, cluster);
  const UINT64 free = volume.get()->FreeSpace;
  // Only an old file is renamed; an empty directory in the way is deleted.
  const BOOLEAN renamed = old_info != NULL && (old_info->Attribute & EFI_FILE_DIRECTORY) == 0;
  if (needed <= free) {
    return !renamed || free - needed >= cluster ? ROOM_FOR_BOTH : ROOM_IN_PLACE_ONLY;
  }
  const UINT64 held = renamed ? allocated(old_info->FileSize, cluster) : 0;
  return needed - free <= held ? ROOM_IN_PLACE_ONLY : NO_ROOM;
}

// Whether a rename finds a cluster for its directory entries (see
// room_for); a volume that does not say is trusted.
static BOOLEAN room_for_a_name(EFI_FILE_PROTOCOL *root)
{
  pool_ptr<EFI_FILE_SYSTEM_INFO> volume;
  if (EFI_ERROR(info_record(root, &gEfiFileSystemInfoGuid, SIZE_OF_EFI_FILE_SYSTEM_INFO,
                            volume))) {
    return TRUE;
  }
  return volume.get()->FreeSpace >= volume.get()->BlockSize ? TRUE : FALSE;
}

// The file in place, opened for writing; none when there is nothing to
// replace. An old file that exists but cannot be opened for writing
// (read-only, write-protected) cannot be replaced: stop before writing
// anything.
static EFI_STATUS take_old_file(EFI_FILE_PROTOCOL *root, const replacement &r,
                                file_handle &old_file, BOOLEAN *put_back)
{
  *put_back = FALSE;
  EFI_STATUS status = open_path(root, r.path, MODE_READ_WRITE, 0, old_file);
  if (status == EFI_NOT_FOUND) {
    // With nothing in place, a file under the aside name is the old file of
    // a replacement that could not finish: it goes back first.
    status = open_path(root, r.aside_path, MODE_READ_WRITE, 0, old_file);
    if (status == EFI_NOT_FOUND) {
      return EFI_SUCCESS;
    }
    if (!EFI_ERROR(status)) {
      if (!room_for_a_name(root)) {
        AsciiPrint(NO_ROOM_TEXT, r.path);
        return EFI_VOLUME_FULL;
      }
      status = rename_file(old_file.get(), r.name);
      if (EFI_ERROR(status)) {
        AsciiPrint("File %s rename error 0x%x\n", r.path, shown_status(status));
        return status;
      }
      *put_back = TRUE;
    }
  }
  if (EFI_ERROR(status)) {
    AsciiPrint("File %s Open() error 0x%x\n", r.path, shown_status(status));
  }
  return status;
}

// An aside file beside a file in place, and a temporary file, are left
// from an earlier failure and replaced.
static EFI_STATUS clear_leftovers(EFI_FILE_PROTOCOL *root, const replacement &r,
                                  BOOLEAN old_present)
{
  if (old_present) {
    EFI_STATUS status = delete_stale(root, r.aside_path, r.path);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  return delete_stale(root, r.temp_path, r.path);
}

// The new bytes on the disk under the temporary name. A volume that runs
// full is reported by the caller, which may still go in place; *in_place
// says whether it may.
static EFI_STATUS write_temp(EFI_FILE_PROTOCOL *root, const replacement &r, const VOID *buffer,
                             UINTN size, BOOLEAN *in_place, file_handle &temp)
{
  EFI_STATUS status = open_path(root, r.temp_path, MODE_CREATE, 0, temp);
  if (EFI_ERROR(status)) {
    if (status != EFI_VOLUME_FULL || !*in_place) {
      AsciiPrint("File %s Open() error 0x%x\n", r.path, shown_status(status));
    }
    return status;
  }
  status = write_whole(temp.get(), buffer, size);
  // On the disk before the old file moves.
  if (!EFI_ERROR(status)) {
    status = temp->Flush(temp.get());
  }
  if (EFI_ERROR(status)) {
    const EFI_STATUS discarded = discard(temp);
    if (status != EFI_VOLUME_FULL || !*in_place || discarded != EFI_SUCCESS) {
      AsciiPrint("File %s write error 0x%x\n", r.path, shown_status(status));
    }
    if (discarded != EFI_SUCCESS) {
      // A temporary that will not go is no ground to overwrite in place:
      // the volume misbehaves. The next write of the path deletes it.
      AsciiPrint("File %s delete error 0x%x\n", r.temp_path, shown_status(discarded));
      *in_place = FALSE;
    }
  }
  return status;
}

// The old file moves aside, the new one takes its name, the old one goes:
// the path always names one of the two.
static EFI_STATUS swap_into_place(const replacement &r, file_handle &old_file,
                                  const EFI_FILE_INFO *old_info, file_handle &temp)
{
  // Everything the renames need is ready before the old file moves: the
  // new file's record under the name, the old file's under the aside name
  // and under its own (to put it back).
  pool_ptr<EFI_FILE_INFO> into_place;
  pool_ptr<EFI_FILE_INFO> aside_info;
  pool_ptr<EFI_FILE_INFO> back_info;
  EFI_STATUS status;
  {
    pool_ptr<EFI_FILE_INFO> temp_info;
    status = file_info(temp.get(), temp_info);
    if (!EFI_ERROR(status)) {
      status = renamed_info(temp_info.get(), r.name, into_place);
    }
  }
  if (!EFI_ERROR(status) && old_file.get() != NULL) {
    status = renamed_info(old_info, r.aside_name, aside_info);
    if (!EFI_ERROR(status)) {
      status = renamed_info(old_info, old_info->FileName, back_info);
    }
  }
  if (EFI_ERROR(status)) {
    AsciiPrint("File %s rename error 0x%x\n", r.path, shown_status(status));
    discard(temp);
    return status;
  }

  if (old_file.get() != NULL) {
    if ((old_info->Attribute & EFI_FILE_DIRECTORY) != 0) {
      // An empty directory in the way holds nothing to keep, and Delete
      // refuses any other.
      status = delete_open_file(old_file, r.path);
      if (EFI_ERROR(status)) {
        discard(temp);
        return status;
      }
    } else {
      status = set_info(old_file.get(), aside_info.get());
      if (EFI_ERROR(status)) {
        AsciiPrint("File %s rename error 0x%x\n", r.path, shown_status(status));
        discard(temp);
        return status;
      }
    }
  }
  status = set_info(temp.get(), into_place.get());
  if (EFI_ERROR(status)) {
    // The old file goes back; the new contents stay under the temporary name.
    AsciiPrint("File %s rename error 0x%x\n", r.path, shown_status(status));
    if (old_file.get() != NULL) {
      const EFI_STATUS restored = set_info(old_file.get(), back_info.get());
      if (EFI_ERROR(restored)) {
        // Says where the old file waits; the next write puts it back.
        AsciiPrint("File %s rename error 0x%x\n", r.aside_path, shown_status(restored));
      }
    }
    return status;
  }
  // The new file is in place; an old file that will not go is reported,
  // and the next write of this path deletes it.
  if (old_file.get() != NULL) {
    return delete_open_file(old_file, r.path);
  }
  return EFI_SUCCESS;
}

// The new bytes over the old ones, in the old file's own clusters. FAT
// takes the clusters a write needs before it writes, so a volume without
// them leaves the old file whole. The record that cuts it to size is made
// before the first byte is overwritten: a failure after that point leaves
// the new bytes whole at the file's start, the old tail behind them.
static EFI_STATUS overwrite_in_place(const replacement &r, file_handle &old_file,
                                     const EFI_FILE_INFO *old_info, const VOID *buffer,
                                     UINTN size)
{
  pool_ptr<EFI_FILE_INFO> truncated;
  EFI_STATUS status = EFI_SUCCESS;
  if (old_info->FileSize > size) {
    status = renamed_info(old_info, old_info->FileName, truncated);
    if (!EFI_ERROR(status)) {
      truncated.get()->FileSize = size;
    }
  }
  if (!EFI_ERROR(status)) {
    status = write_whole(old_file.get(), buffer, size);
  }
  if (!EFI_ERROR(status) && truncated.get() != NULL) {
    status = set_info(old_file.get(), truncated.get());
  }
  if (!EFI_ERROR(status)) {
    status = old_file->Flush(old_file.get());
  }
  if (EFI_ERROR(status)) {
    AsciiPrint("File %s write error 0x%x\n", r.path, shown_status(status));
  }
  return status;
}

BOOLEAN file_exists(EFI_FILE_PROTOCOL *root, const CHAR16 *path)
{
  file_handle file;
  return EFI_ERROR(open_path(root, path, MODE_READ_WRITE, 0, file)) ? FALSE : TRUE;
}

EFI_STATUS file_lookup(EFI_FILE_PROTOCOL *root, const CHAR16 *path, BOOLEAN *present)
{
  file_handle file;
  const EFI_STATUS status = open_path(root, path, MODE_READ, 0, file);
  *present = EFI_ERROR(status) ? FALSE : TRUE;
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND) {
    AsciiPrint("File %s Open() error 0x%x\n", path, shown_status(status));
    return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS file_read_all(EFI_FILE_PROTOCOL *root, const CHAR16 *path, VOID **buffer, UINTN *size)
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
    AsciiPrint("File %s GetInfo() error 0x%x\n", path, shown_status(status));
    return status;
  }
  pool_ptr<EFI_FILE_INFO> info(static_cast<EFI_FILE_INFO *>(AllocatePool(info_size)));
  if (info.get() == NULL) {
    AsciiPrint(" AllocatePool() error size=%d\n", info_size);
    return EFI_OUT_OF_RESOURCES;
  }
  status = file->GetInfo(file.get(), &gEfiFileInfoGuid, &info_size, info.get());
  if (EFI_ERROR(status)) {
    AsciiPrint("File %s GetInfo() error2 0x%x\n", path, shown_status(status));
    return status;
  }
  // A size beyond UINTN would be read as its low bits: a truncated "whole file".
  if (info.get()->FileSize > MAX_UINTN) {
    AsciiPrint("File %s GetInfo() error 0x%x\n", path, shown_status(EFI_BAD_BUFFER_SIZE));
    return EFI_BAD_BUFFER_SIZE;
  }
  const UINTN length = static_cast<UINTN>(info.get()->FileSize);
  info.reset();

  pool_ptr<VOID> data(AllocatePool(length));
  if (data.get() == NULL) {
    AsciiPrint(" AllocatePool() error2 size=%d\n", length);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN read = length;
  status = file->Read(file.get(), &read, data.get());
  // A short read would hand out a buffer whose tail is not the file.
  if (!EFI_ERROR(status) && read != length) {
    status = EFI_VOLUME_CORRUPTED;
  }
  if (EFI_ERROR(status)) {
    AsciiPrint("Read 0x%x\n", shown_status(status));
    return status;
  }
  file.reset();
  *buffer = data.release();
  *size = length;
  return EFI_SUCCESS;
}

EFI_STATUS file_put_back_aside(EFI_FILE_PROTOCOL *root, const CHAR16 *path, BOOLEAN *put_back)
{
  *put_back = FALSE;
  // Only a file that is not there counts as none: a failing open says
  // nothing about what an aside file would be.
  file_handle file;
  EFI_STATUS status = open_path(root, path, MODE_READ, 0, file);
  if (status != EFI_NOT_FOUND) {
    if (EFI_ERROR(status)) {
      AsciiPrint("File %s Open() error 0x%x\n", path, shown_status(status));
    }
    return EFI_ERROR(status) ? status : EFI_SUCCESS;
  }
  replacement r;
  status = name_replacement(path, r);
  if (EFI_ERROR(status)) {
    return status;
  }
  return take_old_file(root, r, file, put_back);
}

// The old file is found (or put back from where a replacement cut short
// left it), the leftovers of earlier failures go, and the room the volume
// reports chooses the way: beside the old file, in its place, or none.
EFI_STATUS file_write_all(EFI_FILE_PROTOCOL *root, const CHAR16 *path, const VOID *buffer,
                          UINTN size, in_place_policy policy)
{
  replacement r;
  EFI_STATUS status = name_replacement(path, r);
  if (EFI_ERROR(status)) {
    return status;
  }
  file_handle old_file;
  BOOLEAN put_back;
  status = take_old_file(root, r, old_file, &put_back);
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
      AsciiPrint("File %s rename error 0x%x\n", path, shown_status(status));
      return status;
    }
  }
  BOOLEAN may_go_in_place = policy == IN_PLACE_WITHOUT_ROOM && old_file.get() != NULL &&
                            (old_info.get()->Attribute & EFI_FILE_DIRECTORY) == 0;

  const room fits = room_for(root, old_info.get(), size);
  if (fits == ROOM_IN_PLACE_ONLY && may_go_in_place) {
    return overwrite_in_place(r, old_file, old_info.get(), buffer, size);
  }
  if (fits != ROOM_FOR_BOTH) {
    AsciiPrint(NO_ROOM_TEXT, path);
    return EFI_VOLUME_FULL;
  }
  file_handle temp;
  status = write_temp(root, r, buffer, size, &may_go_in_place, temp);
  if (status == EFI_VOLUME_FULL && may_go_in_place) {
    // The room reported was not all there (a directory that must grow for
    // the temporary name): the old file's own clusters still are.
    return overwrite_in_place(r, old_file, old_info.get(), buffer, size);
  }
  if (EFI_ERROR(status)) {
    return status;
  }
  return swap_into_place(r, old_file, old_info.get(), temp);
}

EFI_STATUS file_copy(EFI_FILE_PROTOCOL *source_root, const CHAR16 *source_path,
                     EFI_FILE_PROTOCOL *dest_root, const CHAR16 *dest_path,
                     in_place_policy policy)
{
  pool_ptr<VOID> data;
  UINTN size;
  EFI_STATUS status = file_read_all(source_root, source_path, data.out(), &size);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = file_write_all(dest_root, dest_path, data.get(), size, policy);
  return EFI_ERROR(status) ? status : EFI_SUCCESS;
}

EFI_STATUS file_delete(EFI_FILE_PROTOCOL *root, const CHAR16 *path)
{
  file_handle file;
  const EFI_STATUS status = open_path(root, path, MODE_READ_WRITE, 0, file);
  // Only a file that is not there is already gone; one that cannot be
  // opened (read-only, write-protected, a failing disk) is still there.
  if (status == EFI_NOT_FOUND) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(status)) {
    AsciiPrint("File %s delete error 0x%x\n", path, shown_status(status));
    return status;
  }
  return delete_open_file(file, path);
}

EFI_STATUS dir_create(EFI_FILE_PROTOCOL *root, const CHAR16 *path)
{
  file_handle dir;
  if (!EFI_ERROR(open_path(root, path, MODE_READ, 0, dir))) {
    return EFI_SUCCESS;
  }
  EFI_STATUS status = open_path(root, path, MODE_CREATE, EFI_FILE_DIRECTORY, dir);
  if (EFI_ERROR(status)) {
    AsciiPrint("Directory %s create error 0x%x\n", path, shown_status(status));
    return status;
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
