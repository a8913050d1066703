// The FAT volume's integrity as the image's bytes hold it, walked here
// rather than asked of fsck.fat (exact and fast enough for every cut of a
// sweep): FAT12, FAT16 and FAT32 as mkfs.fat makes them.
//
//   const fat_disk::Integrity found = fat_disk::integrity(image);
//   EXPECT_EQ(found.problems(), "");     // no shared cluster, no name over a free one
//   found.lost_clusters                  // allocated, reached from no name: allowed
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fat/fat_disk.h"

namespace fat_disk {

struct Integrity {
  std::string fat_type;                // "FAT12", "FAT16", "FAT32"; "" when no FAT volume
  uint64_t cluster_bytes = 0;
  uint64_t clusters = 0;               // data clusters of the volume
  // Two names whose chains meet: "<path> and <path> share cluster N".
  std::vector<std::string> shared;
  // A live name whose chain runs over a free cluster, off the volume, into
  // a bad or reserved value, round in a loop, or ends before its size does.
  std::vector<std::string> broken;
  // Allocated clusters no name reaches (a cut between a chain's allocation
  // and its directory entry leaves these: room lost, nothing damaged).
  uint64_t lost_clusters = 0;
  // Clusters a chain holds beyond its file's size (the tail a cut left
  // before the size was written): reached, but not needed.
  uint64_t excess_clusters = 0;
  // Entries of a directory that are no names (bytes below a space): a
  // cluster the directory grew into still holding a file's bytes, as a cut
  // leaves it when EDK II's driver wrote the FAT before the zeros. Passed
  // over, and counted.
  uint64_t stale_entries = 0;
  uint64_t used_clusters = 0;          // every cluster the FAT marks allocated
  uint64_t files = 0;
  uint64_t directories = 0;

  // The findings that mean damage, one a line; "" for none.
  std::string problems() const;
};

Integrity integrity(const Image &image);

}  // namespace fat_disk
