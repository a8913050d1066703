// Volumes and whole-file primitives on the ESP and the rescue medium.
#include "esp/file_primitives.h"

#include "esp/esp_paths.h"
#include "preboot/guards.h"
#include "preboot/program_state.h"

#define MODE_READ       EFI_FILE_MODE_READ
#define MODE_READ_WRITE (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE)
#define MODE_CREATE     (EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE)

// New contents are written next to the file under the first suffix, and
// the old file is renamed to the second until the new one has its name, so
// that a full or failing volume never costs the old file.
#define TEMP_SUFFIX  ".tmp"
#define ASIDE_SUFFIX ".old"
#define SUFFIX_CHARS 4
// No FAT path is longer (EDK II's EFI_PATH_STRING_LENGTH); bounds the
// temporary name's buffer.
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
    AsciiPrint("File %s delete error 0x%x\n", path, status);
    return EFI_ACCESS_DENIED;
  }
  if (EFI_ERROR(status)) {
    AsciiPrint("File %s delete error 0x%x\n", path, status);
    return status;
  }
  return EFI_SUCCESS;
}

// Drops a temporary file on a failure path; the failure already reported wins.
static void discard(file_handle &file)
{
  EFI_FILE_PROTOCOL *handle = file.release();
  handle->Delete(handle);
}

// The file's own information record with `name` in place of its name,
// ready for the SetInfo that renames it.
static EFI_STATUS renamed_info(EFI_FILE_PROTOCOL *file, const CHAR16 *name,
                               pool_ptr<EFI_FILE_INFO> &renamed)
{
  UINTN size = 0;
  EFI_STATUS status = file->GetInfo(file, &gEfiFileInfoGuid, &size, NULL);
  if (status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(status) ? status : EFI_PROTOCOL_ERROR;
  }
  if (size < SIZE_OF_EFI_FILE_INFO) {
    return EFI_PROTOCOL_ERROR;
  }
  pool_ptr<EFI_FILE_INFO> current(static_cast<EFI_FILE_INFO *>(AllocatePool(size)));
  if (current.get() == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  status = file->GetInfo(file, &gEfiFileInfoGuid, &size, current.get());
  if (EFI_ERROR(status)) {
    return status;
  }
  const UINTN name_size = StrSize(name);
  renamed.reset(static_cast<EFI_FILE_INFO *>(AllocatePool(SIZE_OF_EFI_FILE_INFO + name_size)));
  if (renamed.get() == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(renamed.get(), current.get(), SIZE_OF_EFI_FILE_INFO);
  renamed.get()->Size = SIZE_OF_EFI_FILE_INFO + name_size;
  CopyMem(renamed.get()->FileName, name, name_size);
  return EFI_SUCCESS;
}

EFI_STATUS open_volume(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, EFI_FILE_PROTOCOL **root)
{
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *file_system;
  EFI_STATUS status = gBS->HandleProtocol(loaded_image->DeviceHandle,
                                          &gEfiSimpleFileSystemProtocolGuid,
                                          reinterpret_cast<VOID **>(&file_system));
  if (EFI_ERROR(status)) {
    AsciiPrint("Error: FileSystemProtocol 0x%x\n", status);
    return status;
  }
  status = file_system->OpenVolume(file_system, root);
  if (EFI_ERROR(status)) {
    AsciiPrint("Error: OpenVolume 0x%x\n", status);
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
    AsciiPrint("%a error: LocateHandleBuffer() failed 0x%x\n", "get_esp_volume", status);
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
    AsciiPrint("File %s Open() error 0x%x\n", path, status);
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
    AsciiPrint("File %s GetInfo() error 0x%x\n", path, status);
    return status;
  }
  pool_ptr<EFI_FILE_INFO> info(static_cast<EFI_FILE_INFO *>(AllocatePool(info_size)));
  if (info.get() == NULL) {
    AsciiPrint(" AllocatePool() error size=%d\n", info_size);
    return EFI_OUT_OF_RESOURCES;
  }
  status = file->GetInfo(file.get(), &gEfiFileInfoGuid, &info_size, info.get());
  if (EFI_ERROR(status)) {
    AsciiPrint("File %s GetInfo() error2 0x%x\n", path, status);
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
    AsciiPrint("Read 0x%x\n", status);
    return status;
  }
  file.reset();
  *buffer = data.release();
  *size = length;
  return EFI_SUCCESS;
}

// path followed by suffix, into a buffer of PATH_MAX_CHARS + 1 units.
static void suffixed_path(const CHAR16 *path, UINTN length, const CHAR16 *suffix,
                          CHAR16 *out)
{
  CopyMem(out, path, length * sizeof(CHAR16));
  CopyMem(out + length, suffix, (SUFFIX_CHARS + 1) * sizeof(CHAR16));
}

// Removes a file left under this name by an earlier failure.
static EFI_STATUS remove_stale(EFI_FILE_PROTOCOL *root, const CHAR16 *stale, const CHAR16 *path)
{
  file_handle file;
  if (EFI_ERROR(open_path(root, stale, MODE_READ_WRITE, 0, file))) {
    return EFI_SUCCESS;
  }
  return delete_open_file(file, path);
}

EFI_STATUS file_write_all(EFI_FILE_PROTOCOL *root, const CHAR16 *path, const VOID *buffer,
                          UINTN size)
{
  // The temporary file and the old file's aside name sit in the same
  // directory, so that SetInfo can rename them into place.
  const UINTN length = StrLen(path);
  const CHAR16 *name = path + length;
  while (name > path && name[-1] != u'\\') {
    name--;
  }
  if (*name == 0 || length > PATH_MAX_CHARS || SUFFIX_CHARS > PATH_MAX_CHARS - length) {
    AsciiPrint("File %s Open() error 0x%x\n", path, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 temp_path[PATH_MAX_CHARS + 1];
  CHAR16 aside_path[PATH_MAX_CHARS + 1];
  suffixed_path(path, length, STR16(TEMP_SUFFIX), temp_path);
  suffixed_path(path, length, STR16(ASIDE_SUFFIX), aside_path);
  const CHAR16 *aside_name = aside_path + (name - path);

  // An old file that exists but cannot be opened for writing (read-only,
  // write-protected) cannot be replaced: stop before writing anything.
  file_handle old_file;
  EFI_STATUS status = open_path(root, path, MODE_READ_WRITE, 0, old_file);
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND) {
    AsciiPrint("File %s Open() error 0x%x\n", path, status);
    return status;
  }

  status = remove_stale(root, temp_path, path);
  if (EFI_ERROR(status)) {
    return status;
  }
  file_handle temp;
  status = open_path(root, temp_path, MODE_CREATE, 0, temp);
  if (EFI_ERROR(status)) {
    AsciiPrint("File %s Open() error 0x%x\n", path, status);
    return status;
  }
  UINTN written = size;
  status = temp->Write(temp.get(), &written, const_cast<VOID *>(buffer));
  if (!EFI_ERROR(status) && written != size) {
    status = EFI_DEVICE_ERROR;
  }
  // On the disk before the old file goes.
  if (!EFI_ERROR(status)) {
    status = temp->Flush(temp.get());
  }
  if (EFI_ERROR(status)) {
    AsciiPrint("File %s write error 0x%x\n", path, status);
    discard(temp);
    return status;
  }

  // Every record the renames need is ready before the first one, so that
  // the way back needs no memory.
  pool_ptr<EFI_FILE_INFO> renamed;
  pool_ptr<EFI_FILE_INFO> aside;
  pool_ptr<EFI_FILE_INFO> back;
  status = renamed_info(temp.get(), name, renamed);
  if (!EFI_ERROR(status) && old_file.get() != NULL) {
    status = renamed_info(old_file.get(), aside_name, aside);
    if (!EFI_ERROR(status)) {
      status = renamed_info(old_file.get(), name, back);
    }
  }
  if (EFI_ERROR(status)) {
    AsciiPrint("File %s rename error 0x%x\n", path, status);
    discard(temp);
    return status;
  }

  // The old file steps aside rather than going at once: if the new one
  // cannot take its name, it comes back.
  if (old_file.get() != NULL) {
    status = remove_stale(root, aside_path, path);
    if (EFI_ERROR(status)) {
      discard(temp);
      return status;
    }
    status = old_file->SetInfo(old_file.get(), &gEfiFileInfoGuid,
                               static_cast<UINTN>(aside.get()->Size), aside.get());
    if (EFI_ERROR(status)) {
      AsciiPrint("File %s rename error 0x%x\n", path, status);
      discard(temp);
      return status;
    }
  }
  status = temp->SetInfo(temp.get(), &gEfiFileInfoGuid, static_cast<UINTN>(renamed.get()->Size),
                         renamed.get());
  if (EFI_ERROR(status)) {
    AsciiPrint("File %s rename error 0x%x\n", path, status);
    if (old_file.get() != NULL &&
        EFI_ERROR(old_file->SetInfo(old_file.get(), &gEfiFileInfoGuid,
                                    static_cast<UINTN>(back.get()->Size), back.get()))) {
      // Neither name could be given back: both copies stay, under the
      // temporary and the aside name.
      return status;
    }
    discard(temp);
    return status;
  }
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
    AsciiPrint("File %s delete error 0x%x\n", path, status);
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
    AsciiPrint("Directory %s create error 0x%x\n", path, status);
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
