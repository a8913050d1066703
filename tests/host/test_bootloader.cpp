// Bootloader recovery and removal over whole ESPs: each case checks the
// status, the console, the ESP and the rescue medium file by file, the boot
// menu and that nothing leaked; the sweeps fail every firmware call of each
// case in turn and run the ESP full at every size, and find no file lost.
#include "fake/firmware_test.h"
#include "pe_fixtures.h"

#include <cstring>
#include <functional>
#include <iomanip>
#include <sstream>

#include "esp/bootloader.h"
#include "esp/esp_paths.h"
#include "esp/replacement_record.h"
#include "fake/images.h"
#include "esp_states.h"
#include "load_option_builder.h"
#include "sampled.h"

using esp_states::Files;
using esp_states::with;
using esp_states::loaders;
using fixture::Bytes;
using fixture::operator+;

namespace {

// The signature files lie beside the images on the ESP. On the medium the same files lie one
// directory higher and carry MEDIUM_SUFFIX in their names, so each side needs its own set of
// paths.
const char kLoaderSig[] = "\\EFI\\Tarvex\\Boot\\vyrldr.sig";
const char kGuiSig[] = "\\EFI\\Tarvex\\Boot\\vyrgui.sig";
const char kDriverSig[] = "\\EFI\\Tarvex\\Boot\\vyrdrv.sig";
const char kGrv[] = "\\EFI\\Tarvex\\Boot\\grv.efi";
const char kBcd[] = "\\EFI\\Microsoft\\Boot\\BCD";

// The compiler joins the adjacent literals, so MEDIUM_SUFFIX has to be a macro for a string
// literal, not a variable.
const char kMediumLoader[] = "\\EFI\\Tarvex\\vyrldr" MEDIUM_SUFFIX ".efi";
const char kMediumGui[] = "\\EFI\\Tarvex\\vyrgui" MEDIUM_SUFFIX ".efi";
const char kMediumDriver[] = "\\EFI\\Tarvex\\vyrdrv" MEDIUM_SUFFIX ".efi";
const char kMediumLoaderSig[] = "\\EFI\\Tarvex\\vyrldr" MEDIUM_SUFFIX ".sig";
const char kMediumGuiSig[] = "\\EFI\\Tarvex\\vyrgui" MEDIUM_SUFFIX ".sig";
const char kMediumDriverSig[] = "\\EFI\\Tarvex\\vyrdrv" MEDIUM_SUFFIX ".sig";

// Takes the set by value and edits that copy, so one base layout can serve many cases without
// being changed.
Files without(Files base, std::initializer_list<const char *> paths)
{
  for (const char *p : paths) {
    base.erase(p);
  }
  return base;
}

// --- ESPs and media ----------------------------------------------------------

Files windows_esp()
{
  // The state before the product came: Microsoft's loader in both places, with no backup beside
  // either of them.
  return {{kBootmgfw, loaders().microsoft},
          {kBcd, "BCD store"},
          {kBootia32, loaders().microsoft}};
}

Files old_product_files()
{
  // The contents differ from new_product_files() in every file, "gui 1" against "gui 2", so a
  // comparison of the ESP shows file by file whether it was renewed.
  return {{kVyrldr, loaders().ours_old}, {kVyrgui, "gui 1"},         {kVyrdrv, "drv 1"},
          {kLoaderSig, "ldr sig 1"},     {kGuiSig, "gui sig 1"},  {kDriverSig, "drv sig 1"}};
}

Files new_product_files()
{
  // These must equal the contents that medium() holds under its own names, because the expected
  // ESPs are built from this set while the code under test copies from the medium.
  return {{kVyrldr, loaders().ours}, {kVyrgui, "gui 2"},         {kVyrdrv, "drv 2"},
          {kLoaderSig, "ldr sig 2"}, {kGuiSig, "gui sig 2"},  {kDriverSig, "drv sig 2"}};
}

Files installed_esp()
{
  // Later entries replace earlier ones in with(): both loader places change from Microsoft's
  // loader to the product's old one, and Microsoft's moves to the backup names. The configuration
  // and grv.efi are there to show that no operation touches them.
  return with(with(windows_esp(), old_product_files()),
              {{kBootmgfw, loaders().ours_old},
               {kBootmBk, loaders().microsoft},
               {kBootia32, loaders().ours_old},
               {kBootBk, loaders().microsoft},
               {esp_states::kConfig, "config"},
               {kGrv, "grv"}});
}

// A Windows update put its boot manager back over the product's loader.
Files windows_update_esp()
{
  // The backup still holds the older Microsoft loader, so a recovery has to refresh it before it
  // takes the place again, and a removal has to leave the newer loader where it is.
  return with(installed_esp(), {{kBootmgfw, loaders().microsoft_update}});
}

Files foreign_esp()
{
  // Both places hold another maker's loader while both backups still hold Microsoft's, which makes
  // each operation ask once for each place.
  return with(installed_esp(), {{kBootmgfw, loaders().foreign}, {kBootia32, loaders().foreign}});
}

Files both_names_esp()
{
  // A loader that matches both makers makes the order of the checks visible: recovery and removal
  // decide differently about it.
  return with(installed_esp(), {{kBootmgfw, loaders().both}, {kBootia32, loaders().both}});
}

Files medium()
{
  // The medium has a file at the fallback loader's path too, its own application. It must not be
  // mistaken for the ESP's file, and the comparison of the whole medium after a run would show it
  // if it were overwritten.
  return {{kMediumLoader, loaders().ours},  {kMediumGui, "gui 2"},
          {kMediumDriver, "drv 2"},         {kMediumLoaderSig, "ldr sig 2"},
          {kMediumGuiSig, "gui sig 2"},     {kMediumDriverSig, "drv sig 2"},
          {esp_states::kMediumConfig, "medium config"},
          {kBootia32, "the rescue application"}};
}

Files medium_without_signatures()
{
  return without(medium(), {kMediumLoaderSig, kMediumGuiSig, kMediumDriverSig});
}

// --- boot menus --------------------------------------------------------------

const fixture::Partition kEsp{1, 2048, 204800, 0x5A};
// These entries are built when the program starts, in the order they stand in, so kEsp has to stay
// above them. The trailing bytes are optional data, which makes a change to the Windows entry
// visible beyond its name and path.
const Bytes kWindowsEntry = fixture::loader_option(
    u"Windows Boot Manager", u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", kEsp,
    {'W', 0, 'I', 0, 'N', 0});
// boot_menu() compares options byte for byte, so an entry that recovery creates counts as "ours"
// only if its attributes, description and whole device path equal this one.
const Bytes kOwnEntry = fixture::load_option(
    LOAD_OPTION_ACTIVE, u"Tarvex Disk Encryption loader",
    fixture::hard_drive_node(kEsp) + fixture::file_node(u"\\EFI\\Tarvex\\Boot\\vyrldr.efi") +
        fixture::end_node());
// Removal on an installed machine must take this entry out together with the loader's own,
// although grv.efi itself stays on the ESP.
const Bytes kGrvEntry =
    fixture::loader_option(u"Tarvex GRV loader", u"\\EFI\\Tarvex\\Boot\\grv.efi", kEsp);

enum class Menu { WindowsOnly, Installed };

// The installed menu puts the product's entry before the Windows one and leaves a gap in the
// numbers, 0000, 0001, 0004, so code that expects consecutive entries would be caught.
void set_up_menu(Menu menu)
{
  fixture::set_boot_option(0x0000, kWindowsEntry);
  if (menu == Menu::WindowsOnly) {
    fixture::set_boot_order({0x0000});
    return;
  }
  fixture::set_boot_option(0x0001, kOwnEntry);
  fixture::set_boot_option(0x0004, kGrvEntry);
  fixture::set_boot_order({0x0001, 0x0000, 0x0004});
}

// "BootOrder 0001 0000; Boot0000=Windows; Boot0001=ours"
std::string boot_menu()
{
  // Turns NVRAM into one line that a case can compare as text. The order and the options are read
  // separately, so an option that is left behind after its number went from BootOrder still shows.
  std::ostringstream out;
  out << "BootOrder";
  for (UINT16 n : fixture::boot_order()) {
    // The width holds for just one output and must be set again for each number; hex, upper case
    // and the fill character stay. Number 4 comes out as 0004.
    out << " " << std::hex << std::uppercase << std::setw(4) << std::setfill('0') << n;
  }
  // Looks at Boot0000 to Boot000F only. A test that uses a higher number must raise this limit, or
  // the option would not be printed.
  for (UINT16 n = 0; n < 0x10; n++) {
    const Bytes *option = fixture::boot_option(n);
    if (option == nullptr) {
      continue;
    }
    const std::u16string name = fixture::boot_name(n);
    // Narrowing each character is enough here because the names are plain ASCII. An option whose
    // bytes match none of the three known entries prints as "?", and so fails the comparison with
    // any expected menu.
    out << "; " << std::string(name.begin(), name.end()) << "="
        << (*option == kWindowsEntry ? "Windows"
            : *option == kOwnEntry   ? "ours"
            : *option == kGrvEntry   ? "GRV"
                                     : "?");
  }
  return out.str();
}

const char kMenuWindowsOnly[] = "BootOrder 0000; Boot0000=Windows";
const char kMenuInstalled[] =
    "BootOrder 0001 0000 0004; Boot0000=Windows; Boot0001=ours; Boot0004=GRV";
// The result of creating the entry on a machine with only Windows: it gets number 0001 and goes to
// the front of the order.
const char kMenuOwnCreated[] = "BootOrder 0001 0000; Boot0000=Windows; Boot0001=ours";

// --- console lines, as the console shows them ------------------------------

using esp_states::crlf;

// These lines announce a step before it is tried, so in the failing cases the line of the failing
// step still appears, followed by its error message if there is one.
std::string restore(const std::string &path) { return crlf("restore " + path + " ...\n"); }
std::string backup(const std::string &path) { return crlf("backup " + path + " ...\n"); }
std::string overwrite(const std::string &path) { return crlf("overwrite " + path + " ...\n"); }
std::string del(const std::string &path) { return crlf("delete " + path + " ...\n"); }

std::string restore_product_lines()
{
  // The order is part of what is checked: the three images come first, as a missing image ends the
  // recovery, and then the signatures, which may be missing.
  return restore(kVyrldr) + restore(kVyrgui) + restore(kVyrdrv) + restore(kLoaderSig) +
         restore(kGuiSig) + restore(kDriverSig);
}

// Over a loader that is there, its own file is replaced after the takeover.
std::string renew_product_lines()
{
  // The line for vyrldr.efi is left out here; the cases add it after the overwrite lines, and a
  // case that fails during the takeover has no such line and keeps the old loader.
  return restore(kVyrgui) + restore(kVyrdrv) + restore(kLoaderSig) + restore(kGuiSig) +
         restore(kDriverSig);
}

// bootmgfw.efi's question is confirm_yes_no's own text, bootia32.efi's is
// printed through the format and then asked empty: both end their lines
// with CR LF.
std::string third_party_windows(char answer)
{
  // The typed answer is echoed after the prompt and the line is then ended, so the expected text
  // depends on the key: 'n' gives "[y/n]: n" and the line end.
  return crlf(std::string("\nFile \\EFI\\Microsoft\\Boot\\bootmgfw.efi is a third party "
                          "bootloader\nand it will be overwritten. Are you sure you want to "
                          "continue? [y/n]: ") +
              answer + "\n");
}

std::string third_party_default(char answer)
{
  return crlf(std::string("\nFile \\EFI\\Boot\\" FALLBACK_BOOT_NAME " is a third party bootloader\nand "
                          "it will be overwritten. Are you sure you want to continue? [y/n]: ") +
              answer + "\n");
}

const std::string kCreated = crlf("Booloader entry in BootMenu created successfully.\n");
const std::string kAlreadyFirst = crlf("Bootloader already exist and first in BootMenu.\n");
const std::string kRecovered = crlf("Bootloader recovery has completed successfully.\n");
const std::string kEntryRemoved = crlf("Bootloader entry removed from BootMenu successfully\n");

// What no start needs goes before the boot entry, the loader and the
// driver after it.
std::string delete_product_lines()
{
  return del(kVyrgui) + del(kLoaderSig) + del(kDriverSig) + del(kGuiSig) + kEntryRemoved +
         del(kVyrldr) + del(kVyrdrv);
}
const std::string kEntryNotFound = crlf("Bootloader not found in BootMenu\n");
const std::string kRemoved = crlf("Bootloader removed successfully.\n");

// --- cases -------------------------------------------------------------------

enum class Op { Recover, RecoverOverwrite, Remove };

// The argument of bootloader_recovery is the overwrite choice: FALSE handles only places that
// already have a backup, TRUE handles both places. The return after the switch is for a value
// outside the enum, and no case expects that status.
EFI_STATUS run_op(Op op)
{
  switch (op) {
    case Op::Recover:
      return bootloader_recovery(FALSE);
    case Op::RecoverOverwrite:
      return bootloader_recovery(TRUE);
    case Op::Remove:
      return bootloader_remove();
  }
  return EFI_UNSUPPORTED;
}

// One planned failure: the nth call of this kind, counted from 1, returns the status. A larger
// times makes it last, as in the case where every attempt to remove a boot entry has to fail.
struct Fault {
  fake::Call call;
  uint64_t nth;
  EFI_STATUS status;
  uint64_t times = 1;
};

// One starting state, one operation and everything it must leave. The keys are typed before the
// run, screen is the complete console output, and menu_after is in the form of boot_menu(). The
// last two fields have defaults, so cases without a refused image can leave them out.
struct Case {
  const char *name;
  Op op;
  Files esp;
  Files usb;
  Menu menu;
  const char *keys;
  EFI_STATUS status;
  std::string screen;
  Files esp_after;
  const char *menu_after;
  // The medium's image that this PC's firmware refuses, and how.
  std::string refused = "";
  // EFI_SUCCESS means that no image is refused, and then the refused field is not used. That field
  // holds the contents of the image, not its path.
  EFI_STATUS refusal = EFI_SUCCESS;
};

// The medium's images as the firmware knows them: they load, unless refused.
const char kMediumDriverBytes[] = "drv 2";

// The status is passed as the digits the console prints: 8000000F for EFI_ACCESS_DENIED, 8000001A
// for EFI_SECURITY_VIOLATION.
std::string refused_line(const char *medium_path, const char *status)
{
  return crlf(std::string("Error: file ") + medium_path + " refused by the firmware 0x" + status +
              "\n");
}

std::vector<Case> cases()
{
  const esp_states::LoaderFiles &l = loaders();
  const Files fresh = windows_esp();
  const Files installed = installed_esp();
  const Files update = windows_update_esp();
  const Files foreign = foreign_esp();
  const Files both = both_names_esp();
  const Files no_bootia32 = without(installed, {kBootia32});
  const Files fresh_no_bootia32 = without(fresh, {kBootia32});
  const Files ours_without_backup = with(fresh, {{kBootmgfw, l.ours_old}});
  const Files unsigned_installed = without(installed, {kLoaderSig, kGuiSig, kDriverSig});
  const Files images_only =
      without(new_product_files(), {kLoaderSig, kGuiSig, kDriverSig});
  // What removal leaves of an installed ESP: Microsoft's files back, the
  // configuration and grv.efi kept.
  const Files removed = with(fresh, {{esp_states::kConfig, "config"}, {kGrv, "grv"}});
  const std::string q_windows_n = third_party_windows('n');
  const std::string q_windows_y = third_party_windows('y');
  const std::string q_default_n = third_party_default('n');
  const std::string q_default_y = third_party_default('y');
  const std::string old_loader = with_version(l.ours, u"0.1");
  const std::string newer_driver = with_version(l.ours, u"1.10");
  const Files medium_with_driver = with(medium(), {{kMediumDriver, l.ours}});
  auto older_loader = [](char answer) {
    return crlf(std::string("Warning: \\EFI\\Tarvex\\vyrldr" MEDIUM_SUFFIX
                            ".efi version 0.1 is older than \\EFI\\Tarvex\\Boot\\vyrldr.efi "
                            "version 1.2.3.4\nInstall the older version? [y/n]: ") +
                answer + "\n");
  };

  return {
      // --- plain recovery: only layouts that have a backup are renewed
      {"recovery, fresh Windows ESP", Op::Recover, fresh, medium(), Menu::WindowsOnly, "",
       EFI_SUCCESS, restore_product_lines() + kCreated + kRecovered,
       with(fresh, new_product_files()), kMenuOwnCreated},
      {"recovery, product installed", Op::Recover, installed, medium(), Menu::Installed, "",
       EFI_SUCCESS,
       renew_product_lines() + kAlreadyFirst + overwrite(kBootmgfw) + overwrite(kBootia32) +
           restore(kVyrldr) + kRecovered,
       with(with(installed, new_product_files()), {{kBootmgfw, l.ours}, {kBootia32, l.ours}}),
       kMenuInstalled},
      {"recovery, Windows update put its boot manager back", Op::Recover, update, medium(),
       Menu::Installed, "", EFI_SUCCESS,
       renew_product_lines() + kAlreadyFirst + backup(kBootmgfw) + overwrite(kBootmgfw) +
           overwrite(kBootia32) + restore(kVyrldr) + kRecovered,
       with(with(update, new_product_files()),
            {{kBootmBk, l.microsoft_update}, {kBootmgfw, l.ours}, {kBootia32, l.ours}}),
       kMenuInstalled},
      {"recovery, foreign loaders, n then y", Op::Recover, foreign, medium(), Menu::Installed,
       "n<ENTER>y<ENTER>", EFI_SUCCESS,
       renew_product_lines() + kAlreadyFirst + q_windows_n + q_default_y +
           overwrite(kBootia32) + restore(kVyrldr) + kRecovered,
       with(with(foreign, new_product_files()), {{kBootia32, l.ours}}), kMenuInstalled},
      {"recovery, foreign loaders, y then n", Op::Recover, foreign, medium(), Menu::Installed,
       "y<ENTER>n<ENTER>", EFI_SUCCESS,
       renew_product_lines() + kAlreadyFirst + q_windows_y + overwrite(kBootmgfw) +
           q_default_n + restore(kVyrldr) + kRecovered,
       with(with(foreign, new_product_files()), {{kBootmgfw, l.ours}}), kMenuInstalled},
      {"recovery, loaders with both makers' names are taken as Microsoft's", Op::Recover, both,
       medium(), Menu::Installed, "", EFI_SUCCESS,
       renew_product_lines() + kAlreadyFirst + backup(kBootmgfw) + overwrite(kBootmgfw) +
           backup(kBootia32) + overwrite(kBootia32) + restore(kVyrldr) + kRecovered,
       with(with(both, new_product_files()),
            {{kBootmBk, l.both}, {kBootmgfw, l.ours}, {kBootBk, l.both}, {kBootia32, l.ours}}),
       kMenuInstalled},
      {"recovery, bootia32.efi missing while its backup exists", Op::Recover, no_bootia32,
       medium(), Menu::Installed, "", EFI_NOT_FOUND,
       renew_product_lines() + kAlreadyFirst + overwrite(kBootmgfw),
       with(with(no_bootia32, without(new_product_files(), {kVyrldr})), {{kBootmgfw, l.ours}}),
       kMenuInstalled},
      {"recovery, fresh ESP without bootia32.efi", Op::Recover, fresh_no_bootia32, medium(),
       Menu::WindowsOnly, "", EFI_SUCCESS, restore_product_lines() + kCreated + kRecovered,
       with(fresh_no_bootia32, new_product_files()), kMenuOwnCreated},
      {"recovery, medium without signature files", Op::Recover, fresh,
       medium_without_signatures(), Menu::WindowsOnly, "", EFI_SUCCESS,
       restore(kVyrldr) + restore(kVyrgui) + restore(kVyrdrv) + restore(kLoaderSig) +
           crlf("Warning: file \\EFI\\Tarvex\\vyrldr" MEDIUM_SUFFIX ".sig not found\n") + restore(kGuiSig) +
           crlf("Warning: file \\EFI\\Tarvex\\vyrgui" MEDIUM_SUFFIX ".sig not found\n") +
           restore(kDriverSig) +
           crlf("Warning: file \\EFI\\Tarvex\\vyrdrv" MEDIUM_SUFFIX ".sig not found\n") + kCreated +
           kRecovered,
       with(fresh, images_only), kMenuOwnCreated},
      {"recovery, medium missing the driver image", Op::Recover, installed,
       without(medium(), {kMediumDriver}), Menu::Installed, "", EFI_NOT_FOUND,
       restore(kVyrgui) + restore(kVyrdrv), with(installed, {{kVyrgui, "gui 2"}}),
       kMenuInstalled},
      {"recovery, medium missing the gui image: no boot entry", Op::Recover, fresh,
       without(medium(), {kMediumGui}), Menu::WindowsOnly, "", EFI_NOT_FOUND,
       restore(kVyrldr) + restore(kVyrgui), with(fresh, {{kVyrldr, l.ours}}), kMenuWindowsOnly},

      // --- recovery with windows-loader overwrite: every pair is handled
      {"overwrite, fresh Windows ESP", Op::RecoverOverwrite, fresh, medium(), Menu::WindowsOnly,
       "", EFI_SUCCESS,
       restore_product_lines() + kCreated + backup(kBootmgfw) + overwrite(kBootmgfw) +
           backup(kBootia32) + overwrite(kBootia32) + kRecovered,
       with(with(fresh, new_product_files()),
            {{kBootmBk, l.microsoft}, {kBootmgfw, l.ours}, {kBootBk, l.microsoft},
             {kBootia32, l.ours}}),
       kMenuOwnCreated},
      {"overwrite, product installed", Op::RecoverOverwrite, installed, medium(),
       Menu::Installed, "", EFI_SUCCESS,
       renew_product_lines() + kAlreadyFirst + overwrite(kBootmgfw) + overwrite(kBootia32) +
           restore(kVyrldr) + kRecovered,
       with(with(installed, new_product_files()), {{kBootmgfw, l.ours}, {kBootia32, l.ours}}),
       kMenuInstalled},
      {"overwrite, fresh ESP without bootia32.efi", Op::RecoverOverwrite, fresh_no_bootia32,
       medium(), Menu::WindowsOnly, "", EFI_NOT_FOUND,
       restore_product_lines() + kCreated + backup(kBootmgfw) + overwrite(kBootmgfw),
       with(with(fresh_no_bootia32, new_product_files()),
            {{kBootmBk, l.microsoft}, {kBootmgfw, l.ours}}),
       kMenuOwnCreated},
      {"overwrite, the maker's loader without its backup", Op::RecoverOverwrite,
       ours_without_backup, medium(), Menu::WindowsOnly, "", EFI_SUCCESS,
       restore_product_lines() + kCreated + overwrite(kBootmgfw) +
           crlf("Warning: file \\EFI\\Microsoft\\Boot\\bootmgfw.efi - from Tarvex, but "
                "\\EFI\\Microsoft\\Boot\\bootm_bk.efi not found.\n") +
           backup(kBootia32) + overwrite(kBootia32) + kRecovered,
       with(with(ours_without_backup, new_product_files()),
            {{kBootmgfw, l.ours}, {kBootBk, l.microsoft}, {kBootia32, l.ours}}),
       kMenuOwnCreated},
      {"overwrite, foreign loaders, n then n", Op::RecoverOverwrite, foreign, medium(),
       Menu::Installed, "n<ENTER>n<ENTER>", EFI_SUCCESS,
       renew_product_lines() + kAlreadyFirst + q_windows_n + q_default_n + restore(kVyrldr) + kRecovered,
       with(foreign, new_product_files()), kMenuInstalled},

      // --- a medium image this PC's firmware would not start: nothing changes
      {"recovery, the medium's loader is denied", Op::Recover, installed, medium(),
       Menu::Installed, "", EFI_ACCESS_DENIED, refused_line(kMediumLoader, "8000000F"),
       installed, kMenuInstalled, l.ours, EFI_ACCESS_DENIED},
      {"overwrite, the medium's loader is a security violation", Op::RecoverOverwrite, fresh,
       medium(), Menu::WindowsOnly, "", EFI_SECURITY_VIOLATION,
       refused_line(kMediumLoader, "8000001A"), fresh, kMenuWindowsOnly, l.ours,
       EFI_SECURITY_VIOLATION},
      {"overwrite, the medium's driver is denied", Op::RecoverOverwrite, fresh, medium(),
       Menu::WindowsOnly, "", EFI_ACCESS_DENIED, refused_line(kMediumDriver, "8000000F"), fresh,
       kMenuWindowsOnly, kMediumDriverBytes, EFI_ACCESS_DENIED},
      {"recovery, the medium's driver is a security violation", Op::Recover, update, medium(),
       Menu::Installed, "", EFI_SECURITY_VIOLATION, refused_line(kMediumDriver, "8000001A"),
       update, kMenuInstalled, kMediumDriverBytes, EFI_SECURITY_VIOLATION},

      {"recovery, the medium's GUI is denied", Op::Recover, installed, medium(),
       Menu::Installed, "", EFI_ACCESS_DENIED, refused_line(kMediumGui, "8000000F"),
       installed, kMenuInstalled, "gui 2", EFI_ACCESS_DENIED},
      {"overwrite, the medium's GUI is a security violation", Op::RecoverOverwrite, fresh,
       medium(), Menu::WindowsOnly, "", EFI_SECURITY_VIOLATION,
       refused_line(kMediumGui, "8000001A"), fresh, kMenuWindowsOnly, "gui 2",
       EFI_SECURITY_VIOLATION},

      // --- an older loader on the medium than on the ESP: only on the user's word
      {"recovery, the medium's loader is older, n", Op::Recover, installed,
       with(medium(), {{kMediumLoader, old_loader}}), Menu::Installed, "n<ENTER>", EFI_SUCCESS,
       older_loader('n'), installed, kMenuInstalled},
      {"recovery, the medium's loader is older, y", Op::Recover, installed,
       with(medium(), {{kMediumLoader, old_loader}}), Menu::Installed, "y<ENTER>", EFI_SUCCESS,
       older_loader('y') + renew_product_lines() + kAlreadyFirst + overwrite(kBootmgfw) +
           overwrite(kBootia32) + restore(kVyrldr) + kRecovered,
       with(with(installed, new_product_files()),
            {{kBootmgfw, old_loader}, {kBootia32, old_loader}, {kVyrldr, old_loader}}),
       kMenuInstalled},
      {"overwrite, the ESP's driver is newer, n", Op::RecoverOverwrite,
       with(installed, {{kVyrdrv, newer_driver}}), medium_with_driver, Menu::Installed,
       "n<ENTER>", EFI_SUCCESS,
       crlf("Warning: \\EFI\\Tarvex\\vyrdrv" MEDIUM_SUFFIX ".efi version 1.2.3.4 is older than "
            "\\EFI\\Tarvex\\Boot\\vyrdrv.efi version 1.10\n"
            "Install the older version? [y/n]: n\n"),
       with(installed, {{kVyrdrv, newer_driver}}), kMenuInstalled},

      // --- removal: Microsoft's files back, then the product's files go
      {"removal, fresh Windows ESP", Op::Remove, fresh, medium(), Menu::WindowsOnly, "",
       EFI_SUCCESS, kEntryNotFound + kRemoved, fresh, kMenuWindowsOnly},
      {"removal, product installed", Op::Remove, installed, medium(), Menu::Installed, "",
       EFI_SUCCESS,
       restore(kBootmgfw) + restore(kBootia32) + delete_product_lines() +
           kRemoved,
       removed, kMenuWindowsOnly},
      {"removal, product installed without signature files", Op::Remove, unsigned_installed,
       medium(), Menu::Installed, "", EFI_SUCCESS,
       restore(kBootmgfw) + restore(kBootia32) + del(kVyrgui) + kEntryRemoved + del(kVyrldr) +
           del(kVyrdrv) + kRemoved,
       removed, kMenuWindowsOnly},
      {"removal, Windows update put its boot manager back", Op::Remove, update, medium(),
       Menu::Installed, "", EFI_SUCCESS,
       crlf("Warning: file \\EFI\\Microsoft\\Boot\\bootmgfw.efi is already from "
            "microsoft, do not recover it.\n") +
           restore(kBootia32) + delete_product_lines() + kRemoved,
       with(removed, {{kBootmgfw, l.microsoft_update}, {kBootmBk, l.microsoft}}),
       kMenuWindowsOnly},
      {"removal, foreign loaders, y then n", Op::Remove, foreign, medium(), Menu::Installed,
       "y<ENTER>n<ENTER>", EFI_SUCCESS,
       q_windows_y + restore(kBootmgfw) + q_default_n + delete_product_lines() +
           kRemoved,
       with(removed, {{kBootia32, l.foreign}, {kBootBk, l.microsoft}}), kMenuWindowsOnly},
      {"removal, foreign loaders, n then y", Op::Remove, foreign, medium(), Menu::Installed,
       "n<ENTER>y<ENTER>", EFI_SUCCESS,
       q_windows_n + q_default_y + restore(kBootia32) + delete_product_lines() +
           kRemoved,
       with(removed, {{kBootmgfw, l.foreign}, {kBootmBk, l.microsoft}}), kMenuWindowsOnly},
      {"removal, loaders with both makers' names are taken as the maker's", Op::Remove, both,
       medium(), Menu::Installed, "", EFI_SUCCESS,
       restore(kBootmgfw) + restore(kBootia32) + delete_product_lines() +
           kRemoved,
       removed, kMenuWindowsOnly},
      // A place that cannot be given back keeps the product's files and
      // its boot entry, which still leads to the product's loader.
      {"removal, bootia32.efi missing while its backup exists", Op::Remove, no_bootia32,
       medium(), Menu::Installed, "", EFI_NOT_FOUND, restore(kBootmgfw),
       without(with(no_bootia32, {{kBootmgfw, l.microsoft}}), {kBootmBk}), kMenuInstalled},
  };
}

}  // namespace

// Builds a complete machine from a Case and holds the checks that several tests share. The tests
// call start() again for each run, so that no file, variable, key or planned fault of one run
// reaches the next.
class Bootloader : public FirmwareTest {
 protected:
  // The rescue medium first in the firmware's handle order, so that the
  // search for the ESP passes over it.
  void start(const Case &c, uint64_t esp_free_bytes = fake::kUnlimited)
  {
    // Must come first: the volumes, images, menu and keys below are put into the new machine.
    fresh_machine();
    fake::add_volume("USB", esp_states::set_up_lines(c.usb));
    fake::VolumeOptions options;
    // Unlimited unless a caller gives a number, which only the test of the full ESP does.
    options.free_bytes = esp_free_bytes;
    fake::add_volume("ESP", esp_states::set_up_lines(c.esp), options);
    // Both values belong to the machine just built, so they are set again on each start, and the
    // root can be opened only after the USB volume is added.
    rescue_root = fake::open_root("USB");
    image_handle = fw().image_handle;
    // The firmware has to know these two images so that the code can load them to have them
    // judged. Loading is all it may do: if one is started, the callback fails the test.
    for (const std::string &image : {loaders().ours, std::string(kMediumDriverBytes)}) {
      fake::register_image_by_contents(image, [](const fake::RunningImage &) {
        ADD_FAILURE() << "an image from the medium was started";
        return EFI_SUCCESS;
      });
    }
    // The refused image is found by its contents, the same way as the images registered above.
    if (c.refusal != EFI_SUCCESS) {
      fake::refuse_image(c.refused, c.refusal);
    }
    // The menu is stored without being recorded as a change; the check in EspStatesAndOperations
    // that a refusal leaves NVRAM alone depends on that.
    set_up_menu(c.menu);
    // All answers are queued before the operation runs, so a question finds its key waiting.
    keys().type(c.keys);
  }

  // Images that are loaded and not unloaded again.
  UINTN loaded_images()
  {
    // Only the difference between two counts has a meaning, since other images may be loaded too.
    // LocateHandleBuffer allocates the list when it succeeds, and the caller has to free it, or
    // the helper itself would leave pool memory behind.
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiLoadedImageProtocolGuid, nullptr,
                                           &count, &handles))) {
      FreePool(handles);
    }
    return count;
  }

  void expect_success_line_only_on_success(EFI_STATUS status, const std::string &name)
  {
    // Works in one direction: a success line on the screen demands EFI_SUCCESS, while a success
    // without the line is not reported here. That lets the sweeps use it where the exact screen is
    // not known beforehand.
    for (const std::string &line : {kRecovered, kRemoved}) {
      if (screen().find(line) != std::string::npos) {
        EXPECT_EQ(status, EFI_SUCCESS) << name;
      }
    }
  }

};

TEST_F(Bootloader, EspStatesAndOperations)
{
  for (const Case &c : cases()) {
    start(c);
    // Counted after start(), so that images belonging to the machine itself are in both numbers.
    const UINTN images_before = loaded_images();
    EXPECT_EQ(run_op(c.op), c.status) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    EXPECT_EQ(loaded_images(), images_before) << c.name << ": an image left loaded";
    // Compares with the starting ESP itself and not with esp_after, so a refused case must leave
    // everything alone even if its expected result were written wrongly. The menu comparison alone
    // would miss a variable that does not belong to the boot menu; the list of changes does not.
    if (c.refusal != EFI_SUCCESS) {
      EXPECT_EQ(esp_states::readable(esp_states::files_of("ESP")), esp_states::readable(c.esp))
          << c.name << ": the ESP changed";
      EXPECT_TRUE(fw().nvram.changes.empty()) << c.name << ": NVRAM changed";
    }
    EXPECT_EQ(esp_states::readable(esp_states::files_of("ESP")),
              esp_states::readable(c.esp_after))
        << c.name;
    // The whole medium is compared, including its configuration and its own application.
    EXPECT_EQ(esp_states::files_of("USB"), c.usb) << c.name << ": the medium is only read";
    EXPECT_EQ(boot_menu(), c.menu_after) << c.name;
    // A key left over means that a question was not asked. With "y<ENTER>n<ENTER>" both answers
    // have to be read.
    EXPECT_EQ(keys().pending(), 0u) << c.name << ": every answer asked for";
    expect_nothing_leaked(c.name);
  }
}

// The messages and statuses of the steps that fail, and what each leaves.
TEST_F(Bootloader, FailingSteps)
{
  const esp_states::LoaderFiles &l = loaders();
  const Files fresh = windows_esp();
  const Files installed = installed_esp();
  const Files update = windows_update_esp();
  const Files default_update = with(installed, {{kBootia32, l.microsoft_update}});
  const std::string fresh_recovery = restore_product_lines() + kCreated;
  struct Failing {
    const char *name;
    Op op;
    Files esp;
    Menu menu;
    std::vector<const char *> read_only;
    std::vector<Fault> faults;
    EFI_STATUS status;
    std::string screen;
    Files esp_after;
    const char *menu_after;
  } cases[] = {
      {"an image cannot be written", Op::Recover, fresh, Menu::WindowsOnly, {},
       {{fake::Call::FileWrite, 2, EFI_VOLUME_FULL}}, EFI_VOLUME_FULL,
       restore(kVyrldr) + restore(kVyrgui) +
           crlf("File \\EFI\\Tarvex\\Boot\\vyrgui.efi not replaced: not enough free space\n"),
       with(fresh, {{kVyrldr, l.ours}}), kMenuWindowsOnly},
      // Read before anything changes, to be judged by the firmware.
      {"the medium's driver cannot be read", Op::RecoverOverwrite, fresh, Menu::WindowsOnly, {},
       {{fake::Call::FileRead, 1, EFI_DEVICE_ERROR}}, EFI_DEVICE_ERROR, crlf("Read 0x80000007\n"),
       fresh, kMenuWindowsOnly},
      {"a signature file cannot be written", Op::Recover, fresh, Menu::WindowsOnly, {},
       {{fake::Call::FileWrite, 5, EFI_VOLUME_FULL}}, EFI_SUCCESS,
       restore(kVyrldr) + restore(kVyrgui) + restore(kVyrdrv) + restore(kLoaderSig) +
           restore(kGuiSig) +
           crlf("File \\EFI\\Tarvex\\Boot\\vyrgui.sig not replaced: not enough free space\n"
                "Warning: file \\EFI\\Tarvex\\vyrgui" MEDIUM_SUFFIX ".sig not found\n") +
           restore(kDriverSig) + kCreated + kRecovered,
       with(fresh, without(new_product_files(), {kGuiSig})), kMenuOwnCreated},
      // Written after the probe of the record and the records of the six
      // copies, each written and cleared.
      {"the boot entry is refused", Op::RecoverOverwrite, fresh, Menu::WindowsOnly, {},
       {{fake::Call::SetVariable, 15, EFI_WRITE_PROTECTED}}, EFI_WRITE_PROTECTED,
       restore_product_lines() + crlf("Error: EfiCreateBootMenuItem() 80000008\n"),
       with(fresh, new_product_files()), kMenuWindowsOnly},
      // Only bootmgfw.efi's failed backup names the file it could not keep.
      {"bootmgfw.efi cannot be backed up", Op::RecoverOverwrite, update, Menu::Installed,
       {kBootmBk}, {}, EFI_ACCESS_DENIED,
       renew_product_lines() + kAlreadyFirst + backup(kBootmgfw) +
           crlf("File \\EFI\\Microsoft\\Boot\\bootm_bk.efi Open() error 0x8000000F\n"
                "Error: file \\EFI\\Microsoft\\Boot\\bootmgfw.efi not found\n"),
       with(update, without(new_product_files(), {kVyrldr})), kMenuInstalled},
      {"bootia32.efi cannot be backed up", Op::RecoverOverwrite, default_update,
       Menu::Installed, {kBootBk}, {}, EFI_ACCESS_DENIED,
       renew_product_lines() + kAlreadyFirst + overwrite(kBootmgfw) + backup(kBootia32) +
           crlf("File \\EFI\\Boot\\boot_bk.efi Open() error 0x8000000F\n"),
       with(with(default_update, without(new_product_files(), {kVyrldr})),
            {{kBootmgfw, l.ours}}),
       kMenuInstalled},
      {"bootmgfw.efi cannot be overwritten", Op::RecoverOverwrite, fresh, Menu::WindowsOnly,
       {kBootmgfw}, {}, EFI_ACCESS_DENIED,
       fresh_recovery + backup(kBootmgfw) + overwrite(kBootmgfw) +
           crlf("File \\EFI\\Microsoft\\Boot\\bootmgfw.efi Open() error 0x8000000F\n"),
       with(with(fresh, new_product_files()), {{kBootmBk, l.microsoft}}), kMenuOwnCreated},
      // After a Windows update: a replacement of the loader's own file cut
      // short leaves its boot entry without a file, and the firmware then
      // starts bootmgfw.efi, which already holds the product's loader (which
      // puts vyrldr.efi back at start), not Microsoft's boot manager.
      // After the probe of the record, the records of the two restores and
      // the two backups' Deletes, and the Deletes of what no start needs.
      {"the boot entries cannot be removed", Op::Remove, installed, Menu::Installed, {},
       {{fake::Call::SetVariable, 23, EFI_WRITE_PROTECTED, 100}}, EFI_WRITE_PROTECTED,
       restore(kBootmgfw) + restore(kBootia32) + del(kVyrgui) + del(kLoaderSig) +
           del(kDriverSig) + del(kGuiSig) +
           crlf("Error: EfiRemoveBootMenuItem() can't remove item Boot0004 from BootMenu "
            "0x80000008\n"
            "Error: EfiRemoveBootMenuItem() 0x80000008.\n"
            "Error: EfiRemoveBootMenuItemSimple() can't remove item Boot0004 from BootMenu "
            "0x80000008\n"
            "Error: EfiRemoveBootMenuItemSimple() 0x80000008.\n"
            "Error: EfiRemoveBootMenuItem() can't remove item Boot0001 from BootMenu "
            "0x80000008\n"
            "Error: EfiRemoveBootMenuItem() 0x80000008.\n"
            "Error: EfiRemoveBootMenuItemSimple() can't remove item Boot0001 from BootMenu "
            "0x80000008\n"
            "Error: EfiRemoveBootMenuItemSimple() 0x80000008.\n"),
       without(with(installed, {{kBootmgfw, l.microsoft}, {kBootia32, l.microsoft}}),
               {kBootmBk, kBootBk, kVyrgui, kLoaderSig, kDriverSig, kGuiSig}),
       kMenuInstalled},
      {"Microsoft's file cannot be put back", Op::Remove, installed, Menu::Installed,
       {kBootmgfw}, {}, EFI_ACCESS_DENIED,
       restore(kBootmgfw) +
           crlf("File \\EFI\\Microsoft\\Boot\\bootmgfw.efi Open() error 0x8000000F\n"
                "Error: file \\EFI\\Microsoft\\Boot\\bootm_bk.efi copy error 0x8000000F\n"),
       installed, kMenuInstalled},
      {"the backup cannot be deleted after the restore", Op::Remove, installed, Menu::Installed,
       {}, {{fake::Call::FileDelete, 2, EFI_DEVICE_ERROR}}, EFI_DEVICE_ERROR,
       restore(kBootmgfw) +
           crlf("File \\EFI\\Microsoft\\Boot\\bootm_bk.efi delete error 0x80000007\n"),
       with(installed, {{kBootmgfw, l.microsoft}}), kMenuInstalled},
      // Before the boot entry goes: the product still starts.
      {"a product file cannot be deleted", Op::Remove, installed, Menu::Installed, {},
       {{fake::Call::FileDelete, 5, EFI_DEVICE_ERROR}}, EFI_DEVICE_ERROR,
       restore(kBootmgfw) + restore(kBootia32) + del(kVyrgui) +
           crlf("File \\EFI\\Tarvex\\Boot\\vyrgui.efi delete error 0x80000007\n"),
       without(with(installed, {{kBootmgfw, l.microsoft}, {kBootia32, l.microsoft}}),
               {kBootmBk, kBootBk}),
       kMenuInstalled},
  };
  for (const Failing &c : cases) {
    start({c.name, c.op, c.esp, medium(), c.menu, "", 0, "", {}, ""});
    for (const char *path : c.read_only) {
      fake::set_attributes("ESP", path, EFI_FILE_READ_ONLY);
    }
    for (const Fault &f : c.faults) {
      fw().faults.fail(f.call, f.nth, f.status, f.times);
    }
    EXPECT_EQ(run_op(c.op), c.status) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    EXPECT_EQ(esp_states::readable(esp_states::files_of("ESP")),
              esp_states::readable(c.esp_after))
        << c.name;
    EXPECT_EQ(boot_menu(), c.menu_after) << c.name;
    expect_nothing_leaked(c.name);
  }
}

// Every swept firmware call of every case, failing in turn.
TEST_F(Bootloader, AnyFailingCallLosesNoFile)
{
  // For each case, one run without faults counts the calls, and then each counted call gets a run
  // of its own in which it fails. The count sets the bounds: if a run opens 12 files, the failures
  // are planned for opens 1 to 12.
  for (const Case &c : cases()) {
    start(c);
    run_op(c.op);
    // The counts are copied out before the sweep, because the start() of the next run replaces the
    // machine that holds them.
    std::vector<std::pair<fake::Call, uint64_t>> made;
    for (fake::Call call : esp_states::kSweptCalls) {
      made.push_back({call, fw().faults.count(call)});
    }
    for (const auto &m : made) {
      for (uint64_t nth = 1; nth <= m.second; nth++) {
        // Thins out the sweep; a number that is not sampled is skipped before the costly start of
        // a new machine.
        if (!sampled(nth)) {
          continue;
        }
        const std::string name = std::string(c.name) + ", " + fake::call_name(m.first) + " #" +
                                 std::to_string(nth);
        start(c);
        // The returned status is not compared with a fixed one, since some failures are tolerated,
        // such as that of a signature file, and others end the operation. What has to hold either
        // way is checked below.
        fw().faults.fail(m.first, nth, EFI_DEVICE_ERROR);
        const EFI_STATUS status = run_op(c.op);
        // Takes out working copies that may remain when this kind of call fails, so that they do
        // not count against the run. The kind of call is passed because it decides what may be
        // left.
        const Files after =
            esp_states::without_leftovers(esp_states::files_of("ESP"), c.esp, c.usb, m.first);
        // The helper returns a text that says what is missing, and an empty text when nothing is,
        // so a failure prints its own explanation.
        EXPECT_EQ(esp_states::nothing_lost(c.esp, c.usb, after), "") << name;
        expect_success_line_only_on_success(status, name);
        expect_nothing_leaked(name);
      }
    }
  }
}

// A success means the work is done, whichever single open fails: the
// loader places, the product's images and Microsoft's files are as after a
// run without faults (the signature files are optional and may lack).
TEST_F(Bootloader, SuccessMeansDoneWhicheverOpenFails)
{
  // Signatures are left out on both sides of the comparison, because a signature that could not be
  // copied gives a warning and not an error.
  auto without_signatures = [](Files files) {
    return without(files, {kLoaderSig, kGuiSig, kDriverSig});
  };
  for (const Case &c : cases()) {
    // A case that ends in an error even without faults has no finished state to compare with.
    if (c.status != EFI_SUCCESS) {
      continue;
    }
    start(c);
    run_op(c.op);
    // The model is taken from a real run and not from esp_after; EspStatesAndOperations is what
    // ties the two together.
    const Files done = without_signatures(esp_states::files_of("ESP"));
    const uint64_t opens = fw().faults.count(fake::Call::FileOpen);
    for (uint64_t nth = 1; nth <= opens; nth++) {
      if (!sampled(nth)) {
        continue;
      }
      const std::string name = std::string(c.name) + ", File.Open #" + std::to_string(nth);
      start(c);
      fw().faults.fail(fake::Call::FileOpen, nth, EFI_DEVICE_ERROR);
      // Any error status is accepted here. Only a run that claims success has to show the finished
      // state.
      if (run_op(c.op) == EFI_SUCCESS) {
        // An aside copy that would not go is a leftover, not work undone.
        const Files after = esp_states::without_leftovers(esp_states::files_of("ESP"), c.esp,
                                                          c.usb, fake::Call::FileOpen);
        EXPECT_EQ(esp_states::readable(without_signatures(after)), esp_states::readable(done))
            << name;
      }
    }
  }
}

// The ESP runs full after every amount of data, in steps.
TEST_F(Bootloader, AFullEspLosesNoFile)
{
  for (const Case &c : cases()) {
    start(c);
    run_op(c.op);
    const Files success = esp_states::files_of("ESP");
    const std::string success_screen = screen();
    // The size of all files on the finished ESP sets the upper end of the sweep.
    uint64_t total = 0;
    for (const auto &f : success) {
      total += f.second.size();
    }
    // Steps of 97 bytes keep the number of runs down: with a total of 1000 the room goes 0, 97,
    // 194 and so on up to 970, which is 11 runs. The first run has no free space at all.
    for (uint64_t room = 0; room <= total; room += 97) {
      // Passes the number of the step, which counts from 0 here, and not the number of bytes.
      if (!sampled(room / 97)) {
        continue;
      }
      const std::string name = std::string(c.name) + ", room for " + std::to_string(room);
      start(c, room);
      const EFI_STATUS status = run_op(c.op);
      // Leftovers are not taken out this time: the check for lost files sees the ESP just as the
      // run left it.
      const Files after = esp_states::files_of("ESP");
      EXPECT_EQ(esp_states::nothing_lost(c.esp, c.usb, after), "") << name;
      // A run that had room enough for everything did everything.
      if (status == c.status && screen() == success_screen) {
        // Status and screen together decide whether the run counts as complete. One that ran short
        // and said so, by an error or by a warning, is not held to the full result.
        EXPECT_EQ(esp_states::readable(after), esp_states::readable(success)) << name;
      }
      expect_success_line_only_on_success(status, name);
      expect_nothing_leaked(name);
    }
  }
}

// A write-protected ESP (a read-only drive): no file changes, and an
// operation that could not do its work does not report success.
TEST_F(Bootloader, AWriteProtectedEspReportsWhatItCouldNotDo)
{
  for (const Case &c : cases()) {
    start(c);
    run_op(c.op);
    // What the operation does to a writable ESP; below, it tells whether there was any work to do.
    const Files done = esp_states::files_of("ESP");
    start(c);
    const Files before = esp_states::files_of("ESP");
    // Switched on after start(), which still has to write the files of the case.
    fake::set_write_protected("ESP", true);
    const EFI_STATUS status = run_op(c.op);
    EXPECT_EQ(esp_states::files_of("ESP"), before) << c.name;
    // Success is allowed only when the writable run changed nothing either, as in the removal from
    // a fresh Windows ESP, where there is no product file to delete.
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(done, before) << c.name << ": success although the work needed writes";
    }
    expect_success_line_only_on_success(status, c.name);
    expect_nothing_leaked(c.name);
  }
}

// --- removal and what cut replacements left -----------------------------------

// An empty temporary is what a create that failed leaves: the put-right
// does not take it for the missing file, and removal takes it with the
// product's files, so that nothing of the product stays on the ESP.
TEST_F(Bootloader, RemovalTakesTheLeftoversBesideTheProductsFiles)
{
  const std::string gui_sig_temp = std::string(kGuiSig) + ".tmp";
  const std::string driver_temp = std::string(kVyrdrv) + ".tmp";
  const Files removed = with(windows_esp(), {{esp_states::kConfig, "config"}, {kGrv, "grv"}});
  const Case c = {"removal, empty temporaries beside missing product files", Op::Remove,
                  with(without(installed_esp(), {kGuiSig, kVyrdrv}),
                       {{gui_sig_temp, ""}, {driver_temp, ""}}),
                  medium(), Menu::Installed, "", EFI_SUCCESS,
                  restore(kBootmgfw) + restore(kBootia32) + del(kVyrgui) + del(kLoaderSig) +
                      del(kDriverSig) + kEntryRemoved + del(kVyrldr) + kRemoved,
                  removed, kMenuWindowsOnly};
  start(c);
  EXPECT_EQ(run_op(c.op), c.status);
  EXPECT_EQ(screen(), c.screen);
  EXPECT_EQ(esp_states::readable(esp_states::files_of("ESP")), esp_states::readable(c.esp_after));
  EXPECT_EQ(boot_menu(), c.menu_after);
  expect_nothing_leaked(c.name);
}

// --- the old driver while recovery replaces it --------------------------------

// No other copy of the driver exists: its old bytes wait under the aside
// name, as the record says, until the new ones are in place. When the old
// file will not go, the new bytes and the aside copy both go again.
TEST_F(Bootloader, RecoveryKeepsTheOldDriverAsideUntilTheNewOneIsInPlace)
{
  const Case c = {"recovery, product installed", Op::Recover, installed_esp(), medium(),
                  Menu::Installed, "", EFI_SUCCESS, "", {}, ""};
  start(c);
  ASSERT_EQ(run_op(c.op), EFI_SUCCESS) << screen();
  bool recorded = false;
  for (const auto &w : fw().nvram.writes) {
    replacement_record r;
    if (w.first != u"VyrReplacement" || w.second.size() != sizeof(r)) {
      continue;
    }
    std::memcpy(&r, w.second.data(), sizeof(r));
    if (r.file == FILE_DRIVER && (r.flags & RECORD_REPLACING) != 0 && !recorded) {
      recorded = true;
      EXPECT_EQ(r.kept, ORIGIN_ASIDE);
      EXPECT_EQ(r.kept_size, 5u);
      EXPECT_EQ(r.kept_crc, crc32_update(0, "drv 1", 5));
    }
  }
  EXPECT_TRUE(recorded) << "the driver's replacement recorded";
  EXPECT_FALSE(fake::file_bytes("ESP", std::string(kVyrdrv) + ".old").has_value());
  const uint64_t deletes = fw().faults.count(fake::Call::FileDelete);
  const std::string refused =
      std::string("File ") + kVyrdrv + " delete error 0x80000007\r\n";
  bool reached = false;
  for (uint64_t nth = 1; nth <= deletes; nth++) {
    start(c);
    fw().faults.fail(fake::Call::FileDelete, nth, EFI_DEVICE_ERROR);
    const EFI_STATUS status = run_op(c.op);
    if (screen().find(refused) == std::string::npos) {
      continue;
    }
    reached = true;
    EXPECT_EQ(status, EFI_DEVICE_ERROR);
    const Files after = esp_states::files_of("ESP");
    EXPECT_EQ(esp_states::entry(after, kVyrdrv), std::optional<std::string>("drv 1"));
    EXPECT_EQ(after.count(std::string(kVyrdrv) + ".old"), 0u) << "the aside copy cleared";
    EXPECT_EQ(after.count(std::string(kVyrdrv) + ".tmp"), 0u) << "the new bytes cleared";
    expect_nothing_leaked("the old driver's Delete fails");
  }
  EXPECT_TRUE(reached) << "no Delete of the old driver failed";
}

// --- the image check fails closed ---------------------------------------------

// An image of the medium that cannot be checked, its device path not
// allocated, stops the recovery with EFI_OUT_OF_RESOURCES before anything
// on the ESP changes. Each allocation made between reading an image and
// loading it fails in turn.
TEST_F(Bootloader, RecoveryStopsWhenAnImageCannotBeChecked)
{
  const Case c = {"recovery, fresh Windows ESP", Op::Recover, windows_esp(), medium(),
                  Menu::WindowsOnly, "", EFI_SUCCESS, "", {}, ""};
  start(c);
  fw().faults.tracing = true;
  ASSERT_EQ(run_op(c.op), EFI_SUCCESS) << screen();
  std::vector<uint64_t> path_allocations;
  std::vector<uint64_t> since_read;
  uint64_t allocations = 0;
  for (const fake::Call call : fw().faults.trace) {
    if (call == fake::Call::AllocatePool) {
      since_read.push_back(++allocations);
    } else if (call == fake::Call::FileRead) {
      since_read.clear();
    } else if (call == fake::Call::LoadImage) {
      path_allocations.insert(path_allocations.end(), since_read.begin(), since_read.end());
      since_read.clear();
    }
  }
  ASSERT_FALSE(path_allocations.empty());
  for (const uint64_t nth : path_allocations) {
    const std::string name = "AllocatePool #" + std::to_string(nth);
    start(c);
    fw().faults.fail(fake::Call::AllocatePool, nth, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(run_op(c.op), EFI_OUT_OF_RESOURCES) << name << "\n" << screen();
    EXPECT_EQ(esp_states::readable(esp_states::files_of("ESP")), esp_states::readable(c.esp))
        << name << ": the ESP changed";
    expect_nothing_leaked(name);
  }
}
