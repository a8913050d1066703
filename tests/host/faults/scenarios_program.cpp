// Sweep scenarios: the whole program from its entry point. From the rescue
// stick every menu operation, each reported by its menu and ended with
// Reboot; from the ESP the pre-boot sequence up to the hand-off.
#include "faults/sweep.h"

extern "C" {
#include <Library/UefiApplicationEntryPoint.h>
}

#include "esp_states.h"
#include "fake/driver.h"
#include "fake/file_system.h"
#include "fake/images.h"
#include "load_option_builder.h"
#include "volume_table.h"

using esp_states::Files;
using esp_states::with;
using esp_states::kConfig;
using esp_states::loaders;
using fixture::Bytes;
using fixture::operator+;

namespace {

// The code typed in the password reset dialogue: 43 characters, the 26 capitals and then a to q.
const char kLoaderSig[] = "\\EFI\\Tarvex\\Boot\\vyrldr.sig";
const char kCode[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";

// The product's files at sizes like its own: a driver and a GUI of several
// clusters (of 512 bytes and of 4 KiB), the signatures and the
// configuration in one cluster each; `small` keeps the few bytes that the
// nearly full ESPs below have their room counted for.
std::string sized(const char *text, size_t size, bool small)
{
  const std::string bytes(text);
  return small ? bytes : bytes + std::string(size - bytes.size(), text[0]);
}

// The state before an installation: the boot manager's path and the fallback path hold the same
// Microsoft loader, and there are no backups and no product files.
Files windows_esp()
{
  return {{kBootmgfw, loaders().microsoft}, {kBootia32, loaders().microsoft}};
}

Files product_esp(bool small)
{
  return with(windows_esp(), {{kBootmgfw, loaders().ours_old},
                              {kBootmBk, loaders().microsoft},
                              {kBootia32, loaders().ours_old},
                              {kBootBk, loaders().microsoft},
                              {kVyrldr, loaders().ours_old},
                              {kVyrgui, sized("gui 1", 13000, small)},
                              {kVyrdrv, sized("drv 1", 9000, small)},
                              {kLoaderSig, sized("ldr sig 1", 300, small)},
                              {kConfig, sized("config 1", 400, small)}});
}

Files installed_esp()
{
  return product_esp(false);
}

Files small_installed_esp()
{
  return product_esp(true);
}

Files without_config()
{
  // installed_esp() returns a new map on each call, so erasing from it leaves the other states as
  // they are.
  Files files = installed_esp();
  files.erase(kConfig);
  return files;
}

Files windows_update_esp()
{
  // Only bootmgfw.efi changes: Windows has put its newer loader over the product's, while the
  // fallback file and both backups stay as installed.
  return with(installed_esp(), {{kBootmgfw, loaders().microsoft_update}});
}

Files small_windows_update_esp()
{
  return with(small_installed_esp(), {{kBootmgfw, loaders().microsoft_update}});
}

// A replacement of bootmgfw.efi cut short between its two renames.
Files interrupted_esp()
{
  // The old loader has already been renamed to .old and nothing has taken its place yet, so the
  // ESP has no bootmgfw.efi at all. from_esp starts from that path by default, so a scenario on
  // this state must choose another file to start from.
  Files files = installed_esp();
  files.erase(kBootmgfw);
  return with(files, {{std::string(kBootmgfw) + ".old", loaders().ours_old}});
}

Files stick(bool small)
{
  return {{kBootia32, loaders().ours},
          {"\\EFI\\Tarvex\\vyrldr" MEDIUM_SUFFIX ".efi", loaders().ours},
          {"\\EFI\\Tarvex\\vyrgui" MEDIUM_SUFFIX ".efi", sized("gui 2", 14000, small)},
          {"\\EFI\\Tarvex\\vyrdrv" MEDIUM_SUFFIX ".efi", sized("drv 2", 9500, small)},
          {"\\EFI\\Tarvex\\vyrldr" MEDIUM_SUFFIX ".sig", sized("ldr sig 2", 310, small)},
          {"\\EFI\\Tarvex\\vyrgui" MEDIUM_SUFFIX ".sig", sized("gui sig 2", 320, small)},
          {"\\EFI\\Tarvex\\vyrdrv" MEDIUM_SUFFIX ".sig", sized("drv sig 2", 330, small)},
          {"\\EFI\\Tarvex\\vyr.cfg", sized("config 2", 420, small)}};
}

// The Windows entry and the product's entry both use this partition, so they name the same ESP;
// the shell's entry is built without one.
const fixture::Partition kEsp{1, 2048, 204800, 0x5A};

Bytes windows_entry()
{
  return fixture::loader_option(u"Windows Boot Manager", u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi",
                                kEsp, Bytes{'W', 0, 'I', 0, 'N', 0});
}

// Boot0000 Windows, then Boot0002 the firmware's shell (sweep::kUefiShell),
// as OVMF lists it; an installed product also has Boot0001, first.
void boot_menu(bool installed)
{
  fixture::set_boot_option(0x0000, windows_entry());
  fixture::set_boot_option(0x0002,
                           fixture::loader_option(u"UEFI Shell", u"\\EFI\\Firmware\\Shell.efi"));
  // Without the product Boot0001 is neither written nor listed, giving the order 0000, 0002. With
  // it the order is 0001, 0000, 0002.
  if (!installed) {
    fixture::set_boot_order({0x0000, 0x0002});
    return;
  }
  fixture::set_boot_option(0x0001, fixture::loader_option(u"Tarvex Disk Encryption loader",
                                                          u"\\EFI\\Tarvex\\Boot\\vyrldr.efi", kEsp));
  fixture::set_boot_order({0x0001, 0x0000, 0x0002});
}

void driver_on_esp()
{
  // The file on the ESP holds only the text "drv 1", which could not run as a driver. Registering
  // its path makes a start of that image call the fake driver's entry point instead.
  fake::register_image_by_path(
      kVyrdrv, [](const fake::RunningImage &img) { return fake::driver_entry_point(img.handle); },
      fake::ImageType::Driver);
}

// The order in which these two go into the driver's list matters: the decryption dialogue types 1
// for the volume with the letter C, and the record removal types 2 for the one without a letter.
const RESCUE_VOLUME kDiskC = volume('C', 1, 1, 1, 0, 0x0001, 1 * MiB, 100 * MiB);
const RESCUE_VOLUME kGone = volume(0, 0, 0, 3, 507, 0x1A2B, 2048 * MiB, 5000 * MiB);

// An ESP of 512-byte clusters with this many free after the set-up, and
// on FAT32 an FS information sector that claims this many.
fake::VolumeOptions room(uint64_t free_clusters, uint64_t claimed_clusters = fake::kUnlimited)
{
  // room(11) leaves 11 * 512 = 5632 bytes free; room(11, 3) leaves the same but claims only 3 *
  // 512 = 1536.
  fake::VolumeOptions options;
  options.cluster_size = 512;
  options.free_bytes = free_clusters * 512;
  // kUnlimited stands for no claim and must not be multiplied, so the option then keeps its
  // default. A claim of 0, as in room(7, 0), is a real one and is passed on.
  if (claimed_clusters != fake::kUnlimited) {
    options.claimed_free_bytes = claimed_clusters * 512;
  }
  return options;
}

// The stick put in and the program started from it, the driver running.
void stick_in()
{
  sweep::add_volume("USB", esp_states::set_up_lines(stick(false)));
  fake::set_loaded_from("USB", kBootia32);
  fake::start_driver();
}

// Started from the stick, over this ESP.
std::function<void()> from_stick(std::function<Files()> esp, bool installed, bool driver_running,
                                 fake::VolumeOptions options = {}, bool small = false)
{
  return [=] {
    sweep::add_volume("USB", esp_states::set_up_lines(stick(small)));
    sweep::add_volume("ESP", esp_states::set_up_lines(esp()), options);
    fake::set_loaded_from("USB", kBootia32);
    boot_menu(installed);
    driver_on_esp();
    if (driver_running) {
      fake::start_driver();
    }
    fake::driver().volumes = {kDiskC, kGone};
    fake::driver().steps = {{5000, FALSE}, {10000, TRUE}};
  };
}

// Started from the ESP: the password, then Windows.
std::function<void()> from_esp(std::function<Files()> esp, bool driver_running,
                               std::function<void()> more = nullptr,
                               fake::VolumeOptions options = {})
{
  return [=] {
    sweep::add_volume("ESP", esp_states::set_up_lines(esp()), options);
    fake::set_loaded_from("ESP", kBootmgfw);
    boot_menu(true);
    // Windows may be started from either path: after an update bootmgfw.efi is Microsoft's, while
    // on an installed ESP only the backup is.
    sweep::register_windows_boot_manager(kBootmgfw);
    sweep::register_windows_boot_manager(kBootmBk);
    driver_on_esp();
    if (driver_running) {
      fake::start_driver();
    }
    // Runs last, so that it can change what the lines above set up, such as the state of the
    // driver. Calling an empty std::function would throw, hence the test.
    if (more) {
      more();
    }
  };
}

// From the ESP the run is for the password and Windows: an existence test
// that fails makes windows_init leave the loader files as they are (the
// files are checked all the same), which the next boot tries again.
std::string password_and_windows()
{
  // Taking the password from the driver, not from what was typed, shows whether a change really
  // reached it.
  return "driver password " + fake::driver().password;
}

EFI_STATUS program()
{
  fake::Firmware &f = fake::fw();
  return _ModuleEntryPoint(f.image_handle, &f.system_table);
}

using Dialogue = std::vector<sweep::Scenario::Step>;

const char kMain[] = "Type 1..7 to select option: ";
const char kAdvanced[] = "Type 1..5 to select option (or press ESC to return): ";
const char kService[] = "Type 1..5 to select option (or press ESC to exit): ";
const char kList[] = "(or press ESC to cancel): ";
const char kRemoveVolume[] =
    "Are you sure you want to remove encrypted volume from configuration? [y/n]: ";
const char kPause[] = "Press any key to continue..\r\n";
const char kCurrent[] = "Enter current password (ESC - exit, F5 - unhide): ";
// The forced change after the pre-boot prompt asks without offering ESC, so its scenario spells
// out its own questions and cannot use these two.
const char kNew[] = "Enter new password (ESC - exit, F5 - unhide): ";
const char kAgain[] = "Enter new password again (ESC - exit, F5 - unhide): ";
const char kPrompt[] = "Enter password (or press ESC to enter menu): ";

// An item of the main menu, its dialogue, then Reboot.
Dialogue main_item(const char *item, Dialogue steps)
{
  // main_item("1", kChange) gives six steps: 1 at the main menu, the four of kChange, then 7,
  // which is Reboot. The last step asks for the main menu's prompt again, so the operation has to
  // come back to the menu.
  Dialogue d = {{kMain, std::string(item) + "<ENTER>"}};
  d.insert(d.end(), steps.begin(), steps.end());
  d.push_back({kMain, "7<ENTER>"});
  return d;
}

Dialogue advanced_item(const char *item, Dialogue steps)
{
  // Wraps the steps twice: advanced_item("5", {{kPause, "x"}}) becomes 6 at the main menu, 5 at
  // the advanced menu, x at the pause, ESC back to the main menu and 7 to reboot.
  Dialogue d = {{kAdvanced, std::string(item) + "<ENTER>"}};
  d.insert(d.end(), steps.begin(), steps.end());
  d.push_back({kAdvanced, "<ESC>"});
  return main_item("6", d);
}

// Shared by the stick's main menu and the ESP's service menu. Both entries of the new password
// must be the same for the change to go through.
const Dialogue kChange = {{kCurrent, "Current7<ENTER>"},
                          {kNew, "Brand-new9<ENTER>"},
                          {kAgain, "Brand-new9<ENTER>"},
                          {kPause, "x"}};

std::vector<sweep::Scenario> scenarios();

// Every one a whole machine, started again after each run.
std::vector<sweep::Scenario> whole_machines()
{
  std::vector<sweep::Scenario> list = scenarios();
  // Iterates by reference, so the settings land in the list that is returned. A scenario added to
  // scenarios() gets them without setting them itself.
  for (sweep::Scenario &s : list) {
    s.next_start = true;
    s.stick = stick_in;
  }
  return list;
}

std::vector<sweep::Scenario> scenarios()
{
  const std::vector<std::string> volumes = {"USB", "ESP"};
  const std::vector<std::string> esp_only = {"ESP"};
  const Dialogue reset = {{"Enter the recovery code (ESC - exit): ", std::string(kCode) + "<ENTER>"},
                          {"Enter password for recovery code (ESC - exit, F5 - hide): ",
                           "Rescue-pw<ENTER>"},
                          {kNew, "Brand-new9<ENTER>"},
                          {kAgain, "Brand-new9<ENTER>"},
                          {kPause, "x"}};
  auto confirmed = [](const char *question) -> Dialogue {
    return {{std::string(question) + " [y/n]: ", "y<ENTER>"}, {kPause, "x"}};
  };
  const char restore[] = "Are you sure you want to restore Bootloader?";
  const char data_loss[] = "Data may be lost. Are you sure?";
  std::vector<sweep::Scenario> list = {
    {"stick: password change, driver loaded from the ESP", volumes,
     from_stick(installed_esp, true, false), program, nullptr, EFI_SUCCESS,
     main_item("1", kChange)},
    {"stick: password reset", volumes, from_stick(installed_esp, true, true), program, nullptr,
     EFI_SUCCESS, main_item("2", reset)},
    {"stick: volume decryption", volumes, from_stick(installed_esp, true, true), program,
     nullptr, EFI_SUCCESS,
     main_item("3", {{kList, "1<ENTER>"},
                     {"Enter password (ESC - exit, F5 - unhide): ", "Current7<ENTER>"},
                     {kList, "<ESC>"}})},
    {"stick: bootloader recovery on a Windows ESP", volumes,
     from_stick(windows_esp, false, true), program, nullptr, EFI_SUCCESS,
     main_item("4", confirmed(restore))},
    {"stick: bootloader recovery after a Windows update", volumes,
     from_stick(windows_update_esp, true, true), program, nullptr, EFI_SUCCESS,
     main_item("4", confirmed(restore))},
    {"stick: bootloader removal", volumes, from_stick(installed_esp, true, true), program,
     nullptr, EFI_SUCCESS, main_item("5", confirmed("Are you sure you want to remove Bootloader?"))},
    {"stick: volume record removal", volumes, from_stick(installed_esp, true, true), program,
     nullptr, EFI_SUCCESS,
     advanced_item("1", {{kList, "2<ENTER>"}, {kRemoveVolume, "y<ENTER>"}, {kList, "<ESC>"}})},
    {"stick: configuration recovery over a configuration", volumes,
     from_stick(installed_esp, true, true), program, nullptr, EFI_SUCCESS,
     advanced_item("2", confirmed(data_loss))},
    {"stick: configuration recovery onto an ESP without one", volumes,
     from_stick(without_config, true, true), program, nullptr, EFI_SUCCESS,
     advanced_item("2", {{kPause, "x"}})},
    {"stick: configuration removal", volumes, from_stick(installed_esp, true, true), program,
     nullptr, EFI_SUCCESS, advanced_item("3", confirmed(data_loss))},
    {"stick: bootloader recovery with overwrite", volumes, from_stick(windows_esp, false, true),
     program, nullptr, EFI_SUCCESS, advanced_item("4", confirmed(restore))},
    {"stick: system information", volumes, from_stick(installed_esp, true, true), program,
     nullptr, EFI_SUCCESS, advanced_item("5", {{kPause, "x"}})},

    {"ESP: password, Windows update put back, Windows started", esp_only,
     from_esp(windows_update_esp, true), program, password_and_windows, EFI_SUCCESS,
     {{kPrompt, "Current7<ENTER>"}}},
    {"ESP: a replacement cut short put right, password, Windows started", esp_only,
     [] {
       from_esp(interrupted_esp, true)();
       fake::set_loaded_from("ESP", kVyrldr);
     },
     program, password_and_windows, EFI_SUCCESS, {{kPrompt, "Current7<ENTER>"}}},
    {"ESP: driver loaded, password, Windows started", esp_only, from_esp(installed_esp, false),
     program, password_and_windows, EFI_SUCCESS, {{kPrompt, "Current7<ENTER>"}}},
    {"ESP: forced password change", esp_only,
     from_esp(installed_esp, true, [] { fake::driver().change_password_required = TRUE; }),
     program, password_and_windows, EFI_SUCCESS,
     {{kPrompt, "Current7<ENTER>"},
      {"Enter new password (F5 - unhide): ", "Brand-new9<ENTER>"},
      {"Enter new password again (F5 - unhide): ", "Brand-new9<ENTER>"}}},
    {"ESP: password change in the service menu, then Windows", esp_only,
     from_esp(installed_esp, true), program, password_and_windows, EFI_SUCCESS,
     [] {
       Dialogue d = {{kPrompt, "<ESC>"}, {kService, "1<ENTER>"}};
       d.insert(d.end(), kChange.begin(), kChange.end());
       d.push_back({kService, "<ESC>"});
       return d;
     }()},
  };
  // Nearly full ESPs, in 512-byte clusters free after the set-up: each side
  // of the room that the takeover, the recovery and the removal need to
  // keep every old file until its copy is whole, of the room for an
  // overwrite in place, and an FS information sector that claims less room
  // than there is. The stick's files take their directory's clusters on
  // FAT: the recovery's boundary lies apart there.
  const std::string takeover = "ESP: takeover after a Windows update, ";
  const Dialogue password = {{kPrompt, "Current7<ENTER>"}};
  auto takeover_on = [&](const char *name, fake::VolumeOptions room) {
    return sweep::Scenario{takeover + name, esp_only, from_esp(windows_update_esp, true, nullptr, room),
                           program, password_and_windows, EFI_SUCCESS, password};
  };
  const std::string recovery = "stick: bootloader recovery after a Windows update, ";
  auto recovery_on = [&](const std::string &name, fake::VolumeOptions room) {
    return sweep::Scenario{recovery + name, volumes,
                           from_stick(small_windows_update_esp, true, true, room, true), program,
                           nullptr, EFI_SUCCESS, main_item("4", confirmed(restore))};
  };
  const std::string removal = "stick: bootloader removal, ";
  auto removal_on = [&](const char *name, fake::VolumeOptions room) {
    return sweep::Scenario{removal + name, volumes,
                           from_stick(small_installed_esp, true, true, room, true), program,
                           nullptr, EFI_SUCCESS,
                           main_item("5", confirmed("Are you sure you want to remove Bootloader?"))};
  };
  auto only_on = [](sweep::Scenario s, const char *file_system) {
    s.only_on = file_system;
    return s;
  };
  auto out_of_room = [](sweep::Scenario s) {
    s.clean_runs_out_of_room = true;
    return s;
  };
  const char stale[] = "the FS information sector claiming less room than there is";
  // An ESP of 4 KiB clusters (FAT16 on the FAT bed, as 40 MiB of them are
  // too few for FAT32), where the product's files take a cluster or a few.
  fake::VolumeOptions clusters_4k;
  clusters_4k.cluster_size = 4096;
  clusters_4k.fat_cluster_size = 4096;
  const std::string in_4k = "in 4 KiB clusters";
  list.push_back({takeover + in_4k, esp_only, from_esp(windows_update_esp, true, nullptr, clusters_4k),
                  program, password_and_windows, EFI_SUCCESS, password});
  list.push_back({recovery + in_4k, volumes, from_stick(windows_update_esp, true, true, clusters_4k),
                  program, nullptr, EFI_SUCCESS, main_item("4", confirmed(restore))});
  list.push_back({removal + in_4k, volumes, from_stick(installed_esp, true, true, clusters_4k),
                  program, nullptr, EFI_SUCCESS,
                  main_item("5", confirmed("Are you sure you want to remove Bootloader?"))});
  for (sweep::Scenario s : {
           takeover_on("room for both temporary copies", room(11)),
           takeover_on("a cluster short of both temporary copies", room(10)),
           // Nothing is overwritten in place: without room the start goes on.
           out_of_room(takeover_on("room only to overwrite in place", room(4))),
           out_of_room(takeover_on("room for neither way", room(3))),
           only_on(takeover_on(stale, room(11, 3)), "fat"),
           only_on(recovery_on("room for every temporary copy", room(12)), "fat"),
           // The superseded backup makes the room.
           only_on(recovery_on("a cluster short of every temporary copy", room(11)), "fat"),
           only_on(recovery_on("room for every temporary copy", room(9)), "fake"),
           only_on(recovery_on("a cluster short of every temporary copy", room(8)), "fake"),
           out_of_room(recovery_on("room for neither way", room(1))),
           only_on(recovery_on(stale, room(12, 1)), "fat"),
           removal_on("room for the temporary copies", room(7)),
           removal_on("a cluster short of the temporary copies", room(6)),
           only_on(removal_on(stale, room(7, 0)), "fat"),
       }) {
    list.push_back(s);
  }
  return list;
}

// Registers whole_machines and not scenarios, which would leave next_start and stick unset. It
// stands last because objects in one file are initialised in order, so kChange, kEsp and the
// volumes are ready before it.
sweep::Register registered(whole_machines);

}  // namespace
