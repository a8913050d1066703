/*
 * Builds the simulated machines and samples the counters that the benchmarks compare. A scenario
 * starts with fresh_machine(), then adds volumes and boot variables to the one global fake
 * firmware. Figures come from two snapshot() calls around the work, since the counters only have
 * meaning as differences. The loader files are read once and shared by the scenarios, and a failed
 * check goes to fail(), which ends the process.
 */
#include "bench/host/bench_machine.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "fake/driver.h"
#include "fake/file_system.h"
#include "fresh_program_state.h"
#include "load_option_builder.h"
#include "preboot/program_state.h"
#include "preboot/windows_loader.h"

namespace bench {


namespace {

std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fail("cannot read " + path);
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The version resource is all the application looks at; the rest of the
// size is data past the sections, as a signature would be.
std::string padded(const std::string &pe, size_t size)
{
  // resize() would silently cut a longer fixture and leave a broken PE, so that case is refused;
  // an equal size passes unchanged.
  if (pe.size() > size) {
    fail("PE fixture larger than the size it stands for");
  }
  std::string bytes = pe;
  bytes.resize(size, '\0');
  return bytes;
}

// A component image or signature of a given size.
std::string blob(const char *what, size_t size)
{
  // The text comes first and dots fill the rest: blob("sig", 2048) is "sig" and 2045 dots. A text
  // longer than the size would be cut to it.
  std::string bytes(what);
  bytes.resize(size, '.');
  return bytes;
}

}  // namespace

const LoaderFiles &loaders()
{
  // A function-local static: the first call reads and pads the files, and later calls return the
  // same strings, so references to them stay valid until the process exits.
  static const LoaderFiles files = {
      read_file(PRODUCT_IMAGE),
      padded(read_file(std::string(PE_FIXTURE_DIR) + "/pe32_microsoft.efi"),
             kWindowsBootManagerSize),
      padded(read_file(std::string(PE_FIXTURE_DIR) + "/pe64_microsoft.efi"),
             kWindowsBootManagerSize),
  };
  return files;
}

void fresh_machine()
{
  fake::reset_firmware();
  fresh_program_state();
}

void installed_esp(bool windows_update)
{
  const LoaderFiles &l = loaders();
  // The two loader places change together. After an update bootmgfw holds microsoft and the backup
  // holds microsoft_old; otherwise bootmgfw holds the product and the backup holds microsoft.
  fake::add_volume(
      "ESP", {line(kBootmgfw, windows_update ? l.microsoft : l.product),
              line(kBootmBk, windows_update ? l.microsoft_old : l.microsoft),
              line(kBootia32, l.product), line(kBootBk, l.microsoft), line(kVyrldr, l.product),
              line(kVyrdrv, blob("driver", 64 * 1024)),
              line("\\EFI\\Tarvex\\Boot\\vyrgui.efi", blob("gui", 64 * 1024)),
              line("\\EFI\\Tarvex\\Boot\\vyr.cfg", blob("configuration", 4096))});
}

void rescue_stick()
{
  const LoaderFiles &l = loaders();
  fake::add_volume("USB", {line(kBootia32, l.product),
                           line("\\EFI\\Tarvex\\vyrldr" MEDIUM_SUFFIX ".efi", l.product),
                           line("\\EFI\\Tarvex\\vyrdrv" MEDIUM_SUFFIX ".efi", blob("driver", 64 * 1024)),
                           line("\\EFI\\Tarvex\\vyrgui" MEDIUM_SUFFIX ".efi", blob("gui", 64 * 1024)),
                           line("\\EFI\\Tarvex\\vyrldr" MEDIUM_SUFFIX ".sig", blob("sig", 2048)),
                           line("\\EFI\\Tarvex\\vyrdrv" MEDIUM_SUFFIX ".sig", blob("sig", 2048)),
                           line("\\EFI\\Tarvex\\vyrgui" MEDIUM_SUFFIX ".sig", blob("sig", 2048))});
}

void windows_boot_entry()
{
  // The order and the option below must use the same number, or BootOrder would name an entry that
  // does not exist.
  fixture::set_boot_order({1});
  fixture::set_boot_option(1, fixture::loader_option(u"Windows Boot Manager",
                                                     u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", {},
                                                     fixture::Bytes{'W', 'I', 'N', 0}));
}

std::vector<std::pair<std::string, std::string>> files(const std::string &volume)
{
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string &entry : fake::tree(volume)) {
    // The split is at the first equals sign, so contents may hold further ones: "a=b=c" becomes
    // "a" and "b=c". Entries without one are left out.
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) {
      out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  return out;
}

Snapshot snapshot()
{
  Snapshot s;
  const fake::Faults &faults = fake::fw().faults;
  for (unsigned i = 0; i < static_cast<unsigned>(fake::Call::Count); i++) {
    s.counts[i] = faults.counts[i];
  }
  const fake::FileTraffic &t = fake::file_traffic();
  s.read = t.read;
  s.loaded = t.loaded;
  s.written = t.written;
  return s;
}

void emit(const std::string &line)
{
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void fail(const std::string &why)
{
  // Errors go to stderr, which keeps stdout to the figures that the report script reads.
  std::fprintf(stderr, "host_bench: %s\n", why.c_str());
  std::exit(2);
}

}  // namespace bench
