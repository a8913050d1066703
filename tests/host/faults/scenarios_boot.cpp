// Sweep scenarios: the product's boot menu entry, and the Windows hand-off
// (the loader files put back, the Windows boot manager started).
#include "faults/sweep.h"

#include "bootmenu/boot_entries.h"
#include "fake/file_system.h"
#include "fake/images.h"
#include "load_option_builder.h"
#include "pe_fixtures.h"
#include "preboot/program_state.h"
#include "preboot/windows_loader.h"

using fixture::Bytes;

namespace {

const char kBootmgfw[] = "\\EFI\\Microsoft\\Boot\\bootmgfw.efi";
const char kBootmBk[] = "\\EFI\\Microsoft\\Boot\\bootm_bk.efi";
const char kBootia32[] = "\\EFI\\Boot\\bootia32.efi";
const char kBootBk[] = "\\EFI\\Boot\\boot_bk.efi";
const char kVyrldr[] = "\\EFI\\Tarvex\\Boot\\vyrldr.efi";

std::string line(const char *path, const std::string &bytes)
{
  return std::string(path) + "=" + bytes;
}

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
  fake::add_volume("ESP", lines);
  fake::set_loaded_from("ESP", kBootmgfw);
  sweep::register_windows_boot_manager(kBootmgfw);
  sweep::register_windows_boot_manager(kBootmBk);
  boot_menu({1, 3});
}

// The loader path and description of Boot####, read as the firmware's boot
// manager would: "description -> path", "" when there is no such entry.
std::string entry_of(uint16_t number)
{
  const Bytes *option = fixture::boot_option(number);
  if (option == nullptr) {
    return "";
  }
  const Bytes &o = *option;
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
  return fake::to_utf8(description) + " -> " + fake::to_utf8(path);
}

// The entry the firmware boots first, and the entries left that start the
// product's loader. The other loader's entries and entries found only by
// their description go on a best-effort basis, failures unreported.
std::string boot_menu_purpose()
{
  std::string text = "first: ";
  const std::vector<uint16_t> order = fixture::boot_order();
  text += order.empty() ? std::string("none") : entry_of(order[0]);
  text += "; the product's loader in:";
  for (uint16_t number = 0; number < 16; number++) {
    const std::string entry = entry_of(number);
    if (entry.find("-> \\EFI\\Tarvex\\Boot\\vyrldr.efi") != std::string::npos) {
      text += " " + entry;
    }
  }
  return text;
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

// Only which entry comes first matters: a second entry of the product's,
// made because the first could not be read, is no harm.
std::string first_entry()
{
  const std::vector<uint16_t> order = fixture::boot_order();
  return order.empty() ? std::string("none") : entry_of(order[0]);
}

std::vector<sweep::Scenario> scenarios()
{
  const std::string ms = pe_fixture("pe32_microsoft");
  const std::string ours = pe_fixture("pe32_vendor");
  return {
    {"own boot entry made", {}, [] { boot_menu({1, 3}); },
     [] { return EfiInstallOwnBootEntry(); }, first_entry},
    {"own boot entry rewritten and put first", {},
     [] {
       boot_menu({1, 3, 5});
       fixture::set_boot_option(
           5, fixture::loader_option(u"Tarvex Disk Encryption loader", u"\\EFI\\Tarvex\\Boot\\vyrldr.efi",
                                     {}));
     },
     [] { return EfiInstallOwnBootEntry(); }, first_entry},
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
     [] { return EfiRemoveOwnBootEntries(); }, boot_menu_purpose},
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
}

sweep::Register registered(scenarios);

}  // namespace
