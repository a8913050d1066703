// host_bench: the boot path's cost and the pool peak of loader maintenance
// on the host test bed's fake firmware. One line per measurement on stdout,
// "name key=value ...", for bench/report.py; a run that does not go as the
// measurement assumes ends with status 2.
#include <string>

#include "bench/host/bench_machine.h"
#include "bench/host/boot_path.h"
#include "bench/host/pool_peak.h"
#include "fake/fake_firmware.h"

namespace {

std::string text(const char *name, const bench::Cost &cost)
{
  return std::string("boot state=") + name + " calls=" + std::to_string(cost.calls) +
         " driver_calls=" + std::to_string(cost.driver_calls) + " read=" +
         std::to_string(cost.read) + " loaded=" + std::to_string(cost.loaded) + " written=" +
         std::to_string(cost.written) + " by_call=" + cost.by_call;
}

std::string text(const char *name, const bench::PoolUse &use)
{
  return std::string("pool operation=") + name + " peak=" + std::to_string(use.peak) +
         " largest_file=" + std::to_string(use.largest_file) + " left_bytes=" +
         std::to_string(use.left_bytes) + " left_blocks=" + std::to_string(use.left_blocks);
}

}  // namespace

int main()
{
  bench::emit(text("floor", bench::boot_path_floor()));
  bench::emit(text("steady", bench::boot_path(false)));
  bench::emit(text("windows_update", bench::boot_path(true)));
  bench::emit(text("recovery", bench::recovery_pool()));
  bench::emit(text("removal", bench::removal_pool()));
  fake::destroy_firmware();
  return 0;
}
