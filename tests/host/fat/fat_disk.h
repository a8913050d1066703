// A RAM disk for EDK II's own FAT driver (FatPkg/EnhancedFatDxe, built
// unchanged into the test bed): Block I/O and Disk I/O on a fake handle over
// an image held in memory, the driver connected through its own driver
// binding, and faults and power cuts at the block level.
//
//   fat_disk::Disk *disk = fat_disk::attach(handle, fat_disk::blank());
//   fat_disk::connect(*disk);          // the driver puts a file system on the handle
//   disk->fail(fat_disk::Op::Write, 3, EFI_DEVICE_ERROR, fat_disk::kForever);
//   disk->on_write = [&](uint64_t nth, uint64_t block) { cuts.push_back(disk->image); };
//   ... run the program ...
//   fat_disk::fsck(cuts[0]);           // what fsck.fat -n finds in the image as it stood
//
// The fake's volumes can live on such a disk (fake::VolumeOptions::fat, or
// VYR_HOST_FS=fat for every volume): fake/file_system.h then answers through
// the driver.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <Uefi.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DiskIo.h>
#include <Protocol/SimpleFileSystem.h>
}

namespace fat_disk {

constexpr uint32_t kBlockSize = 512;
constexpr uint64_t kForever = UINT64_MAX;

// A disk image: its size and the blocks that are not all zero.
struct Image {
  uint64_t blocks = 0;
  std::map<uint64_t, std::string> data;   // block number -> kBlockSize bytes
  bool operator==(const Image &other) const
  {
    return blocks == other.blocks && data == other.data;
  }
};

// A FAT32 image as mkfs.fat makes it (40 MiB, 512-byte clusters, as on a
// small ESP), made once per process.
const Image &blank();
// The same size in clusters of `cluster_bytes` (up to 512: blank()); 4 KiB
// clusters make it FAT16.
const Image &blank_of(uint64_t cluster_bytes);
// A new image as `mkfs.fat -C OPTIONS -S 512` makes it, of `kib` KiB.
Image format(const std::string &options, uint64_t kib);
void save(const Image &image, const std::string &path);
Image load(const std::string &path);
// What `fsck.fat -n` reports on the image; "" when it exits clean.
std::string fsck(const Image &image);

enum class Op { Read, Write };

struct Disk {
  Image image;
  bool read_only = false;
  // Blocks read and written since the disk was made (a write of n blocks
  // counts n, in ascending block order).
  uint64_t reads = 0;
  uint64_t writes = 0;
  // After each block written: which write it was (1-based) and its block.
  std::function<void(uint64_t nth, uint64_t block)> on_write;

  // The nth block read or write (1-based, counted as above) and the
  // times-1 after it fail with `status`; kForever: a disk that keeps failing.
  void fail(Op op, uint64_t nth, EFI_STATUS status, uint64_t times = 1)
  {
    faults.push_back({op, nth, times, status});
  }
  struct Fault {
    Op op;
    uint64_t nth;
    uint64_t times;
    EFI_STATUS status;
  };
  std::vector<Fault> faults;

  EFI_HANDLE handle = nullptr;
  EFI_BLOCK_IO_MEDIA media = {};
  EFI_BLOCK_IO_PROTOCOL block_io = {};
  EFI_DISK_IO_PROTOCOL disk_io = {};
  bool connected = false;
  // The driver's file system, and what the handle carries in its place
  // (the fake's counting wrapper), if anything.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *driver_fs = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *stand_in = nullptr;
};

// Puts Block I/O and Disk I/O over `image` on `handle` (a new handle when
// null). The disk lives as long as the fake firmware.
Disk *attach(EFI_HANDLE handle, const Image &image, bool read_only = false);
Disk *disk_on(EFI_HANDLE handle);

// Loads the FAT and English collation drivers into the firmware (once per
// firmware) and runs the FAT driver's Supported and Start on the disk's
// handle; on success the handle carries the driver's simple file system.
EFI_STATUS connect(Disk &disk);
// The driver's Stop: the file system leaves the handle.
EFI_STATUS disconnect(Disk &disk);

// For the sweeps, on the fake's volumes (fake/file_system.h):
// The disk under a volume that lives on one (fake::VolumeOptions::fat).
Disk &disk_of(const std::string &volume);
// A new volume `name` on a new RAM disk that holds `image` as it is (the
// image a cut left), mounted afresh by the driver; it comes last in the
// firmware's handle order.
EFI_HANDLE mount_image(const std::string &name, const Image &image);
// Puts `image` back under a volume, as after a media change: the driver
// mounts it afresh and open handles are opened again by their paths.
void restore(const std::string &volume, const Image &image);

}  // namespace fat_disk
