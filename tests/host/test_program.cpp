// Whole runs from the image's entry point: scripted keys, clock, volumes,
// NVRAM and driver; the console transcript checked where the order matters.
#include "fake/firmware_test.h"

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
    fake::add_volume("USB", {line("\\EFI\\Boot\\bootia32.efi", "rescue")});
    fake::set_loaded_from("USB", "\\EFI\\Boot\\bootia32.efi");
  }

  // --- ESP mode: the product installed on a Windows ESP ---
  // `boot_files` in place of bootmgfw.efi (ours), path to bytes, "ours" for
  // the product's loader; the program then starts as vyrldr.efi.
  void installed_esp(bool driver_running = true,
                     const std::vector<std::pair<std::string, std::string>> &boot_files = {})
  {
    ms = pe_fixture("pe32_microsoft");
    ours = pe_fixture("pe32_vendor");
    std::vector<std::string> lines = {line(kBootmBk, ms), line(kVyrldr, ours),
                                      line(kVyrdrv, "driver")};
    if (boot_files.empty()) {
      lines.push_back(line(kBootmgfw, ours));
    }
    for (const auto &f : boot_files) {
      lines.push_back(line(f.first.c_str(), f.second == "ours" ? ours : f.second));
    }
    fake::add_volume("ESP", lines);
    fake::set_loaded_from("ESP", boot_files.empty() ? kBootmgfw : kVyrldr);
    fixture::set_boot_order({1});
    fixture::set_boot_option(1, kWindowsOption);
    fake::register_image_by_path(kBootmBk, [this](const fake::RunningImage &img) {
      windows_started = img.path;
      windows_options = img.load_options();
      drv_calls_at_start = fake::driver().calls.size();
      scan_for_secrets();
      kept_pool.push_back(img.loaded_image->LoadOptions);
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

// --- the mode choice after a replacement cut short ---

// The old file of an interrupted replacement waits under the aside name:
// put back first, so that the ESP is still taken for the ESP.
TEST_F(Program, InterruptedReplacementIsPutRightBeforeTheModeChoice)
{
  const std::string mgfw_aside = std::string(kBootmgfw) + ".old";
  const std::string ia32_aside = std::string(kBootia32) + ".old";
  const std::string put_back = " put back after an interrupted replacement\r\n";
  using Files = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char *name;
    Files set_up;
    EFI_STATUS set_info_fails;
    std::string first_lines;
    bool esp_mode;
    Files after;   // path and bytes ("ours" for the loader, "" for none)
  } cases[] = {
    {"bootmgfw.efi", {{mgfw_aside, "ours"}}, EFI_SUCCESS,
     "File " + std::string(kBootmgfw) + put_back, true, {{kBootmgfw, "ours"}, {mgfw_aside, ""}}},
    {"bootia32.efi", {{kBootmgfw, "ours"}, {ia32_aside, "ours"}}, EFI_SUCCESS,
     "File " + std::string(kBootia32) + put_back, true, {{kBootia32, "ours"}, {ia32_aside, ""}}},
    {"a stale aside file beside the file in place is left to the next write",
     {{kBootmgfw, "ours"}, {mgfw_aside, "older"}}, EFI_SUCCESS, "", true,
     {{kBootmgfw, "ours"}, {mgfw_aside, "older"}}},
    {"the rename fails: said, and the mode chosen as before", {{mgfw_aside, "ours"}},
     EFI_WRITE_PROTECTED, "File " + mgfw_aside + " rename error 0x80000008\r\n", false,
     {{kBootmgfw, ""}, {mgfw_aside, "ours"}}},
  };
  for (const auto &c : cases) {
    fresh_machine();
    installed_esp(true, c.set_up);
    if (c.set_info_fails != EFI_SUCCESS) {
      fw().faults.fail(Call::FileSetInfo, 1, c.set_info_fails);
    }
    keys().type(c.esp_mode ? "Current7<ENTER>" : "7<ENTER>");
    EXPECT_EQ(start(), c.esp_mode ? Ended::HandedOff : Ended::Reset) << c.name << "\n" << screen();
    const std::string out = screen();
    const std::string head = c.first_lines + (c.esp_mode ? kBanner : kTitle);
    EXPECT_EQ(out.substr(0, head.size()), head) << c.name;
    for (const auto &f : c.after) {
      const std::optional<std::string> bytes = fake::file_bytes("ESP", f.first);
      if (f.second.empty()) {
        EXPECT_FALSE(bytes.has_value()) << c.name << ": " << f.first;
      } else {
        EXPECT_EQ(bytes, f.second == "ours" ? ours : f.second) << c.name << ": " << f.first;
      }
    }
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

TEST_F(Program, DriverLoadedFromTheOwnVolumeWhenNotRunning)
{
  installed_esp(false);
  fake::driver().password_required = FALSE;
  EXPECT_EQ(start(), Ended::HandedOff);
  ASSERT_GE(fake::started_images().size(), 2u);
  EXPECT_EQ(fake::started_images()[0].path, kVyrdrv);
  EXPECT_EQ(screen(), std::string(kBanner) + kWait);
}

TEST_F(Program, FatalLinesHalt)
{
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
  };
  for (auto &c : cases) {
    fresh_machine();
    kept_pool.clear();
    c.setup();
    keys().type(c.keys);
    EXPECT_EQ(start(), Ended::Halted) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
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
