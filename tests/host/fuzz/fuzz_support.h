// What the fuzz targets share: a fresh fake firmware per input, checked
// and freed at the end, and a finding that stops the fuzzer.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake/fake_firmware.h"
#include "fake/file_system.h"
#include "preboot/program_state.h"

namespace fuzz {

[[noreturn]] inline void finding(const char *what)
{
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

inline void check(bool holds, const char *what)
{
  if (!holds) {
    finding(what);
  }
}

// One input's machine: nothing of it may be left when the input is done.
struct Machine {
  Machine() { fake::reset_firmware(); }
  ~Machine()
  {
    fake::Firmware &f = fake::fw();
    const std::string files = fake::leaked_files({esp_root, rescue_root, own_root});
    const bool sound = f.pool.errors.empty() && f.pool.live.empty() && files.empty();
    if (!sound) {
      std::fprintf(stderr, "%s", files.c_str());
      for (const std::string &e : f.pool.errors) {
        std::fprintf(stderr, "pool: %s\n", e.c_str());
      }
      std::fprintf(stderr, "pool blocks left:\n%s", f.pool.describe_live().c_str());
    }
    fake::destroy_firmware();
    check(sound, "pool misused or leaked");
  }
};

// A scenario end other than the ones the target expects is a finding.
inline void expect_end(const fake::ScenarioEnd &end, fake::ScenarioEnd::Kind allowed)
{
  if (end.kind != allowed) {
    finding(end.what());
  }
}

}  // namespace fuzz

namespace fuzz {

// Keys from the input, three bytes each: a scan code (only from 0xE0 on,
// the low five bits: ESC and F5 among them) and the character, low byte
// first. They are all due at once.
inline void type_keys(const uint8_t *data, size_t size)
{
  for (size_t at = 0; at + 3 <= size; at += 3) {
    const UINT16 scan = data[at] >= 0xE0 ? static_cast<UINT16>(data[at] & 0x1F) : 0;
    const CHAR16 c = static_cast<CHAR16>(data[at + 1] | (data[at + 2] << 8));
    fake::fw().keys.add(scan, c);
  }
}

// The screen as the user sees it: lines of characters, a backspace moving
// back one column, a carriage return to the first.
inline std::vector<std::u16string> rendered_lines()
{
  std::vector<std::u16string> lines(1);
  size_t column = 0;
  for (char16_t c : fake::fw().console.text) {
    std::u16string &line = lines.back();
    if (c == u'\n') {
      lines.emplace_back();
      column = 0;
    } else if (c == u'\r') {
      column = 0;
    } else if (c == u'\b') {
      column = column > 0 ? column - 1 : 0;
    } else {
      if (column < line.size()) {
        line[column] = c;
      } else {
        line.resize(column, u' ');
        line.push_back(c);
      }
      column++;
    }
  }
  for (std::u16string &line : lines) {
    while (!line.empty() && line.back() == u' ') {
      line.pop_back();
    }
  }
  return lines;
}

// The last line that was ended, as the user saw it when it was.
inline std::u16string last_finished_line()
{
  const std::vector<std::u16string> lines = rendered_lines();
  return lines.size() >= 2 ? lines[lines.size() - 2] : std::u16string();
}

}  // namespace fuzz
