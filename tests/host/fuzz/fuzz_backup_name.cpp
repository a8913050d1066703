// The search for a free backup name, through the configuration removal
// that backs the file up first: an ESP with arbitrary earlier backups (files,
// directories, read-only files), the clock working or failing, and now and
// then a backup already under the name the clock gives. Whatever they are:
// the search ends, no earlier backup is replaced or lost, and a removal
// that says it is done has the configuration's bytes under a new name.
//
// Input: flags (1: the clock fails; 2: a backup under the clock's name),
// the clock (year offset, month, day, hour, minute, second), then five
// bytes per earlier backup: its number (32 bits) and its kind.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "esp/configuration.h"
#include "fake/file_system.h"
#include "fuzz/fuzz_support.h"
#include "preboot/program_state.h"
#include "ui/epoch_time.h"
#include "ui/key_input.h"

namespace {

const char kConfig[] = "\\EFI\\Tarvex\\Boot\\vyr.cfg";
const char kBootmgfw[] = "\\EFI\\Microsoft\\Boot\\bootmgfw.efi";

std::string backup_name(uint32_t number)
{
  char name[40];
  std::snprintf(name, sizeof(name), "\\EFI\\Tarvex\\Boot\\%08x.cfg", number);
  return name;
}

std::string lower(std::string text)
{
  for (char &c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// Everything under the product's directory but the configuration itself.
std::map<std::string, std::string> backups()
{
  std::map<std::string, std::string> out;
  const std::string dir = "\\efi\\tarvex\\boot\\";
  for (const std::string &line : fake::tree("ESP")) {
    const size_t eq = line.find('=');
    std::string path = lower(eq == std::string::npos ? line : line.substr(0, eq));
    if (!path.empty() && path.back() == '\\') {
      path.pop_back();   // an empty directory
    }
    if (path.rfind(dir, 0) == 0 && path != lower(kConfig)) {
      out[path] = eq == std::string::npos ? "<directory>" : line.substr(eq + 1);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 7 || (size - 7) / 5 > 64) {
    return 0;
  }
  // The ESP's root stays open for the run; forgotten once the machine,
  // which counts it as kept, is gone.
  struct ForgetEsp {
    ~ForgetEsp()
    {
      esp_root = NULL;
      esp_device = NULL;
    }
  } forget_esp;
  fuzz::Machine machine;
  fake::Firmware &f = fake::fw();
  fake::assertions_enabled = false;
  f.hang_limit = 2000000;
  f.clock.advance_per_read_us = 0;
  f.clock.set(static_cast<UINT16>(1970 + data[1] % 140), static_cast<UINT8>(1 + data[2] % 12),
              static_cast<UINT8>(1 + data[3] % 28), static_cast<UINT8>(data[4] % 24),
              static_cast<UINT8>(data[5] % 60), static_cast<UINT8>(data[6] % 60));
  const bool clock_fails = (data[0] & 1) != 0;
  std::vector<std::string> lines = {std::string(kBootmgfw) + "=the product's loader",
                                    std::string(kConfig) + "=the configuration"};
  std::vector<std::pair<std::string, uint64_t>> read_only;
  std::set<std::string> taken;
  for (size_t at = 7; at + 5 <= size; at += 5) {
    uint32_t number;
    std::memcpy(&number, data + at, sizeof(number));
    const std::string name = backup_name(number);
    if (!taken.insert(name).second) {
      continue;   // one entry per name: the first
    }
    switch (data[at + 4] % 3) {
      case 0:
        lines.push_back(name + "=backup " + std::to_string(number));
        break;
      case 1:
        lines.push_back(name + "\\");
        break;
      case 2:
        lines.push_back(name + "=read-only backup " + std::to_string(number));
        read_only.push_back({name, EFI_FILE_READ_ONLY});
        break;
    }
  }
  uint64_t seconds = 0;
  std::string clock_name;
  if (!clock_fails && !EFI_ERROR(get_epoch_time(&seconds))) {
    clock_name = lower(backup_name(static_cast<uint32_t>(seconds)));
    if ((data[0] & 2) != 0 && taken.insert(backup_name(static_cast<uint32_t>(seconds))).second) {
      lines.push_back(backup_name(static_cast<uint32_t>(seconds)) + "=the clock's backup");
    }
  }
  fake::add_volume("ESP", lines);
  for (const auto &r : read_only) {
    fake::set_attributes("ESP", r.first, r.second);
  }
  if (clock_fails) {
    f.faults.fail(fake::Call::GetTime, 1, EFI_DEVICE_ERROR, UINT64_MAX);
  }
  const std::map<std::string, std::string> before = backups();
  f.keys.type("y<ENTER>x");

  EFI_STATUS status = EFI_SUCCESS;
  try {
    status = configuration_remove();
  } catch (const fake::ScenarioEnd &end) {
    fuzz::finding(end.what());
  }
  const std::map<std::string, std::string> after = backups();
  for (const auto &b : before) {
    auto it = after.find(b.first);
    fuzz::check(it != after.end() && it->second == b.second,
                "an earlier backup was replaced or lost");
  }
  const std::optional<std::string> config = fake::file_bytes("ESP", kConfig);
  if (!EFI_ERROR(status) && !config) {
    bool saved = false;
    for (const auto &a : after) {
      saved = saved || ((before.count(a.first) == 0 || a.first == clock_name) &&
                        a.second == "the configuration");
    }
    fuzz::check(saved, "the configuration removed without a backup of it");
  } else {
    fuzz::check(config && *config == "the configuration", "the configuration changed");
  }
  return 0;
}
