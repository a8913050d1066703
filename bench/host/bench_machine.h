// The machines the host benchmarks run on: the fake firmware of the host
// tests, with the ESP of an installed product and a rescue stick, and
// loader files of real sizes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "esp_layout.h"
#include "fake/fake_firmware.h"

namespace bench {

// Microsoft's boot manager as the benchmarks carry it.
constexpr size_t kWindowsBootManagerSize = 2621440;   // 2.5 MiB


struct LoaderFiles {
  std::string product;         // build/vyr_rescue.efi: the maker's loader
  std::string microsoft;       // a Microsoft PE padded to 2.5 MiB
  std::string microsoft_old;   // another one, the same size
};
const LoaderFiles &loaders();

// A new fake firmware, and the program-wide state as at image load.
void fresh_machine();

// The ESP with the product installed over both loader places. With
// windows_update, Microsoft's boot manager is back in bootmgfw.efi.
void installed_esp(bool windows_update);

// The rescue stick with the product's components.
void rescue_stick();

// BootOrder with the Windows Boot Manager's entry in it.
void windows_boot_entry();

// What a run left on a volume, path by path.
std::vector<std::pair<std::string, std::string>> files(const std::string &volume);

// The number of firmware calls in each counter, and the file traffic.
struct Snapshot {
  uint64_t counts[static_cast<unsigned>(fake::Call::Count)];
  uint64_t read, loaded, written;
};
Snapshot snapshot();

// Output: one line per figure, "name key=value ...", read by bench/report.py.
void emit(const std::string &line);
[[noreturn]] void fail(const std::string &why);

}  // namespace bench
