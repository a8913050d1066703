#include "preboot/driver_binding.h"

#include "esp/file_primitives.h"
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
  *handle = handles[0];
  FreePool(handles);
  return TRUE;
}

EFI_STATUS load_and_start_image(EFI_HANDLE image, const CHAR16 *path, EFI_HANDLE *loaded)
{
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image;
  EFI_STATUS status = gBS->HandleProtocol(image, &gEfiLoadedImageProtocolGuid,
                                          reinterpret_cast<VOID **>(&loaded_image));
  if (EFI_ERROR(status)) {
    AsciiPrint("Error: LoadedImageProtocol 0x%x\n", shown_status(status));
    return status;
  }

  EFI_DEVICE_PATH_PROTOCOL *file_path = FileDevicePath(loaded_image->DeviceHandle, path);
  if (file_path == NULL) {
    AsciiPrint("error: FileDevicePath failed\n");
    return EFI_OUT_OF_RESOURCES;
  }
  status = gBS->LoadImage(FALSE, image, file_path, NULL, 0, loaded);
  FreePool(file_path);
  if (EFI_ERROR(status)) {
    AsciiPrint("error: LoadImage failed 0x%x\n", shown_status(status));
    *loaded = NULL;
    return status;
  }

  // A driver that failed to start stays loaded.
  status = gBS->StartImage(*loaded, NULL, NULL);
  if (EFI_ERROR(status)) {
    *loaded = NULL;
    AsciiPrint("error: StartImage failed 0x%x\n", shown_status(status));
    return status;
  }
  return status;
}

// Loads and starts the driver from the ESP; the driver stays resident.
static EFI_STATUS load_driver_from_esp(EFI_HANDLE *driver_handle)
{
  EFI_STATUS status = get_esp_volume();
  if (EFI_ERROR(status)) {
    return status;
  }
  EFI_DEVICE_PATH_PROTOCOL *file_path = FileDevicePath(esp_device, VYR_DRV_IMAGE_PATH);
  if (file_path == NULL) {
    AsciiPrint("Error: FileDevicePath() failed\n");
    return EFI_OUT_OF_RESOURCES;
  }
  status = gBS->LoadImage(FALSE, image_handle, file_path, NULL, 0, driver_handle);
  FreePool(file_path);
  if (EFI_ERROR(status)) {
    AsciiPrint("Error: LoadImage %s failed 0x%x\n", VYR_DRV_IMAGE_PATH, shown_status(status));
    return status;
  }
  status = gBS->StartImage(*driver_handle, NULL, NULL);
  if (EFI_ERROR(status)) {
    AsciiPrint("Error: StartImage() %s failed 0x%x\n", VYR_DRV_IMAGE_PATH, shown_status(status));
    return status;
  }
  return EFI_SUCCESS;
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

  VYR_DRV_PROTOCOL *found;
  EFI_STATUS status = gBS->HandleProtocol(driver_handle, &gVyrDrvProtocolGuid,
                                          reinterpret_cast<VOID **>(&found));
  if (EFI_ERROR(status)) {
    AsciiPrint("Error: cannot get driver interface 0x%lx\n",
               static_cast<UINT64>(shown_status(status)));
    return status;
  }
  if (found->revision != VYR_DRV_PROTOCOL_REVISION) {
    AsciiPrint("Error: wrong vyrdrv.efi revision (%d). Expected %d\n", found->revision,
               VYR_DRV_PROTOCOL_REVISION);
    AsciiPrint("Try to select \"Bootloader recovery\" option to update vyrdrv.efi, then "
               "reboot.\n");
    return EFI_INCOMPATIBLE_VERSION;
  }
  *drv_prot = found;
  return EFI_SUCCESS;
}
