// Bootloader recovery after a Windows update, and removal from an installed
// ESP, each moving a 2.5 MiB Microsoft boot manager: the peak of pool in
// use against the largest file moved.
#include "bench/host/pool_peak.h"

#include <functional>
#include <map>
#include <string>

#include "bench/host/bench_machine.h"
#include "esp/bootloader.h"
#include "fake/file_system.h"
#include "preboot/program_state.h"

namespace bench {

namespace {

// Runs one operation on the ESP and derives its pool use from the counters before and after it.
// Success needs both a good status and the expected line on the console.
PoolUse measure(const char *name, const std::function<EFI_STATUS()> &operation,
                const char *success_line)
{
  const auto before = files("ESP");
  // The contents by path before the operation, so that changed files can be told from untouched
  // ones afterwards.
  const std::map<std::string, std::string> old(before.begin(), before.end());
  fake::Pool &pool = fake::fw().pool;
  const size_t base = pool.in_use;
  const size_t base_blocks = pool.live_blocks();
  // The peak starts again from the current use, or the setup's own peak would count. With 1 MiB in
  // use at the start and a high mark of 6 MiB, the result is 5 MiB.
  pool.peak = base;
  EFI_STATUS status = EFI_SUCCESS;
  try {
    status = operation();
  } catch (const fake::ScenarioEnd &end) {
    fail(std::string(name) + ": " + end.message + "\n" + fake::fw().console.ascii());
  }
  if (EFI_ERROR(status) ||
      fake::fw().console.ascii().find(success_line) == std::string::npos) {
    fail(std::string(name) + " failed\n" + fake::fw().console.ascii());
  }
  PoolUse use;
  use.peak = pool.peak - base;
  use.left_bytes = pool.in_use - base;
  use.left_blocks = pool.live_blocks() - base_blocks;
  for (const auto &file : files("ESP")) {
    auto was = old.find(file.first);
    // A file counts if its path is new or its bytes differ. A moved file is therefore found under
    // its new path, and a deleted one plays no part.
    if (was == old.end() || was->second != file.second) {
      use.largest_file = std::max(use.largest_file, file.second.size());
    }
  }
  return use;
}

void rescue_run()
{
  fresh_machine();
  rescue_stick();
  // The stick has to be added before its root can be opened, and this follows fresh_machine(),
  // which resets the program-wide state.
  rescue_root = fake::open_root("USB");
}

}  // namespace

PoolUse recovery_pool()
{
  rescue_run();
  installed_esp(true);
  windows_boot_entry();
  PoolUse use = measure("recovery", [] { return bootloader_recovery(FALSE); },
                        "Bootloader recovery has completed successfully.");
  if (fake::file_bytes("ESP", kBootmBk) != loaders().microsoft ||
      fake::file_bytes("ESP", kBootmgfw) != loaders().product) {
    fail("recovery: Microsoft's new boot manager was not moved aside");
  }
  return use;
}

PoolUse removal_pool()
{
  rescue_run();
  installed_esp(false);
  windows_boot_entry();
  PoolUse use = measure("removal", [] { return bootloader_remove(); },
                        "Bootloader removed successfully.");
  // The backup must be gone as well: nullopt is expected, so a copy that left the backup behind
  // would fail.
  if (fake::file_bytes("ESP", kBootmgfw) != loaders().microsoft ||
      fake::file_bytes("ESP", kBootmBk) != std::nullopt) {
    fail("removal: Microsoft's boot manager was not put back");
  }
  return use;
}

}  // namespace bench
