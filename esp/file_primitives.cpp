// Volumes and whole-file primitives on the ESP and the rescue medium.
#include "esp/file_primitives.h"

#include "esp/esp_paths.h"
#include "preboot/guards.h"
#include "preboot/program_state.h"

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

// Drops a temporary file on a failure path; the failure already reported wins.
static void discard(file_handle &file)
{
  EFI_FILE_PROTOCOL *handle = file.release();
  handle->Delete(handle);
}

// The file's own information record, its name as stored included.
static EFI_STATUS file_info(EFI_FILE_PROTOCOL *file, pool_ptr<EFI_FILE_INFO> &info)
{
  UINTN size = 0;
  EFI_STATUS status = file->GetInfo(file, &gEfiFileInfoGuid, &size, NULL);
  if (status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(status) ? status : EFI_PROTOCOL_ERROR;
  }
  if (size < SIZE_OF_EFI_FILE_INFO) {
    return EFI_PROTOCOL_ERROR;
  }
  info.reset(static_cast<EFI_FILE_INFO *>(AllocatePool(size)));
  if (info.get() == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  status = file->GetInfo(file, &gEfiFileInfoGuid, &size, info.get());
  if (EFI_ERROR(status)) {
    info.reset();
  }
  return status;
}

// `current` with `name` in place of its name, ready for the SetInfo that
// renames the file within its directory.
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

EFI_STATUS open_volume(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, EFI_FILE_PROTOCOL **root)
{
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *file_system;
  EFI_STATUS status = gBS->HandleProtocol(loaded_image->DeviceHandle,
                                          &gEfiSimpleFileSystemProtocolGuid,
                                          reinterpret_cast<VOID **>(&file_system));
  if (EFI_ERROR(status)) {
    AsciiPrint("Error: FileSystemProtocol 0x%x\n", shown_status(status));
    return status;
  }
  status = file_system->OpenVolume(file_system, root);
  if (EFI_ERROR(status)) {
    AsciiPrint("Error: OpenVolume 0x%x\n", shown_status(status));
    return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS get_esp_volume()
{
  if (esp_root != NULL) {
    return EFI_SUCCESS;
  }
  UINTN count = 0;
  EFI_HANDLE *handles = NULL;
  EFI_STATUS status = gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid,
                                              NULL, &count, &handles);
  if (EFI_ERROR(status)) {
    AsciiPrint("%a error: LocateHandleBuffer() failed 0x%x\n",
               "get_esp_volume", shown_status(status));
    return status;
  }
  pool_ptr<EFI_HANDLE> buffer(handles);
  for (UINTN i = 0; i < count; i++) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *file_system;
    if (EFI_ERROR(gBS->HandleProtocol(handles[i], &gEfiSimpleFileSystemProtocolGuid,
                                      reinterpret_cast<VOID **>(&file_system)))) {
      continue;
    }
    EFI_FILE_PROTOCOL *opened = NULL;
    if (EFI_ERROR(file_system->OpenVolume(file_system, &opened))) {
      continue;
    }
    file_handle root(opened);
    file_handle marker;
    if (EFI_ERROR(open_path(root.get(), ESP_WINDOWS_BOOT_MANAGER, MODE_READ, 0, marker))) {
      continue;
    }
    marker.reset();
    esp_root = root.release();
    esp_device = handles[i];
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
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

EFI_STATUS file_write_all(EFI_FILE_PROTOCOL *root, const CHAR16 *path, const VOID *buffer,
                          UINTN size)
{
  // The temporary and the aside file sit in the same directory, so that
  // SetInfo can rename them into place.
  const UINTN length = StrLen(path);
  const CHAR16 *name = path + length;
  while (name > path && name[-1] != u'\\') {
    name--;
  }
  if (*name == 0 || length > PATH_MAX_CHARS || SUFFIX_CHARS > PATH_MAX_CHARS - length) {
    AsciiPrint("File %s Open() error 0x%x\n", path, shown_status(EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 temp_path[PATH_MAX_CHARS + 1];
  CHAR16 aside_path[PATH_MAX_CHARS + 1];
  suffixed(path, length, STR16(TEMP_SUFFIX), temp_path);
  suffixed(path, length, STR16(ASIDE_SUFFIX), aside_path);
  const CHAR16 *const aside_name = aside_path + (name - path);

  // An old file that exists but cannot be opened for writing (read-only,
  // write-protected) cannot be replaced: stop before writing anything.
  file_handle old_file;
  EFI_STATUS status = open_path(root, path, MODE_READ_WRITE, 0, old_file);
  if (status == EFI_NOT_FOUND) {
    // With nothing in place, a file under the aside name is the old file of
    // a replacement that could not finish: it goes back first.
    status = open_path(root, aside_path, MODE_READ_WRITE, 0, old_file);
    if (status == EFI_NOT_FOUND) {
      status = EFI_SUCCESS;
    } else if (!EFI_ERROR(status)) {
      status = rename_file(old_file.get(), name);
      if (EFI_ERROR(status)) {
        AsciiPrint("File %s rename error 0x%x\n", path, shown_status(status));
        return status;
      }
    }
  }
  if (EFI_ERROR(status)) {
    AsciiPrint("File %s Open() error 0x%x\n", path, shown_status(status));
    return status;
  }

  // An aside file beside a file in place, and a temporary file, are left
  // from an earlier failure and replaced.
  if (old_file.get() != NULL) {
    status = delete_stale(root, aside_path, path);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  status = delete_stale(root, temp_path, path);
  if (EFI_ERROR(status)) {
    return status;
  }
  file_handle temp;
  status = open_path(root, temp_path, MODE_CREATE, 0, temp);
  if (EFI_ERROR(status)) {
    AsciiPrint("File %s Open() error 0x%x\n", path, shown_status(status));
    return status;
  }
  UINTN written = size;
  status = temp->Write(temp.get(), &written, const_cast<VOID *>(buffer));
  if (!EFI_ERROR(status) && written != size) {
    status = EFI_DEVICE_ERROR;
  }
  // On the disk before the old file moves.
  if (!EFI_ERROR(status)) {
    status = temp->Flush(temp.get());
  }
  if (EFI_ERROR(status)) {
    AsciiPrint("File %s write error 0x%x\n", path, shown_status(status));
    discard(temp);
    return status;
  }

  // Everything the renames need is ready before the old file moves: the
  // new file's record under the name, the old file's own record (to put it
  // back) and the old file's record under the aside name.
  pool_ptr<EFI_FILE_INFO> into_place;
  pool_ptr<EFI_FILE_INFO> old_info;
  pool_ptr<EFI_FILE_INFO> aside_info;
  {
    pool_ptr<EFI_FILE_INFO> temp_info;
    status = file_info(temp.get(), temp_info);
    if (!EFI_ERROR(status)) {
      status = renamed_info(temp_info.get(), name, into_place);
    }
  }
  if (!EFI_ERROR(status) && old_file.get() != NULL) {
    status = file_info(old_file.get(), old_info);
    if (!EFI_ERROR(status)) {
      status = renamed_info(old_info.get(), aside_name, aside_info);
    }
  }
  if (EFI_ERROR(status)) {
    AsciiPrint("File %s rename error 0x%x\n", path, shown_status(status));
    discard(temp);
    return status;
  }

  if (old_file.get() != NULL) {
    if ((old_info.get()->Attribute & EFI_FILE_DIRECTORY) != 0) {
      // An empty directory in the way holds nothing to keep, and Delete
      // refuses any other.
      status = delete_open_file(old_file, path);
      if (EFI_ERROR(status)) {
        discard(temp);
        return status;
      }
    } else {
      status = set_info(old_file.get(), aside_info.get());
      if (EFI_ERROR(status)) {
        AsciiPrint("File %s rename error 0x%x\n", path, shown_status(status));
        discard(temp);
        return status;
      }
    }
  }
  status = set_info(temp.get(), into_place.get());
  if (EFI_ERROR(status)) {
    // The old file goes back; the new contents stay under the temporary name.
    AsciiPrint("File %s rename error 0x%x\n", path, shown_status(status));
    if (old_file.get() != NULL) {
      const EFI_STATUS restored = set_info(old_file.get(), old_info.get());
      if (EFI_ERROR(restored)) {
        // Says where the old file waits; the next write puts it back.
        AsciiPrint("File %s rename error 0x%x\n", aside_path, shown_status(restored));
      }
    }
    return status;
  }
  // The new file is in place; an old file that will not go is reported,
  // and the next write of this path deletes it.
  if (old_file.get() != NULL) {
    return delete_open_file(old_file, path);
  }
  return EFI_SUCCESS;
}

EFI_STATUS file_copy(EFI_FILE_PROTOCOL *source_root, const CHAR16 *source_path,
                     EFI_FILE_PROTOCOL *dest_root, const CHAR16 *dest_path)
{
  VOID *data;
  UINTN size;
  EFI_STATUS status = file_read_all(source_root, source_path, &data, &size);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = file_write_all(dest_root, dest_path, data, size);
  FreePool(data);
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
