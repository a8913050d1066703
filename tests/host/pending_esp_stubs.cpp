// TEMPORARY, test-only: see pending_esp_stubs.h.
#include "pending_esp_stubs.h"

#include "esp/file_primitives.h"
#include "preboot/program_state.h"

extern "C" {
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
}

namespace pending {

namespace {

EspVolumeStub esp_stub;
ImageStub images;

// Notes the path and parent before deciding whether the load succeeds, so a test can see what was
// tried even when the answer is EFI_NOT_FOUND.
EFI_STATUS EFIAPI stub_load_image(BOOLEAN boot_policy, EFI_HANDLE parent,
                                  EFI_DEVICE_PATH_PROTOCOL *path, VOID *source, UINTN size,
                                  EFI_HANDLE *image)
{
  EFI_STATUS status;
  // An injected failure returns before anything is noted.
  if (fake::enter_call(fake::Call::LoadImage, &status)) {
    return status;
  }
  (void)boot_policy;
  (void)source;
  (void)size;
  if (path == nullptr || image == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 *text = ConvertDevicePathToText(path, FALSE, FALSE);
  // A path that gives no text is noted as an empty string, which keeps loaded_paths and parents in
  // step.
  images.loaded_paths.emplace_back(text != nullptr ? reinterpret_cast<char16_t *>(text) : u"");
  if (text != nullptr) {
    FreePool(text);
  }
  images.parents.push_back(parent);
  if (images.entry_point == nullptr) {
    return EFI_NOT_FOUND;
  }
  *image = fake::fw().new_handle("loaded image");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI stub_start_image(EFI_HANDLE image, UINTN *exit_size, CHAR16 **exit_data)
{
  EFI_STATUS status;
  if (fake::enter_call(fake::Call::StartImage, &status)) {
    return status;
  }
  (void)exit_size;
  (void)exit_data;
  if (!fake::fw().is_handle(image) || images.entry_point == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Noted before the entry point runs, so the entry point itself already finds its handle in the
  // list.
  images.started.push_back(image);
  return images.entry_point(image);
}

}  // namespace

EspVolumeStub &esp_volume_stub()
{
  return esp_stub;
}

ImageStub &image_stub()
{
  return images;
}

// The two functions go into the current fake firmware's table, so call this once the machine under
// test has been set up.
void reset_stubs()
{
  esp_stub = EspVolumeStub();
  images = ImageStub();
  fake::fw().boot_services.LoadImage = stub_load_image;
  fake::fw().boot_services.StartImage = stub_start_image;
}

}  // namespace pending

EFI_STATUS get_esp_volume()
{
  pending::EspVolumeStub &stub = pending::esp_volume_stub();
  stub.calls++;
  // On failure the globals keep their old values; the call is counted either way.
  if (!EFI_ERROR(stub.status)) {
    esp_device = stub.device;
    esp_root = stub.root;
  }
  return stub.status;
}
