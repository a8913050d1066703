// The walk behind fat_disk::integrity: the boot sector's geometry, the
// first FAT, then every directory from the root, each name's chain
// followed cluster by cluster and every cluster given to the first name
// that reached it.
#include "fat/fat_integrity.h"

#include <cstring>
#include <map>

namespace fat_disk {

namespace {

// Decodes a FAT volume straight from the image's blocks and fills an Integrity with counts and
// findings. run() calls set_up() first, because the geometry, the decoded FAT and the owner table
// it leaves are what the later steps index into. directory() and chain() then feed each other: an
// entry's chain claims clusters in owner, and a subdirectory's claimed clusters are read back as
// more entries. The last pass compares allocation with ownership, so it has to come after the
// whole walk.
struct Walk {
  const Image &image;
  Integrity &out;
  uint32_t bytes_per_sector = 0;
  uint64_t cluster_bytes = 0;
  uint64_t data_start = 0;     // byte offset of cluster 2
  uint64_t root_start = 0;     // FAT12/16: byte offset of the fixed root
  uint64_t root_entries = 0;   // FAT12/16
  uint32_t root_cluster = 0;   // FAT32
  int bits = 0;
  std::vector<uint32_t> fat;   // indexed by cluster
  std::vector<int> owner;      // index into names, -1: reached by none
  std::vector<std::string> names;

  // Each turn copies at most up to the end of the current block, so a range may cross blocks. A
  // block absent from the image's map reads as zeros.
  void read(uint64_t offset, void *out_bytes, size_t size) const
  {
    uint8_t *to = static_cast<uint8_t *>(out_bytes);
    while (size > 0) {
      const uint64_t block = offset / kBlockSize;
      const size_t within = offset % kBlockSize;
      const size_t part = std::min<uint64_t>(size, kBlockSize - within);
      const auto it = image.data.find(block);
      if (it == image.data.end()) {
        std::memset(to, 0, part);
      } else {
        std::memcpy(to, it->second.data() + within, part);
      }
      to += part;
      offset += part;
      size -= part;
    }
  }

  // Both marks depend on bits, so they mean nothing before set_up(). On FAT16, 0xFFF8 to 0xFFFF
  // end a chain and 0xFFF7 marks a bad cluster.
  uint32_t end_mark() const { return bits == 12 ? 0xFF8 : bits == 16 ? 0xFFF8 : 0x0FFFFFF8; }
  uint32_t bad_mark() const { return bits == 12 ? 0xFF7 : bits == 16 ? 0xFFF7 : 0x0FFFFFF7; }

  // Every rejection comes before the first write to out, so a failed set-up leaves fat_type empty
  // and the counts at 0.
  bool set_up()
  {
    uint8_t boot[512];
    read(0, boot, sizeof(boot));
    auto u16 = [&](size_t at) { return static_cast<uint32_t>(boot[at] | (boot[at + 1] << 8)); };
    auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
    bytes_per_sector = u16(11);
    const uint32_t per_cluster = boot[13];
    const uint32_t reserved = u16(14);
    const uint32_t fats = boot[16];
    root_entries = u16(17);
    const uint32_t total = u16(19) != 0 ? u16(19) : u32(32);
    const uint32_t fat_sectors = u16(22) != 0 ? u16(22) : u32(36);
    if (boot[510] != 0x55 || boot[511] != 0xAA || bytes_per_sector == 0 || per_cluster == 0 ||
        fats == 0 || fat_sectors == 0) {
      return false;
    }
    // Rounded up to whole sectors: 512 entries of 32 bytes are 16384 bytes, or 32 sectors of 512.
    // FAT32 has 0 fixed entries and so adds no sectors.
    const uint64_t root_sectors = (root_entries * 32 + bytes_per_sector - 1) / bytes_per_sector;
    const uint64_t first_data = reserved + uint64_t{fats} * fat_sectors + root_sectors;
    // Also keeps the unsigned subtraction for the cluster count from wrapping round.
    if (first_data >= total) {
      return false;
    }
    cluster_bytes = uint64_t{per_cluster} * bytes_per_sector;
    out.cluster_bytes = cluster_bytes;
    out.clusters = (total - first_data) / per_cluster;
    // The type follows from the count of clusters alone, as FAT drivers
    // (EDK II's among them) decide it.
    bits = out.clusters < 4085 ? 12 : out.clusters < 65525 ? 16 : 32;
    out.fat_type = bits == 12 ? "FAT12" : bits == 16 ? "FAT16" : "FAT32";
    data_start = first_data * bytes_per_sector;
    root_start = (reserved + uint64_t{fats} * fat_sectors) * bytes_per_sector;
    root_cluster = bits == 32 ? u32(44) : 0;

    // Cluster numbers start at 2, so the tables need two more slots than there are clusters.
    const uint64_t entries = out.clusters + 2;
    std::vector<uint8_t> table(static_cast<size_t>(uint64_t{fat_sectors} * bytes_per_sector));
    read(uint64_t{reserved} * bytes_per_sector, table.data(), table.size());
    // Entries beyond the end of a short FAT keep this 0, which the walk takes as free.
    fat.assign(entries, 0);
    for (uint64_t c = 0; c < entries; c++) {
      if (bits == 12) {
        // Two FAT12 entries share three bytes. Cluster 2 starts at byte 3 and takes the low 12
        // bits of the pair; cluster 3 starts at byte 4 and takes the high 12 bits.
        const size_t at = static_cast<size_t>(c + c / 2);
        if (at + 1 >= table.size()) {
          break;
        }
        const uint32_t pair = table[at] | (table[at + 1] << 8);
        fat[c] = (c & 1) != 0 ? pair >> 4 : pair & 0xFFF;
      } else if (bits == 16) {
        if (c * 2 + 1 >= table.size()) {
          break;
        }
        fat[c] = table[c * 2] | (table[c * 2 + 1] << 8);
      } else {
        if (c * 4 + 3 >= table.size()) {
          break;
        }
        std::memcpy(&fat[c], &table[c * 4], 4);
        // The top four bits of a FAT32 entry are reserved; left in, they would upset the
        // comparisons with the marks.
        fat[c] &= 0x0FFFFFFF;
      }
    }
    owner.assign(entries, -1);
    return true;
  }

  // Follows a chain from `first`, giving its clusters to `who`; the
  // clusters in order (up to where it breaks). `needed`: the clusters its
  // size takes (files), or 0 for a directory.
  std::vector<uint32_t> chain(uint32_t first, int who, uint64_t needed, bool directory)
  {
    std::vector<uint32_t> clusters;
    const std::string &name = names[who];
    uint32_t c = first;
    while (true) {
      // Must come before fat and owner are indexed with c, as both the first cluster and the next
      // ones come from the image unchecked.
      if (c < 2 || c >= out.clusters + 2) {
        out.broken.push_back(name + " runs off the volume at cluster " + std::to_string(c));
        return clusters;
      }
      if (fat[c] == 0) {
        out.broken.push_back(name + " runs over free cluster " + std::to_string(c));
        return clusters;
      }
      // Each turn claims a cluster not owned before, so even a looping chain ends here after at
      // most one pass over the volume.
      if (owner[c] == who) {
        out.broken.push_back(name + "'s chain comes round again at cluster " +
                             std::to_string(c));
        return clusters;
      }
      if (owner[c] >= 0) {
        out.shared.push_back(names[owner[c]] + " and " + name + " share cluster " +
                             std::to_string(c));
        // The first name keeps it; the rest of the chain is the first's too.
        return clusters;
      }
      owner[c] = who;
      clusters.push_back(c);
      const uint32_t next = fat[c];
      // Tested before the bad and reserved values: an end mark is also above bad_mark() and would
      // otherwise be reported as reserved.
      if (next >= end_mark()) {
        break;
      }
      if (next == bad_mark()) {
        out.broken.push_back(name + " runs into a bad cluster mark after cluster " +
                             std::to_string(c));
        return clusters;
      }
      if (next == 1 || next > bad_mark()) {
        out.broken.push_back(name + " runs into the reserved value " + std::to_string(next) +
                             " after cluster " + std::to_string(c));
        return clusters;
      }
      c = next;
    }
    if (!directory) {
      // With 2048-byte clusters a 5000-byte file needs 3. A chain of 2 is reported as broken; a
      // chain of 5 adds 2 to excess_clusters. Chains that broke off earlier have returned already
      // and get no second finding here.
      if (clusters.size() < needed) {
        out.broken.push_back(name + " has " + std::to_string(clusters.size()) +
                             " clusters, its size needs " + std::to_string(needed));
      } else {
        out.excess_clusters += clusters.size() - needed;
      }
    }
    return clusters;
  }

  // The name of an entry: its long name where a whole one comes before it,
  // else the short one as "NAME.EXT".
  static std::string short_name(const uint8_t *e)
  {
    std::string base(reinterpret_cast<const char *>(e), 8);
    std::string ext(reinterpret_cast<const char *>(e + 8), 3);
    while (!base.empty() && base.back() == ' ') {
      base.pop_back();
    }
    while (!ext.empty() && ext.back() == ' ') {
      ext.pop_back();
    }
    // 0xE5 as a first byte marks a deleted entry, so a name that really starts with it is stored
    // with 0x05 instead.
    if (!base.empty() && static_cast<uint8_t>(base[0]) == 0x05) {
      base[0] = static_cast<char>(0xE5);
    }
    // The case flags that name the short name's parts lower case, as
    // Windows and EDK II's driver write names like "vyrldr.efi".
    auto lower = [](std::string &part) {
      for (char &c : part) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
    };
    if ((e[12] & 0x08) != 0) {
      lower(base);
    }
    if ((e[12] & 0x10) != 0) {
      lower(ext);
    }
    return ext.empty() ? base : base + "." + ext;
  }

  // A short name no FAT driver writes: bytes below a space (a cluster of
  // file bytes read as a directory's entries).
  static bool no_name(const uint8_t *e)
  {
    for (int i = 0; i < 11; i++) {
      if (e[i] < 0x20 && !(i == 0 && e[i] == 0x05)) {
        return true;
      }
    }
    return false;
  }

  // The checksum that ties long-name entries to their short entry: rotate right by one bit, then
  // add the next byte, all modulo 256.
  static uint8_t checksum(const uint8_t *e)
  {
    uint8_t sum = 0;
    for (int i = 0; i < 11; i++) {
      sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + e[i]);
    }
    return sum;
  }

  // Long-name pieces gather in long_name until the short entry they belong to; a deleted or stale
  // entry in between drops them.
  void directory(const std::string &path, const std::vector<uint8_t> &bytes, int depth)
  {
    std::u16string long_name;
    int long_sum = -1;
    for (size_t at = 0; at + 32 <= bytes.size(); at += 32) {
      const uint8_t *e = &bytes[at];
      if (e[0] == 0x00) {
        return;
      }
      if (e[0] == 0xE5) {
        long_name.clear();
        long_sum = -1;
        continue;
      }
      const uint8_t attributes = e[11];
      // Has to precede no_name(), since a long-name entry starts with a small sequence number that
      // would count as stale, and the label test below, since 0x0F includes the 0x08 bit.
      if ((attributes & 0x3F) == 0x0F) {
        if ((e[0] & 0x40) != 0) {
          long_name.clear();
        }
        static const int kUnits[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        std::u16string part;
        for (int u : kUnits) {
          const char16_t unit = static_cast<char16_t>(e[u] | (e[u + 1] << 8));
          if (unit == 0 || unit == 0xFFFF) {
            break;
          }
          part.push_back(unit);
        }
        // Pieces are stored last first, 13 units each, so each goes in front: for
        // "vyrldr-setup.efi" the piece "efi" comes first, then "vyrldr-setup.".
        long_name = part + long_name;
        long_sum = e[13];
        continue;
      }
      if (no_name(e)) {
        out.stale_entries++;
        long_name.clear();
        long_sum = -1;
        continue;
      }
      std::string name = short_name(e);
      // A checksum that does not match means the long name belonged to some other entry, so the
      // short name stands.
      if (long_sum == checksum(e) && !long_name.empty()) {
        name.clear();
        for (char16_t unit : long_name) {
          name.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
        }
      }
      long_name.clear();
      long_sum = -1;
      // Following "." or ".." would lead back to clusters already claimed and report a healthy
      // directory as shared.
      if ((attributes & 0x08) != 0 || name == "." || name == "..") {
        continue;
      }
      const uint32_t first = (bits == 32 ? (e[20] | (e[21] << 8)) << 16 : 0) |
                             static_cast<uint32_t>(e[26] | (e[27] << 8));
      uint32_t size;
      std::memcpy(&size, e + 28, 4);
      const std::string full = path + "\\" + name;
      const bool is_directory = (attributes & 0x10) != 0;
      is_directory ? out.directories++ : out.files++;
      if (first == 0) {
        if (!is_directory && size != 0) {
          out.broken.push_back(full + " has no clusters for its " + std::to_string(size) +
                               " bytes");
        }
        continue;
      }
      // The name goes in before chain() runs, because its index is the owner number. chain() holds
      // a reference into names, so nothing may be added while it runs.
      names.push_back(full);
      const int who = static_cast<int>(names.size() - 1);
      const std::vector<uint32_t> clusters =
          chain(first, who, (uint64_t{size} + cluster_bytes - 1) / cluster_bytes, is_directory);
      // Only newly claimed clusters come back from chain(), so a directory reached twice is not
      // walked twice; the depth limit bounds the recursion besides.
      if (is_directory && depth < 32) {
        directory(full, cluster_bytes_of(clusters), depth + 1);
      }
    }
  }

  std::vector<uint8_t> cluster_bytes_of(const std::vector<uint32_t> &clusters) const
  {
    std::vector<uint8_t> bytes(clusters.size() * cluster_bytes);
    for (size_t i = 0; i < clusters.size(); i++) {
      read(data_start + (clusters[i] - 2) * cluster_bytes, &bytes[i * cluster_bytes],
           cluster_bytes);
    }
    return bytes;
  }

  void run()
  {
    if (!set_up()) {
      out.broken.push_back("no FAT volume in the image");
      return;
    }
    // A FAT32 root is an ordinary chain and needs an owner, index 0. The fixed root of FAT12 and
    // FAT16 lies before cluster 2 and owns no cluster.
    if (bits == 32) {
      names.push_back("the root directory");
      directory("", cluster_bytes_of(chain(root_cluster, 0, 0, true)), 0);
    } else {
      std::vector<uint8_t> root(root_entries * 32);
      read(root_start, root.data(), root.size());
      directory("", root, 0);
    }
    for (uint64_t c = 2; c < out.clusters + 2; c++) {
      // Clusters marked bad are neither used nor lost.
      if (fat[c] != 0 && fat[c] != bad_mark()) {
        out.used_clusters++;
        out.lost_clusters += owner[c] < 0 ? 1 : 0;
      }
    }
  }
};

}  // namespace

// Lost, excess and stale counts are left out, so a volume that has only those gives an empty text.
std::string Integrity::problems() const
{
  std::string text;
  for (const auto *list : {&shared, &broken}) {
    for (const std::string &line : *list) {
      text += line + "\n";
    }
  }
  return text;
}

Integrity integrity(const Image &image)
{
  Integrity out;
  Walk walk{image, out};
  walk.run();
  return out;
}

}  // namespace fat_disk
