// The integrity judge of FAT images against fsck.fat -n, on volumes that
// EDK II's FAT driver filled (FAT12, FAT16 in 4 KiB clusters, FAT32 in
// 512-byte ones), each then damaged by hand as a torn Delete or a later
// write over its freed clusters would leave it: both must see the same.
#include "fake/firmware_test.h"

#include <cstring>

#include "fake/file_system.h"
#include "fat/fat_disk.h"
#include "fat/fat_integrity.h"

namespace {

// The geometry, enough to change FAT entries and directory entries.
struct Geometry {
  uint32_t fat_start = 0;   // bytes
  uint32_t fat_bytes = 0;
  uint32_t fats = 0;
  int bits = 0;
};

std::string &block_of(fat_disk::Image &image, uint64_t number)
{
  std::string &b = image.data[number];
  b.resize(fat_disk::kBlockSize, '\0');
  return b;
}

uint8_t &byte_at(fat_disk::Image &image, uint64_t offset)
{
  return reinterpret_cast<uint8_t &>(
      block_of(image, offset / fat_disk::kBlockSize)[offset % fat_disk::kBlockSize]);
}

Geometry geometry(fat_disk::Image &image, int bits)
{
  auto u16 = [&](uint64_t at) { return byte_at(image, at) | (byte_at(image, at + 1) << 8); };
  Geometry g;
  g.fat_start = u16(14) * 512;
  g.fats = byte_at(image, 16);
  g.fat_bytes = (u16(22) != 0 ? u16(22) : u16(36) | (u16(38) << 16)) * 512;
  g.bits = bits;
  return g;
}

// The entry of `cluster` in every FAT.
void set_fat(fat_disk::Image &image, const Geometry &g, uint32_t cluster, uint32_t value)
{
  for (uint32_t f = 0; f < g.fats; f++) {
    const uint64_t table = g.fat_start + uint64_t{f} * g.fat_bytes;
    if (g.bits == 12) {
      const uint64_t at = table + cluster + cluster / 2;
      uint32_t pair = byte_at(image, at) | (byte_at(image, at + 1) << 8);
      pair = (cluster & 1) != 0 ? (pair & 0x000F) | (value << 4) : (pair & 0xF000) | value;
      byte_at(image, at) = static_cast<uint8_t>(pair);
      byte_at(image, at + 1) = static_cast<uint8_t>(pair >> 8);
    } else {
      const int bytes = g.bits / 8;
      for (int i = 0; i < bytes; i++) {
        byte_at(image, table + uint64_t{cluster} * bytes + i) = static_cast<uint8_t>(value >> (8 * i));
      }
    }
  }
}

// The offset of a short name's directory entry ("A       TXT").
uint64_t entry_of(fat_disk::Image &image, const char *short_name)
{
  for (auto &block : image.data) {
    for (size_t at = 0; at + 32 <= fat_disk::kBlockSize; at += 32) {
      if (block.second.compare(at, 11, short_name) == 0) {
        return block.first * fat_disk::kBlockSize + at;
      }
    }
  }
  ADD_FAILURE() << "no entry " << short_name;
  return 0;
}

uint32_t first_cluster(fat_disk::Image &image, uint64_t entry)
{
  return byte_at(image, entry + 26) | (byte_at(image, entry + 27) << 8) |
         (byte_at(image, entry + 20) << 16) | (byte_at(image, entry + 21) << 24);
}

void set_first_cluster(fat_disk::Image &image, uint64_t entry, uint32_t cluster)
{
  byte_at(image, entry + 26) = static_cast<uint8_t>(cluster);
  byte_at(image, entry + 27) = static_cast<uint8_t>(cluster >> 8);
  byte_at(image, entry + 20) = static_cast<uint8_t>(cluster >> 16);
  byte_at(image, entry + 21) = static_cast<uint8_t>(cluster >> 24);
}

}  // namespace

class FatIntegrity : public FirmwareTest {};

TEST_F(FatIntegrity, SeesWhatFsckSeesOnEveryFatType)
{
  struct Volume {
    const char *type;
    int bits;
    std::function<void()> make;
  };
  const Volume volumes[] = {
      {"FAT12", 12,
       [] { fat_disk::mount_image("ESP", fat_disk::format("-F 12 -s 1", 1024)); }},
      {"FAT16", 16,
       [] {
         fake::VolumeOptions options;
         options.fat = true;
         options.fat_cluster_size = 4096;
         fake::add_volume("ESP", {}, options);
       }},
      {"FAT32", 32,
       [] {
         fake::VolumeOptions options;
         options.fat = true;
         fake::add_volume("ESP", {}, options);
       }},
  };
  // What each damage is, and what fsck.fat says of it.
  enum Damage { None, Shared, OverFree, ShortChain, Lost };
  struct Case {
    const char *name;
    Damage damage;
    const char *fsck_says;
  };
  const Case cases[] = {
      {"as the driver left it", None, ""},
      {"B.TXT's entry over A.TXT's clusters", Shared, "share clusters"},
      {"A.TXT's last cluster freed under its name", OverFree, "free cluster"},
      {"A.TXT's chain ended a cluster early", ShortChain, "Truncating file"},
      {"a cluster allocated that no name reaches", Lost, "unused cluster"},
  };
  for (const Volume &v : volumes) {
    for (const Case &c : cases) {
      const std::string at = std::string(v.type) + ", " + c.name;
      fresh_machine();
      v.make();
      fake::put_file("ESP", "\\EFI\\Microsoft\\Boot\\A.TXT", std::string(9000, 'a'));
      fake::put_file("ESP", "\\B.TXT", std::string(100, 'b'));
      fat_disk::Image image = fat_disk::disk_of("ESP").image;
      const fat_disk::Integrity clean = fat_disk::integrity(image);
      ASSERT_EQ(clean.fat_type, v.type) << at;
      const Geometry g = geometry(image, v.bits);
      const uint64_t a = entry_of(image, "A       TXT");
      const uint64_t b = entry_of(image, "B       TXT");
      const uint32_t a_first = first_cluster(image, a) & (v.bits == 32 ? 0x0FFFFFFF : 0xFFFF);
      // A.TXT takes 9000 bytes: its chain from a_first, in the driver's
      // order (ascending on a fresh volume).
      const uint32_t a_clusters = static_cast<uint32_t>((9000 + clean.cluster_bytes - 1) /
                                                        clean.cluster_bytes);
      const uint32_t a_last = a_first + a_clusters - 1;
      const uint32_t end = v.bits == 12 ? 0xFFF : v.bits == 16 ? 0xFFFF : 0x0FFFFFFF;
      switch (c.damage) {
        case None:
          break;
        case Shared:
          set_fat(image, g, first_cluster(image, b) & 0xFFFF, 0);
          set_first_cluster(image, b, a_first);
          break;
        case OverFree:
          set_fat(image, g, a_last, 0);
          break;
        case ShortChain:
          set_fat(image, g, a_last - 1, end);
          set_fat(image, g, a_last, 0);
          break;
        case Lost:
          set_fat(image, g, static_cast<uint32_t>(clean.clusters), end);
          break;
      }
      const fat_disk::Integrity found = fat_disk::integrity(image);
      const std::string fsck = fat_disk::fsck(image);
      if (c.damage == None) {
        EXPECT_EQ(found.problems(), "") << at;
        EXPECT_EQ(found.lost_clusters, 0u) << at;
        EXPECT_EQ(fsck, "") << at;
        EXPECT_EQ(found.files, 2u) << at;
        EXPECT_EQ(found.directories, 3u) << at;
        continue;
      }
      EXPECT_NE(fsck.find(c.fsck_says), std::string::npos) << at << "\n" << fsck;
      switch (c.damage) {
        case Shared:
          ASSERT_EQ(found.shared.size(), 1u) << at << "\n" << found.problems();
          EXPECT_EQ(found.shared[0], "\\EFI\\Microsoft\\Boot\\A.TXT and \\B.TXT share cluster " +
                                         std::to_string(a_first))
              << at;
          EXPECT_EQ(found.lost_clusters, 0u) << at;
          break;
        case OverFree:
          EXPECT_EQ(found.problems(),
                    "\\EFI\\Microsoft\\Boot\\A.TXT runs over free cluster " +
                        std::to_string(a_last) + "\n")
              << at;
          break;
        case ShortChain:
          EXPECT_EQ(found.problems(), "\\EFI\\Microsoft\\Boot\\A.TXT has " +
                                          std::to_string(a_clusters - 1) +
                                          " clusters, its size needs " +
                                          std::to_string(a_clusters) + "\n")
              << at;
          break;
        case Lost:
          EXPECT_EQ(found.problems(), "") << at;
          EXPECT_EQ(found.lost_clusters, 1u) << at;
          EXPECT_EQ(found.used_clusters, clean.used_clusters + 1) << at;
          break;
        case None:
          break;
      }
    }
  }
}
