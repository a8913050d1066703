// The configuration file put back from the rescue medium or removed, each
// time after a backup named after the clock: the status, the console, the
// whole ESP and nothing leaked; the sweeps fail every firmware call in turn
// and run the ESP full, and find no configuration lost.
#include "fake/firmware_test.h"

#include <optional>

#include "esp/configuration.h"
#include "esp_states.h"
#include "sampled.h"

using esp_states::crlf;
using esp_states::Files;
using esp_states::with;
using esp_states::kConfig;
using esp_states::kMediumConfig;

namespace {

// Opaque bytes, NULs included: copied whole, never read as text.
const std::string kOldConfig("old config\0\x01\xFF", 13);
const std::string kMediumBytes("medium config\0\x7F", 15);

// 2020-09-13 12:26:40 UTC is 1,600,000,000 seconds after 1970.
const char kBackup[] = "\\EFI\\Tarvex\\Boot\\5F5E1000.cfg";
const char kNextBackup[] = "\\EFI\\Tarvex\\Boot\\5F5E1001.cfg";
// What an interrupted replacement leaves when the old file has moved aside.
const char kConfigAside[] = "\\EFI\\Tarvex\\Boot\\vyr.cfg.old";

Files windows_esp()
{
  return {{kBootmgfw, esp_states::loaders().microsoft}};
}

Files esp_with_config()
{
  Files files = windows_esp();
  files[kConfig] = kOldConfig;
  files["\\EFI\\Tarvex\\Boot\\vyrldr.efi"] = esp_states::loaders().ours;
  return files;
}

Files esp_without_config()
{
  Files files = esp_with_config();
  files.erase(kConfig);
  return files;
}

Files medium() { return {{kMediumConfig, kMediumBytes}, {kBootia32, "rescue"}}; }
Files medium_without_config() { return {{kBootia32, "rescue"}}; }

const std::string kQuestion = "Data may be lost. Are you sure? [y/n]: ";
const std::string kPressAnyKey = crlf("Press any key to continue..\n");
const std::string kRecovered =
    crlf("Configuration recovery has completed successfully.\n") + kPressAnyKey;
const std::string kRemoved = crlf("Configuration removed successfully.\n") + kPressAnyKey;

std::string backing_up(const std::string &name)
{
  return crlf("Backup existing config to " + name + "\n");
}

enum class Op { Recover, Remove };

EFI_STATUS run_op(Op op)
{
  return op == Op::Recover ? configuration_recovery() : configuration_remove();
}

struct Case {
  const char *name;
  Op op;
  Files esp;
  Files usb;
  const char *keys;
  EFI_STATUS status;
  std::string screen;
  Files esp_after;
};

std::vector<Case> cases()
{
  const Files with_config = esp_with_config();
  const Files without_config = esp_without_config();
  const Files removed = with(without_config, {{kBackup, kOldConfig}});
  return {
      {"recovery onto an ESP without vyr.cfg: no question, no backup", Op::Recover,
       without_config, medium(), "x", EFI_SUCCESS, kRecovered,
       with(without_config, {{kConfig, kMediumBytes}})},
      {"recovery onto a fresh Windows ESP makes the product's directories", Op::Recover,
       windows_esp(), medium(), "x", EFI_SUCCESS, kRecovered,
       with(windows_esp(), {{kConfig, kMediumBytes}})},
      {"recovery over vyr.cfg, answer y", Op::Recover, with_config, medium(), "y<ENTER>x",
       EFI_SUCCESS,
       crlf("Existing VYR-config will be overwritten.\n") + kQuestion + crlf("y\n") +
           backing_up(kBackup) + kRecovered,
       with(with_config, {{kBackup, kOldConfig}, {kConfig, kMediumBytes}})},
      {"recovery over vyr.cfg, answer n", Op::Recover, with_config, medium(), "n<ENTER>",
       EFI_ABORTED,
       crlf("Existing VYR-config will be overwritten.\n") + kQuestion + crlf("n\n"),
       with_config},
      {"recovery over vyr.cfg, ESC", Op::Recover, with_config, medium(), "<ESC>", EFI_ABORTED,
       crlf("Existing VYR-config will be overwritten.\n") + kQuestion + crlf("\n"),
       with_config},
      {"recovery from a medium without vyr.cfg still makes the directories", Op::Recover,
       windows_esp(), medium_without_config(), "x", EFI_SUCCESS,
       crlf("Configuration file \\EFI\\Tarvex\\vyr.cfg was not found on removable device.\n"
            "Configuration recovery failed.\n") +
           kPressAnyKey,
       with(windows_esp(), {{"\\EFI\\Tarvex\\Boot\\", ""}})},
      {"recovery from a medium without vyr.cfg leaves the ESP's", Op::Recover, with_config,
       medium_without_config(), "x", EFI_SUCCESS,
       crlf("Configuration file \\EFI\\Tarvex\\vyr.cfg was not found on removable device.\n"
            "Configuration recovery failed.\n") +
           kPressAnyKey,
       with_config},
      // Within the same second the name is taken: the next number is not.
      {"recovery over vyr.cfg with a backup of the same second", Op::Recover,
       with(with_config, {{kBackup, "earlier"}}), medium(), "y<ENTER>x", EFI_SUCCESS,
       crlf("Existing VYR-config will be overwritten.\n") + kQuestion + crlf("y\n") +
           backing_up(kNextBackup) + kRecovered,
       with(with_config, {{kBackup, "earlier"}, {kNextBackup, kOldConfig},
                          {kConfig, kMediumBytes}})},
      // The old file of a replacement cut short is the configuration.
      {"recovery with vyr.cfg only under the aside name", Op::Recover,
       with(without_config, {{kConfigAside, kOldConfig}}), medium(), "y<ENTER>x", EFI_SUCCESS,
       crlf("File \\EFI\\Tarvex\\Boot\\vyr.cfg put back after an interrupted replacement\n") +
           crlf("Existing VYR-config will be overwritten.\n") + kQuestion + crlf("y\n") +
           backing_up(kBackup) + kRecovered,
       with(with_config, {{kBackup, kOldConfig}, {kConfig, kMediumBytes}})},
      {"recovery with vyr.cfg only under the aside name, answer n", Op::Recover,
       with(without_config, {{kConfigAside, kOldConfig}}), medium(), "n<ENTER>", EFI_ABORTED,
       crlf("File \\EFI\\Tarvex\\Boot\\vyr.cfg put back after an interrupted replacement\n") +
           crlf("Existing VYR-config will be overwritten.\n") + kQuestion + crlf("n\n"),
       with_config},
      {"removal with vyr.cfg only under the aside name", Op::Remove,
       with(without_config, {{kConfigAside, kOldConfig}}), medium(), "y<ENTER>x", EFI_SUCCESS,
       crlf("File \\EFI\\Tarvex\\Boot\\vyr.cfg put back after an interrupted replacement\n") +
           crlf("Existing VYR-config will be removed.\n") + kQuestion + crlf("y\n") +
           backing_up(kBackup) + crlf("delete \\EFI\\Tarvex\\Boot\\vyr.cfg ...\n") + kRemoved,
       removed},

      // A cut between a replacement's rename and its delete left an aside
      // copy beside the configuration: removal takes it too, so that
      // nothing can bring it back as the configuration.
      {"removal with an aside copy left beside vyr.cfg", Op::Remove,
       with(with_config, {{kConfigAside, "older config"}}), medium(), "y<ENTER>x", EFI_SUCCESS,
       crlf("Existing VYR-config will be removed.\n") + kQuestion + crlf("y\n") +
           backing_up(kBackup) + crlf("delete \\EFI\\Tarvex\\Boot\\vyr.cfg ...\n") + kRemoved,
       removed},
      {"removal, answer y", Op::Remove, with_config, medium(), "y<ENTER>x", EFI_SUCCESS,
       crlf("Existing VYR-config will be removed.\n") + kQuestion + crlf("y\n") +
           backing_up(kBackup) + crlf("delete \\EFI\\Tarvex\\Boot\\vyr.cfg ...\n") + kRemoved,
       removed},
      {"removal, answer n", Op::Remove, with_config, medium(), "n<ENTER>", EFI_ABORTED,
       crlf("Existing VYR-config will be removed.\n") + kQuestion + crlf("n\n"), with_config},
      {"removal without vyr.cfg", Op::Remove, without_config, medium(), "x", EFI_SUCCESS,
       crlf("VYR-config not found.\n") + kPressAnyKey, without_config},
      {"removal on a fresh Windows ESP makes no directories", Op::Remove, windows_esp(),
       medium(), "x", EFI_SUCCESS, crlf("VYR-config not found.\n") + kPressAnyKey,
       windows_esp()},
  };
}

}  // namespace

class Configuration : public FirmwareTest {
 protected:
  void start(const Files &esp, const Files &usb, const char *typed,
             uint64_t esp_free_bytes = fake::kUnlimited)
  {
    fresh_machine();
    fw().clock.set(2020, 9, 13, 12, 26, 40);
    fake::add_volume("USB", esp_states::set_up_lines(usb));
    fake::VolumeOptions options;
    options.free_bytes = esp_free_bytes;
    fake::add_volume("ESP", esp_states::set_up_lines(esp), options);
    rescue_root = fake::open_root("USB");
    keys().type(typed);
  }


  // The ESP's files with their bytes shown readably (NULs as \0).
  static std::vector<std::string> shown(const Files &files)
  {
    std::vector<std::string> out;
    for (const std::string &line : esp_states::readable(files)) {
      std::string text;
      for (char c : line) {
        if (c == '\0') {
          text += "\\0";
        } else {
          text += c;
        }
      }
      out.push_back(text);
    }
    return out;
  }
};

TEST_F(Configuration, RecoveryAndRemoval)
{
  for (const Case &c : cases()) {
    start(c.esp, c.usb, c.keys);
    EXPECT_EQ(run_op(c.op), c.status) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    EXPECT_EQ(shown(esp_states::files_of("ESP")), shown(c.esp_after)) << c.name;
    EXPECT_EQ(esp_states::files_of("USB"), c.usb) << c.name << ": the medium is only read";
    EXPECT_EQ(keys().pending(), 0u) << c.name;
    expect_nothing_leaked(c.name);
  }
}

TEST_F(Configuration, RemovalTwice)
{
  start(esp_with_config(), medium(), "y<ENTER>xx");
  ASSERT_EQ(configuration_remove(), EFI_SUCCESS);
  fw().console.text.clear();
  EXPECT_EQ(configuration_remove(), EFI_SUCCESS);
  EXPECT_EQ(screen(), crlf("VYR-config not found.\n") + kPressAnyKey);
  EXPECT_EQ(shown(esp_states::files_of("ESP")),
            shown(with(esp_without_config(), {{kBackup, kOldConfig}})));
}

// The delete's line comes first, then what stopped it; the backup stays.
TEST_F(Configuration, RemovalThatCannotDeleteTellsWhatItTried)
{
  start(esp_with_config(), medium(), "y<ENTER>");
  fake::set_attributes("ESP", kConfig, EFI_FILE_READ_ONLY);
  EXPECT_EQ(configuration_remove(), EFI_ACCESS_DENIED);
  EXPECT_EQ(screen(), crlf("Existing VYR-config will be removed.\n") + kQuestion + crlf("y\n") +
                          backing_up(kBackup) +
                          crlf("delete \\EFI\\Tarvex\\Boot\\vyr.cfg ...\n"
                               "File \\EFI\\Tarvex\\Boot\\vyr.cfg delete error 0x8000000F\n"));
  EXPECT_EQ(shown(esp_states::files_of("ESP")),
            shown(with(esp_with_config(), {{kBackup, kOldConfig}})));
  expect_nothing_leaked("removal");
}

// A configuration that is there but cannot be read is neither taken for
// none nor backed up: the recovery asks, says why there is no backup, and
// replaces it only on yes. The removal leaves it: it cannot be backed up.
TEST_F(Configuration, AConfigurationThatCannotBeRead)
{
  const std::string cannot_read = crlf("Read 0x8000000A\n") +
                                  crlf("Existing VYR-config will be overwritten.\n") +
                                  crlf("Existing VYR-config cannot be read and is not "
                                       "backed up.\n") +
                                  kQuestion;
  const struct {
    const char *name;
    Op op;
    const char *keys;
    EFI_STATUS status;
    std::string screen;
    std::optional<std::string> config_after;   // nullopt: the damaged file stays
    // Replaced, the damaged file is set apart, not deleted: its entry may
    // lie over clusters that are not its own.
    bool set_apart;
  } cases[] = {
      {"recovery, answer y", Op::Recover, "y<ENTER>x", EFI_SUCCESS,
       cannot_read + crlf("y\nFile \\EFI\\Tarvex\\Boot\\vyr.cfg set apart as "
                          "\\EFI\\Tarvex\\Boot\\vyr.cfg.bad\n") +
           kRecovered,
       kMediumBytes, true},
      {"recovery, answer n", Op::Recover, "n<ENTER>", EFI_ABORTED, cannot_read + crlf("n\n"),
       std::nullopt, false},
      {"removal", Op::Remove, "x", EFI_SUCCESS,
       crlf("Read 0x8000000A\nVYR-config not found.\n") + kPressAnyKey, std::nullopt, false},
  };
  for (const auto &c : cases) {
    start(esp_with_config(), medium(), c.keys);
    fake::set_claimed_size("ESP", kConfig, 4096);
    EXPECT_EQ(run_op(c.op), c.status) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    Files after = esp_with_config();
    if (c.set_apart) {
      after[std::string(kConfig) + ".bad"] = after[kConfig];
      after.erase(kConfig);
    }
    if (c.config_after) {
      after[kConfig] = *c.config_after;
    }
    // The damaged file's bytes as they are, without its claimed size.
    EXPECT_EQ(shown(esp_states::files_of("ESP")), shown(after)) << c.name;
    expect_nothing_leaked(c.name);
  }
}

// A clock that stands still, as broken ones do: each backup takes the next
// free number, and none replaces another.
TEST_F(Configuration, AClockThatStandsStillReplacesNoBackup)
{
  start(esp_with_config(), medium(), "y<ENTER>xy<ENTER>xy<ENTER>x");
  fw().clock.advance_per_read_us = 0;
  ASSERT_EQ(configuration_recovery(), EFI_SUCCESS);
  fake::put_file("ESP", kConfig, "second");
  ASSERT_EQ(configuration_recovery(), EFI_SUCCESS);
  ASSERT_EQ(configuration_remove(), EFI_SUCCESS);
  EXPECT_EQ(shown(esp_states::files_of("ESP")),
            shown(with(esp_without_config(), {{kBackup, kOldConfig},
                                              {kNextBackup, "second"},
                                              {"\\EFI\\Tarvex\\Boot\\5F5E1002.cfg",
                                               kMediumBytes}})));
}

// Eight upper-case hexadecimal digits: the low 32 bits of the count.
TEST_F(Configuration, BackupNameFollowsTheClock)
{
  const struct {
    UINT16 year;
    UINT8 month, day, hour, minute, second;
    INT16 zone;
    const char *name;
  } clocks[] = {
      {2020, 9, 13, 12, 26, 40, 0, "\\EFI\\Tarvex\\Boot\\5F5E1000.cfg"},
      {1970, 1, 1, 0, 0, 16, 0, "\\EFI\\Tarvex\\Boot\\00000010.cfg"},
      // Before 1970 once the unspecified zone's 180 minutes are added.
      {1970, 1, 1, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, "\\EFI\\Tarvex\\Boot\\FFFFD5D0.cfg"},
      {2038, 1, 19, 3, 14, 8, 0, "\\EFI\\Tarvex\\Boot\\80000000.cfg"},
      {2024, 2, 29, 23, 59, 59, 0, "\\EFI\\Tarvex\\Boot\\65E11A7F.cfg"},
  };
  for (const auto &c : clocks) {
    start(esp_with_config(), medium(), "y<ENTER>x");
    fw().clock.set(c.year, c.month, c.day, c.hour, c.minute, c.second, c.zone);
    EXPECT_EQ(configuration_remove(), EFI_SUCCESS) << c.name;
    EXPECT_NE(screen().find(backing_up(c.name)), std::string::npos) << screen();
    EXPECT_EQ(fake::file_bytes("ESP", c.name), kOldConfig) << c.name;
    expect_nothing_leaked(c.name);
  }
}

// Without a clock the backup takes the first free number from 0, so that
// no earlier backup is replaced, read-only ones included.
TEST_F(Configuration, WithoutAClockNoBackupIsReplaced)
{
  struct Case {
    const char *name;
    Files backups;
    const char *read_only;   // one of them, or null
    std::string backup;
  } cases[] = {
    {"no backups yet", {}, nullptr, "\\EFI\\Tarvex\\Boot\\00000000.cfg"},
    {"the gap after two",
     {{"\\EFI\\Tarvex\\Boot\\00000000.cfg", "first"},
      {"\\EFI\\Tarvex\\Boot\\00000001.cfg", "second"},
      {"\\EFI\\Tarvex\\Boot\\00000003.cfg", "fourth"}},
     "\\EFI\\Tarvex\\Boot\\00000001.cfg", "\\EFI\\Tarvex\\Boot\\00000002.cfg"},
  };
  for (const Case &c : cases) {
    for (Op op : {Op::Recover, Op::Remove}) {
      const std::string name =
          std::string(c.name) + (op == Op::Recover ? ", recovery" : ", removal");
      const Files before = with(esp_with_config(), c.backups);
      start(before, medium(), "y<ENTER>x");
      if (c.read_only != nullptr) {
        fake::set_attributes("ESP", c.read_only, EFI_FILE_READ_ONLY);
      }
      fw().faults.fail(fake::Call::GetTime, 1, EFI_DEVICE_ERROR, 1000);
      EXPECT_EQ(run_op(op), EFI_SUCCESS) << name;
      EXPECT_NE(screen().find(backing_up(c.backup)), std::string::npos) << name << screen();
      Files after = with(before, {{c.backup, kOldConfig}});
      if (op == Op::Recover) {
        after[kConfig] = kMediumBytes;
      } else {
        after.erase(kConfig);
      }
      EXPECT_EQ(shown(esp_states::files_of("ESP")), shown(after)) << name;
      expect_nothing_leaked(name);
    }
  }
}

// Every swept firmware call of every case, failing in turn; a clock that
// cannot be read is among them.
TEST_F(Configuration, AnyFailingCallLosesNoConfiguration)
{
  for (const Case &c : cases()) {
    start(c.esp, c.usb, c.keys);
    run_op(c.op);
    std::vector<std::pair<fake::Call, uint64_t>> made;
    for (fake::Call call : esp_states::kSweptCalls) {
      made.push_back({call, fw().faults.count(call)});
    }
    for (const auto &m : made) {
      for (uint64_t nth = 1; nth <= m.second; nth++) {
        if (!sampled(nth)) {
          continue;
        }
        const std::string name = std::string(c.name) + ", " + fake::call_name(m.first) + " #" +
                                 std::to_string(nth);
        // A configuration that a failure made unreadable brings the
        // question; ESC answers it where the clean run had none.
        start(c.esp, c.usb, (std::string(c.keys) + "<ESC>").c_str());
        fw().faults.fail(m.first, nth, EFI_DEVICE_ERROR);
        run_op(c.op);
        const Files after =
            esp_states::without_leftovers(esp_states::files_of("ESP"), c.esp, c.usb, m.first);
        // Told that it is not backed up, the user may let it go.
        Files before = c.esp;
        if (screen().find("cannot be read and is not backed up") != std::string::npos &&
            esp_states::entry(after, kConfig) !=
                esp_states::entry(esp_states::with_asides_back(c.esp), kConfig)) {
          before.erase(kConfig);
          before.erase(kConfigAside);
        }
        EXPECT_EQ(esp_states::nothing_lost(before, c.usb, after), "") << name;
        expect_nothing_leaked(name);
      }
    }
  }
}

TEST_F(Configuration, AFullEspLosesNoConfiguration)
{
  for (const Case &c : cases()) {
    for (uint64_t room = 0; room <= 2 * (kOldConfig.size() + kMediumBytes.size()); room++) {
      if (!sampled(room)) {
        continue;
      }
      const std::string name = std::string(c.name) + ", room for " + std::to_string(room);
      start(c.esp, c.usb, c.keys, room);
      run_op(c.op);
      EXPECT_EQ(esp_states::nothing_lost(c.esp, c.usb, esp_states::files_of("ESP")), "")
          << name;
      expect_nothing_leaked(name);
    }
  }
}

// On a nearly full ESP the recovery needs what backing up and then deleting
// and writing anew would: the backup's room, then the new file's in the old
// one's place, since its bytes are now in the backup, and a cluster for the
// directory's new entries. Counted in the clusters the ESP reports, with a
// new file a cluster longer than the old.
TEST_F(Configuration, RecoveryOnANearlyFullEsp)
{
  start(esp_with_config(), medium(), "");
  const uint64_t cluster = fake::cluster_size("ESP");
  const auto allocated = [&](uint64_t size) { return (size + cluster - 1) / cluster * cluster; };
  const std::string new_config = kMediumBytes + std::string(cluster, '\x7F');
  const uint64_t backup = allocated(kOldConfig.size());
  const uint64_t growth = allocated(new_config.size()) - allocated(kOldConfig.size());
  const uint64_t need = backup + growth + cluster;
  const std::string asked = crlf("Existing VYR-config will be overwritten.\n") + kQuestion +
                            crlf("y\n") + backing_up(kBackup);
  const std::string no_room =
      crlf("File \\EFI\\Tarvex\\Boot\\vyr.cfg not replaced: not enough free space\n");
  const struct {
    const char *name;
    uint64_t room;
    EFI_STATUS status;
    std::string screen;
    std::string config_after;
    uint64_t full_write = 0;   // from this Write on, two run full all the same
  } cases[] = {
      {"exactly the room needed", need, EFI_SUCCESS, asked + kRecovered, new_config},
      {"a byte less", need - 1, EFI_VOLUME_FULL, asked + no_room, kOldConfig},
      // The old file went first, its bytes kept in the backup: they come
      // back from there.
      {"the write after the old file went runs full", need, EFI_VOLUME_FULL,
       asked + crlf("File \\EFI\\Tarvex\\Boot\\vyr.cfg put back after an interrupted "
                    "replacement\n") +
           no_room,
       kOldConfig, 2},
  };
  for (const auto &c : cases) {
    start(esp_with_config(), with(medium(), {{kMediumConfig, new_config}}), "y<ENTER>x",
          c.room);
    if (c.full_write != 0) {
      fw().faults.fail(fake::Call::FileWrite, c.full_write, EFI_VOLUME_FULL, 2);
    }
    EXPECT_EQ(configuration_recovery(), c.status) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    EXPECT_EQ(shown(esp_states::files_of("ESP")),
              shown(with(esp_with_config(), {{kBackup, kOldConfig}, {kConfig, c.config_after}})))
        << c.name;
    expect_nothing_leaked(c.name);
  }
}
