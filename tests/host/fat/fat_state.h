// The per-firmware state of the RAM disks and of the FAT volumes on them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake/fake_firmware.h"
#include "fake/file_protocol.h"
#include "fat/fat_disk.h"

namespace fake {

struct FatFile;
struct FatVolume;

struct FatState {
  bool drivers_loaded = false;
  EFI_HANDLE fat_driver_image = nullptr;
  EFI_HANDLE collation_driver_image = nullptr;
  std::vector<std::unique_ptr<fat_disk::Disk>> disks;
  std::map<std::string, std::unique_ptr<FatVolume>> volumes;
  // Every handle of the run through the wrapper.
  FileHandles<FatFile> handles;
};

FatState &fat_state();

}  // namespace fake
