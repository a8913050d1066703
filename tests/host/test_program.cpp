// Whole runs from the image's entry point: scripted keys, clock, volumes,
// NVRAM and driver; the console transcript checked where the order matters.
#include "fake/firmware_test.h"

#include <algorithm>
#include <map>

#include "esp/esp_paths.h"
#include "esp/replacement_record.h"
#include "esp_layout.h"
#include "fake/driver.h"
#include "fake/file_system.h"
#include "fake/images.h"
#include "load_option_builder.h"
#include "pe_fixtures.h"
#include "preboot/windows_loader.h"

extern "C" {
#include <Library/UefiApplicationEntryPoint.h>
}

using fake::Call;
using fixture::Bytes;
using fixture::operator+;

namespace {

const char kTitle[] = "                Korvane Full Disk Encryption             \r\n";
const char kMainMenu[] =
    "\r\n"
    "---------------------------- Main menu -----------------------------\r\n"
    "[1] Password change\r\n"
    "[2] Password reset with recovery-code\r\n"
    "[3] Volume decryption\r\n"
    "[4] Bootloader recovery\r\n"
    "[5] Bootloader remove\r\n"
    "[6] Advanced settings\r\n"
    "[7] Reboot\r\n"
    "--------------------------------------------------------------------\r\n"
    "Type 1..7 to select option: ";
const char kAdvancedMenu[] =
    "\r\n"
    "--------------------- Advanced settings menu -----------------------\r\n"
    "[1] Remove encrypted volume from configuration\r\n"
    "[2] Configuration recovery\r\n"
    "[3] Configuration remove\r\n"
    "[4] Bootloader recovery with windows-loader overwrite\r\n"
    "[5] System information\r\n"
    "--------------------------------------------------------------------\r\n"
    "Type 1..5 to select option (or press ESC to return): ";
const char kServiceMenu[] =
    "\r\n"
    "--------------------------------------------------------------------\r\n"
    "[1] Change password\r\n"
    "[2] Reset password with recovery-code\r\n"
    "[3] Volume decryption\r\n"
    "[4] System information\r\n"
    "[5] Reboot\r\n"
    "--------------------------------------------------------------------\r\n"
    "Type 1..5 to select option (or press ESC to exit): ";
const char kPause[] = "Press any key to continue..\r\n";
const char kBanner[] = "\r\nKorvane Full Disk Encryption: pre-boot authentication\r\n";
const char kPrompt[] = "\r\nEnter password (or press ESC to enter menu): ";
const char kWait[] = "Wait 5 seconds...\r\n";


std::string stars(size_t n)
{
  return std::string(n, '*');
}

const Bytes kWindowsOption = fixture::loader_option(
    u"Windows Boot Manager", u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", {}, Bytes{'W', 'I', 'N', 0});
const Bytes kOwnOption =
    fixture::loader_option(u"Tarvex Disk Encryption loader", u"\\EFI\\Tarvex\\Boot\\vyrldr.efi");

}  // namespace

class Program : public FirmwareTest {
 protected:
  Ended start()
  {
    return run([&] { _ModuleEntryPoint(fw().image_handle, &fw().system_table); });
  }

  // --- removable-medium mode ---
  void rescue_stick()
  {
    fake::add_volume("USB", {line(kBootia32, "rescue")});
    fake::set_loaded_from("USB", kBootia32);
  }

  // --- ESP mode: the product installed on a Windows ESP ---
  // `boot_files` in place of bootmgfw.efi (ours), path to bytes, "ours" for
  // the product's loader; the program then starts as vyrldr.efi.
  void installed_esp(bool driver_running = true,
                     const std::vector<std::pair<std::string, std::string>> &boot_files = {})
  {
    ms = pe_fixture("pe32_microsoft");
    ours = pe_fixture("pe32_vendor");
    // Bytes "-" take a file of the layout away.
    std::map<std::string, std::string> files = {
        {kBootmBk, ms}, {kVyrldr, ours}, {kVyrdrv, "driver"}};
    if (boot_files.empty()) {
      files[kBootmgfw] = ours;
    }
    for (const auto &f : boot_files) {
      if (f.second == "-") {
        files.erase(f.first);
      } else {
        files[f.first] = f.second == "ours" ? ours : f.second == "ms" ? ms : f.second;
      }
    }
    std::vector<std::string> lines;
    for (const auto &f : files) {
      lines.push_back(line(f.first.c_str(), f.second));
    }
    fake::add_volume("ESP", lines);
    // Without its loader, the firmware falls back to the Windows entry's file.
    fake::set_loaded_from("ESP",
                          boot_files.empty() || files.count(kVyrldr) == 0 ? kBootmgfw : kVyrldr);
    fixture::set_boot_order({0, 1});
    fixture::set_boot_option(0, kOwnOption);
    fixture::set_boot_option(1, kWindowsOption);
    fake::register_image_by_path(kBootmBk, [this](const fake::RunningImage &img) {
      windows_started = img.path;
      windows_options = img.load_options();
      drv_calls_at_start = fake::driver().calls.size();
      scan_for_secrets();
      if (img.loaded_image->LoadOptions != nullptr) {
        kept_pool.push_back(img.loaded_image->LoadOptions);
      }
      kept_pool.push_back(own_device_path);
      if (windows_returns) {
        return EFI_SUCCESS;
      }
      fake::hand_off("Windows");
    });
    fake::register_image_by_path(
        kVyrdrv, [](const fake::RunningImage &img) { return fake::driver_entry_point(img.handle); },
        fake::ImageType::Driver);
    if (driver_running) {
      fake::start_driver();
    }
  }

  // What the program owns when Windows starts: no byte of a secret typed.
  void scan_for_secrets()
  {
    for (const std::string &secret : secrets) {
      const std::string cached(cached_password, sizeof(cached_password));
      const std::string code(recovery_code, sizeof(recovery_code));
      secret_found |= cached.find(secret) != std::string::npos;
      secret_found |= code.find(secret) != std::string::npos;
      for (const auto &block : fw().pool.live) {
        const std::string bytes(static_cast<const char *>(block.first), block.second.size);
        secret_found |= bytes.find(secret) != std::string::npos;
      }
    }
    secret_found |= cached_password_len != 0 || recovery_code_len != 0;
  }

  std::string ms, ours;
  std::string windows_started;
  Bytes windows_options;
  size_t drv_calls_at_start = 0;
  bool windows_returns = false;
  std::vector<std::string> secrets;
  bool secret_found = false;
};

// --- removable-medium mode ---

TEST_F(Program, RescueStickShowsTheMainMenuAndRebootsWarm)
{
  rescue_stick();
  keys().type("<ESC>0<ENTER>8<ENTER>6<ENTER><ESC>7<ENTER>");
  EXPECT_EQ(start(), Ended::Reset);
  EXPECT_EQ(screen(), std::string(kTitle) + kMainMenu + "\r\n" + kMainMenu + "0\r\n" + kMainMenu +
                          "8\r\n" + kMainMenu + "6\r\n" + kAdvancedMenu + "\r\n" + kMainMenu +
                          "7\r\n");
  ASSERT_EQ(fw().resets.size(), 1u);
  EXPECT_EQ(fw().resets[0].type, EfiResetWarm);
  EXPECT_EQ(fw().watchdog_timeouts, std::vector<UINTN>{0});
  EXPECT_EQ(fw().console.calls, (std::vector<std::string>{"SetMode(0)", "Reset(TRUE)"}));
  EXPECT_EQ(esp_root, nullptr);
  EXPECT_EQ(esp_device, nullptr);
  EXPECT_NE(rescue_root, nullptr);
  EXPECT_EQ(image_handle, fw().image_handle);
}

TEST_F(Program, MainMenuReportsEachOperationByItsRule)
{
  struct Case {
    const char *name;
    std::string keys;
    std::string between;   // what the item adds between two main menus
  } cases[] = {
    {"password change ESC: Canceled, then the pause", "1<ENTER><ESC>x",
     "1\r\nEnter current password (ESC - exit, F5 - unhide): \r\nCanceled\r\n" +
         std::string(kPause)},
    {"decryption ESC at the list: nothing", "3<ENTER><ESC>", ""},
    {"removal fails: the error and the pause", "5<ENTER>y<ENTER>x",
     "5\r\nAre you sure you want to remove Bootloader? [y/n]: y\r\n"
     "Starting Bootloader removal.. \r\nError: 8000000E\r\n" +
         std::string(kPause)},
    {"no at a confirmation: nothing runs", "4<ENTER>n<ENTER>",
     "4\r\nAre you sure you want to restore Bootloader? [y/n]: n\r\n"},
    {"ESC at a confirmation: nothing runs", "5<ENTER><ESC>",
     "5\r\nAre you sure you want to remove Bootloader? [y/n]: \r\n"},
  };
  for (const auto &c : cases) {
    fresh_machine();
    rescue_stick();
    fake::start_driver();
    RESCUE_VOLUME volume = {};
    volume.letter = 'C';
    volume.found = 1;
    volume.algorithm = 1;
    fake::driver().volumes = {volume};
    keys().type(c.keys + "7<ENTER>");
    EXPECT_EQ(start(), Ended::Reset) << c.name;
    const std::string out = screen();
    const std::string head = std::string(kTitle) + kMainMenu;
    ASSERT_EQ(out.substr(0, head.size()), head) << c.name;
    const std::string tail = std::string(kMainMenu) + "7\r\n";
    ASSERT_GE(out.size(), head.size() + tail.size()) << c.name;
    ASSERT_EQ(out.substr(out.size() - tail.size()), tail) << c.name;
    const std::string middle = out.substr(head.size(), out.size() - head.size() - tail.size());
    if (c.between.empty()) {
      // Decryption: its own list and prompt, then straight back to the menu.
      EXPECT_EQ(middle.find("Canceled"), std::string::npos) << c.name;
      EXPECT_EQ(middle.find("Error"), std::string::npos) << c.name;
      EXPECT_EQ(middle.find("Press any key"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(middle, c.between) << c.name;
    }
    EXPECT_EQ(keys().pending(), 0u) << c.name;
  }
}

// Each item of the three menus with its operation succeeding, giving
// EFI_ABORTED and failing: the menu's line after the operation's own last
// line, and the pause where the item has one.
TEST_F(Program, EveryMenuItemReportsSuccessAbortAndFailureByItsRule)
{
  enum Menu { Main, Advanced, Service };
  // How an operation is made to return a status: its first driver or
  // firmware call answers it, and the operation prints this line.
  struct Failing {
    Call call;
    const char *line;   // "%s": the status as the operation prints it
  };
  const Failing password_op = {Call::DrvIsPasswordExist, "Error: is_password_exist() 0x%s\r\n"};
  const Failing volume_op = {Call::DrvRescueIsHibernation,
                             "\r\nError: drv_prot->rescue_is_hibernation() 0x%s\r\n"};
  const Failing esp_op = {Call::LocateHandleBuffer,
                          "get_esp_volume error: LocateHandleBuffer() failed 0x%s\r\n"};
  const std::string p = kPause;
  // What the menu adds for success, EFI_ABORTED and EFI_DEVICE_ERROR.
  struct Reports {
    std::string success, aborted, failed;
  };
  const Reports cancel_or_error = {"", "Canceled\r\n", "Error: 80000007\r\n"};
  const Reports cancel_or_error_pause = {p, "Canceled\r\n" + p, "Error: 80000007\r\n" + p};
  const Reports error_unless_aborted = {"", "", "Error: 80000007\r\n"};
  const Reports error_always = {"", "Error: 80000015\r\n", "Error: 80000007\r\n"};
  const Reports error_always_pause = {p, "Error: 80000015\r\n" + p, "Error: 80000007\r\n" + p};
  struct Item {
    const char *name;
    Menu menu;
    std::string keys;          // the choice, and the confirmation where there is one
    Failing failing;
    std::string success_end;   // the operation's last line when it succeeds
    Reports reports;
    bool can_fail = true;      // the service menu's system information never fails
  } items[] = {
    {"main: password change", Main, "1<ENTER>", password_op,
     "VYR-encrypted partitions not found => password not set.\r\n", cancel_or_error_pause},
    {"main: password reset", Main, "2<ENTER>", password_op,
     "VYR-encrypted partitions not found => password not set.\r\n", cancel_or_error_pause},
    {"main: decryption", Main, "3<ENTER>", volume_op, "Encrypted partitions not found.\r\n" + p,
     error_unless_aborted},
    {"main: bootloader recovery", Main, "4<ENTER>y<ENTER>", esp_op,
     "Bootloader recovery has completed successfully.\r\n", error_always_pause},
    {"main: bootloader removal", Main, "5<ENTER>y<ENTER>", esp_op,
     "Bootloader removed successfully.\r\n", error_always_pause},
    {"advanced: volume record removal", Advanced, "1<ENTER>", volume_op,
     "Encrypted partitions not found.\r\n" + p, error_unless_aborted},
    {"advanced: configuration recovery", Advanced, "2<ENTER>", esp_op,
     "Configuration recovery failed.\r\n" + p, cancel_or_error},
    {"advanced: configuration removal", Advanced, "3<ENTER>", esp_op,
     "VYR-config not found.\r\n" + p, error_unless_aborted},
    {"advanced: bootloader recovery with overwrite", Advanced, "4<ENTER>y<ENTER>", esp_op,
     "Bootloader recovery has completed successfully.\r\n", error_always_pause},
    {"advanced: system information", Advanced, "5<ENTER>", esp_op, "\r\n" + p, error_always},
    {"service: password change", Service, "1<ENTER>", password_op,
     "VYR-encrypted partitions not found => password not set.\r\n", cancel_or_error_pause},
    {"service: password reset", Service, "2<ENTER>", password_op,
     "VYR-encrypted partitions not found => password not set.\r\n", cancel_or_error_pause},
    {"service: decryption", Service, "3<ENTER>", volume_op,
     "Encrypted partitions not found.\r\n" + p, error_unless_aborted},
    {"service: system information", Service, "4<ENTER>", esp_op, "\r\n" + p, error_always,
     false},
  };
  const std::string microsoft = pe_fixture("pe32_microsoft");
  for (const auto &item : items) {
    const std::pair<EFI_STATUS, const char *> outcomes[] = {
        {EFI_SUCCESS, "success"}, {EFI_ABORTED, "EFI_ABORTED"}, {EFI_DEVICE_ERROR, "failure"}};
    for (const auto &outcome : outcomes) {
      const EFI_STATUS status = outcome.first;
      if (status != EFI_SUCCESS && !item.can_fail) {
        continue;
      }
      const std::string name = std::string(item.name) + ", " + outcome.second;
      fresh_machine();
      kept_pool.clear();
      std::string menu, enter, leave;
      if (item.menu == Service) {
        installed_esp();
        menu = kServiceMenu;
        enter = "<ESC>";
        leave = "<ESC>Current7<ENTER>";
      } else {
        // The stick carries the product's components; the ESP has
        // Microsoft's loaders and nothing of the product.
        fake::add_volume("USB", {line(kBootia32, "rescue"),
                                 line("\\EFI\\Tarvex\\vyrldr" MEDIUM_SUFFIX ".efi", "loader"),
                                 line("\\EFI\\Tarvex\\vyrgui" MEDIUM_SUFFIX ".efi", "gui"),
                                 line("\\EFI\\Tarvex\\vyrdrv" MEDIUM_SUFFIX ".efi", "driver")});
        fake::set_loaded_from("USB", kBootia32);
        fake::add_volume("ESP", {line(kBootmgfw, microsoft), line(kBootia32, microsoft)});
        fixture::set_boot_order({1});
        fixture::set_boot_option(1, kWindowsOption);
        fake::start_driver();
        menu = item.menu == Main ? kMainMenu : kAdvancedMenu;
        enter = item.menu == Main ? "" : "6<ENTER>";
        leave = item.menu == Main ? "7<ENTER>" : "<ESC>7<ENTER>";
      }
      fake::driver().password_exist = FALSE;
      std::string end = item.success_end;
      std::string report = item.reports.success;
      if (status != EFI_SUCCESS) {
        fw().faults.fail(item.failing.call, 1, status);
        char text[128];
        snprintf(text, sizeof(text), item.failing.line,
                 status == EFI_ABORTED ? "80000015" : "80000007");
        end = text;
        report = status == EFI_ABORTED ? item.reports.aborted : item.reports.failed;
      }
      keys().type(enter + item.keys + "xx" + leave);
      EXPECT_EQ(start(), item.menu == Service ? Ended::HandedOff : Ended::Reset) << name;
      const std::string out = screen();
      // The item's output runs up to the menu printed again after it.
      const size_t item_start = out.find(menu);
      ASSERT_NE(item_start, std::string::npos) << name;
      const size_t again = out.find(menu, item_start + menu.size());
      ASSERT_NE(again, std::string::npos) << name << "\n" << out;
      const std::string item_out =
          out.substr(item_start + menu.size(), again - item_start - menu.size());
      const std::string tail = end + report;
      EXPECT_TRUE(item_out.size() >= tail.size() &&
                  item_out.compare(item_out.size() - tail.size(), tail.size(), tail) == 0)
          << name << ": expected the end\n" << tail << "\nof\n" << item_out;
    }
  }
}

// Each operation from the stick that reads or writes the ESP puts right
// first what a cut left there: here the driver, under its aside name
// alone. Without that, bootloader recovery would meet the aside copy and
// stop, and the driver's operations would run on an ESP a start cannot use.
TEST_F(Program, EachStickOperationOnTheEspPutsItRightFirst)
{
  const std::string put_back =
      std::string("File ") + kVyrdrv + " put back after an interrupted replacement\r\n";
  const struct {
    const char *name;
    bool advanced;
    std::string keys;
    std::string lead;   // the item's own lines before the put-right's
  } items[] = {
    {"password change", false, "1<ENTER>", "1\r\n"},
    {"password reset", false, "2<ENTER>", "2\r\n"},
    {"decryption", false, "3<ENTER>", "3\r\n"},
    {"bootloader recovery", false, "4<ENTER>y<ENTER>",
     "4\r\nAre you sure you want to restore Bootloader? [y/n]: y\r\n"
     "Starting Bootloader recovery.. \r\n"},
    {"bootloader removal", false, "5<ENTER>y<ENTER>",
     "5\r\nAre you sure you want to remove Bootloader? [y/n]: y\r\n"
     "Starting Bootloader removal.. \r\n"},
    {"volume record removal", true, "1<ENTER>", "1\r\n"},
    {"configuration recovery", true, "2<ENTER>", "2\r\n"},
    {"configuration removal", true, "3<ENTER>", "3\r\n"},
    {"bootloader recovery with overwrite", true, "4<ENTER>y<ENTER>",
     "4\r\nAre you sure you want to restore Bootloader? [y/n]: y\r\n"
     "Starting Bootloader recovery (with windows-loader overwrite).. \r\n"},
  };
  const std::string microsoft = pe_fixture("pe32_microsoft");
  for (const auto &item : items) {
    fresh_machine();
    fake::add_volume("USB", {line(kBootia32, "rescue"),
                             line("\\EFI\\Tarvex\\vyrldr" MEDIUM_SUFFIX ".efi", "loader"),
                             line("\\EFI\\Tarvex\\vyrdrv" MEDIUM_SUFFIX ".efi", "driver")});
    fake::set_loaded_from("USB", kBootia32);
    fake::add_volume("ESP", {line(kBootmgfw, microsoft), line(kBootia32, microsoft),
                             line((std::string(kVyrdrv) + ".old").c_str(), "old driver")});
    fixture::set_boot_order({1});
    fixture::set_boot_option(1, kWindowsOption);
    fake::start_driver();
    fake::driver().password_exist = FALSE;
    const std::string menu = item.advanced ? kAdvancedMenu : kMainMenu;
    keys().type(std::string(item.advanced ? "6<ENTER>" : "") + item.keys + "xx" +
                (item.advanced ? "<ESC>7<ENTER>" : "7<ENTER>"));
    EXPECT_EQ(start(), Ended::Reset) << item.name;
    const std::string out = screen();
    const size_t item_start = out.find(menu);
    ASSERT_NE(item_start, std::string::npos) << item.name;
    const std::string head = item.lead + put_back;
    EXPECT_EQ(out.substr(item_start + menu.size(), head.size()), head)
        << item.name << "\n" << out.substr(item_start + menu.size());
    EXPECT_EQ(out.find("error"), std::string::npos) << item.name << "\n" << out;
  }
}

// --- the mode choice after a replacement cut short ---

// A replacement of a file a start needs that a power cut left half done is
// finished or undone first, from its record, its temporary, its aside copy
// or, for bootmgfw.efi while Microsoft's file waits under its backup name,
// from the product's loader, so that the ESP is still taken for the ESP and
// Windows starts through the product.
TEST_F(Program, InterruptedReplacementIsPutRightBeforeTheModeChoice)
{
  const std::string mgfw_aside = std::string(kBootmgfw) + ".old";
  const std::string mgfw_temp = std::string(kBootmgfw) + ".tmp";
  const std::string bk_temp = std::string(kBootmBk) + ".tmp";
  const std::string ia32_aside = std::string(kBootia32) + ".old";
  const std::string vyrdrv_aside = std::string(kVyrdrv) + ".old";
  const std::string vyrldr_aside = std::string(kVyrldr) + ".old";
  const std::string put_back = " put back after an interrupted replacement\r\n";
  using Files = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char *name;
    Files set_up;   // "ms" and "ours" for the two loaders, "-" for none
    bool recorded;  // a record of bootm_bk.efi's replacement from bootmgfw.efi
    EFI_STATUS set_info_fails;
    std::string first_lines;
    Files after;    // "" for none
  } cases[] = {
    {"bootmgfw.efi under its aside name", {{mgfw_aside, "ours"}}, false, EFI_SUCCESS,
     "File " + std::string(kBootmgfw) + put_back, {{kBootmgfw, "ours"}, {mgfw_aside, ""}}},
    {"bootia32.efi under its aside name", {{kBootmgfw, "ours"}, {ia32_aside, "ours"}}, false,
     EFI_SUCCESS, "File " + std::string(kBootia32) + put_back,
     {{kBootia32, "ours"}, {ia32_aside, ""}}},
    {"the driver", {{kBootmgfw, "ours"}, {kVyrdrv, "-"}, {vyrdrv_aside, "driver"}}, false,
     EFI_SUCCESS, "File " + std::string(kVyrdrv) + put_back,
     {{kVyrdrv, "driver"}, {vyrdrv_aside, ""}}},
    {"the product's loader", {{kBootmgfw, "ours"}, {kVyrldr, "-"}, {vyrldr_aside, "ours"}},
     false, EFI_SUCCESS, "File " + std::string(kVyrldr) + put_back,
     {{kVyrldr, "ours"}, {vyrldr_aside, ""}}},
    {"the new bootmgfw.efi whole under the temporary name", {{mgfw_temp, "ours"}}, false,
     EFI_SUCCESS, "File " + std::string(kBootmgfw) + put_back,
     {{kBootmgfw, "ours"}, {mgfw_temp, ""}}},
    // A cut inside the rename: the file under no name at all.
    {"bootmgfw.efi under no name: the product's loader again", {{kBootmgfw, "-"}}, false,
     EFI_SUCCESS, "File " + std::string(kBootmgfw) + put_back, {{kBootmgfw, "ours"}}},
    // A cut inside the rename of the new backup after a Windows update:
    // only the record knows that the takeover was under way.
    {"the new backup under no name, recorded", {{kBootmgfw, "ms"}, {kBootmBk, "-"}}, true,
     EFI_SUCCESS, "File " + std::string(kBootmBk) + put_back,
     {{kBootmgfw, "ours"}, {kBootmBk, "ms"}}},
    {"the new backup whole under its temporary name, recorded",
     {{kBootmgfw, "ms"}, {kBootmBk, "-"}, {bk_temp, "ms"}}, true, EFI_SUCCESS,
     "File " + std::string(kBootmBk) + put_back,
     {{kBootmgfw, "ours"}, {kBootmBk, "ms"}, {bk_temp, ""}}},
    {"a leftover aside file beside the file in place goes",
     {{kBootmgfw, "ours"}, {mgfw_aside, "older"}}, false, EFI_SUCCESS, "",
     {{kBootmgfw, "ours"}, {mgfw_aside, ""}}},
    // Firmware that refuses every rename: the bytes are copied under the
    // name, then the aside copy goes.
    {"the rename is refused", {{mgfw_aside, "ours"}}, false, EFI_ACCESS_DENIED,
     "File " + std::string(kBootmgfw) + put_back, {{kBootmgfw, "ours"}, {mgfw_aside, ""}}},
  };
  for (const auto &c : cases) {
    fresh_machine();
    installed_esp(true, c.set_up);
    if (c.recorded) {
      replacement_record record;
      ASSERT_TRUE(record_for(c16(u"\\EFI\\Microsoft\\Boot\\bootm_bk.efi"), &record));
      record.flags = RECORD_REPLACING;
      record.new_size = static_cast<UINT32>(ms.size());
      record.new_crc = crc32_update(0, ms.data(), ms.size());
      record.source = 1 + FILE_WINDOWS_BOOT_MANAGER;
      ASSERT_EQ(write_record(record), EFI_SUCCESS);
    }
    if (c.set_info_fails != EFI_SUCCESS) {
      fw().faults.fail(Call::FileSetInfo, 1, c.set_info_fails);
    }
    keys().type("Current7<ENTER>");
    EXPECT_EQ(start(), Ended::HandedOff) << c.name << "\n" << screen();
    EXPECT_EQ(windows_started, kBootmBk) << c.name;
    const std::string out = screen();
    const std::string head = c.first_lines + kBanner;
    EXPECT_EQ(out.substr(0, head.size()), head) << c.name;
    for (const auto &f : c.after) {
      const std::optional<std::string> bytes = fake::file_bytes("ESP", f.first);
      if (f.second.empty()) {
        EXPECT_FALSE(bytes.has_value()) << c.name << ": " << f.first;
      } else {
        EXPECT_EQ(bytes, f.second == "ours" ? ours : f.second == "ms" ? ms : f.second)
            << c.name << ": " << f.first;
      }
    }
    replacement_record record;
    EXPECT_FALSE(read_record(&record)) << c.name << ": the record is cleared";
  }
}

// --- ESP mode ---

TEST_F(Program, PasswordAcceptedThenWindowsStartsWithItsWholeRecord)
{
  installed_esp();
  secrets = {"Current7"};
  keys().type("Current7<ENTER>");
  EXPECT_EQ(start(), Ended::HandedOff);
  EXPECT_EQ(screen(), std::string(kBanner) + kPrompt + stars(8) + "\r\n" + kWait);
  EXPECT_EQ(windows_started, kBootmBk);
  // The record with the backup's name, as the Windows boot manager expects.
  EXPECT_EQ(windows_options,
            fixture::loader_option(u"Windows Boot Manager",
                                   u"\\EFI\\Microsoft\\Boot\\bootm_bk.efi", {},
                                   Bytes{'W', 'I', 'N', 0}));
  // notify_os_boot is the driver's last call before Windows.
  ASSERT_GE(drv_calls_at_start, 1u);
  EXPECT_EQ(fake::driver().calls[drv_calls_at_start - 1].call, Call::DrvNotifyOsBoot);
  EXPECT_FALSE(secret_found);
  // The five-second wait ran out.
  EXPECT_GE(fw().clock.now_us, 4000000u);
}

// NVRAM that lost its entries (a firmware update, a settings reset, a
// power cut on firmware that rewrites its whole store), or that holds only
// the product's entry: the start from the ESP still reaches Windows, by the
// boot manager's path, and puts the product's entry back first in
// BootOrder where it is missing, on the partition the program runs from.
TEST_F(Program, AStartWithEmptyNvramReachesWindowsAndPutsTheEntryBack)
{
  const std::string missing =
      "Warning: the Windows Boot Manager's boot entry is missing, starting "
      "\\EFI\\Microsoft\\Boot\\bootm_bk.efi\r\n";
  struct Case {
    const char *name;
    bool own_entry;   // NVRAM holds the product's entry alone; else nothing at all
    std::string screen;
    std::vector<uint16_t> order_after;
  } cases[] = {
    {"empty NVRAM", false,
     std::string(kBanner) + kWait + "Booloader entry in BootMenu created successfully.\r\n" +
         missing,
     {0}},
    {"only the product's entry", true, std::string(kBanner) + kWait + missing, {5}},
  };
  for (const Case &c : cases) {
    fresh_machine();
    kept_pool.clear();
    installed_esp();
    fake::driver().password_required = FALSE;
    fw().nvram.vars.clear();
    if (c.own_entry) {
      fixture::set_boot_order({5});
      fixture::set_boot_option(5, kOwnOption);
    }
    EXPECT_EQ(start(), Ended::HandedOff) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    EXPECT_EQ(windows_started, kBootmBk) << c.name;
    EXPECT_TRUE(windows_options.empty()) << c.name;
    EXPECT_EQ(fixture::boot_order(), c.order_after) << c.name;
    // The entry on the ESP's own partition, as the firmware would start it.
    const std::vector<uint8_t> esp = fake::volume_device_path("ESP");
    const Bytes partition(esp.begin(), esp.end() - 4);
    const Bytes *entry = fixture::boot_option(c.order_after[0]);
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(*entry, c.own_entry ? kOwnOption
                                  : fixture::load_option(
                                        LOAD_OPTION_ACTIVE, u"Tarvex Disk Encryption loader",
                                        partition +
                                            fixture::file_node(u"\\EFI\\Tarvex\\Boot\\vyrldr.efi") +
                                            fixture::end_node()))
        << c.name;
  }
}

TEST_F(Program, DriverLoadedFromTheOwnVolumeWhenNotRunning)
{
  installed_esp(false);
  fake::driver().password_required = FALSE;
  EXPECT_EQ(start(), Ended::HandedOff);
  ASSERT_GE(fake::started_images().size(), 2u);
  EXPECT_EQ(fake::started_images()[0].path, kVyrdrv);
  EXPECT_EQ(screen(), std::string(kBanner) + kWait);
  // The own volume, opened once from the entry point to the hand-off.
  EXPECT_EQ(fw().faults.count(Call::OpenVolume), 1u);
}

TEST_F(Program, FatalLinesHalt)
{
  // The installed ESP with the nth call of a kind failing.
  auto failing = [this](Call call, uint64_t nth, EFI_STATUS status) {
    return [=] {
      installed_esp();
      fw().faults.fail(call, nth, status);
    };
  };
  struct Case {
    const char *name;
    std::function<void()> setup;
    std::string keys;
    std::string screen;
  } cases[] = {
    {"driver missing", [] { fake::add_volume("ESP", {line(kBootmgfw, "x")});
                            fake::set_loaded_from("ESP", kBootmgfw); },
     "", std::string(kBanner) + "error: LoadImage failed 0x8000000E\r\n"
                                 "Error: cannot load block driver 0x8000000E\r\n"},
    {"wrong revision", [this] { installed_esp(); fake::driver().protocol.revision = 7; }, "",
     std::string(kBanner) + "Error: wrong vyrdrv.efi revision (7). Expected 6\r\n"},
    {"five wrong passwords", [this] { installed_esp(); },
     "a<ENTER>b<ENTER>c<ENTER>d<ENTER>e<ENTER>",
     std::string(kBanner) + kPrompt + "*\r\nInvalid password\r\n" + kPrompt +
         "*\r\nInvalid password\r\n" + kPrompt + "*\r\nInvalid password\r\n" + kPrompt +
         "*\r\nInvalid password\r\n" + kPrompt + "*\r\nInvalid password\r\n" +
         "Error: maximum number of password attempts was exceeded.\r\n"},
    {"Windows returns", [this] { installed_esp(); windows_returns = true;
                                 fake::driver().password_required = FALSE; },
     "", std::string(kBanner) + kWait + "Error: cannot find Windows loader 0x80000001\r\n"},
    {"own volume cannot be opened", failing(Call::OpenVolume, 1, EFI_DEVICE_ERROR), "",
     "Error: OpenVolume 0x80000007\r\nError: cannot get volume handle 2147483655\r\n"
     "Error: rescue_is_loaded_from_flash() 0x80000007\r\n"},
    {"driver's interface missing", failing(Call::HandleProtocol, 3, EFI_UNSUPPORTED), "",
     std::string(kBanner) + "Error: cannot get driver interface 0x80000003\r\n"},
    {"password question fails", failing(Call::DrvIsPasswordRequired, 1, EFI_DEVICE_ERROR), "",
     std::string(kBanner) + "Error: is_password_required() 0x80000007\r\n"},
    {"change question fails", failing(Call::DrvIsChangePasswordRequired, 1, EFI_DEVICE_ERROR),
     "Current7<ENTER>",
     std::string(kBanner) + kPrompt + stars(8) + "\r\n" +
         "Error: is_change_password_required() 0x80000007\r\n"},
    {"Windows files cannot be read", failing(Call::FileGetInfo, 1, EFI_DEVICE_ERROR),
     "Current7<ENTER>",
     std::string(kBanner) + kPrompt + stars(8) + "\r\n" + kWait +
         "File \\EFI\\Microsoft\\Boot\\bootmgfw.efi GetInfo() error 0x80000007\r\n"
         "Error: windows_init() 0x80000007\r\n"},
  };
  for (auto &c : cases) {
    fresh_machine();
    check_pool_leaks = true;
    c.setup();
    keys().type(c.keys);
    EXPECT_EQ(start(), Ended::Halted) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    // What a halt leaves in pool, the reset that ends it frees.
    check_pool_leaks = false;
  }
}

// A hand-off without a usable Windows entry: a record that is not of the
// Windows entry's shape, or a BootOrder that cannot be read, starts
// Microsoft's boot manager by its path, with one line that says so. A path
// that cannot be joined to the own volume's halts with EFI_LOAD_ERROR, and
// nothing is loaded or started.
TEST_F(Program, HandOffWithoutAUsableWindowsEntry)
{
  using namespace fixture;
  const std::u16string path = u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi";
  // The nth AllocatePool of a clean run, found in its trace, fails in the
  // next one: `which` is its position among the allocations traced.
  auto fail_allocation = [this](std::function<size_t(const std::vector<Call> &)> which) {
    return [this, which] {
      fw().faults.tracing = true;
      const uint64_t before = fw().faults.count(Call::AllocatePool);
      if (start() != Ended::HandedOff) {
        ADD_FAILURE() << "the clean run did not reach Windows";
      }
      const uint64_t nth = before + which(fw().faults.trace);
      fresh_machine();
      kept_pool.clear();
      installed_esp();
      fake::driver().password_required = FALSE;
      fw().faults.fail(Call::AllocatePool, nth, EFI_OUT_OF_RESOURCES);
    };
  };
  auto allocations_before = [](const std::vector<Call> &trace, Call at) {
    const auto end = std::find(trace.begin(), trace.end(), at);
    return static_cast<size_t>(std::count(trace.begin(), end, Call::AllocatePool));
  };
  // The first AllocatePool before the Windows boot manager's LoadImage,
  // counting back, is the joined path's.
  auto joined_path = [&](const std::vector<Call> &trace) {
    return allocations_before(trace, Call::LoadImage);
  };
  // The first after notify_os_boot is the BootOrder buffer's.
  auto boot_order = [&](const std::vector<Call> &trace) {
    return allocations_before(trace, Call::DrvNotifyOsBoot) + 1;
  };
  const std::string by_path = std::string(kBanner) + kWait +
                              "Warning: the Windows Boot Manager's boot entry is missing, starting "
                              "\\EFI\\Microsoft\\Boot\\bootm_bk.efi\r\n";
  struct Case {
    const char *name;
    std::function<void()> setup;
    const char *status;   // null: Windows starts by its path
    std::string screen;
  } cases[] = {
    {"the file node is of another type (only its subtype matched)",
     [&] { set_boot_option(1, load_option(LOAD_OPTION_ACTIVE, u"Windows Boot Manager",
                                          hard_drive_node() + node(HARDWARE_DEVICE_PATH, 4,
                                                                   utf16(path)) +
                                              end_node())); },
     nullptr, by_path},
    {"no end node after the file node",
     [&] { set_boot_option(1, load_option(LOAD_OPTION_ACTIVE, u"Windows Boot Manager",
                                          hard_drive_node() + file_node(path))); },
     nullptr, by_path},
    {"no memory for the joined path", fail_allocation(joined_path), "0x80000001",
     std::string(kBanner) + kWait + "Error: cannot find Windows loader 0x80000001\r\n"},
    {"no memory for the BootOrder buffer", fail_allocation(boot_order), nullptr,
     std::string(kBanner) + kWait + "AllocatePool() error size=4\r\n" + by_path.substr(
         std::string(kBanner).size() + std::string(kWait).size())},
  };
  for (const auto &c : cases) {
    fresh_machine();
    kept_pool.clear();
    installed_esp();
    fake::driver().password_required = FALSE;
    c.setup();
    EXPECT_EQ(screen(), "") << c.name;
    EXPECT_EQ(start(), c.status != nullptr ? Ended::Halted : Ended::HandedOff) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    if (c.status != nullptr) {
      EXPECT_EQ(fw().faults.count(Call::LoadImage), 0u) << c.name;
      EXPECT_EQ(fw().faults.count(Call::StartImage), 0u) << c.name;
      kept_pool.push_back(own_device_path);
    } else {
      EXPECT_EQ(windows_started, kBootmBk) << c.name;
      EXPECT_TRUE(windows_options.empty()) << c.name;
    }
  }
}

TEST_F(Program, ServiceMenuFailuresCountAndItsPasswordIsKept)
{
  // Four wrong entries at the prompt, one more in the service menu: the
  // next pass halts before any prompt.
  installed_esp();
  keys().type("a<ENTER>b<ENTER>c<ENTER>d<ENTER><ESC>1<ENTER>w<ENTER>Newpass1<ENTER>Newpass1<ENTER>x<ESC>");
  EXPECT_EQ(start(), Ended::Halted);
  const std::string out = screen();
  EXPECT_NE(out.find(kServiceMenu), std::string::npos);
  const std::string tail = "Type 1..5 to select option (or press ESC to exit): \r\n"
                           "Error: maximum number of password attempts was exceeded.\r\n";
  ASSERT_GT(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);

  // The password accepted by the service menu's change skips the prompt.
  fresh_machine();
  installed_esp();
  keys().type("<ESC>1<ENTER>Current7<ENTER>Newpass1<ENTER>Newpass1<ENTER>x<ESC>");
  EXPECT_EQ(start(), Ended::HandedOff);
  const std::string changed = screen();
  const std::string after_menu = std::string(kServiceMenu) + "\r\n" + kWait;
  EXPECT_EQ(changed.substr(changed.size() - after_menu.size()), after_menu);
  EXPECT_EQ(changed.find(kPrompt, std::string(kBanner).size() + 1), std::string::npos);
}

// Each item of the service menu reaches its own operation: its first
// prompt or line, left with ESC where it asks; the last item reboots.
TEST_F(Program, ServiceMenuItemsRunTheirOwnOperations)
{
  installed_esp();
  RESCUE_VOLUME volume = {};
  volume.letter = 'C';
  volume.found = 1;
  volume.algorithm = 1;
  fake::driver().volumes = {volume};
  keys().type("<ESC>1<ENTER><ESC>x2<ENTER><ESC>x3<ENTER><ESC>4<ENTER>x5<ENTER>");
  EXPECT_EQ(start(), Ended::Reset);
  std::vector<std::string> items;
  const std::string out = screen();
  size_t at = out.find(kServiceMenu);
  ASSERT_NE(at, std::string::npos);
  while (at != std::string::npos) {
    const size_t begin = at + std::string(kServiceMenu).size();
    at = out.find(kServiceMenu, begin);
    items.push_back(out.substr(begin, at == std::string::npos ? std::string::npos : at - begin));
  }
  const std::string starts[] = {
      "1\r\nEnter current password (ESC - exit, F5 - unhide): ",
      "2\r\nObject ID: OBJ-0042\r\nEnter the recovery code (ESC - exit): ",
      "3\r\n\r\n------------------------ Decrypt volume menu ---",
      "4\r\n\r\nEFI version:            ",
      "5\r\n",
  };
  ASSERT_EQ(items.size(), 5u) << out;
  for (size_t i = 0; i < items.size(); i++) {
    EXPECT_EQ(items[i].substr(0, starts[i].size()), starts[i]) << "item " << i + 1;
  }
  // System information reads the product's files on the ESP.
  EXPECT_NE(items[3].find("vyrldr.efi version:     "), std::string::npos) << items[3];
  ASSERT_EQ(fw().resets.size(), 1u);
  EXPECT_EQ(fw().resets[0].type, EfiResetWarm);
}

// A menu takes one digit: the next one is not taken, and "0" then a digit
// is no choice.
TEST_F(Program, MenusTakeExactlyOneDigit)
{
  rescue_stick();
  fake::start_driver();
  fake::driver().password_exist = FALSE;
  keys().type("07<ENTER>12<ENTER>x65<ENTER>07<ENTER><ESC>7<ENTER>");
  EXPECT_EQ(start(), Ended::Reset);
  EXPECT_EQ(screen(),
            std::string(kTitle) + kMainMenu + "0\r\n" + kMainMenu + "1\r\n" +
                "VYR-encrypted partitions not found => password not set.\r\n" + kPause +
                kMainMenu + "6\r\n" + kAdvancedMenu + "0\r\n" + kAdvancedMenu + "\r\n" +
                kMainMenu + "7\r\n");
  EXPECT_EQ(keys().pending(), 0u);
}

TEST_F(Program, ForcedPasswordChange)
{
  installed_esp();
  fake::driver().change_password_required = TRUE;
  secrets = {"Current7", "Fresh-pw1"};
  const std::string first = "Enter new password (F5 - unhide): ";
  const std::string again = "Enter new password again (F5 - unhide): ";
  keys().type("Current7<ENTER>"
              "<ESC>"                                   // ESC only restarts
              "Fresh-pw1<ENTER>Fresh-pw2<ENTER>"        // mismatch
              "Current7<ENTER>Current7<ENTER>"          // same as the old one
              "Fresh-pw1<ENTER>Fresh-pw1<ENTER>");
  EXPECT_EQ(start(), Ended::HandedOff);
  EXPECT_EQ(screen(), std::string(kBanner) + kPrompt + stars(8) + "\r\n" + first + "\r\n" +
                          first + stars(9) + "\r\n" + again + stars(9) + "\r\n" +
                          "Error: new passwords do not match\r\n" + first + stars(8) + "\r\n" +
                          again + stars(8) + "\r\n" +
                          "Error: old and new passwords must be different\r\n" + first +
                          stars(9) + "\r\n" + again + stars(9) + "\r\n" +
                          "Password changed successfully\r\n" + kWait);
  const auto changes = fake::driver().calls_of(Call::DrvChangePassword);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]->password, "Current7");
  EXPECT_EQ(changes[0]->new_password, "Fresh-pw1");
  EXPECT_FALSE(secret_found);
}

// Only the old password itself is refused: not one of its length, nor its
// beginning, nor one that begins with it. Six characters are the fewest
// either prompt takes: Enter after five does nothing there.
TEST_F(Program, ForcedChangeTakesAnyPasswordButTheOld)
{
  const std::string first = "Enter new password (F5 - unhide): ";
  const std::string again = "Enter new password again (F5 - unhide): ";
  struct Case {
    std::string new_password;
    std::string typed;   // at each of the two prompts
  } cases[] = {
    {"Current8", "Current8<ENTER>"},
    {"Current", "Current<ENTER>"},
    {"Current77", "Current77<ENTER>"},
    {"Curre6", "Curre<ENTER>6<ENTER>"},
  };
  for (const Case &c : cases) {
    const std::string &new_password = c.new_password;
    fresh_machine();
    kept_pool.clear();
    installed_esp();
    fake::driver().change_password_required = TRUE;
    keys().type("Current7<ENTER>" + c.typed + c.typed);
    EXPECT_EQ(start(), Ended::HandedOff) << new_password;
    const size_t n = new_password.size();
    EXPECT_EQ(screen(), std::string(kBanner) + kPrompt + stars(8) + "\r\n" + first + stars(n) +
                            "\r\n" + again + stars(n) + "\r\n" +
                            "Password changed successfully\r\n" + kWait)
        << new_password;
    const auto changes = fake::driver().calls_of(Call::DrvChangePassword);
    ASSERT_EQ(changes.size(), 1u) << new_password;
    EXPECT_EQ(changes[0]->password, "Current7");
    EXPECT_EQ(changes[0]->new_password, new_password);
  }
}

TEST_F(Program, RejectedForcedChangeStillBoots)
{
  installed_esp();
  fake::driver().password_required = FALSE;
  fake::driver().change_password_required = TRUE;
  fw().faults.fail(Call::DrvChangePassword, 1, EFI_DEVICE_ERROR);
  keys().type("Fresh-pw1<ENTER>Fresh-pw1<ENTER>");
  EXPECT_EQ(start(), Ended::HandedOff);
  const std::string out = screen();
  const std::string tail = std::string("Error: change_password() 0x80000007\r\n") + kWait;
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_EQ(password_attempts, 0);
}

TEST_F(Program, AKeyEndsTheWaitEarly)
{
  installed_esp();
  keys().type("Current7<ENTER>x");
  EXPECT_EQ(start(), Ended::HandedOff);
  EXPECT_LT(fw().clock.now_us, 1000000u);
}
