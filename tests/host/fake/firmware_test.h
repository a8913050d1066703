// The fixture of every host test: a fresh fake firmware per test, and at
// the end of each machine (the test's, and each one a table test replaces
// with fresh_machine) no pool leaked, no misuse of the pool and no file
// handle left open.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fake/fake_firmware.h"
#include "fake/file_system.h"
#include "fresh_program_state.h"
#include "preboot/program_state.h"

class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fake::reset_firmware();
    fresh_program_state();
  }

  // A machine as at image load: new firmware, the program-wide state zero.
  // The outgoing one is checked first, so that every case of a table test
  // answers for what it leaves.
  void fresh_machine()
  {
    check_machine();
    kept_pool.clear();
    fake::reset_firmware();
    fresh_program_state();
  }

  void TearDown() override
  {
    check_machine();
    fake::destroy_firmware();
  }

  void check_machine()
  {
    if (!fake::has_firmware()) {
      return;
    }
    fake::Firmware &f = fake::fw();
    for (const std::string &e : f.pool.errors) {
      ADD_FAILURE() << "pool: " << e;
    }
    for (const std::string &w : f.nvram.oversized_writes) {
      ADD_FAILURE() << "a variable too long to be programmed in place: " << w;
    }
    for (const std::string &before : f.console.bare_line_feeds) {
      ADD_FAILURE() << "a line feed without its carriage return after: " << before;
    }
    if (check_pool_leaks) {
      size_t kept = 0;
      for (const void *block : kept_pool) {
        kept += f.pool.live.count(const_cast<void *>(block));
      }
      EXPECT_EQ(f.pool.live_blocks(), kept) << "pool blocks leaked:\n" << f.pool.describe_live();
    }
    if (check_file_leaks) {
      // The roots in the program-wide state stay open for the run.
      EXPECT_EQ(fake::leaked_files({esp_root, rescue_root, own_root}), "")
          << "file handles left open";
    }
  }

  fake::Firmware &fw() { return fake::fw(); }
  fake::Keyboard &keys() { return fake::fw().keys; }
  std::string screen() const { return fake::fw().console.ascii(); }

  // Runs a scenario that may end where the firmware never returns (halt,
  // reset); returns how it ended. Other failures propagate to the test.
  enum class Ended { Returned, Halted, Reset, HandedOff };
  Ended run(const std::function<void()> &scenario)
  {
    try {
      scenario();
    } catch (const fake::ScenarioEnd &end) {
      if (end.kind == fake::ScenarioEnd::Halted) {
        return Ended::Halted;
      }
      if (end.kind == fake::ScenarioEnd::Reset) {
        return Ended::Reset;
      }
      if (end.kind == fake::ScenarioEnd::HandedOff) {
        return Ended::HandedOff;
      }
      throw;
    }
    return Ended::Returned;
  }

  // For a case of a table, before the next one: no pool block and no file
  // handle left (the roots of the program-wide state aside).
  void expect_nothing_leaked(const std::string &name)
  {
    EXPECT_EQ(fw().pool.live_blocks(), 0u) << name << ": pool\n" << fw().pool.describe_live();
    EXPECT_EQ(fake::leaked_files({esp_root, rescue_root, own_root}), "") << name;
  }

  bool check_pool_leaks = true;
  // Pool the program keeps on purpose (state for the run, an OS's load options).
  std::vector<const void *> kept_pool;
  bool check_file_leaks = true;
};

// Wire text for CHAR16 parameters.
inline const CHAR16 *c16(const char16_t *text)
{
  return reinterpret_cast<const CHAR16 *>(text);
}
