// No secret left behind: passwords and the recovery code typed through the
// pre-boot sequence up to the hand-off, and through each password
// operation of the rescue stick. At the hand-off, at the main menu after
// each operation, at the reset and at each halt, the program's globals, its
// whole stack as it is at that moment (dead frames and the key records in
// them included), every live pool block and every pool block it freed are
// searched for the typed bytes, as 8-bit text and as UTF-16. Only the
// cached password and the run's recovery code may hold theirs, and only
// until the hand-off, the reset or the halt. (Each operation's own frames,
// right after it returns, are searched in test_password_ops.)
#include "fake/firmware_test.h"

#include <link.h>

#include <cstring>
#include <functional>

#include "esp_layout.h"
#include "fake/driver.h"
#include "fake/file_system.h"
#include "fake/images.h"
#include "load_option_builder.h"
#include "pe_fixtures.h"
#include "preboot/windows_loader.h"
#include "scanned_stack.h"

extern "C" {
#include <Library/UefiApplicationEntryPoint.h>
}

using fake::Call;

namespace {

// Kept in read-only data: a copy of a secret in the test's own writable
// memory would be found too.
const char kPassword[] = "Current7";
const char kWrong[] = "Wrong-pw1";
const char kNew[] = "Brand-new9";
const char kRecoveryPassword[] = "Rescue-pw";
// Not the alphabet in order: EDK II's Base64 table holds that.
const char kCode[] = "pTyGJMuHbEL31IeL2HPcHyGcFRl1SPnXNYvMIHa/2o7";
// Its first 20 characters: a code typed short, kept for the next try.
const char kPartialCode[] = "pTyGJMuHbEL31IeL2HPc";

const char kMainPrompt[] = "Type 1..7 to select option: ";

struct Region {
  const char *begin;
  size_t size;
  std::string name;
};

// The program's writable data, where its globals are: the main program's
// writable segments.
std::vector<Region> writable_segments()
{
  std::vector<Region> regions;
  dl_iterate_phdr(
      [](struct dl_phdr_info *info, size_t, void *data) {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
          return 1;   // the main program comes first
        }
        auto *out = static_cast<std::vector<Region> *>(data);
        for (int i = 0; i < info->dlpi_phnum; i++) {
          const ElfW(Phdr) &ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W) != 0) {
            out->push_back({reinterpret_cast<const char *>(info->dlpi_addr + ph.p_vaddr),
                            ph.p_memsz, "globals"});
          }
        }
        return 1;
      },
      &regions);
  return regions;
}

struct Secret {
  const char *text;
  // Where it may stay: the program keeps it there on purpose.
  const void *allowed = nullptr;
  size_t allowed_size = 0;
};

// A secret's bytes as they are searched for, made before the run: the scan
// runs on the stack it searches and must leave no copy of its own there.
struct Needle {
  Secret secret;
  std::string bytes;
  bool wide;
};

// Where in [begin, begin + size) each needle occurs, in one pass. Plain
// byte reads: the scan walks over other objects' red zones and the live
// frames of the stack it runs on, which are not its own.
__attribute__((no_sanitize("address", "undefined"))) void find_all(
    const char *begin, size_t size, const std::vector<Needle> &needles,
    const std::function<void(const char *at, const Needle &n)> &found)
{
  bool first[256] = {};
  for (const Needle &n : needles) {
    first[static_cast<unsigned char>(n.bytes[0])] = true;
  }
  for (size_t at = 0; at < size; at++) {
    if (!first[static_cast<unsigned char>(begin[at])]) {
      continue;
    }
    for (const Needle &n : needles) {
      const size_t length = n.bytes.size();
      if (length > size - at) {
        continue;
      }
      size_t i = 0;
      while (i < length && begin[at + i] == n.bytes[i]) {
        i++;
      }
      if (i == length) {
        found(begin + at, n);
      }
    }
  }
}

std::vector<Needle> needles_of(const std::vector<Secret> &secrets)
{
  std::vector<Needle> needles;
  for (const Secret &s : secrets) {
    std::string wide;
    for (const char *p = s.text; *p != 0; p++) {
      wide += *p;
      wide += '\0';
    }
    needles.push_back({s, s.text, false});
    needles.push_back({s, wide, true});
  }
  return needles;
}

}  // namespace

class Secrets : public FirmwareTest {
 protected:
  // Every place where a secret is found, one line each; "" when none. The
  // messages are put together on the heap, piece by piece.
  void scan(const std::vector<Needle> &needles, const char *when)
  {
    std::vector<Region> regions = writable_segments();
    regions.push_back({stack.base(), stack.size(), "stack"});
    for (const auto &block : fw().pool.live) {
      regions.push_back({static_cast<const char *>(block.first), block.second.size, "live pool"});
    }
    for (const Region &r : regions) {
      find_all(r.begin, r.size, needles, [&](const char *at, const Needle &n) {
        const char *allowed = static_cast<const char *>(n.secret.allowed);
        if (allowed != nullptr && at >= allowed &&
            at + n.bytes.size() <= allowed + n.secret.allowed_size) {
          return;
        }
        found += when;
        found += ": \"";
        found.append(n.secret.text);
        found += n.wide ? "\" (UTF-16) in the " : "\" in the ";
        found += r.name;
        found += " at +";
        found += std::to_string(at - r.begin);
        found += "\n";
      });
    }
  }

  // Each pool block the program frees is searched as it goes.
  void watch_frees(const std::vector<Secret> &secrets)
  {
    free_needles = needles_of(secrets);
    fw().pool.on_free = [this](const void *block, size_t size) {
      find_all(static_cast<const char *>(block), size, free_needles,
               [this](const char *, const Needle &n) {
                 found += "\"";
                 found.append(n.secret.text);
                 found += "\" in a pool block freed unwiped\n";
               });
    };
  }

  // The program from its entry point, on a stack that is scanned.
  Ended start()
  {
    Ended ended = Ended::Returned;
    stack.run([&] { ended = run([&] { _ModuleEntryPoint(fw().image_handle, &fw().system_table); }); });
    return ended;
  }

  // The product installed on the ESP; Windows scans the machine it is given.
  void installed_esp(const std::vector<Secret> &at_hand_off)
  {
    const std::string ms = pe_fixture("pe32_microsoft");
    const std::string ours = pe_fixture("pe32_vendor");
    fake::add_volume("ESP", {std::string(kBootmgfw) + "=" + ours, std::string(kBootmBk) + "=" + ms,
                             "\\EFI\\Tarvex\\Boot\\vyrldr.efi=" + ours});
    fake::set_loaded_from("ESP", kBootmgfw);
    fixture::set_boot_order({1});
    fixture::set_boot_option(1, fixture::loader_option(u"Windows Boot Manager",
                                                       u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"));
    scan_needles = needles_of(at_hand_off);
    fake::register_image_by_path(kBootmBk, [this](const fake::RunningImage &img) -> EFI_STATUS {
      kept_pool.push_back(img.loaded_image->LoadOptions);
      kept_pool.push_back(own_device_path);
      scan(scan_needles, "at the hand-off");
      handed_off = true;
      fake::hand_off("Windows");
    });
    fake::start_driver();
    fake::driver().recovery_code = kCode;
  }

  // The rescue stick; at the main menu after the operation, the scan.
  void stick(const std::vector<Secret> &after)
  {
    fake::add_volume("USB", {line(kBootia32, "rescue")});
    fake::set_loaded_from("USB", kBootia32);
    fake::start_driver();
    fake::driver().recovery_code = kCode;
    scan_needles = needles_of(after);
    fw().keys.on_dry = [this] {
      const std::u16string &text = fw().console.text;
      const std::u16string prompt = fake::to_u16(kMainPrompt);
      if (text.size() >= prompt.size() &&
          text.compare(text.size() - prompt.size(), prompt.size(), prompt) == 0) {
        scan(scan_needles, "after the operation");
        scanned = true;
        keys().type("7<ENTER>");
      }
    };
  }

  // At a halt or the reset none of the secrets may be anywhere.
  void at_the_end(const std::vector<Secret> &secrets)
  {
    end_needles.clear();
    for (const Secret &s : secrets) {
      for (Needle n : needles_of({{s.text}})) {
        end_needles.push_back(n);
      }
    }
    fw().on_halt = [this] {
      scan(end_needles, "at the halt");
      end_scanned = true;
    };
    fw().on_reset = [this] {
      scan(end_needles, "at the reset");
      end_scanned = true;
    };
  }

  Secret cached(const char *text) const { return {text, cached_password, sizeof(cached_password)}; }
  Secret code(const char *text = kCode) const
  {
    return {text, recovery_code, sizeof(recovery_code)};
  }

  ScannedStack stack;
  std::vector<Needle> scan_needles;
  std::vector<Needle> free_needles;
  std::vector<Needle> end_needles;
  bool end_scanned = false;
  std::string found;
  bool handed_off = false;
  bool scanned = false;
};

// The scan sees what nobody wiped: a copy of the code in a pool block.
TEST_F(Secrets, TheScanFindsASecretLeftInPool)
{
  stick({});
  watch_frees({{kCode}});
  VOID *copy = AllocateCopyPool(sizeof(kCode), kCode);
  scan(needles_of({{kCode}}), "now");
  EXPECT_NE(found.find("in the live pool"), std::string::npos) << found;
  found.clear();
  FreePool(copy);
  EXPECT_NE(found.find("freed unwiped"), std::string::npos) << found;
}

TEST_F(Secrets, PreBootUpToTheHandOff)
{
  struct Case {
    const char *name;
    std::string keys;
    bool change_required;
  } cases[] = {
    {"a wrong password, then the right one", std::string(kWrong) + "<ENTER>" + kPassword + "<ENTER>",
     false},
    {"the change the driver demands",
     std::string(kPassword) + "<ENTER>" + kNew + "<ENTER>" + kNew + "<ENTER>", true},
    {"a reset with the recovery code in the service menu",
     std::string(kWrong) + "<ENTER><ESC>2<ENTER>" + kCode + "<ENTER>" + kRecoveryPassword +
         "<ENTER>" + kNew + "<ENTER>" + kNew + "<ENTER>x<ESC>",
     false},
    {"a change in the service menu",
     std::string("<ESC>1<ENTER>") + kPassword + "<ENTER>" + kNew + "<ENTER>" + kNew + "<ENTER>x<ESC>",
     false},
  };
  for (const Case &c : cases) {
    fresh_machine();
    SetUp();
    found.clear();
    kept_pool.clear();
    handed_off = false;
    installed_esp({{kPassword}, {kWrong}, {kNew}, {kRecoveryPassword}, {kCode}});
    watch_frees({{kPassword}, {kWrong}, {kNew}, {kRecoveryPassword}, {kCode}});
    fake::driver().change_password_required = c.change_required ? TRUE : FALSE;
    keys().type(c.keys);
    EXPECT_EQ(start(), Ended::HandedOff) << c.name << "\n" << screen();
    EXPECT_TRUE(handed_off) << c.name;
    EXPECT_EQ(found, "") << c.name;
  }
}

TEST_F(Secrets, EachPasswordOperationOfTheStick)
{
  struct Case {
    const char *name;
    std::string keys;
    std::vector<Secret> secrets;
  } cases[] = {
    {"password change", std::string("1<ENTER>") + kPassword + "<ENTER>" + kNew + "<ENTER>" + kNew + "<ENTER>x",
     {{kPassword}, cached(kNew)}},
    {"a failed change", std::string("1<ENTER>") + kWrong + "<ENTER>" + kNew + "<ENTER>" + kNew + "<ENTER>x",
     {{kWrong}, {kNew}}},
    {"password reset",
     std::string("2<ENTER>") + kCode + "<ENTER>" + kRecoveryPassword + "<ENTER>" + kNew + "<ENTER>" +
         kNew + "<ENTER>x",
     {code(), {kRecoveryPassword}, cached(kNew)}},
    {"a reset given up at the new password",
     std::string("2<ENTER>") + kCode + "<ENTER>" + kRecoveryPassword + "<ENTER>" + kNew + "<ENTER><ESC>x",
     {code(), {kRecoveryPassword}, {kNew}}},
    {"the password asked before decryption",
     std::string("3<ENTER>1<ENTER>") + kWrong + "<ENTER>" + kPassword + "<ENTER><ESC>",
     {{kWrong}, cached(kPassword)}},
    {"a short code resumed twice, once abandoned",
     std::string("2<ENTER>") + kPartialCode + "<ENTER>x2<ENTER>Q<ESC>x2<ENTER><ESC>x",
     {code(kPartialCode)}},
  };
  for (const Case &c : cases) {
    fresh_machine();
    SetUp();
    found.clear();
    scanned = false;
    stick(c.secrets);
    RESCUE_VOLUME volume = {};
    volume.letter = 'C';
    volume.found = 1;
    volume.algorithm = 1;
    fake::driver().volumes = {volume};
    fake::driver().steps = {{10000, TRUE}};
    watch_frees(c.secrets);
    end_scanned = false;
    at_the_end(c.secrets);
    keys().type(c.keys);
    EXPECT_EQ(start(), Ended::Reset) << c.name << "\n" << screen();
    EXPECT_TRUE(scanned) << c.name;
    EXPECT_TRUE(end_scanned) << c.name;
    EXPECT_EQ(found, "") << c.name;
  }
}

TEST_F(Secrets, EachHalt)
{
  std::string five_wrong;
  for (int i = 0; i < 5; i++) {
    five_wrong += std::string(kWrong) + "<ENTER>";
  }
  std::string six_failed_changes;
  for (int i = 0; i < 6; i++) {
    six_failed_changes += std::string("1<ENTER>") + kWrong + "<ENTER>" + kNew + "<ENTER>" + kNew +
                          "<ENTER>x";
  }
  struct Case {
    const char *name;
    bool pre_boot;
    std::string keys;
    std::vector<Secret> secrets;
    bool change_query_fails;
  } cases[] = {
    {"the attempt limit of the pre-boot prompt", true, five_wrong, {{kWrong}}, false},
    {"a fatal step after a reset in the service menu", true,
     std::string("<ESC>2<ENTER>") + kCode + "<ENTER>" + kRecoveryPassword + "<ENTER>" + kNew +
         "<ENTER>" + kNew + "<ENTER>x<ESC>",
     {{kCode}, {kRecoveryPassword}, {kNew}}, true},
    {"the attempt limit of the password change", false, six_failed_changes, {{kWrong}, {kNew}},
     false},
    {"the same, from the service menu, with a password left half typed at the prompt", true,
     std::string(kPassword) + "<ESC>" + six_failed_changes, {{kPassword}, {kWrong}, {kNew}}, false},
    {"the attempt limit before decryption", false, "3<ENTER>1<ENTER>" + five_wrong, {{kWrong}},
     false},
  };
  for (const Case &c : cases) {
    fresh_machine();
    SetUp();
    found.clear();
    end_scanned = false;
    if (c.pre_boot) {
      installed_esp({});
    } else {
      stick({});
      RESCUE_VOLUME volume = {};
      volume.letter = 'C';
      volume.found = 1;
      volume.algorithm = 1;
      fake::driver().volumes = {volume};
    }
    if (c.change_query_fails) {
      fw().faults.fail(Call::DrvIsChangePasswordRequired, 1, EFI_DEVICE_ERROR);
    }
    watch_frees(c.secrets);
    at_the_end(c.secrets);
    keys().type(c.keys);
    EXPECT_EQ(start(), Ended::Halted) << c.name << "\n" << screen();
    EXPECT_TRUE(end_scanned) << c.name;
    EXPECT_EQ(found, "") << c.name;
  }
}
