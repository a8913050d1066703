// The sweep's first file system: the fake one of the host tests, kept
// between runs as its lines.
#include <cstdio>
#include <string>

#include "fake/file_system.h"
#include "faults/sweep_parts.h"

namespace sweep {

namespace {

// The fake file system keeps a volume as its cluster size and free room,
// then its lines, each after its length.
std::string keep_fake(const std::string &volume)
{
  std::string kept = std::to_string(fake::cluster_size(volume)) + " " +
                     std::to_string(fake::free_bytes(volume)) + ";";
  for (const std::string &line : fake::tree(volume)) {
    kept += std::to_string(line.size()) + ":" + line;
  }
  return kept;
}

void bring_back_fake(const std::string &volume, const std::string &kept)
{
  std::vector<std::string> lines;
  fake::VolumeOptions options;
  options.fat = false;
  size_t at = kept.find(';');
  std::sscanf(kept.c_str(), "%llu %llu",
              reinterpret_cast<unsigned long long *>(&options.cluster_size),
              reinterpret_cast<unsigned long long *>(&options.free_bytes));
  at++;
  while (at < kept.size()) {
    const size_t colon = kept.find(':', at);
    const size_t size = std::stoul(kept.substr(at, colon - at));
    lines.push_back(kept.substr(colon + 1, size));
    at = colon + 1 + size;
  }
  fake::add_volume(volume, lines, options);
}

EFI_HANDLE add_fake_volume(const std::string &volume, const std::vector<std::string> &lines,
                           const fake::VolumeOptions &options)
{
  return fake::add_volume(volume, lines, options);
}

}  // namespace

void register_fake_file_system()
{
  file_systems().insert(file_systems().begin(),
                        FileSystem{"fake", add_fake_volume, fake::tree, keep_fake, bring_back_fake});
}

}  // namespace sweep
