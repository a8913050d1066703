// The start-up put-right over an arbitrary VyrReplacement variable (what
// another pre-boot program could write, or a torn or foreign store): its
// attributes, its size and bytes, the ESP's files as a half-done change
// may leave them, and a rescue stick or none. Whatever they are: the
// put-right ends, twice over, with nothing leaked, and files outside the
// product's table are never touched.
//
// Input: flags (1: a stick; 2: the record with runtime access; 4: the
// driver's temporary; 8: its aside copy; 16: no driver; 32: bootmgfw.efi's
// temporary), then the record's bytes.
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "esp/interrupted_replacement.h"
#include "fake/file_system.h"
#include "fuzz/fuzz_support.h"
#include "preboot/program_state.h"

extern "C" EFI_GUID gVyrRescueVariableGuid;

namespace {

const char kBcd[] = "\\EFI\\Microsoft\\Boot\\BCD";
const char kShell[] = "\\EFI\\Shell\\Shell.efi";

// The files the product has no business with.
std::map<std::string, std::optional<std::string>> foreign_files()
{
  return {{kBcd, fake::file_bytes("ESP", kBcd)}, {kShell, fake::file_bytes("ESP", kShell)}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1 || size > 128) {
    return 0;
  }
  fuzz::Machine machine;
  fake::Firmware &f = fake::fw();
  fake::assertions_enabled = false;
  f.hang_limit = 2000000;
  const uint8_t flags = data[0];
  std::vector<std::string> lines = {
      "\\EFI\\Microsoft\\Boot\\bootmgfw.efi=the product's loader",
      "\\EFI\\Microsoft\\Boot\\bootm_bk.efi=Microsoft's boot manager",
      "\\EFI\\Boot\\bootia32.efi=the product's loader",
      "\\EFI\\Boot\\boot_bk.efi=Microsoft's boot manager",
      "\\EFI\\Tarvex\\Boot\\vyrldr.efi=the product's loader",
      "\\EFI\\Tarvex\\Boot\\vyr.cfg=config",
      "\\EFI\\Tarvex\\Boot\\vyrgui.efi=gui",
      std::string(kBcd) + "=BCD store",
      std::string(kShell) + "=shell",
  };
  if ((flags & 16) == 0) {
    lines.push_back("\\EFI\\Tarvex\\Boot\\vyrdrv.efi=driver");
  }
  if ((flags & 4) != 0) {
    lines.push_back("\\EFI\\Tarvex\\Boot\\vyrdrv.efi.tmp=new driver");
  }
  if ((flags & 8) != 0) {
    lines.push_back("\\EFI\\Tarvex\\Boot\\vyrdrv.efi.old=driver");
  }
  if ((flags & 32) != 0) {
    lines.push_back("\\EFI\\Microsoft\\Boot\\bootmgfw.efi.tmp=new loader");
  }
  fake::add_volume("ESP", lines);
  if ((flags & 1) != 0) {
    fake::add_volume("USB", {"\\EFI\\Tarvex\\vyrdrv_x86.efi=new driver",
                             "\\EFI\\Tarvex\\vyrldr_x86.efi=new loader",
                             "\\EFI\\Tarvex\\vyr.cfg=config 2"});
  }
  const UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                            ((flags & 2) != 0 ? EFI_VARIABLE_RUNTIME_ACCESS : 0);
  f.nvram.set(u"VyrReplacement", gVyrRescueVariableGuid, attributes,
              std::vector<uint8_t>(data + 1, data + size));
  const auto before = foreign_files();

  EFI_FILE_PROTOCOL *esp = fake::open_root("ESP");
  EFI_FILE_PROTOCOL *stick = (flags & 1) != 0 ? fake::open_root("USB") : nullptr;
  try {
    // Twice, as two starts: what the first left is no ground for harm.
    put_right_interrupted_replacements(esp, stick);
    put_right_interrupted_replacements(esp, stick);
  } catch (const fake::ScenarioEnd &end) {
    fuzz::finding(end.what());
  }
  esp->Close(esp);
  if (stick != nullptr) {
    stick->Close(stick);
  }
  fuzz::check(foreign_files() == before, "a file outside the product's table changed");
  return 0;
}
