#include "esp/image_check.h"

#include "esp/esp_paths.h"
#include "esp/file_primitives.h"
#include "preboot/guards.h"
#include "preboot/program_state.h"

// The firmware's two answers for an image it will not start: not loaded at
// all, or loaded only to be refused by StartImage.
static BOOLEAN is_refusal(EFI_STATUS status)
{
  return status == EFI_ACCESS_DENIED || status == EFI_SECURITY_VIOLATION;
}

// The medium's bytes, loaded as the ESP file they are to become: the
// firmware then judges them by the policy of the disk they will start
// from, not of the stick. Asked whatever the SecureBoot variable says: the
// firmware's own answer is the one the next start gets (setup and audit
// mode let everything through, as Secure Boot off does).
static EFI_STATUS check_image(const CHAR16 *medium_path, const CHAR16 *esp_path)
{
  pool_ptr<VOID> bytes;
  UINTN size;
  EFI_STATUS status = file_read_all(rescue_root, medium_path, bytes.out(), &size);
  if (status == EFI_NOT_FOUND) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(status)) {
    return status;
  }
  pool_ptr<EFI_DEVICE_PATH_PROTOCOL> path(FileDevicePath(esp_device, esp_path));
  if (path.get() == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  image_guard image;
  status = image.load(image_handle, path.get(), bytes.get(), size);
  // Only the firmware's answer is wanted: the image goes before it is told.
  image.reset();
  if (is_refusal(status)) {
    return report_status("Error: file %s refused by the firmware 0x%x\n", medium_path, status);
  }
  return EFI_SUCCESS;
}

EFI_STATUS check_medium_images()
{
  // Every image the recovery would put on the ESP: a GUI the firmware
  // refuses, written over a working one, would leave no prompt to start.
  const CHAR16 *const images[][2] = {
    {RESCUE_DRIVER, ESP_DRIVER},
    {RESCUE_LOADER, ESP_LOADER},
    {RESCUE_GUI, ESP_GUI},
  };
  for (const auto &image : images) {
    const EFI_STATUS status = check_image(image[0], image[1]);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  return EFI_SUCCESS;
}
