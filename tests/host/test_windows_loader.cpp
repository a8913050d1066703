// Putting the product's loader back in the Windows boot manager's place and
// starting the Windows boot manager through its boot option.
#include "fake/firmware_test.h"

#include "esp_layout.h"
#include "fake/file_system.h"
#include "fake/images.h"
#include "fenced_bytes.h"
#include "load_option_builder.h"
#include "pe_fixtures.h"
#include "preboot/windows_loader.h"

using fake::Call;
using fixture::Bytes;
using fixture::operator+;

namespace {


const Bytes kWindowsOption =
    fixture::loader_option(u"Windows Boot Manager", u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", {},
                           Bytes{'W', 'I', 'N', 'D', 'O', 'W', 'S', 0});
const Bytes kOtherOption = fixture::loader_option(u"Other", u"\\EFI\\Other\\other.efi");

}  // namespace

class WindowsLoader : public FirmwareTest {
 protected:
  // fresh() starts from a new machine, as FirmwareTest::SetUp does.
  void SetUp() override { fresh(); }

  void fresh()
  {
    fresh_machine();
    kept_pool.clear();
    ms = pe_fixture("pe32_microsoft");
    ours = pe_fixture("pe32_vendor");
    started.clear();
    auto windows = [this](const fake::RunningImage &img) {
      started.push_back(img.path);
      options = img.load_options();
      // The record stays with the Windows boot manager.
      if (img.loaded_image->LoadOptions != nullptr) {
        kept_pool.push_back(img.loaded_image->LoadOptions);
      }
      if (windows_returns) {
        return EFI_SUCCESS;
      }
      fake::hand_off("Windows");
    };
    fake::register_image_by_path(kBootmgfw, windows);
    fake::register_image_by_path(kBootmBk, windows);
    fixture::set_boot_order({1, 3});
    fixture::set_boot_option(1, kOtherOption);
    fixture::set_boot_option(3, kWindowsOption);
  }

  // The ESP holds these files; the application was loaded from it.
  void esp(const std::vector<std::string> &lines, const fake::VolumeOptions &options = {})
  {
    fake::add_volume("ESP", lines, options);
    fake::set_loaded_from("ESP", kBootmgfw);
  }

  // windows_init then the hand-off, as the pre-boot sequence runs them.
  Ended boot(EFI_STATUS *init, EFI_STATUS *start)
  {
    *start = EFI_SUCCESS;
    return run([&] {
      *init = windows_init(fw().image_handle);
      kept_pool.push_back(own_device_path);   // kept for the hand-off
      if (!EFI_ERROR(*init)) {
        *start = start_windows_loader();
      }
    });
  }

  std::string ms, ours;
  std::vector<std::string> started;
  std::vector<uint8_t> options;
  bool windows_returns = false;
};

TEST_F(WindowsLoader, FileSituations)
{
  struct Case {
    const char *name;
    std::vector<std::string> before;   // as lines, with the fixtures' bytes
    std::vector<std::string> after;
    EFI_STATUS init;
    const char *started;               // null: nothing started
  };
  auto cases = [&]() -> std::vector<Case> {
    return {
      {"Windows alone: nothing changes, bootmgfw.efi starts",
       {line(kBootmgfw, ms)}, {line(kBootmgfw, ms)}, EFI_SUCCESS, kBootmgfw},
      {"product installed: nothing changes, the backup starts",
       {line(kBootmgfw, ours), line(kBootmBk, ms), line(kVyrldr, ours)},
       {line(kBootmgfw, ours), line(kBootmBk, ms), line(kVyrldr, ours)}, EFI_SUCCESS, kBootmBk},
      {"Windows update put Microsoft's file back: the loader goes back over it",
       {line(kBootmgfw, ms + "v2"), line(kBootmBk, ms), line(kVyrldr, ours)},
       {line(kBootmgfw, ours), line(kBootmBk, ms + "v2"), line(kVyrldr, ours)}, EFI_SUCCESS,
       kBootmBk},
      {"fallback pair: Microsoft's bootia32.efi is saved and replaced",
       {line(kBootmgfw, ms), line(kBootia32, ms + "fb"), line(kBootBk, "old"),
        line(kVyrldr, ours)},
       {line(kBootmgfw, ms), line(kBootia32, ours), line(kBootBk, ms + "fb"),
        line(kVyrldr, ours)},
       EFI_SUCCESS, kBootmgfw},
      {"fallback pair: the product's bootia32.efi is left alone",
       {line(kBootmgfw, ms), line(kBootia32, ours), line(kBootBk, ms)},
       {line(kBootmgfw, ms), line(kBootia32, ours), line(kBootBk, ms)}, EFI_SUCCESS, kBootmgfw},
      {"fallback backup without bootia32.efi: the read fails",
       {line(kBootmgfw, ms), line(kBootBk, ms)}, {line(kBootmgfw, ms), line(kBootBk, ms)},
       EFI_NOT_FOUND, nullptr},
      // A takeover cut short that could not be put back: Microsoft's file
      // waits under the backup name.
      {"no bootmgfw.efi beside its backup: Windows from the backup", {line(kBootmBk, ms)},
       {line(kBootmBk, ms)}, EFI_SUCCESS, kBootmBk},
      {"neither bootmgfw.efi nor its backup: the read fails", {line(kVyrldr, ours)},
       {line(kVyrldr, ours)}, EFI_NOT_FOUND, nullptr},
    };
  };
  for (const Case &c : cases()) {
    fresh();
    esp(c.before);
    EFI_STATUS init, start;
    const Ended ended = boot(&init, &start);
    EXPECT_EQ(init, c.init) << c.name;
    EXPECT_EQ(fake::tree("ESP"), fake::Tree(c.after.begin(), c.after.end())) << c.name;
    if (c.started != nullptr) {
      EXPECT_EQ(ended, Ended::HandedOff) << c.name;
      EXPECT_EQ(started, std::vector<std::string>{c.started}) << c.name;
    } else {
      EXPECT_EQ(ended, Ended::Returned) << c.name;
      EXPECT_TRUE(started.empty()) << c.name;
    }
  }
}

// After a Windows update on a nearly full ESP of 512-byte clusters: where
// the room for a second copy is missing, the superseded backup goes first,
// and then Microsoft's file in bootmgfw.efi, which the new backup keeps.
// Deleting and then writing bootm_bk.efi anew needs `need` more free bytes,
// a cluster for the directory's new entries among them;
// with one byte less nothing changes, one line says so and Windows starts
// from Microsoft's file where it stands.
TEST_F(WindowsLoader, TakeoverOnANearlyFullEsp)
{
  const uint64_t kCluster = 512;
  auto clusters = [&](size_t size) { return (size + kCluster - 1) / kCluster * kCluster; };
  const std::string previous = ms + std::string(4096, '\0');
  const std::string updated = ms + std::string(8192, '\1');
  ASSERT_LE(ours.size(), updated.size());
  const uint64_t need = clusters(updated.size()) - clusters(previous.size()) + kCluster;
  const std::vector<std::string> before = {line(kBootmgfw, updated), line(kBootmBk, previous),
                                           line(kVyrldr, ours)};
  const std::vector<std::string> taken_over = {line(kBootmgfw, ours), line(kBootmBk, updated),
                                               line(kVyrldr, ours)};
  struct Case {
    const char *name;
    uint64_t free_bytes;
    EFI_STATUS init;
    std::string screen;
    std::vector<std::string> after;
  } cases[] = {
    {"exactly the room that deleting first needs", need, EFI_SUCCESS, "", taken_over},
    {"a byte less", need - 1, EFI_SUCCESS,
     std::string("File ") + kBootmBk + " not replaced: not enough free space\r\n", before},
    {"room for both copies and a name", clusters(updated.size()) + kCluster, EFI_SUCCESS, "",
     taken_over},
  };
  for (const Case &c : cases) {
    fresh();
    fake::VolumeOptions options;
    options.cluster_size = kCluster;
    options.free_bytes = c.free_bytes;
    esp(before, options);
    EFI_STATUS init, start;
    const Ended ended = boot(&init, &start);
    EXPECT_EQ(init, c.init) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    EXPECT_EQ(fake::tree("ESP"), fake::Tree(c.after.begin(), c.after.end())) << c.name;
    EXPECT_EQ(ended, Ended::HandedOff) << c.name;
  }
}

TEST_F(WindowsLoader, ProductLoaderWithoutBackupFailsWithTheLoadStatus)
{
  esp({line(kBootmgfw, ours), line(kVyrldr, ours)});
  EFI_STATUS init, start;
  EXPECT_EQ(boot(&init, &start), Ended::Returned);
  EXPECT_EQ(init, EFI_SUCCESS);
  EXPECT_EQ(start, EFI_NOT_FOUND);
  EXPECT_TRUE(started.empty());
}

TEST_F(WindowsLoader, TheWindowsBootManagerGetsItsWholeRecord)
{
  // Not moved: the record exactly as in NVRAM, optional data included.
  esp({line(kBootmgfw, ms)});
  EFI_STATUS init, start;
  ASSERT_EQ(boot(&init, &start), Ended::HandedOff);
  EXPECT_EQ(options, kWindowsOption);

  // Moved: the same record with the file name replaced; NVRAM untouched.
  fresh();
  esp({line(kBootmgfw, ours), line(kBootmBk, ms)});
  ASSERT_EQ(boot(&init, &start), Ended::HandedOff);
  EXPECT_EQ(options, fixture::loader_option(u"Windows Boot Manager",
                                            u"\\EFI\\Microsoft\\Boot\\bootm_bk.efi", {},
                                            Bytes{'W', 'I', 'N', 'D', 'O', 'W', 'S', 0}));
  EXPECT_EQ(*fixture::boot_option(3), kWindowsOption);
  EXPECT_EQ(fw().faults.count(Call::SetVariable), 0u);
}

TEST_F(WindowsLoader, AWindowsBootManagerThatReturnsIsALoadError)
{
  windows_returns = true;
  esp({line(kBootmgfw, ms)});
  EFI_STATUS init, start;
  EXPECT_EQ(boot(&init, &start), Ended::Returned);
  EXPECT_EQ(start, EFI_LOAD_ERROR);
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(WindowsLoader, HandOffWithoutWindowsInitIsALoadError)
{
  EXPECT_EQ(start_windows_loader(), EFI_LOAD_ERROR);
}

// NVRAM that names no Windows entry (wiped by a firmware update, a reset
// or a power cut, or holding only the product's own entry) is no halt:
// Microsoft's boot manager starts by its path on the program's own
// volume, without load options, and one line says why.
TEST_F(WindowsLoader, WithoutAWindowsEntryWindowsStartsByItsPath)
{
  const Bytes own_entry =
      fixture::loader_option(u"Tarvex Disk Encryption loader", u"\\EFI\\Tarvex\\Boot\\vyrldr.efi");
  struct Case {
    const char *name;
    bool own_entry;        // NVRAM holds the product's entry alone; else nothing
    bool installed;        // the product's loader holds bootmgfw.efi
    const char *started;
  } cases[] = {
    {"empty NVRAM, Windows alone", false, false, kBootmgfw},
    {"empty NVRAM, product installed", false, true, kBootmBk},
    {"only the product's entry, Windows alone", true, false, kBootmgfw},
    {"only the product's entry, product installed", true, true, kBootmBk},
  };
  for (const Case &c : cases) {
    fresh();
    fw().nvram.vars.clear();
    if (c.own_entry) {
      fixture::set_boot_order({4});
      fixture::set_boot_option(4, own_entry);
    }
    const size_t variables = fw().nvram.vars.size();
    esp(c.installed ? std::vector<std::string>{line(kBootmgfw, ours), line(kBootmBk, ms),
                                               line(kVyrldr, ours)}
                    : std::vector<std::string>{line(kBootmgfw, ms)});
    EFI_STATUS init, start;
    EXPECT_EQ(boot(&init, &start), Ended::HandedOff) << c.name;
    EXPECT_EQ(started, std::vector<std::string>{c.started}) << c.name;
    EXPECT_TRUE(options.empty()) << c.name;
    EXPECT_EQ(fake::started_images().back().device_path, std::string("[ESP]") + c.started)
        << c.name;
    EXPECT_EQ(screen(), std::string("Warning: the Windows Boot Manager's boot entry is missing, "
                                    "starting ") +
                            c.started + "\r\n")
        << c.name;
    EXPECT_EQ(fw().nvram.vars.size(), variables) << c.name;
    EXPECT_EQ(fw().faults.count(Call::SetVariable), 0u) << c.name;
  }
}

// Only an entry of the Windows entry's exact shape is handed off, and on
// the node it was recognised by: a record whose text sits in a node of
// another type, ahead of a real file node, starts Microsoft's boot
// manager by its path, never the file that record names.
TEST_F(WindowsLoader, ARecordOfAnotherShapeNeverChoosesTheFile)
{
  const Bytes hd = fixture::hard_drive_node();
  const Bytes text = fixture::utf16(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi");
  const Bytes evil = fixture::load_option(
      1, u"Windows Boot Manager",
      hd + fixture::node(1, 4, text) + fixture::file_node(u"\\EFI\\Evil\\grubia32.efi") +
          fixture::end_node());
  // An odd-length text without its NUL: its last byte is half a character,
  // and the backup name written over the path's end would reach one byte
  // into the end node.
  Bytes half = fixture::utf16(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", false);
  half.pop_back();
  const Bytes odd = fixture::load_option(1, u"Windows Boot Manager",
                                         hd + fixture::node(4, 4, half) + fixture::end_node());
  struct Case {
    const char *name;
    Bytes record;
  } cases[] = {
    {"its text in a hardware node", evil},
    {"a file node of odd length", odd},
  };
  for (const Case &c : cases) {
    fresh();
    fixture::set_boot_order({3});
    fixture::set_boot_option(3, c.record);
    std::vector<std::string> evil_started;
    fake::register_image_by_path("\\EFI\\Evil\\grubia32.efi",
                                 [&](const fake::RunningImage &img) -> EFI_STATUS {
                                   evil_started.push_back(img.path);
                                   fake::hand_off("the other loader");
                                 });
    esp({line(kBootmgfw, ours), line(kBootmBk, ms), line(kVyrldr, ours),
         line("\\EFI\\Evil\\grubia32.efi", "grub")});
    EFI_STATUS init, start;
    EXPECT_EQ(boot(&init, &start), Ended::HandedOff) << c.name;
    EXPECT_TRUE(evil_started.empty()) << c.name;
    EXPECT_EQ(started, std::vector<std::string>{kBootmBk}) << c.name;
    EXPECT_TRUE(options.empty()) << c.name;
    EXPECT_EQ(*fixture::boot_option(3), c.record) << c.name;
  }
}

TEST_F(WindowsLoader, FindsTheEntryInBootOrderOrder)
{
  struct Case {
    const char *name;
    std::vector<uint16_t> order;
    std::vector<std::pair<uint16_t, Bytes>> options;
    EFI_STATUS status;
    Bytes found;
  };
  const Bytes capitals =
      fixture::loader_option(u"Windows", u"\\EFI\\MICROSOFT\\BOOT\\BOOTMGFW.EFI");
  const Bytes slashes = fixture::loader_option(u"W", u"/EFI/Microsoft/Boot/bootmgfw.efi");
  const Bytes no_backslash = fixture::loader_option(u"W", u"EFI\\Microsoft\\Boot\\bootmgfw.efi");
  const Bytes longer = fixture::loader_option(u"W", u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi2");
  const Bytes file_only = fixture::load_option(
      1, u"W", fixture::file_node(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi") + fixture::end_node());
  const Case cases[] = {
    {"option 10 is Boot000A", {10}, {{10, kWindowsOption}}, EFI_SUCCESS, kWindowsOption},
    {"path in capitals", {2}, {{2, capitals}}, EFI_SUCCESS, capitals},
    {"first match wins", {5, 3}, {{5, capitals}, {3, kWindowsOption}}, EFI_SUCCESS, capitals},
    {"missing option skipped", {7, 3}, {{3, kWindowsOption}}, EFI_SUCCESS, kWindowsOption},
    {"another shape skipped", {5, 3}, {{5, file_only}, {3, kWindowsOption}}, EFI_SUCCESS,
     kWindowsOption},
    {"forward slashes", {2}, {{2, slashes}}, EFI_NOT_FOUND, {}},
    {"no leading backslash", {2}, {{2, no_backslash}}, EFI_NOT_FOUND, {}},
    {"a longer name", {2}, {{2, longer}}, EFI_NOT_FOUND, {}},
    {"first node not a hard drive", {2}, {{2, file_only}}, EFI_NOT_FOUND, {}},
    {"no BootOrder", {}, {{3, kWindowsOption}}, EFI_NOT_FOUND, {}},
  };
  for (const Case &c : cases) {
    fresh();
    fw().nvram.vars.clear();
    fixture::set_boot_order(c.order);
    for (const auto &o : c.options) {
      fixture::set_boot_option(o.first, o.second);
    }
    windows_entry entry;
    EXPECT_EQ(find_windows_entry(UNREADABLE_PASSED_BY, &entry), c.status) << c.name;
    if (c.status == EFI_SUCCESS) {
      const auto *bytes = static_cast<const uint8_t *>(entry.option);
      EXPECT_EQ(Bytes(bytes, bytes + entry.size), c.found) << c.name;
      EXPECT_EQ(entry.partition, 6u + 2 * (c.found == capitals ? 8 : 21)) << c.name;
      EXPECT_EQ(entry.file, entry.partition + 42) << c.name;
      FreePool(entry.option);
    }
    EXPECT_EQ(fw().pool.live_blocks(), 0u) << c.name;
  }
}

// Exactly a hard-drive node, one file node with the path and its NUL,
// and the end node that ends the list: anything else is not the Windows
// entry, and nothing outside the record is read to tell.
TEST_F(WindowsLoader, OnlyTheExactShapeIsTheWindowsEntry)
{
  const Bytes hd = fixture::hard_drive_node();
  const Bytes text = fixture::utf16(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi");
  const Bytes file = fixture::node(4, 4, text);
  const Bytes end = fixture::end_node();
  // The list length takes in every byte after the description, so that
  // only the record's own end bounds the nodes.
  auto option = [](const Bytes &list) { return fixture::load_option(1, u"W", list); };
  struct Case {
    const char *name;
    Bytes record;
    bool windows;
  } cases[] = {
    {"the Windows entry", option(hd + file + end), true},
    {"with optional data after its list",
     fixture::load_option(1, u"W", hd + file + end, Bytes{'x', 0}), true},
    {"description without its terminator",
     Bytes{1, 0, 0, 0, 0, 0} + fixture::utf16(u"Windows", false), false},
    {"no room for the first node", option(Bytes{4, 1}), false},
    {"hard drive node past the record", option(Bytes(hd.begin(), hd.end() - 2)), false},
    {"hard drive node shorter than its header", option(fixture::raw_node(4, 1, 2) + file + end),
     false},
    {"hard drive node of another length", option(fixture::node(4, 1, Bytes(40, 0)) + file + end),
     false},
    {"file node past the record", option(hd + Bytes(file.begin(), file.end() - 4)), false},
    {"file node shorter than its header", option(hd + fixture::raw_node(4, 4, 3)), false},
    {"nothing after the hard drive node", option(hd), false},
    {"no end node", option(hd + file), false},
    {"end node only in the optional data", fixture::load_option(1, u"W", hd + file, end), false},
    {"its text in a node of another type", option(hd + fixture::node(1, 4, text) + end), false},
    {"a second file node", option(hd + file + fixture::file_node(u"\\x.efi") + end), false},
    {"a second path after the end node", option(hd + file + end + hd + file + end), false},
    {"an end of this instance only", option(hd + file + fixture::raw_node(0x7F, 0x01, 4) + end),
     false},
    {"the text without its NUL",
     option(hd + fixture::node(4, 4, fixture::utf16(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", false)) +
            end),
     false},
    {"the text with an odd byte more", option(hd + fixture::node(4, 4, text + Bytes{0}) + end),
     false},
    {"the text and more after its NUL",
     option(hd + fixture::node(4, 4, text + fixture::utf16(u"x")) + end), false},
    {"a NUL inside the text",
     option(hd + fixture::node(4, 4, fixture::utf16(std::u16string(u"\\EFI\\Microsoft\\Boot\\bootmgf\0.efi", 32))) +
            end),
     false},
    {"backup name", option(hd + fixture::file_node(u"\\EFI\\Microsoft\\Boot\\bootm_bk.efi") + end),
     false},
    {"13 characters", option(hd + fixture::file_node(u"\\bootmgfw.efi") + end), false},
    {"another folder", option(hd + fixture::file_node(u"x\\bootmgfw.efi") + end), false},
  };
  for (const auto &c : cases) {
    FencedBytes record(c.record);
    EXPECT_EQ(is_windows_entry(record.data(), static_cast<UINT32>(record.size()), nullptr),
              c.windows ? TRUE : FALSE)
        << c.name;
    EXPECT_EQ(record.bytes(), c.record) << c.name << ": the record was written";
  }
}

TEST_F(WindowsLoader, BackupNameReplacesTheLastThirteenCharacters)
{
  fake::add_volume("ESP", {});
  const std::vector<uint8_t> volume = fake::volume_device_path("ESP");
  auto *volume_path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(
      const_cast<uint8_t *>(volume.data()));
  struct Case {
    std::u16string path;
    std::u16string moved;
  } cases[] = {
    {u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", u"\\EFI\\Microsoft\\Boot\\bootm_bk.efi"},
    {u"\\EFI\\MICROSOFT\\BOOT\\BOOTMGFW.EFI", u"\\EFI\\MICROSOFT\\BOOT\\BOOTM_BK.EFI"},
    {u"\\EFI\\Microsoft\\Boot\\BOOTMGFW.EFi", u"\\EFI\\Microsoft\\Boot\\bootm_bk.efi"},
  };
  for (const auto &c : cases) {
    for (BOOLEAN moved : {FALSE, TRUE}) {
      FencedBytes record(fixture::loader_option(u"W", c.path, {}, Bytes{'W', 0}));
      windows_entry entry = {record.data(), static_cast<UINT32>(record.size()), 0, 0, 0, 0};
      ASSERT_TRUE(windows_entry_parse(entry.option, entry.size, &entry.partition, &entry.file));
      EFI_DEVICE_PATH_PROTOCOL *path = build_windows_loader_path(volume_path, entry, moved);
      ASSERT_NE(path, nullptr);
      const std::u16string expected = moved ? c.moved : c.path;
      EXPECT_EQ(fake::device_path_text(path), "[ESP]" + fake::to_utf8(expected));
      EXPECT_EQ(record.bytes(), fixture::loader_option(u"W", expected, {}, Bytes{'W', 0}));
      FreePool(path);
    }
  }
}

// --- pool during the takeover ---

// The boot manager a Windows update put back is read to be judged, then
// read again to be moved to its backup: the first copy is freed before,
// so that the pool holds one copy of it at a time, however large.
TEST_F(WindowsLoader, TheTakeoverHoldsOneCopyOfTheBootManagerAtATime)
{
  const std::string updated = ms + std::string(1 << 20, '\1');
  esp({line(kBootmgfw, updated), line(kBootmBk, ms), line(kVyrldr, ours)});
  fake::Pool &pool = fw().pool;
  const size_t base = pool.in_use;
  pool.peak = base;
  EFI_STATUS init, start;
  EXPECT_EQ(boot(&init, &start), Ended::HandedOff);
  EXPECT_EQ(init, EFI_SUCCESS);
  EXPECT_EQ(fake::file_bytes("ESP", kBootmBk), updated) << "taken over";
  EXPECT_LT(pool.peak - base, updated.size() + updated.size() / 2);
}

TEST_F(WindowsLoader, ABootManagerTheFirmwareRefusesIsUnloaded)
{
  esp({line(kBootmgfw, ms)});
  fake::refuse_image(ms, EFI_SECURITY_VIOLATION);
  EFI_STATUS init, start;
  EXPECT_EQ(boot(&init, &start), Ended::Returned);
  EXPECT_EQ(init, EFI_SUCCESS);
  EXPECT_EQ(start, EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(started.empty());
  // LoadImage left it loaded, with its handle: nothing else unloads it.
  EXPECT_EQ(fw().faults.count(Call::UnloadImage), 1u);
}
