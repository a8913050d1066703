// Fake volumes with FAT behaviour, for tests: set up from a few lines,
// compared whole afterwards.
//
//   fake::add_volume("ESP", {"\\EFI\\Microsoft\\Boot\\bootmgfw.efi=MS", "\\EFI\\Tarvex\\"});
//   ... run the program ...
//   EXPECT_EQ(fake::tree("ESP"), (fake::Tree{"\\EFI\\Microsoft\\Boot\\bootmgfw.efi=MS", ...}));
//
// A line is "path=bytes" for a file (everything after the first '=' is its
// contents, NULs included) or "path\" for a directory; parent directories
// are implied. Names match case-insensitively and keep the case they were
// created with, as on FAT. Paths here are UTF-8.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <Uefi.h>
#include <Guid/FileInfo.h>
#include <Guid/FileSystemInfo.h>
#include <Protocol/DevicePath.h>
#include <Protocol/SimpleFileSystem.h>
}

namespace fake {

// A whole volume in the syntax of the set-up lines; only empty directories
// appear as "path\", the others are implied by what they hold.
using Tree = std::set<std::string>;

constexpr uint64_t kUnlimited = UINT64_MAX;

// VYR_HOST_FS=fat in the environment: every volume on a FAT RAM disk.
bool fat_by_default();

struct VolumeOptions {
  bool write_protected = false;
  uint64_t free_bytes = kUnlimited;   // room for file data; beyond it EFI_VOLUME_FULL
  std::string label = "VOLUME";
  // Files take their room in whole clusters of this size (FAT's: 512 to
  // 32768), and EFI_FILE_SYSTEM_INFO reports it as BlockSize. The free
  // room is rounded down to whole clusters.
  uint64_t cluster_size = 1;
  // FAT32 only: the FS information sector's free-cluster count claims this
  // much room (rounded down to clusters), whatever the FAT holds; the
  // driver reports the claim until it counts again.
  uint64_t claimed_free_bytes = kUnlimited;
  // On a FAT RAM disk that EDK II's own FAT driver serves (tests/host/fat),
  // set up and read back through the driver; the calls below work alike.
  bool fat = fat_by_default();
  // There: the clusters of the volume mkfs.fat makes (512: FAT32, 4096:
  // FAT16, as 40 MiB of them are too few for FAT32).
  uint64_t fat_cluster_size = 512;
};

// A new device handle, the next in the firmware's handle order, with a
// simple file system and a device path (a GPT hard-drive node, then the end).
EFI_HANDLE add_volume(const std::string &name, const std::vector<std::string> &lines,
                      const VolumeOptions &options = {});
EFI_HANDLE volume_device(const std::string &name);
// The volume's device path: its hard-drive node and the end node.
std::vector<uint8_t> volume_device_path(const std::string &name);

Tree tree(const std::string &volume);
// The bytes of a file; nullopt when no file is there.
std::optional<std::string> file_bytes(const std::string &volume, const std::string &path);
// Adds or replaces one file (as a set-up line would).
void put_file(const std::string &volume, const std::string &path, const std::string &bytes);

// EFI_FILE_READ_ONLY, EFI_FILE_HIDDEN, ... of an existing file or directory.
void set_attributes(const std::string &volume, const std::string &path, uint64_t attributes);
uint64_t attributes(const std::string &volume, const std::string &path);
void set_write_protected(const std::string &volume, bool write_protected);
// The volume runs full after this many more bytes of file data (rounded
// down to whole clusters).
void set_free_bytes(const std::string &volume, uint64_t bytes);
// The creation time as GetInfo reports it; FAT's optional creation date
// left 0 reads back as {1980, 0, 0}, a time SetInfo refuses. On a FAT RAM
// disk that time zeroes the date and time in the file's directory entry,
// as some tools leave them.
void set_create_time(const std::string &volume, const std::string &path, const EFI_TIME &time);
uint64_t free_bytes(const std::string &volume);
// The volume's cluster, as EFI_FILE_SYSTEM_INFO reports it (BlockSize):
// the unit of its room.
uint64_t cluster_size(const std::string &volume);
// A damaged volume (not on FAT RAM disks): the directory entry claims this size whatever the file
// holds. GetInfo reports it; Read delivers only the bytes that are there.
void set_claimed_size(const std::string &volume, const std::string &path, uint64_t size);
// An odd file system: GetInfo asks for this many bytes for any file's
// EFI_FILE_INFO, whatever the record needs, and fills only what fits.
void set_info_probe_size(const std::string &volume, size_t size);
// A file system that is not FAT: paths of up to this many units, counted as
// FAT counts its 260 ("X:", the path and its NUL).
void set_path_limit(const std::string &volume, size_t units);
// An odd file system: EFI_FILE_SYSTEM_INFO reports this BlockSize, whatever
// the clusters its room is counted in.
void set_reported_block_size(const std::string &volume, UINT32 block_size);

// Bytes of file data that Read delivered and Write took, and the bytes of
// the files that LoadImage loaded, since the firmware was reset.
struct FileTraffic {
  uint64_t read = 0;
  uint64_t written = 0;
  uint64_t loaded = 0;
};
FileTraffic &file_traffic();

// Opens the volume's root for the test's own use; it is not counted as leaked.
EFI_FILE_PROTOCOL *open_root(const std::string &volume);
// File handles (roots included) open now, the test's own included.
size_t open_file_count();
// One line per open handle that is neither the test's own nor in `kept`
// (the roots the program keeps for the run); "" when none.
std::string leaked_files(std::initializer_list<const void *> kept);

// For the rest of the fake: the volume whose device path begins `path`.
struct VolumeMatch {
  std::string name;
  EFI_HANDLE device;
  size_t prefix_size;   // bytes of `path` that are the volume's own nodes
};
bool match_volume(const EFI_DEVICE_PATH_PROTOCOL *path, VolumeMatch *match);
// Looks a file up as Open would; the path as stored (its case) on success.
std::optional<std::string> find_file(const std::string &volume, const std::u16string &path,
                                     std::string *stored_path = nullptr);
std::u16string to_u16(const std::string &text);
std::string to_utf8(const std::u16string &text);

}  // namespace fake
