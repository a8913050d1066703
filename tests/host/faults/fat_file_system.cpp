// The sweep's second file system: every volume a RAM disk that EDK II's own
// FAT driver serves, kept between runs as its disk image.
#include <string>

#include "fake/file_system.h"
#include "fat/fat_disk.h"
#include "fat/fat_integrity.h"
#include "faults/sweep.h"

namespace {

EFI_HANDLE add_fat_volume(const std::string &volume, const std::vector<std::string> &lines,
                          const fake::VolumeOptions &options)
{
  fake::VolumeOptions on_fat = options;
  on_fat.fat = true;
  return fake::add_volume(volume, lines, on_fat);
}

// The image as its size, then each block that is not all zero after its number.
std::string keep_fat(const std::string &volume)
{
  const fat_disk::Image &image = fat_disk::disk_of(volume).image;
  std::string kept = std::to_string(image.blocks) + ";";
  for (const auto &block : image.data) {
    kept += std::to_string(block.first) + ":" + block.second;
  }
  return kept;
}

fat_disk::Image image_of(const std::string &kept)
{
  fat_disk::Image image;
  size_t at = kept.find(';');
  image.blocks = std::stoull(kept.substr(0, at));
  at++;
  while (at < kept.size()) {
    const size_t colon = kept.find(':', at);
    const uint64_t number = std::stoull(kept.substr(at, colon - at));
    image.data[number] = kept.substr(colon + 1, fat_disk::kBlockSize);
    at = colon + 1 + fat_disk::kBlockSize;
  }
  return image;
}

void bring_back_fat(const std::string &volume, const std::string &kept)
{
  fat_disk::mount_image(volume, image_of(kept));
}

std::string integrity_fat(const std::string &kept, uint64_t *lost)
{
  const fat_disk::Integrity found = fat_disk::integrity(image_of(kept));
  *lost = found.lost_clusters;
  return found.problems();
}

std::string fsck_fat(const std::string &volume)
{
  return fat_disk::fsck(fat_disk::disk_of(volume).image);
}

struct Registration {
  Registration()
  {
    sweep::register_file_system(
        {"fat", add_fat_volume, fake::tree, keep_fat, bring_back_fat, fsck_fat, integrity_fat});
  }
} registration;

}  // namespace
