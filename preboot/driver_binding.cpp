#include "preboot/driver_binding.h"

#include "esp/esp_paths.h"
#include "esp/volumes.h"
#include "preboot/guards.h"
#include "preboot/program_state.h"

extern "C" {
#include <Protocol/LoadedImage.h>
}

BOOLEAN find_drv_protocol_handle(EFI_HANDLE *handle)
{
  UINTN count = 0;
  EFI_HANDLE *handles = NULL;
  EFI_STATUS status =
      gBS->LocateHandleBuffer(ByProtocol, &gVyrDrvProtocolGuid, NULL, &count, &handles);
  if (EFI_ERROR(status)) {
    return FALSE;
  }
  // Ours only on success, as a failed call promises nothing of the buffer.
  pool_ptr<EFI_HANDLE> buffer(handles);
  *handle = handles[0];
  return TRUE;
}

// The texts of one of the two loads; with_path: each failure line names
// the file first.
struct load_texts {
  const CHAR8 *no_device_path;
  const CHAR8 *load_failed;
  const CHAR8 *start_failed;
  BOOLEAN with_path;
};

static void print_failure(const load_texts &texts, const CHAR8 *format, const CHAR16 *path,
                          EFI_STATUS status)
{
  if (texts.with_path) {
    report_status(format, path, status);
  } else {
    report_status(format, status);
  }
}

// The file at `path` on `device`, loaded with `parent` as its parent and
// started. EDK II's StartImage unloads a driver that fails to start, so
// the handle is then gone too.
static EFI_STATUS load_and_start(EFI_HANDLE parent, EFI_HANDLE device, const CHAR16 *path,
                                 const load_texts &texts, EFI_HANDLE *loaded)
{
  pool_ptr<EFI_DEVICE_PATH_PROTOCOL> file_path(FileDevicePath(device, path));
  if (file_path.get() == NULL) {
    AsciiPrint(texts.no_device_path);
    return EFI_OUT_OF_RESOURCES;
  }
  image_guard image;
  EFI_STATUS status = image.load(parent, file_path.get(), NULL, 0);
  // LoadImage keeps what it needs of the path: freed before the image runs.
  file_path.reset();
  *loaded = NULL;
  if (EFI_ERROR(status)) {
    print_failure(texts, texts.load_failed, path, status);
    return status;
  }
  // Started, the image is the firmware's: a driver stays resident, one that
  // fails to start is unloaded by StartImage.
  *loaded = image.release();
  status = gBS->StartImage(*loaded, NULL, NULL);
  if (EFI_ERROR(status)) {
    *loaded = NULL;
    print_failure(texts, texts.start_failed, path, status);
    return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS load_and_start_image(EFI_HANDLE image, const CHAR16 *path, EFI_HANDLE *loaded)
{
  EFI_STATUS status = find_own_image();
  if (EFI_ERROR(status)) {
    return report_status("Error: LoadedImageProtocol 0x%x\n", status);
  }
  const load_texts texts = {"error: FileDevicePath failed\n", "error: LoadImage failed 0x%x\n",
                            "error: StartImage failed 0x%x\n", FALSE};
  return load_and_start(image, own_image->DeviceHandle, path, texts, loaded);
}

// Loads and starts the driver from the ESP; the driver stays resident.
static EFI_STATUS load_driver_from_esp(EFI_HANDLE *driver_handle)
{
  EFI_STATUS status = get_esp_volume();
  if (EFI_ERROR(status)) {
    return status;
  }
  const load_texts texts = {"Error: FileDevicePath() failed\n", "Error: LoadImage %s failed 0x%x\n",
                            "Error: StartImage() %s failed 0x%x\n", TRUE};
  return load_and_start(image_handle, esp_device, ESP_DRIVER, texts, driver_handle);
}

// The interface on the driver's handle, of the one revision this program
// speaks. *wrong_revision tells a driver of another revision from a
// missing interface.
static EFI_STATUS driver_interface(EFI_HANDLE driver_handle, VYR_DRV_PROTOCOL **drv_prot,
                                   BOOLEAN *wrong_revision)
{
  *wrong_revision = FALSE;
  VYR_DRV_PROTOCOL *found;
  EFI_STATUS status = gBS->HandleProtocol(driver_handle, &gVyrDrvProtocolGuid,
                                          reinterpret_cast<VOID **>(&found));
  if (EFI_ERROR(status)) {
    return report_status("Error: cannot get driver interface 0x%lx\n", status);
  }
  if (found->revision != VYR_DRV_PROTOCOL_REVISION) {
    AsciiPrint("Error: wrong vyrdrv.efi revision (%d). Expected %d\n", found->revision,
               VYR_DRV_PROTOCOL_REVISION);
    *wrong_revision = TRUE;
    return EFI_INCOMPATIBLE_VERSION;
  }
  *drv_prot = found;
  return EFI_SUCCESS;
}

EFI_STATUS bind_driver_at_boot(EFI_HANDLE image, VYR_DRV_PROTOCOL **drv_prot)
{
  EFI_HANDLE driver_handle = NULL;
  if (!find_drv_protocol_handle(&driver_handle)) {
    EFI_STATUS status = load_and_start_image(image, ESP_DRIVER, &driver_handle);
    if (EFI_ERROR(status)) {
      return report_status("Error: cannot load block driver 0x%llx\n", status);
    }
  }
  BOOLEAN wrong_revision;
  return driver_interface(driver_handle, drv_prot, &wrong_revision);
}

EFI_STATUS get_drv_protocol(VYR_DRV_PROTOCOL **drv_prot)
{
  EFI_HANDLE driver_handle = NULL;
  if (!find_drv_protocol_handle(&driver_handle)) {
    EFI_STATUS status = load_driver_from_esp(&driver_handle);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  BOOLEAN wrong_revision;
  EFI_STATUS status = driver_interface(driver_handle, drv_prot, &wrong_revision);
  if (wrong_revision) {
    AsciiPrint("Try to select \"Bootloader recovery\" option to update vyrdrv.efi, then "
               "reboot.\n");
  }
  return status;
}
