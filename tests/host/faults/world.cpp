// What a run leaves that the user or the next boot would see, and what
// outlives the machine when the power goes.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "fake/driver.h"
#include "fake/file_system.h"
#include "fake/images.h"
#include "faults/sweep_parts.h"
#include "load_option_builder.h"
#include "preboot/program_state.h"

using fake::Call;

namespace sweep {

std::string lower(std::string text)
{
  for (char &c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

bool ends_with(const std::string &text, const std::string &end)
{
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string last_line(const std::string &screen)
{
  const std::vector<std::string> lines = lines_of(screen);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find_first_not_of(' ') != std::string::npos) {
      return *it;
    }
  }
  return "";
}

namespace {

std::string hex_bytes(const void *p, size_t size)
{
  std::string text;
  char two[3];
  for (size_t i = 0; i < size; i++) {
    std::snprintf(two, sizeof(two), "%02X", static_cast<const uint8_t *>(p)[i]);
    text += two;
  }
  return text;
}

// "description -> path" of Boot####, read as a boot manager would; "" when
// there is no such entry.
std::string entry_of(uint16_t number)
{
  const fixture::Bytes *option = fixture::boot_option(number);
  if (option == nullptr) {
    return "";
  }
  const fixture::Bytes &o = *option;
  auto unit = [&](size_t at) { return static_cast<char16_t>(o[at] | (o[at + 1] << 8)); };
  std::u16string description;
  size_t at = 6;
  for (; at + 1 < o.size() && unit(at) != 0; at += 2) {
    description.push_back(unit(at));
  }
  at += 2;
  std::u16string path;
  while (at + 4 <= o.size()) {
    const size_t length = o[at + 2] | (o[at + 3] << 8);
    if (length < 4 || length > o.size() - at || o[at] == 0x7F) {
      break;
    }
    if (o[at] == 4 && o[at + 1] == 4) {
      for (size_t c = at + 4; c + 1 < at + length && unit(c) != 0; c += 2) {
        path.push_back(unit(c));
      }
    }
    at += length;
  }
  return fake::to_utf8(description) + " -> " + lower(fake::to_utf8(path));
}

// What the boot menu does: the entry booted first, and the distinct entries
// listed that start Windows' boot manager or the product's loader. A second
// copy of an entry, a number listed without its variable, and the product's
// other entries (which go on a best-effort basis) change nothing of it.
std::string boot_menu_seen()
{
  const std::vector<uint16_t> order = fixture::boot_order();
  std::string text = "first: " + (order.empty() ? std::string("none") : entry_of(order[0]));
  std::set<std::string> listed;
  for (uint16_t number : order) {
    const std::string entry = entry_of(number);
    if (entry.find("\\efi\\microsoft\\boot\\bootmgfw.efi") != std::string::npos ||
        entry.find("\\efi\\tarvex\\boot\\vyrldr.efi") != std::string::npos) {
      listed.insert(entry);
    }
  }
  for (const std::string &entry : listed) {
    text += "; " + entry;
  }
  return text;
}

// A configuration backup is named after the clock, which a failure may
// have read more or fewer times: for "was it done" only that one exists.
std::string without_backup_time(const std::string &line)
{
  const std::string dir = "\\efi\\tarvex\\boot\\";
  const std::string l = lower(line);
  if (l.compare(0, dir.size(), dir) != 0 || l.size() < dir.size() + 12 ||
      l.compare(dir.size() + 8, 4, ".cfg") != 0) {
    return line;
  }
  for (size_t i = dir.size(); i < dir.size() + 8; i++) {
    if (!std::isxdigit(static_cast<unsigned char>(l[i]))) {
      return line;
    }
  }
  return line.substr(0, dir.size()) + "########" + line.substr(dir.size() + 8);
}

}  // namespace

// The file a boot entry starts, in lower case; "" when it names none.
std::string entry_path(uint16_t number)
{
  const std::string entry = entry_of(number);
  const size_t arrow = entry.find(" -> ");
  return arrow == std::string::npos ? "" : entry.substr(arrow + 4);
}

World snapshot(const Scenario &scenario)
{
  World w;
  for (const std::string &volume : scenario.volumes) {
    for (const std::string &line : current_fs->tree(volume)) {
      w.tree_lines.push_back(volume + ":" + without_backup_time(line));
      w.trees += w.tree_lines.back() + "\n";
      const size_t eq = line.find('=');
      if (eq != std::string::npos) {
        w.files[volume + ":" + lower(line.substr(0, eq))] = line.substr(eq + 1);
      }
    }
  }
  for (const auto &entry : fake::fw().nvram.vars) {
    const fake::Variable &v = entry.second;
    EFI_GUID guid;
    std::memcpy(&guid, entry.first.second.data(), sizeof(guid));
    const std::string name = fake::to_utf8(entry.first.first);
    w.nvram[name + " " + fake::guid_text(guid)] =
        std::to_string(v.attributes) + ":" + hex_bytes(v.data.data(), v.data.size());
    if (name == "BootOrder" && CompareGuid(&guid, &gEfiGlobalVariableGuid)) {
      w.has_boot_order = true;
      for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
        w.boot_order.push_back(static_cast<uint16_t>(v.data[i] | (v.data[i + 1] << 8)));
      }
    }
  }
  w.boot_menu = boot_menu_seen();
  if (scenario.purpose) {
    w.purpose = scenario.purpose();
  }
  const fake::FakeDriver &d = fake::driver();
  w.driver = "password " + d.password + "; volumes";
  for (const RESCUE_VOLUME &v : d.volumes) {
    w.driver += " " + hex_bytes(&v, sizeof(v));
  }
  w.driver += "; set " + std::to_string(d.volume_is_set) + " " +
              hex_bytes(d.set_volume_id.data(), d.set_volume_id.size()) + " " +
              std::to_string(d.set_offset) + "; steps left " + std::to_string(d.steps.size()) +
              "; notified " + std::to_string(d.count(Call::DrvNotifyOsBoot));
  w.program = "cached " + hex_bytes(cached_password, cached_password_len) + "; attempts " +
              std::to_string(password_attempts);
  return w;
}

// Pool and files still held beyond what the program keeps on purpose: the
// device path kept for the hand-off, the load options given to an image.
Leaks leaks(const std::set<void *> &before)
{
  Leaks l;
  std::vector<const void *> kept = fake::given_load_options();
  kept.push_back(own_device_path);
  for (const auto &entry : fake::fw().pool.live) {
    if (before.count(entry.first) != 0 ||
        std::find(kept.begin(), kept.end(), entry.first) != kept.end()) {
      continue;
    }
    l.pool += "  pool block #" + std::to_string(entry.second.serial) + " of " +
              std::to_string(entry.second.size) + " bytes\n";
  }
  l.files = fake::leaked_files({esp_root, rescue_root, own_root});
  return l;
}

Kept keep_machine(const Scenario &scenario)
{
  Kept k;
  if (std::find(scenario.volumes.begin(), scenario.volumes.end(), "ESP") !=
      scenario.volumes.end()) {
    k.has_esp = true;
    k.esp = current_fs->keep("ESP");
  }
  k.vars = fake::fw().nvram.vars;
  const fake::FakeDriver &d = fake::driver();
  k.password = d.password;
  k.password_required = d.password_required;
  k.change_password_required = d.change_password_required;
  k.volumes = d.volumes;
  return k;
}

// The same variables and driver state (the ESP is compared by its files:
// a start that only reads may still write the FAT driver's bookkeeping).
bool same_but_esp(const Kept &a, const Kept &b)
{
  auto same_vars = [](const Kept &x, const Kept &y) {
    return std::equal(x.vars.begin(), x.vars.end(), y.vars.begin(), y.vars.end(),
                      [](const auto &v, const auto &w) {
                        return v.first == w.first && v.second.attributes == w.second.attributes &&
                               v.second.data == w.second.data;
                      });
  };
  return same_vars(a, b) &&
         a.password == b.password && a.change_password_required == b.change_password_required;
}

// The machine with its ESP as it stands now.
Kept keep_machine_now()
{
  Scenario esp_only;
  esp_only.volumes = {"ESP"};
  return keep_machine(esp_only);
}

// The files of the ESP as they stand: lower path -> path, bytes.
std::map<std::string, std::pair<std::string, std::string>> esp_files()
{
  std::map<std::string, std::pair<std::string, std::string>> files;
  for (const std::string &line : current_fs->tree("ESP")) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
      files[lower(line.substr(0, eq))] = {line.substr(0, eq), line.substr(eq + 1)};
    }
  }
  return files;
}

}  // namespace sweep
