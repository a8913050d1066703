// Power cuts at each block write of EDK II's own FAT driver, through the
// operations that change what a start needs: the start-up takeover after a
// Windows update, bootloader recovery and removal from the stick and the
// configuration's removal. After each cut the disk is started alone as
// firmware boots it: the entries of BootOrder in turn, an entry whose file
// is missing, unreadable or no image skipped for the next (a UEFI Shell
// after Windows), the fallback boot file only through an entry of its own.
// It must reach Windows through the product's password prompt, or, once a
// removal has put Microsoft's files back, Microsoft's boot manager.
// Each test names the window of a cut it covers and checks that some cut
// of the run falls into it; the cut at which it opens is always judged.
#include "fake/firmware_test.h"

#include <cctype>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

extern "C" {
#include <Library/UefiApplicationEntryPoint.h>
}

#include "bootmenu/load_option.h"
#include "esp/configuration.h"
#include "esp/pe_version.h"
#include "esp_layout.h"
#include "fake/driver.h"
#include "fake/file_system.h"
#include "fake/images.h"
#include "fat/fat_disk.h"
#include "fat/fat_integrity.h"
#include "load_option_builder.h"
#include "pe_fixtures.h"

using fixture::Bytes;

extern "C" EFI_GUID gVyrRescueVariableGuid;

namespace {

const char kConfig[] = "\\EFI\\Tarvex\\Boot\\vyr.cfg";
const char kCfgAside[] = "\\EFI\\Tarvex\\Boot\\vyr.cfg.old";
const char kStickLoader[] = "\\EFI\\Tarvex\\vyrldr" MEDIUM_SUFFIX ".efi";
const fixture::Partition kEspPartition{1, 2048, 204800, 0x5A};
const char kPassword[] = "Current7<ENTER>";

using Vars = decltype(fake::Nvram::vars);

// The disk and NVRAM as a power cut left them.
struct Machine {
  fat_disk::Image esp;
  Vars vars;
};

// How the next start ended.
struct Start {
  enum { ProductThenWindows, MicrosoftDirectly, NoWindows } reached = NoWindows;
  std::string text;
};

std::string pe(const char *name)
{
  return pe_fixture(name);
}

bool same(const Vars &a, const Vars &b)
{
  if (a.size() != b.size()) {
    return false;
  }
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || i->second.attributes != j->second.attributes ||
        i->second.data != j->second.data) {
      return false;
    }
  }
  return true;
}

}  // namespace

class PowerCuts : public FirmwareTest {
 protected:
  void SetUp() override
  {
    FirmwareTest::SetUp();
    // A halt, a hand-off or a cut ends a run with what the reset frees.
    check_pool_leaks = false;
    check_file_leaks = false;
  }

  const std::string ms = pe("pe32_microsoft");
  const std::string ms_update = pe("pe64_microsoft");
  const std::string ours = pe("pe32_vendor");
  const std::string ours_old = pe("pe32_vendor_gnu");
  // The product's files at sizes like its own: a driver and a GUI of
  // several clusters, signatures and the configuration in one.
  static std::string sized(const char *text, size_t size)
  {
    return std::string(text) + std::string(size - std::strlen(text), text[0]);
  }
  std::string gui1 = sized("gui 1", 13000);
  std::string drv1 = sized("drv 1", 9000);
  std::string cfg1 = sized("config 1", 400);
  std::string gui2 = sized("gui 2", 14000);
  std::string drv2 = sized("drv 2", 9500);
  std::string cfg2 = sized("config 2", 420);
  // The files of a few bytes that some stories were seen with.
  void tiny_files()
  {
    gui1 = "gui 1";
    drv1 = "drv 1";
    cfg1 = "config 1";
    gui2 = "gui 2";
    drv2 = "drv 2";
    cfg2 = "config 2";
  }

  // The installed product's ESP, files by path (none: ""), with the files a
  // Windows ESP has beside the boot manager.
  std::map<std::string, std::string> installed() const
  {
    return {{kBootmgfw, ours_old},      {kBootmBk, ms},          {kBootia32, ours_old},
            {kBootBk, ms},              {kVyrldr, ours_old},     {kVyrgui, gui1},
            {kVyrdrv, drv1},            {kConfig, cfg1},
            {"\\EFI\\Tarvex\\Boot\\vyrldr.sig", sized("ldr sig 1", 300)},
            {"\\EFI\\Microsoft\\Boot\\BCD", "BCD store"},
            {"\\EFI\\Microsoft\\Boot\\BCD.LOG", "BCD log"},
            {"\\EFI\\Microsoft\\Boot\\boot.stl", "stl"},
            {"\\EFI\\Microsoft\\Boot\\bootmgr.efi", "bootmgr"},
            {"\\EFI\\Microsoft\\Boot\\Fonts\\segmono_boot.ttf", "font"},
            {"\\EFI\\Microsoft\\Boot\\en-US\\bootmgfw.efi.mui", "mui"}};
  }
  std::map<std::string, std::string> after_update() const
  {
    auto files = installed();
    files[kBootmgfw] = ms_update;
    return files;
  }

  // Boot0001 the product's entry, Boot0000 Windows, Boot0002 a UEFI Shell
  // whose file is not on the ESP, as OVMF and real PCs have after Windows.
  void boot_menu(bool product_entry)
  {
    fixture::set_boot_option(0x0000, fixture::loader_option(u"Windows Boot Manager",
                                                            u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi",
                                                            kEspPartition, Bytes{'W', 0}));
    fixture::set_boot_option(0x0002, fixture::loader_option(u"UEFI Shell",
                                                            u"\\EFI\\Shell\\Shell.efi",
                                                            kEspPartition));
    if (product_entry) {
      fixture::set_boot_option(0x0001,
                               fixture::loader_option(u"Tarvex Disk Encryption loader",
                                                      u"\\EFI\\Tarvex\\Boot\\vyrldr.efi",
                                                      kEspPartition));
      fixture::set_boot_order({0x0001, 0x0000, 0x0002});
    } else {
      fixture::set_boot_order({0x0000, 0x0002});
    }
  }

  void esp(const std::map<std::string, std::string> &files, uint64_t free = fake::kUnlimited)
  {
    std::vector<std::string> lines;
    for (const auto &f : files) {
      if (!f.second.empty()) {
        lines.push_back(line(f.first.c_str(), f.second));
      }
    }
    fake::VolumeOptions options;
    options.fat = true;
    options.free_bytes = free;
    fake::add_volume("ESP", lines, options);
  }

  void stick()
  {
    fake::VolumeOptions options;
    options.fat = true;
    fake::add_volume("USB", {line(kBootia32, ours),
                             line(kStickLoader, ours),
                             line("\\EFI\\Tarvex\\vyrgui" MEDIUM_SUFFIX ".efi", gui2),
                             line("\\EFI\\Tarvex\\vyrdrv" MEDIUM_SUFFIX ".efi", drv2),
                             line("\\EFI\\Tarvex\\vyrldr" MEDIUM_SUFFIX ".sig",
                                  sized("ldr sig 2", 310)),
                             line("\\EFI\\Tarvex\\vyrgui" MEDIUM_SUFFIX ".sig",
                                  sized("gui sig 2", 320)),
                             line("\\EFI\\Tarvex\\vyrdrv" MEDIUM_SUFFIX ".sig",
                                  sized("drv sig 2", 330)),
                             line("\\EFI\\Tarvex\\vyr.cfg", cfg2)},
                     options);
  }

  // The images a start may load: the driver, and a Windows boot manager
  // stand-in at both of its places that tells whose file it was.
  void images()
  {
    fake::register_image_by_path(
        kVyrdrv, [](const fake::RunningImage &img) { return fake::driver_entry_point(img.handle); },
        fake::ImageType::Driver);
    for (const char *path : {kBootmgfw, kBootmBk}) {
      fake::register_image_by_path(path, [](const fake::RunningImage &img) -> EFI_STATUS {
        fake::hand_off(is_microsoft_file(img.bytes.data(), img.bytes.size())
                           ? "Windows"
                           : "started " + img.path + ", which is not Windows");
      });
    }
  }

  EFI_STATUS program()
  {
    return _ModuleEntryPoint(fw().image_handle, &fw().system_table);
  }

  // A run of `op` on the machine `set_up` makes: the ESP's image before it
  // and each block written since, with NVRAM as it stood then, so that the
  // machine as a cut after any block write left it can be made again.
  struct Recording {
    fat_disk::Image base;
    struct Write {
      uint64_t block;
      std::string bytes;   // "": all zero, as the image keeps no such block
      size_t vars;         // into nvram
    };
    std::vector<Write> writes;
    std::vector<Vars> nvram;
    Machine start() const { return {base, nvram[0]}; }
    // `m`, the machine after k - 1 block writes, after the kth.
    void apply(Machine &m, size_t k) const
    {
      const Write &w = writes[k - 1];
      if (w.bytes.empty()) {
        m.esp.data.erase(w.block);
      } else {
        m.esp.data[w.block] = w.bytes;
      }
      m.vars = nvram[w.vars];
    }
    Machine end() const
    {
      Machine m = start();
      for (size_t k = 1; k <= writes.size(); k++) {
        apply(m, k);
      }
      m.vars = nvram.back();
      return m;
    }
  };
  Recording run_op(const std::function<void()> &set_up, const std::function<void()> &op)
  {
    fresh_machine();
    set_up();
    fat_disk::Disk &disk = fat_disk::disk_of("ESP");
    Recording r;
    r.base = disk.image;
    r.nvram.push_back(fw().nvram.vars);
    disk.on_write = [&](uint64_t, uint64_t block) {
      if (!same(fw().nvram.vars, r.nvram.back())) {
        r.nvram.push_back(fw().nvram.vars);
      }
      const auto written = disk.image.data.find(block);
      r.writes.push_back({block, written == disk.image.data.end() ? "" : written->second,
                          r.nvram.size() - 1});
    };
    run(op);
    disk.on_write = nullptr;
    r.nvram.push_back(fw().nvram.vars);
    return r;
  }

  // The cut at which a window opens, and every `stride`th besides
  // (VYR_FAT_SWEEP=full: every one; VYR_POWER_CUT_STRIDE sets another).
  static uint64_t stride()
  {
    const char *choice = std::getenv("VYR_FAT_SWEEP");
    if (choice != nullptr && std::string(choice) == "full") {
      return 1;
    }
    const char *set = std::getenv("VYR_POWER_CUT_STRIDE");
    return set != nullptr && std::atoi(set) > 0 ? static_cast<uint64_t>(std::atoi(set)) : 7;
  }

  // What the variable store does besides (a store that refuses the record):
  // set again on each machine the tests make.
  std::function<void()> store_quirk;

  // The machine as it stands now.
  static Machine now()
  {
    return {fat_disk::disk_of("ESP").image, fake::fw().nvram.vars};
  }

  // The disk started alone, as firmware walks BootOrder; with `record`, each
  // block it writes recorded (for cuts inside the start itself).
  Start next_start(const Machine &m, Recording *record = nullptr)
  {
    fresh_machine();
    fat_disk::mount_image("ESP", m.esp);
    fw().nvram.vars = m.vars;
    if (store_quirk) {
      store_quirk();
    }
    if (record != nullptr) {
      *record = Recording{};
      record_writes(record);
    }
    images();
    fake::driver().password = "Current7";
    Start start;
    start.text = "no entry of BootOrder loads";
    for (uint16_t number : fixture::boot_order()) {
      const Bytes *option = fixture::boot_option(number);
      CHAR16 path16[300];
      if (option == nullptr ||
          EFI_ERROR(HwVarGetLoadOptionFilePath(option->data(), static_cast<UINT32>(option->size()),
                                               path16, sizeof(path16)))) {
        continue;
      }
      std::string path;
      for (const CHAR16 *c = path16; *c != 0; c++) {
        path += static_cast<char>(*c);
      }
      std::optional<std::string> bytes;
      try {
        bytes = fake::file_bytes("ESP", path);
      } catch (const fake::ScenarioEnd &) {
        continue;   // its clusters are gone: it does not load
      }
      if (!bytes) {
        continue;
      }
      if (is_microsoft_file(bytes->data(), bytes->size())) {
        start.reached = Start::MicrosoftDirectly;
        start.text = path + ": Microsoft's boot manager directly";
        break;
      }
      if (!is_vendor_file(bytes->data(), bytes->size())) {
        continue;
      }
      fake::set_loaded_from("ESP", path);
      keys().type(kPassword);
      std::string ended;
      try {
        program();
        ended = "returned";
      } catch (const fake::ScenarioEnd &end) {
        ended = end.kind == fake::ScenarioEnd::HandedOff ? end.message : "halted or reset";
        const bool prompted = screen().find("Enter password") != std::string::npos;
        if (end.kind == fake::ScenarioEnd::HandedOff && end.message == "Windows" && prompted) {
          start.reached = Start::ProductThenWindows;
        }
      } catch (const std::exception &e) {
        ended = e.what();
      }
      start.text = path + ": " + ended + "\n" + screen();
      break;
    }
    if (record != nullptr) {
      fat_disk::disk_of("ESP").on_write = nullptr;
      record->nvram.push_back(fw().nvram.vars);
    }
    return start;
  }

  // From here on, each block written to the ESP with NVRAM as it stood.
  void record_writes(Recording *r)
  {
    fat_disk::Disk &disk = fat_disk::disk_of("ESP");
    r->base = disk.image;
    r->nvram.push_back(fw().nvram.vars);
    disk.on_write = [r, &disk](uint64_t, uint64_t block) {
      if (!same(fake::fw().nvram.vars, r->nvram.back())) {
        r->nvram.push_back(fake::fw().nvram.vars);
      }
      const auto written = disk.image.data.find(block);
      r->writes.push_back({block, written == disk.image.data.end() ? "" : written->second,
                           r->nvram.size() - 1});
    };
  }

  // The next start, judged: it reaches Windows (through the product, or
  // directly where `microsoft_allowed`), and leaves no two names over one
  // cluster and no name over a free one. `m` becomes what it left.
  bool judged_start(Machine &m, const std::string &at, bool microsoft_allowed = true)
  {
    const Start s = next_start(m);
    const bool ok = s.reached == Start::ProductThenWindows ||
                    (microsoft_allowed && s.reached == Start::MicrosoftDirectly);
    EXPECT_TRUE(ok) << at << ": " << s.text;
    const std::string found = damage();
    EXPECT_EQ(found, "") << at;
    m = now();
    return ok && found.empty();
  }

  // An item of the stick's menus over the machine `m`; what it left.
  Machine from_stick(const Machine &m, const std::string &keys_typed)
  {
    fresh_machine();
    stick();
    fat_disk::mount_image("ESP", m.esp);
    fw().nvram.vars = m.vars;
    if (store_quirk) {
      store_quirk();
    }
    fake::set_loaded_from("USB", kBootia32);
    images();
    fake::start_driver();
    keys().type(keys_typed);
    run([&] { program(); });
    return now();
  }

  // Windows writes a file of its own (an update), through the FAT driver.
  Machine windows_writes(const Machine &m, const std::string &path, const std::string &bytes)
  {
    fresh_machine();
    fat_disk::mount_image("ESP", m.esp);
    fake::put_file("ESP", path, bytes);
    Machine after = now();
    after.vars = m.vars;
    return after;
  }

  // A cut left this file's name over freed clusters (its Delete torn).
  static bool torn(const fat_disk::Image &image, const std::string &path)
  {
    const fat_disk::Integrity found = fat_disk::integrity(image);
    const std::string name = lower(path);
    for (const std::string &line : found.broken) {
      if (lower(line).rfind(name + " ", 0) == 0) {
        return true;
      }
    }
    return false;
  }
  // The cuts of a run after which `path`'s Delete is torn. A Delete tears
  // where a FAT sector frees the chain, and stops being torn at a later
  // write: the walk is made after those alone.
  static std::vector<uint64_t> torn_cuts(const Recording &r, const std::string &path)
  {
    const std::string &boot = r.base.data.at(0);
    auto u16 = [&](size_t at) {
      return static_cast<uint64_t>(static_cast<uint8_t>(boot[at]) |
                                   (static_cast<uint8_t>(boot[at + 1]) << 8));
    };
    const uint64_t fat_sectors = u16(22) != 0 ? u16(22) : u16(36) | (u16(38) << 16);
    const uint64_t data_start = u16(14) + static_cast<uint8_t>(boot[16]) * fat_sectors;
    std::vector<uint64_t> out;
    Machine m = r.start();
    bool was_torn = false;
    for (uint64_t k = 1; k <= r.writes.size(); k++) {
      r.apply(m, k);
      if (was_torn || r.writes[k - 1].block < data_start) {
        was_torn = torn(m.esp, path);
      }
      if (was_torn) {
        out.push_back(k);
      }
    }
    return out;
  }
  static std::string lower(std::string text)
  {
    for (char &c : text) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
  }

  // Cuts after each block write of the run; `in_window` says of a cut
  // image whether the cut falls into the window under test, and `judge`
  // adds checks of the machine after its next start. Returns the number
  // of cuts in the window.
  // The block write after which the machine being judged was cut.
  uint64_t current_cut = 0;

  // `excused` names damage a start cannot follow and put right: it may
  // stand after the next start where it says so of the cut machine.
  uint64_t cut_everywhere(const char *name, const std::function<void()> &set_up,
                          const std::function<void()> &op, bool microsoft_allowed,
                          const std::function<bool()> &in_window,
                          const std::function<void(const std::string &)> &judge = nullptr,
                          const std::function<bool(const Machine &, const std::string &)>
                              &excused = nullptr)
  {
    const Recording cuts = run_op(set_up, op);
    const uint64_t writes = cuts.writes.size();
    uint64_t hits = 0;
    bool was_inside = false;
    Machine m = cuts.start();
    for (uint64_t k = 1; k <= writes; k++) {
      const std::string at = std::string(name) + ", cut after block write " + std::to_string(k) +
                             " of " + std::to_string(writes);
      cuts.apply(m, k);
      fresh_machine();
      fat_disk::mount_image("ESP", m.esp);
      const bool inside = in_window();
      const bool opens = inside && !was_inside;
      was_inside = inside;
      hits += inside ? 1 : 0;
      if (!opens && k % stride() != 0) {
        continue;
      }
      const Start s = next_start(m);
      const bool ok = s.reached == Start::ProductThenWindows ||
                      (microsoft_allowed && s.reached == Start::MicrosoftDirectly);
      EXPECT_TRUE(ok) << at << ": " << s.text;
      const std::string found = damage();
      current_cut = k;
      if (!excused || !excused(m, found)) {
        EXPECT_EQ(found, "") << at << ", after the next start";
      }
      if (ok && judge) {
        judge(at);
      }
    }
    return hits;
  }

  // The ESP's damage as it stands: two names over one cluster, a name over
  // a free one ("" for none). Lost clusters are allowed.
  static std::string damage()
  {
    return fat_disk::integrity(fat_disk::disk_of("ESP").image).problems();
  }

  std::optional<std::string> bytes_of(const std::string &path)
  {
    try {
      return fake::file_bytes("ESP", path);
    } catch (const fake::ScenarioEnd &) {
      return std::string("<unreadable>");
    }
  }
  bool missing(const std::string &path) { return !bytes_of(path).has_value(); }

  // The room a directory takes, as FAT reports its size: whole clusters.
  uint64_t dir_size(const char16_t *path)
  {
    EFI_FILE_PROTOCOL *root = fake::open_root("ESP");
    EFI_FILE_PROTOCOL *dir = nullptr;
    EXPECT_EQ(root->Open(root, &dir, const_cast<CHAR16 *>(c16(path)), EFI_FILE_MODE_READ, 0),
              EFI_SUCCESS);
    std::vector<uint8_t> info(512);
    UINTN size = info.size();
    EXPECT_EQ(dir->GetInfo(dir, &gEfiFileInfoGuid, &size, info.data()), EFI_SUCCESS);
    dir->Close(dir);
    return reinterpret_cast<const EFI_FILE_INFO *>(info.data())->FileSize;
  }

  // The start-up takeover after a Windows update.
  std::function<void()> takeover_machine(uint64_t free = fake::kUnlimited)
  {
    return [=] {
      esp(after_update(), free);
      if (store_quirk) {
        store_quirk();
      }
      fake::set_loaded_from("ESP", kVyrldr);
      boot_menu(true);
      images();
      fake::start_driver();
      keys().type(kPassword);
    };
  }
  // The stick over the installed ESP, an item of its main menu confirmed.
  std::function<void()> stick_machine(const std::map<std::string, std::string> &files,
                                      const std::string &keys_typed,
                                      uint64_t free = fake::kUnlimited)
  {
    return [=] {
      stick();
      esp(files, free);
      if (store_quirk) {
        store_quirk();
      }
      fake::set_loaded_from("USB", kBootia32);
      boot_menu(true);
      images();
      fake::start_driver();
      keys().type(keys_typed);
    };
  }
  std::function<void()> program_op()
  {
    return [this] { program(); };
  }
};

// 2: a cut inside a rename leaves bootmgfw.efi under no name (EDK II's FAT
// driver removes the old entry before it makes the new one). The next start
// still knows the ESP and puts the product's loader back. 9: the names the
// takeover adds grow \EFI\Microsoft\Boot by a cluster, so cuts fall
// while the directory grows too.
TEST_F(PowerCuts, TakeoverAfterAWindowsUpdate)
{
  {
    const Recording run = run_op(takeover_machine(), program_op());
    uint64_t sizes[2];
    const Machine machines[2] = {run.start(), run.end()};
    for (int i = 0; i < 2; i++) {
      fresh_machine();
      fat_disk::mount_image("ESP", machines[i].esp);
      sizes[i] = dir_size(u"\\EFI\\Microsoft\\Boot");
    }
    EXPECT_GT(sizes[1], sizes[0]) << "the takeover did not grow the directory";
  }
  const uint64_t hits = cut_everywhere(
      "the takeover", takeover_machine(), program_op(), false,
      [&] { return missing(kBootmgfw) && missing(std::string(kBootmgfw) + ".old"); },
      [&](const std::string &at) {
        // 3: the takeover is finished, not forgotten: the firmware's own
        // Windows entry leads to the product too.
        EXPECT_EQ(bytes_of(kBootmgfw), ours_old) << at;
        EXPECT_EQ(bytes_of(kBootmBk), ms_update) << at;
      });
  EXPECT_GT(hits, 0u) << "no cut left bootmgfw.efi under no name";
}

// 3: a cut between the old backup's going and the new one's rename leaves
// no bootm_bk.efi; only the record in NVRAM knows a takeover was under way.
TEST_F(PowerCuts, TakeoverCutWhileTheBackupIsReplaced)
{
  const uint64_t hits = cut_everywhere(
      "the takeover", takeover_machine(), program_op(), false,
      [&] { return missing(kBootmBk); },
      [&](const std::string &at) {
        EXPECT_EQ(bytes_of(kBootmgfw), ours_old) << at;
        EXPECT_EQ(bytes_of(kBootmBk), ms_update) << at;
      });
  EXPECT_GT(hits, 0u) << "no cut left the ESP without bootm_bk.efi";
}

// 4, 6 and 9: a nearly full ESP on both sides of the room the takeover
// needs, and one with no room at all. No file a start needs is overwritten
// in place; without room the start goes on to Windows all the same.
TEST_F(PowerCuts, TakeoverOnANearlyFullEsp)
{
  const uint64_t cluster = 512;
  const uint64_t backup_growth =
      (ms_update.size() + cluster - 1) / cluster - (ms.size() + cluster - 1) / cluster;
  for (uint64_t free : {uint64_t{0}, (backup_growth + 1) * cluster - 1,
                        (backup_growth + 1) * cluster, (backup_growth + 2) * cluster}) {
    const std::string name = "the takeover with " + std::to_string(free) + " bytes free";
    cut_everywhere(name.c_str(), takeover_machine(free), program_op(), false,
                   [] { return false; });
  }
}

// 5: a cut during a copy can leave the FS information sector claiming less
// room than there is; room is found by trying, so the takeover is done.
TEST_F(PowerCuts, AStaleFreeCountDoesNotStopTheTakeover)
{
  auto set_up = [&] {
    takeover_machine((2 + (ms_update.size() + 511) / 512) * 512)();
    fat_disk::Image image = fat_disk::disk_of("ESP").image;
    std::string &boot = image.data[0];
    const uint64_t info = static_cast<uint8_t>(boot[48]) | (static_cast<uint8_t>(boot[49]) << 8);
    std::string &sector = image.data[info];
    for (int i = 0; i < 4; i++) {
      sector[488 + i] = i == 0 ? 1 : 0;   // one free cluster, it says
    }
    fat_disk::restore("ESP", image);
  };
  const Machine after = run_op(set_up, program_op()).end();
  EXPECT_EQ(screen().find("not enough free space"), std::string::npos) << screen();
  fresh_machine();
  fat_disk::mount_image("ESP", after.esp);
  EXPECT_EQ(bytes_of(kBootmgfw), ours_old);
  EXPECT_EQ(bytes_of(kBootmBk), ms_update);
  cut_everywhere("the takeover under a stale free count", set_up, program_op(), false,
                 [] { return false; });
}

// 1: removal puts Microsoft's files back while the product's entry still
// leads to the product's loader, and only then removes the entry.
// The loader's and the driver's Deletes come after the product's boot entry
// is gone: no start of the product follows them, and a torn one stays (the
// README names this window). Damage there, of those two files alone, is
// excused; anywhere else it is not.
TEST_F(PowerCuts, BootloaderRemoval)
{
  uint64_t in_last_deletes = 0;
  uint64_t first_torn = 0;
  uint64_t last_torn = 0;
  const uint64_t hits = cut_everywhere(
      "removal", stick_machine(installed(), "5<ENTER>y<ENTER>x7<ENTER>"), program_op(), true,
      [&] {
        const auto bytes = bytes_of(kBootmgfw);
        return !bytes || (*bytes != ours_old && *bytes != ms);
      },
      nullptr,
      [&](const Machine &cut, const std::string &found) {
        // Boot0001: the product's entry.
        for (const auto &v : cut.vars) {
          if (v.first.first == u"Boot0001") {
            return false;
          }
        }
        std::istringstream lines(found);
        for (std::string line; std::getline(lines, line);) {
          const std::string l = lower(line);
          if (l.rfind(lower(kVyrldr), 0) != 0 && l.rfind(lower(kVyrdrv), 0) != 0) {
            return false;
          }
        }
        if (!found.empty()) {
          in_last_deletes++;
          first_torn = first_torn == 0 ? current_cut : first_torn;
          last_torn = current_cut;
        }
        return true;
      });
  EXPECT_GT(hits, 0u) << "no cut fell while bootmgfw.efi was given back";
  std::printf("removal: %llu judged cuts, after block writes %llu to %llu, left a torn Delete "
              "of the loader or the driver behind\n",
              static_cast<unsigned long long>(in_last_deletes),
              static_cast<unsigned long long>(first_torn),
              static_cast<unsigned long long>(last_torn));
}

// Recovery from the stick after a Windows update: the product's files and
// the takeover, every cut starting Windows through the product.
TEST_F(PowerCuts, BootloaderRecoveryAfterAWindowsUpdate)
{
  const uint64_t hits = cut_everywhere(
      "recovery", stick_machine(after_update(), "4<ENTER>y<ENTER>x7<ENTER>"), program_op(),
      false, [&] { return missing(kVyrdrv) || missing(kVyrldr) || missing(kBootmgfw); },
      [&](const std::string &at) {
        // The product's own files hold their old or their new bytes.
        const auto loader = bytes_of(kVyrldr);
        EXPECT_TRUE(loader == ours_old || loader == ours) << at;
        const auto driver = bytes_of(kVyrdrv);
        EXPECT_TRUE(driver == drv1 || driver == drv2) << at;
      });
  EXPECT_GT(hits, 0u) << "no cut left a file a start needs under no name";
}

// 7 and 8: configuration removal takes an aside copy left beside vyr.cfg
// with it, so nothing brings it back; a cut inside the Delete of such a
// leftover leaves an entry over freed clusters, which the next operation
// sets apart before it writes anything, so no other file loses its own.
TEST_F(PowerCuts, ConfigurationRemovalWithALeftoverAsideCopy)
{
  auto files = installed();
  files[kCfgAside] = std::string(3000, 'o');
  const auto set_up = stick_machine(files, "6<ENTER>3<ENTER>y<ENTER>x<ESC>7<ENTER>");
  const Recording cuts = run_op(set_up, program_op());
  const uint64_t writes = cuts.writes.size();
  uint64_t freed_under_an_entry = 0;
  bool was_inside = false;
  Machine m = cuts.start();
  for (uint64_t k = 1; k <= writes; k++) {
    const std::string at = "cut after block write " + std::to_string(k) + " of " +
                           std::to_string(writes);
    cuts.apply(m, k);
    // The next operation from the stick: configuration recovery, answered
    // y when there is a configuration to replace.
    fresh_machine();
    stick();
    fat_disk::mount_image("ESP", m.esp);
    fw().nvram.vars = m.vars;
    fake::set_loaded_from("USB", kBootia32);
    images();
    fake::start_driver();
    const auto aside = bytes_of(kCfgAside);
    const bool inside = aside && *aside == "<unreadable>";
    const bool opens = inside && !was_inside;
    was_inside = inside;
    freed_under_an_entry += inside ? 1 : 0;
    if (!opens && k % stride() != 0) {
      continue;
    }
    keys().type("6<ENTER>2<ENTER>y<ENTER>x<ESC>7<ENTER>");
    run([&] { program(); });
    EXPECT_EQ(bytes_of(kConfig), cfg2) << at << "\n" << screen();
    EXPECT_EQ(damage(), "") << at;
  }
  EXPECT_GT(freed_under_an_entry, 0u) << "no cut left the aside copy's entry over freed clusters";
  // After the removal nothing brings the aside copy back as the
  // configuration: a second removal finds none.
  const Machine removed = run_op(set_up, program_op()).end();
  fresh_machine();
  stick();
  fat_disk::mount_image("ESP", removed.esp);
  fake::set_loaded_from("USB", kBootia32);
  images();
  fake::start_driver();
  keys().type("6<ENTER>3<ENTER>x<ESC>7<ENTER>");
  run([&] { program(); });
  EXPECT_NE(screen().find("VYR-config not found."), std::string::npos) << screen();
  EXPECT_FALSE(bytes_of(kConfig).has_value());
  EXPECT_FALSE(bytes_of(kCfgAside).has_value());
}


// Torn deletes. EDK II's FAT driver writes a Delete's freed chain before it
// marks the entry deleted: a cut between the two leaves a live name over
// free clusters, which the next write takes, so that two names share them
// and the next Delete or rewrite of either destroys the other. Each test
// below is a story seen so, judged by where each start gets to, by the
// volume's integrity after each start and by the bytes of the files a
// start needs.

namespace {

const char kBcd[] = "\\EFI\\Microsoft\\Boot\\BCD";
const char kRemoval[] = "5<ENTER>y<ENTER>x7<ENTER>";
const char kRecovery[] = "4<ENTER>y<ENTER>x7<ENTER>";
const char kConfigRemoval[] = "6<ENTER>3<ENTER>y<ENTER>x<ESC>7<ENTER>";
const char kNoConfigToRemove[] = "6<ENTER>3<ENTER>x<ESC>7<ENTER>";
const char kConfigRecovery[] = "6<ENTER>2<ENTER>y<ENTER>x<ESC>7<ENTER>";

// The firmware's FAT driver as a RELEASE build has it: over a damaged
// volume its ASSERTs would stop the test where a PC goes on.
struct ReleaseFirmware {
  ReleaseFirmware() { fake::assertions_enabled = false; }
  ~ReleaseFirmware() { fake::assertions_enabled = true; }
};

}  // namespace

// Removal after a Windows update, cut inside the Delete of boot_bk.efi:
// the product's entry still leads to the product, whose start takes
// Windows' place again. Microsoft's new boot manager must survive that and
// every start after it.
TEST_F(PowerCuts, RemovalCutInsideTheBackupsDeleteAfterAnUpdate)
{
  const ReleaseFirmware release;
  const Recording cuts = run_op(stick_machine(after_update(), kRemoval), program_op());
  uint64_t hits = 0;
  Machine m = cuts.start();
  for (uint64_t k = 1; k <= cuts.writes.size(); k++) {
    cuts.apply(m, k);
    if (!torn(m.esp, kBootBk) || hits++ % stride() != 0) {
      continue;
    }
    const std::string at = "removal cut after block write " + std::to_string(k);
    Machine after = m;
    if (judged_start(after, at + ", the next start") &&
        judged_start(after, at + ", the start after it")) {
      EXPECT_TRUE(bytes_of(kBootmgfw) == ms_update || bytes_of(kBootmBk) == ms_update)
          << at << ": Microsoft's new boot manager is gone";
    }
  }
  EXPECT_GT(hits, 0u) << "no cut fell inside the Delete of boot_bk.efi";
}

// A removal cut inside the Delete of bootm_bk.efi, then a second cut at a
// block write of the start that puts it right: the start after that must
// still reach Windows, with Microsoft's boot manager and BCD in place.
TEST_F(PowerCuts, SecondCutDuringTheRepairingStartAfterARemovalCut)
{
  const ReleaseFirmware release;
  const Recording cuts = run_op(stick_machine(installed(), kRemoval), program_op());
  Machine m = cuts.start();
  uint64_t first = 0;
  for (uint64_t k = 1; k <= cuts.writes.size() && first == 0; k++) {
    cuts.apply(m, k);
    first = torn(m.esp, kBootmBk) ? k : 0;
  }
  ASSERT_GT(first, 0u) << "no cut fell inside the Delete of bootm_bk.efi";
  Recording repair;
  next_start(m, &repair);
  ASSERT_GT(repair.writes.size(), 0u) << "the start after the cut wrote nothing";
  Machine second = repair.start();
  uint64_t failed = 0;
  for (uint64_t j = 1; j <= repair.writes.size(); j++) {
    repair.apply(second, j);
    if (j % stride() != 0 && j != 1) {
      continue;
    }
    const std::string at = "removal cut after block write " + std::to_string(first) +
                           ", its next start cut after block write " + std::to_string(j) +
                           " of " + std::to_string(repair.writes.size());
    Machine after = second;
    bool ok = judged_start(after, at + ", the start after");
    ok = ok && bytes_of(kBootmgfw).has_value() && bytes_of(kBcd) == std::string("BCD store");
    EXPECT_TRUE(bytes_of(kBootmgfw) == ms || bytes_of(kBootmBk) == ms)
        << at << ": Microsoft's boot manager is gone";
    EXPECT_EQ(bytes_of(kBcd), std::string("BCD store")) << at;
    failed += ok ? 0 : 1;
  }
  EXPECT_EQ(failed, 0u) << "second cuts whose next start or files failed";
}

// Configuration removal cut inside vyr.cfg's Delete; then the machine
// lives on: a start, a Windows update and the takeover after it, the
// configuration removed again from the stick, and a last start. Nothing
// the product writes may take clusters that a live name still holds.
TEST_F(PowerCuts, ConfigurationRemovalCutInsideTheDeleteOfVyrCfg)
{
  const ReleaseFirmware release;
  const Recording cuts = run_op(stick_machine(installed(), kConfigRemoval), program_op());
  uint64_t hits = 0;
  Machine m = cuts.start();
  for (uint64_t k = 1; k <= cuts.writes.size(); k++) {
    cuts.apply(m, k);
    if (!torn(m.esp, kConfig)) {
      continue;
    }
    if (hits++ % stride() != 0) {
      continue;
    }
    const std::string at = "configuration removal cut after block write " + std::to_string(k);
    Machine after = m;
    if (!judged_start(after, at + ", the next start", false)) {
      continue;
    }
    after = windows_writes(after, kBootmgfw, ms_update);
    if (!judged_start(after, at + ", the start after a Windows update", false)) {
      continue;
    }
    fresh_machine();
    fat_disk::mount_image("ESP", after.esp);
    const bool listed = bytes_of(kConfig).has_value();
    after = from_stick(after, listed ? kConfigRemoval : kNoConfigToRemove);
    EXPECT_EQ(damage(), "") << at << ", after the second removal";
    if (judged_start(after, at + ", the start after the second removal", false)) {
      EXPECT_EQ(bytes_of(kBootmBk), ms_update) << at;
    }
  }
  EXPECT_GT(hits, 0u) << "no cut fell inside the Delete of vyr.cfg";
}

// A store that refuses the record (it answers EFI_DEVICE_ERROR, or an OS
// process made VyrReplacement first with runtime access, which the product
// does not obey): the stick's recovery after a Windows update cut inside
// the Delete of the old vyrdrv.efi; the starts after it must load the
// driver whole and reach Windows. With the driver of a few bytes it was
// seen with, whose one cluster the takeover's backup takes.
TEST_F(PowerCuts, RefusedRecordThenACutInsideTheOldDriversDelete)
{
  const ReleaseFirmware release;
  tiny_files();
  const EFI_GUID vendor = gVyrRescueVariableGuid;
  const std::pair<const char *, std::function<void()>> stores[] = {
      {"a store that fails the record's writes",
       [] {
         fake::fw().nvram.refuse = [](const std::u16string &name, UINT32, UINTN) {
           return name == u"VyrReplacement" ? EFI_DEVICE_ERROR : EFI_SUCCESS;
         };
       }},
      {"VyrReplacement made first by an OS process, with runtime access",
       [vendor] {
         if (!fake::fw().nvram.has(u"VyrReplacement", vendor)) {
           fake::fw().nvram.set(u"VyrReplacement", vendor,
                          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                              EFI_VARIABLE_RUNTIME_ACCESS,
                          {'o', 's'});
         }
       }},
  };
  for (const auto &store : stores) {
    store_quirk = store.second;
    const Recording cuts = run_op(stick_machine(after_update(), kRecovery), program_op());
    const std::vector<uint64_t> window = torn_cuts(cuts, kVyrdrv);
    const uint64_t hits = window.size();
    for (size_t i = 0; i < window.size(); i += stride()) {
      const uint64_t k = window[i];
      Machine m = cuts.start();
      for (uint64_t j = 1; j <= k; j++) {
        cuts.apply(m, j);
      }
      const std::string at = std::string(store.first) + ", recovery cut after block write " +
                             std::to_string(k);
      Machine after = m;
      for (const char *which : {", the next start", ", the start after it"}) {
        if (!judged_start(after, at + which, false)) {
          break;
        }
        const auto driver = bytes_of(kVyrdrv);
        EXPECT_TRUE(driver == drv1 || driver == drv2)
            << at << which << ": the driver holds " << (driver ? *driver : "nothing");
      }
    }
    // Without a record the recovery makes no Delete at all: it says so and
    // writes nothing.
    EXPECT_TRUE(hits > 0 || cuts.writes.empty())
        << store.first << ": the recovery wrote the ESP without a record of its Deletes";
  }
  store_quirk = nullptr;
}

// The stick's recovery after a Windows update on a nearly full ESP (one and
// two clusters free): a temporary whose Delete a cut tore must not be
// renamed into place over a free cluster, and every start reaches Windows.
// With the product's files of a few bytes it was seen with.
TEST_F(PowerCuts, NearlyFullEspRecoveryAfterAnUpdate)
{
  const ReleaseFirmware release;
  tiny_files();
  for (uint64_t free_clusters : {1, 2}) {
    const Recording cuts = run_op(stick_machine(after_update(), kRecovery, free_clusters * 512),
                                  program_op());
    Machine m = cuts.start();
    bool was_torn = false;
    for (uint64_t k = 1; k <= cuts.writes.size(); k++) {
      cuts.apply(m, k);
      const bool now_torn = !fat_disk::integrity(m.esp).broken.empty();
      const bool opens = now_torn && !was_torn;
      was_torn = now_torn;
      if (!opens && k % (3 * stride()) != 0) {
        continue;
      }
      const std::string at = std::to_string(free_clusters) +
                             " clusters free, recovery cut after block write " +
                             std::to_string(k) + " of " + std::to_string(cuts.writes.size());
      Machine after = m;
      if (judged_start(after, at + ", the next start", false)) {
        judged_start(after, at + ", the start after it", false);
      }
    }
  }
}

// The record's clear fails once: a Windows update then writes a newer
// bootmgfw.efi, and the next start must not finish the old record over it.
TEST_F(PowerCuts, AStaleRecordDoesNotOverwriteMicrosoftsNewFile)
{
  const ReleaseFirmware release;
  const std::string newest = ms + std::string(700, 'n');
  ASSERT_TRUE(is_microsoft_file(newest.data(), newest.size()));
  // The takeover's clears counted first; then its last one fails, and so does
  // the try again after it.
  int clears = 0;
  int refused_clear = 0;
  store_quirk = [&] {
    fake::fw().nvram.refuse = [&](const std::u16string &name, UINT32, UINTN size) {
      if (name != u"VyrReplacement" || size != 0) {
        return EFI_SUCCESS;
      }
      // The clear and the one try again that follows a failure.
      ++clears;
      return refused_clear != 0 && (clears == refused_clear || clears == refused_clear + 1)
                 ? EFI_DEVICE_ERROR
                 : EFI_SUCCESS;
    };
  };
  run_op(takeover_machine(), program_op());
  ASSERT_GT(clears, 0) << "the takeover cleared no record";
  refused_clear = clears;
  clears = 0;
  Machine m = run_op(takeover_machine(), program_op()).end();
  store_quirk = nullptr;
  ASSERT_EQ(clears, refused_clear + 1);
  m = windows_writes(m, kBootmgfw, newest);
  if (judged_start(m, "the start after the next Windows update", false)) {
    EXPECT_TRUE(bytes_of(kBootmgfw) == newest || bytes_of(kBootmBk) == newest)
        << "Microsoft's newest boot manager is gone";
  }
}

// Cut and repair, again and again: a cut at a random block write of a
// random operation (a start after a Windows update, the stick's bootloader
// or configuration recovery), then the start that puts it right. Every
// start reaches Windows, no two names share a cluster, no name lies over a
// free one, the files a start needs hold bytes they may hold; clusters no
// name reaches may grow, and are counted. VYR_CUT_CYCLE_SEEDS seeds of 30
// cycles each (default 1).
TEST_F(PowerCuts, RepeatedCutAndRepairCycles)
{
  const ReleaseFirmware release;
  const char *seeds_set = std::getenv("VYR_CUT_CYCLE_SEEDS");
  const int seeds = seeds_set != nullptr && std::atoi(seeds_set) > 0 ? std::atoi(seeds_set) : 1;
  const int kCycles = 30;
  const std::string updates[] = {ms_update, ms, ms + std::string(700, 'n')};
  auto microsoft = [&](const std::optional<std::string> &bytes) {
    for (const std::string &u : updates) {
      if (bytes == u) {
        return true;
      }
    }
    return false;
  };
  for (int seed = 1; seed <= seeds; seed++) {
    uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(seed);
    auto random = [&](uint64_t below) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return below == 0 ? 0 : state % below;
    };
    const Machine installed_machine = run_op(takeover_machine(), program_op()).start();
    Machine m = run_op(takeover_machine(), program_op()).end();
    (void)installed_machine;
    uint64_t lost_before = fat_disk::integrity(m.esp).lost_clusters;
    bool going = true;
    for (int cycle = 1; cycle <= kCycles && going; cycle++) {
      const uint64_t op = random(3);
      const char *names[] = {"a start after a Windows update", "the stick's bootloader recovery",
                             "the stick's configuration recovery"};
      Recording r;
      if (op == 0) {
        next_start(windows_writes(m, kBootmgfw, updates[cycle % 3]), &r);
      } else {
        const Machine base = m;
        r = run_op(
            [&] {
              stick();
              fat_disk::mount_image("ESP", base.esp);
              fw().nvram.vars = base.vars;
              fake::set_loaded_from("USB", kBootia32);
              images();
              fake::start_driver();
              keys().type(op == 1 ? kRecovery : kConfigRecovery);
            },
            program_op());
      }
      Machine cut = r.start();
      const uint64_t k = r.writes.empty() ? 0 : 1 + random(r.writes.size());
      for (uint64_t i = 1; i <= k; i++) {
        r.apply(cut, i);
      }
      const std::string at = "seed " + std::to_string(seed) + ", cycle " +
                             std::to_string(cycle) + ": " + names[op] + " cut after block write " +
                             std::to_string(k) + " of " + std::to_string(r.writes.size());
      going = judged_start(cut, at + ", the start after it", false);
      if (!going) {
        break;
      }
      const auto driver = bytes_of(kVyrdrv);
      const auto gui = bytes_of(kVyrgui);
      const auto config = bytes_of(kConfig);
      EXPECT_TRUE(driver == drv1 || driver == drv2) << at;
      EXPECT_TRUE(gui == gui1 || gui == gui2) << at;
      EXPECT_TRUE(config == cfg1 || config == cfg2) << at;
      EXPECT_TRUE(microsoft(bytes_of(kBootmBk))) << at << ": bootm_bk.efi is not Microsoft's";
      const auto loader = bytes_of(kBootmgfw);
      EXPECT_TRUE(loader == ours_old || loader == ours) << at << ": bootmgfw.efi is not ours";
      m = cut;
    }
    const fat_disk::Integrity last = fat_disk::integrity(m.esp);
    std::cout << "seed " << seed << ": lost clusters " << lost_before << " -> "
              << last.lost_clusters << ", used " << last.used_clusters << "\n";
  }
}

// The stick's recovery after a Windows update on an ESP with one cluster
// free, cut where both the driver and its temporary stand; then a second
// cut at each block write of the start that puts it right. The start after
// that must load the driver: no rename may be tried where a directory
// cannot take the new name, as EDK II's FAT driver drops the old name
// first and the file with it.
TEST_F(PowerCuts, SecondCutsOnANearlyFullEspAfterARecoveryCut)
{
  const ReleaseFirmware release;
  tiny_files();
  const Recording cuts = run_op(stick_machine(after_update(), kRecovery, 512), program_op());
  const std::string temp = std::string(kVyrdrv) + ".tmp";
  std::vector<uint64_t> firsts;
  Machine m = cuts.start();
  for (uint64_t k = 1; k <= cuts.writes.size(); k++) {
    cuts.apply(m, k);
    fresh_machine();
    fat_disk::mount_image("ESP", m.esp);
    if (bytes_of(temp).has_value() && bytes_of(kVyrdrv).has_value()) {
      firsts.push_back(k);
    }
  }
  ASSERT_FALSE(firsts.empty()) << "no cut left the driver beside its temporary";
  for (size_t i = 0; i < firsts.size(); i += 8 * stride()) {
    Machine first = cuts.start();
    for (uint64_t j = 1; j <= firsts[i]; j++) {
      cuts.apply(first, j);
    }
    Recording repair;
    next_start(first, &repair);
    Machine second = repair.start();
    for (uint64_t j = 1; j <= repair.writes.size(); j++) {
      repair.apply(second, j);
      if (j % stride() != 0) {
        continue;
      }
      const std::string at = "recovery cut after block write " + std::to_string(firsts[i]) +
                             ", its next start cut after block write " + std::to_string(j) +
                             " of " + std::to_string(repair.writes.size());
      Machine after = second;
      if (judged_start(after, at + ", the start after", false)) {
        const auto driver = bytes_of(kVyrdrv);
        EXPECT_TRUE(driver == drv1 || driver == drv2) << at;
      }
    }
  }
}
