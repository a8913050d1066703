// Sweep scenarios: the product's boot menu entry, and the Windows hand-off
// (the loader files put back, the Windows boot manager started).
#include "faults/sweep.h"

#include "bootmenu/boot_entries.h"
#include "esp_layout.h"
#include "fake/file_system.h"
#include "fake/images.h"
#include "load_option_builder.h"
#include "pe_fixtures.h"
#include "preboot/program_state.h"
#include "preboot/windows_loader.h"

using fixture::Bytes;

namespace {


const Bytes windows_option()
{
  return fixture::loader_option(u"Windows Boot Manager", u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi",
                                {}, Bytes{'W', 'I', 'N', 'D', 'O', 'W', 'S', 0});
}

// Boot0001 some other loader, Boot0003 Windows; more entries as given.
void boot_menu(const std::vector<uint16_t> &order)
{
  fixture::set_boot_order(order);
  fixture::set_boot_option(1, fixture::loader_option(u"Other", u"\\EFI\\Other\\other.efi"));
  fixture::set_boot_option(3, windows_option());
}

// Started from the ESP, which holds these files.
void esp_boot(const std::vector<std::string> &lines)
{
  sweep::add_volume("ESP", lines);
  fake::set_loaded_from("ESP", kBootmgfw);
  sweep::register_windows_boot_manager(kBootmgfw);
  sweep::register_windows_boot_manager(kBootmBk);
  boot_menu({1, 3});
}

// Windows starts, the files either way: an existence test that fails makes
// windows_init leave the loader files as they are, which the next boot
// through the product's entry tries again.
std::string windows_started()
{
  return "";
}

EFI_STATUS hand_off()
{
  const EFI_STATUS status = windows_init(fake::fw().image_handle);
  if (EFI_ERROR(status)) {
    return status;
  }
  return start_windows_loader();
}

std::vector<sweep::Scenario> scenarios()
{
  const std::string ms = pe_fixture("pe32_microsoft");
  const std::string ours = pe_fixture("pe32_vendor");
  std::vector<sweep::Scenario> all = {
    {"own boot entry made", {}, [] { boot_menu({1, 3}); },
     [] { return EfiInstallOwnBootEntry(); }},
    {"own boot entry rewritten and put first", {},
     [] {
       boot_menu({1, 3, 5});
       fixture::set_boot_option(
           5, fixture::loader_option(u"Tarvex Disk Encryption loader", u"\\EFI\\Tarvex\\Boot\\vyrldr.efi",
                                     {}));
     },
     [] { return EfiInstallOwnBootEntry(); }},
    {"own boot entries removed", {},
     [] {
       boot_menu({5, 1, 3, 6, 7});
       fixture::set_boot_option(
           5, fixture::loader_option(u"Tarvex Disk Encryption loader", u"\\EFI\\Tarvex\\Boot\\vyrldr.efi"));
       fixture::set_boot_option(
           6, fixture::loader_option(u"Tarvex GRV loader", u"\\EFI\\Tarvex\\Boot\\grv.efi"));
       fixture::set_boot_option(
           7, fixture::loader_option(u"Tarvex Disk Encryption loader", u"\\EFI\\Elsewhere\\x.efi"));
     },
     [] { return EfiRemoveOwnBootEntries(); }},
    {"hand-off, the product installed", {"ESP"},
     [=] { esp_boot({line(kBootmgfw, ours), line(kBootmBk, ms), line(kVyrldr, ours)}); },
     hand_off, windows_started},
    {"hand-off after a Windows update put its boot manager back", {"ESP"},
     [=] {
       esp_boot({line(kBootmgfw, ms + "v2"), line(kBootmBk, ms), line(kVyrldr, ours)});
     },
     hand_off, windows_started},
    {"hand-off with the fallback boot file to take over", {"ESP"},
     [=] {
       esp_boot({line(kBootmgfw, ours), line(kBootmBk, ms), line(kBootia32, ms + "fb"),
                 line(kBootBk, "old"), line(kVyrldr, ours)});
     },
     hand_off, windows_started},
  };
  // The hand-off replaces boot files on an ESP that no next start here
  // walks to: the put-right that starts it runs over what it left.
  for (sweep::Scenario &s : all) {
    s.put_right_after = !s.volumes.empty();
  }
  return all;
}

sweep::Register registered(scenarios);

}  // namespace
