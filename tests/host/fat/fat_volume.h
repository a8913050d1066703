// A fake volume on a FAT RAM disk: fake/file_system.cpp hands each of its
// calls for such a volume to these. The program reaches the driver's file
// protocol through a thin wrapper that counts and fails calls as the fake's
// own volumes do and keeps track of open handles; the test's own look-ups
// go to the driver directly and are not counted.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "fake/file_system.h"
#include "fat/fat_disk.h"

namespace fake::fat {

// Formats a RAM disk on `device`, connects the FAT driver, sets the lines
// up through it and puts the wrapper's file system on the handle.
void add_volume(const std::string &name, EFI_HANDLE device, const std::vector<std::string> &lines,
                const VolumeOptions &options);
// A volume on a disk that holds `image` as it is (one a power cut left).
void add_volume_from_image(const std::string &name, EFI_HANDLE device,
                           const fat_disk::Image &image);
bool is_fat(const std::string &name);
fat_disk::Disk &disk(const std::string &name);
// Stops and starts the driver on the disk again, as after a media change,
// changing the image in between; the wrapper's open handles are opened
// again by their paths.
void remount(const std::string &name,
             const std::function<void(fat_disk::Image &)> &change = nullptr);

Tree tree(const std::string &name);
std::optional<std::string> file_bytes(const std::string &name, const std::string &path);
void put_file(const std::string &name, const std::string &path, const std::string &bytes);
void make_directory(const std::string &name, const std::string &path);
void set_attributes(const std::string &name, const std::string &path, uint64_t attributes);
uint64_t attributes(const std::string &name, const std::string &path);
void set_write_protected(const std::string &name, bool write_protected);
void set_free_bytes(const std::string &name, uint64_t bytes);
void set_claimed_free_bytes(const std::string &name, uint64_t bytes);
void set_reported_block_size(const std::string &name, UINT32 block_size);
// What tree() shows, followed by the status, for a file it cannot read.
inline const std::string kUnreadable = "<unreadable> ";
uint64_t free_bytes(const std::string &name);
uint64_t cluster_size(const std::string &name);
void set_create_time(const std::string &name, const std::string &path, const EFI_TIME &time);
EFI_FILE_PROTOCOL *open_root(const std::string &name);
size_t open_file_count();
std::string leaked_files(std::initializer_list<const void *> kept);
std::optional<std::string> find_file(const std::string &name, const std::u16string &path,
                                     std::string *stored_path);

}  // namespace fake::fat
