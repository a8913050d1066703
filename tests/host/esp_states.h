// ESP and rescue-medium contents for the loader and configuration tests:
// volumes written as path -> bytes, the loader files made by real tool
// chains, readable dumps, and the check that a run which failed half way
// left every file with the bytes it had before or the bytes it gets.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "esp/pe_version.h"
#include "esp_layout.h"
#include "fake/fake_firmware.h"
#include "fake/file_system.h"
#include "pe_fixtures.h"

namespace esp_states {

// Path -> bytes; a path ending in a backslash is an empty directory ("").
using Files = std::map<std::string, std::string>;

// The files with these added or replaced.
inline Files with(Files base, const Files &changes)
{
  for (const auto &c : changes) {
    base[c.first] = c.second;
  }
  return base;
}

const char kConfig[] = "\\EFI\\Tarvex\\Boot\\vyr.cfg";
const char kMediumConfig[] = "\\EFI\\Tarvex\\vyr.cfg";

// The files no failure may leave missing or cut short.
const char *const kGuarded[] = {kBootmgfw, kBootmBk, kBootia32, kBootBk, kConfig};

// Loader files whose version resources name Microsoft, the maker, both or
// neither; two of Microsoft's and two of the maker's, to tell old from new.
struct LoaderFiles {
  std::string microsoft = pe_fixture("pe32_microsoft");
  std::string microsoft_update = pe_fixture("pe64_microsoft");
  std::string ours = pe_fixture("pe32_vendor");
  std::string ours_old = pe_fixture("pe32_vendor_gnu");
  std::string both = pe_fixture("pe32_both");
  std::string foreign = pe_fixture("pe32_neither");
};

inline const LoaderFiles &loaders()
{
  static const LoaderFiles files;
  return files;
}

inline std::string label(const std::string &bytes)
{
  const LoaderFiles &l = loaders();
  const std::pair<const std::string *, const char *> names[] = {
      {&l.microsoft, "<Microsoft>"}, {&l.microsoft_update, "<Microsoft, updated>"},
      {&l.ours, "<ours>"},           {&l.ours_old, "<ours, old>"},
      {&l.both, "<both>"},           {&l.foreign, "<foreign>"},
  };
  for (const auto &n : names) {
    if (bytes == *n.first) {
      return n.second;
    }
  }
  return bytes;
}

inline std::vector<std::string> set_up_lines(const Files &files)
{
  std::vector<std::string> out;
  for (const auto &f : files) {
    const bool directory = !f.first.empty() && f.first.back() == '\\';
    out.push_back(directory ? f.first : f.first + "=" + f.second);
  }
  return out;
}

inline Files files_of(const std::string &volume)
{
  Files out;
  for (const std::string &line : fake::tree(volume)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      out[line] = "";
    } else {
      out[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}

// One "path=label" line per entry, for readable failures.
inline std::vector<std::string> readable(const Files &files)
{
  std::vector<std::string> out;
  for (const auto &f : files) {
    const bool directory = !f.first.empty() && f.first.back() == '\\';
    out.push_back(directory ? f.first : f.first + "=" + label(f.second));
  }
  return out;
}

inline std::string crlf(const std::string &text)
{
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

// Every call of these kinds that a run makes, failing in turn, is what the
// fault sweeps try: the file system, the variables, the clock and the
// search for the ESP. Not the pool: every AsciiPrint takes its buffer from
// it and EDK II's debug build asserts on that; an empty pool reaches these
// operations only as a failed read, which the file calls cover.
const fake::Call kSweptCalls[] = {
    fake::Call::FileOpen,       fake::Call::FileClose,          fake::Call::FileDelete,
    fake::Call::FileRead,       fake::Call::FileWrite,          fake::Call::FileGetInfo,
    fake::Call::FileSetInfo,    fake::Call::FileFlush,          fake::Call::OpenVolume,
    fake::Call::HandleProtocol, fake::Call::LocateHandleBuffer, fake::Call::GetVariable,
    fake::Call::SetVariable,    fake::Call::GetTime,
};

inline std::optional<std::string> entry(const Files &files, const std::string &path)
{
  auto it = files.find(path);
  if (it == files.end()) {
    return std::nullopt;
  }
  return it->second;
}

inline std::string shown(const std::optional<std::string> &bytes)
{
  return bytes ? label(*bytes) : "(none)";
}

inline bool is_microsoft(const std::string &bytes)
{
  return is_microsoft_file(bytes.data(), bytes.size()) != FALSE;
}

inline bool is_config_backup(const std::string &path)
{
  const std::string dir = "\\EFI\\Tarvex\\Boot\\";
  if (path.size() != dir.size() + 12 || path.compare(0, dir.size(), dir) != 0 ||
      path.compare(path.size() - 4, 4, ".cfg") != 0) {
    return false;
  }
  for (size_t i = dir.size(); i < dir.size() + 8; i++) {
    if (!std::isxdigit(static_cast<unsigned char>(path[i]))) {
      return false;
    }
  }
  return true;
}

// The bytes each file of the ESP may receive: the product's files their
// sources on the medium, a loader place the product's loader or its backup,
// a backup its loader place, the configuration the medium's copy.
inline std::vector<std::optional<std::string>> sources(const std::string &path,
                                                        const Files &before, const Files &medium)
{
  const std::pair<const char *, const char *> from_medium[] = {
      {"\\EFI\\Tarvex\\Boot\\vyrldr.efi", "\\EFI\\Tarvex\\vyrldr" MEDIUM_SUFFIX ".efi"},
      {"\\EFI\\Tarvex\\Boot\\vyrgui.efi", "\\EFI\\Tarvex\\vyrgui" MEDIUM_SUFFIX ".efi"},
      {"\\EFI\\Tarvex\\Boot\\vyrdrv.efi", "\\EFI\\Tarvex\\vyrdrv" MEDIUM_SUFFIX ".efi"},
      {"\\EFI\\Tarvex\\Boot\\vyrldr.sig", "\\EFI\\Tarvex\\vyrldr" MEDIUM_SUFFIX ".sig"},
      {"\\EFI\\Tarvex\\Boot\\vyrgui.sig", "\\EFI\\Tarvex\\vyrgui" MEDIUM_SUFFIX ".sig"},
      {"\\EFI\\Tarvex\\Boot\\vyrdrv.sig", "\\EFI\\Tarvex\\vyrdrv" MEDIUM_SUFFIX ".sig"},
      {kBootmgfw, "\\EFI\\Tarvex\\vyrldr" MEDIUM_SUFFIX ".efi"},
      {kBootia32, "\\EFI\\Tarvex\\vyrldr" MEDIUM_SUFFIX ".efi"},
      {kConfig, kMediumConfig},
  };
  std::vector<std::optional<std::string>> out;
  for (const auto &m : from_medium) {
    if (path == m.first) {
      out.push_back(entry(medium, m.second));
    }
  }
  const std::pair<const char *, const char *> pairs[] = {{kBootmgfw, kBootmBk},
                                                         {kBootia32, kBootBk}};
  for (const auto &p : pairs) {
    if (path == p.first) {
      out.push_back(entry(before, p.second));
    }
    if (path == p.second) {
      out.push_back(entry(before, p.first));
    }
  }
  if (is_config_backup(path)) {
    out.push_back(entry(before, kConfig));
  }
  return out;
}

inline bool ends_with(const std::string &text, const std::string &end)
{
  return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A file under "<path>.old" with nothing at <path> is <path>'s old file,
// left by a replacement cut short; the program puts it back first.
inline Files with_asides_back(Files files)
{
  const std::string aside = ".old";
  std::vector<std::string> asides;
  for (const auto &f : files) {
    if (ends_with(f.first, aside) &&
        files.count(f.first.substr(0, f.first.size() - aside.size())) == 0) {
      asides.push_back(f.first);
    }
  }
  for (const std::string &path : asides) {
    files[path.substr(0, path.size() - aside.size())] = files[path];
    files.erase(path);
  }
  return files;
}

// What file_write_all may leave beside a file after one failed call, taken
// away here: the new bytes under "<path>.tmp" once a failed rename into
// place put the old file back (only File.SetInfo fails so), and the old
// bytes under "<path>.old" once the new file is in place and the old one
// would not go (only File.Delete). The path must hold its old bytes in the
// first case and some bytes in the second (nothing_lost judges which); any
// other leftover stays for nothing_lost to report.
inline Files without_leftovers(Files after, const Files &before_run, const Files &medium,
                               fake::Call failed)
{
  const Files before = with_asides_back(before_run);
  auto may_receive = [&](const std::string &path, const std::optional<std::string> &bytes) {
    for (const auto &source : sources(path, before, medium)) {
      if (source == bytes) {
        return true;
      }
    }
    return false;
  };
  const std::string temp = ".tmp";
  const std::string aside = ".old";
  const std::string apart = ".bad";
  std::vector<std::string> leftovers;
  for (const auto &f : after) {
    if (entry(before, f.first) == f.second) {
      continue;
    }
    const std::string suffix = ends_with(f.first, temp)    ? temp
                               : ends_with(f.first, aside) ? aside
                               : ends_with(f.first, apart) ? apart
                                                           : "";
    if (suffix.empty()) {
      continue;
    }
    const std::string path = f.first.substr(0, f.first.size() - suffix.size());
    const auto was = entry(before, path);
    const auto is = entry(after, path);
    // The new bytes beside the old file, after a failure before or in the
    // rename into place.
    const bool new_beside = suffix == temp && is == was && may_receive(path, f.second);
    // The old bytes aside, or set apart, once the new file is in place or
    // the old one went.
    const bool old_kept = suffix != temp && was && f.second == *was &&
                          (is || suffix == apart || failed == fake::Call::FileDelete);
    if (new_beside || old_kept) {
      leftovers.push_back(f.first);
    }
  }
  for (const std::string &leftover : leftovers) {
    after.erase(leftover);
  }
  return after;
}

// "" when no file was lost: every file of the ESP holds its old bytes or
// bytes it may receive (sources); a product file may be gone; a backup of a
// loader only once its bytes are back in the loader's place; the
// configuration only once a backup holds it, and it is replaced only so.
// Microsoft's files stay somewhere on the ESP unless another of Microsoft's
// files took their place. Empty directories are not compared: they are only
// ever added. Which branch a run took does not matter: a failure that flips
// a decision (a backup that cannot be opened counts as missing) is judged
// by what it left.
inline std::string nothing_lost(const Files &before_run, const Files &medium,
                                const Files &after_run)
{
  const Files before = with_asides_back(before_run);
  const Files after = with_asides_back(after_run);
  std::ostringstream out;
  std::set<std::string> paths;
  for (const Files *files : {&before, &after}) {
    for (const auto &f : *files) {
      if (f.first.back() != '\\') {
        paths.insert(f.first);
      }
    }
  }
  auto backup_holds = [&](const std::optional<std::string> &bytes) {
    for (const auto &f : after) {
      if (is_config_backup(f.first) && bytes == f.second) {
        return true;
      }
    }
    return false;
  };
  const std::set<std::string> product = {
      "\\EFI\\Tarvex\\Boot\\vyrldr.efi", "\\EFI\\Tarvex\\Boot\\vyrgui.efi",
      "\\EFI\\Tarvex\\Boot\\vyrdrv.efi", "\\EFI\\Tarvex\\Boot\\vyrldr.sig",
      "\\EFI\\Tarvex\\Boot\\vyrgui.sig", "\\EFI\\Tarvex\\Boot\\vyrdrv.sig"};
  for (const std::string &path : paths) {
    const auto was = entry(before, path);
    const auto is = entry(after, path);
    if (is == was) {
      continue;
    }
    if (!is) {
      // A temporary or aside file beside its file is a leftover of a
      // replacement cut short, and goes.
      const bool leftover =
          (ends_with(path, ".tmp") || ends_with(path, ".old")) &&
          entry(before, path.substr(0, path.size() - 4));
      const bool restored = leftover ||
                            (path == kBootmBk && entry(after, kBootmgfw) == was) ||
                            (path == kBootBk && entry(after, kBootia32) == was);
      const bool kept = path == kConfig && backup_holds(was);
      if (!restored && !kept && product.count(path) == 0) {
        out << path << " is gone (it held " << shown(was) << ")\n";
      }
      continue;
    }
    bool may_receive = false;
    for (const auto &source : sources(path, before, medium)) {
      may_receive = may_receive || source == is;
    }
    if (!may_receive) {
      out << path << " holds " << shown(is) << ", which it may not receive (it held "
          << shown(was) << ")\n";
    } else if (path == kConfig && was && !backup_holds(was)) {
      out << path << " was replaced without a backup of " << shown(was) << "\n";
    }
  }
  for (const char *path : kGuarded) {
    const auto was = entry(before, path);
    if (!was || !is_microsoft(*was)) {
      continue;
    }
    bool somewhere = false;
    for (const char *other : kGuarded) {
      somewhere = somewhere || entry(after, other) == was;
    }
    const auto is = entry(after, path);
    if (!somewhere && !(is && is_microsoft(*is))) {
      out << "Microsoft's " << label(*was) << " from " << path << " is gone from the ESP\n";
    }
  }
  return out.str();
}

}  // namespace esp_states
