// TEMPORARY, test-only. Stand-ins until the ESP search (get_esp_volume) and
// the fake firmware's LoadImage/StartImage land in this tree; tests steer
// them here. Removed at merge, with the tests rewired to the real ones.
#pragma once

#include <string>
#include <vector>

#include "fake/fake_firmware.h"
#include "esp/file_primitives.h"

namespace pending {

struct EspVolumeStub {
  EFI_STATUS status = EFI_NOT_FOUND;   // what get_esp_volume returns
  EFI_HANDLE device = nullptr;         // esp_device on success
  EFI_FILE_PROTOCOL *root = nullptr;   // esp_root on success
  unsigned calls = 0;
};

struct ImageStub {
  // LoadImage succeeds only when an image is set here, as if the file
  // existed; otherwise EFI_NOT_FOUND. StartImage runs the entry point.
  EFI_STATUS (*entry_point)(EFI_HANDLE image) = nullptr;
  std::vector<std::u16string> loaded_paths;   // each LoadImage's device path, as text
  std::vector<EFI_HANDLE> parents;
  std::vector<EFI_HANDLE> started;
};

EspVolumeStub &esp_volume_stub();
ImageStub &image_stub();

// A fresh stub state, and LoadImage/StartImage put into the fake's table
// (counted and fault-injected as Call::LoadImage and Call::StartImage).
void reset_stubs();

}  // namespace pending
