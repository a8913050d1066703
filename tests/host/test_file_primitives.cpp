// Whole-file primitives on fake FAT volumes: the console text,
// the whole tree afterwards, and nothing leaked on any path.
#include "fake/firmware_test.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "esp/esp_paths.h"
#include "esp/file_primitives.h"
#include "esp/interrupted_replacement.h"
#include "esp/replacement_record.h"
#include "esp/volumes.h"
#include "esp_layout.h"
#include "fake/file_system.h"
#include "fake/images.h"
#include "pe_fixtures.h"
#include "scanned_stack.h"

using fake::Call;
using fake::Tree;

namespace {

const char kBootmgfwTemp[] = "\\EFI\\Microsoft\\Boot\\bootmgfw.efi.tmp";
const char kBootmgfwAside[] = "\\EFI\\Microsoft\\Boot\\bootmgfw.efi.old";

struct Fault {
  Call call;
  uint64_t nth;
  EFI_STATUS status;
};

}  // namespace

class FilePrimitives : public FirmwareTest {
 protected:
  // A volume "ESP" whose root the program holds as esp_root.
  void esp(const std::vector<std::string> &lines, const fake::VolumeOptions &options = {})
  {
    fake::add_volume("ESP", lines, options);
    esp_root = fake::open_root("ESP");
  }
  void inject(const std::vector<Fault> &faults)
  {
    for (const Fault &f : faults) {
      fw().faults.fail(f.call, f.nth, f.status);
    }
  }
};

// --- file_exists -----------------------------------------------------------

TEST_F(FilePrimitives, FileExistsMeansOpenableForWriting)
{
  struct Case {
    const char *name;
    const char16_t *path;
    bool read_only_file;
    bool write_protected;
    BOOLEAN exists;
  } cases[] = {
    {"a file", u"\\EFI\\Boot\\bootia32.efi", false, false, TRUE},
    {"any case", u"\\efi\\BOOT\\BootIA32.EFI", false, false, TRUE},
    {"a directory", u"\\EFI\\Boot", false, false, TRUE},
    {"missing", u"\\EFI\\Boot\\bootx64.efi", false, false, FALSE},
    {"read-only file", u"\\EFI\\Boot\\bootia32.efi", true, false, FALSE},
    {"write-protected volume", u"\\EFI\\Boot\\bootia32.efi", false, true, FALSE},
  };
  for (const Case &c : cases) {
    fresh_machine();
    esp({"\\EFI\\Boot\\bootia32.efi=x"}, {c.write_protected});
    if (c.read_only_file) {
      fake::set_attributes("ESP", "\\EFI\\Boot\\bootia32.efi", EFI_FILE_READ_ONLY);
    }
    EXPECT_EQ(file_exists(esp_root, c16(c.path)), c.exists) << c.name;
    EXPECT_EQ(screen(), "") << c.name;
    expect_nothing_leaked(c.name);
  }
}

// --- file_read_all ---------------------------------------------------------

// Unlike file_exists, a file that is there but cannot be opened for
// writing is found, and a failing open is not taken for a missing file.
TEST_F(FilePrimitives, FileLookupTellsMissingFromUnknown)
{
  struct Case {
    const char *name;
    const char16_t *path;
    bool read_only_file;
    bool write_protected;
    std::vector<Fault> faults;
    EFI_STATUS status;
    BOOLEAN present;
    std::string screen;
  } cases[] = {
    {"a file", u"\\EFI\\Boot\\bootia32.efi", false, false, {}, EFI_SUCCESS, TRUE, ""},
    {"missing", u"\\EFI\\Boot\\bootx64.efi", false, false, {}, EFI_SUCCESS, FALSE, ""},
    {"missing directory", u"\\EFI\\Other\\a.efi", false, false, {}, EFI_SUCCESS, FALSE, ""},
    {"read-only file", u"\\EFI\\Boot\\bootia32.efi", true, false, {}, EFI_SUCCESS, TRUE, ""},
    {"write-protected volume", u"\\EFI\\Boot\\bootia32.efi", false, true, {}, EFI_SUCCESS,
     TRUE, ""},
    {"open fails", u"\\EFI\\Boot\\bootia32.efi", false, false,
     {{Call::FileOpen, 1, EFI_DEVICE_ERROR}}, EFI_DEVICE_ERROR, FALSE,
     "File \\EFI\\Boot\\bootia32.efi Open() error 0x80000007\r\n"},
  };
  for (const Case &c : cases) {
    fresh_machine();
    esp({"\\EFI\\Boot\\bootia32.efi=x"}, {c.write_protected});
    if (c.read_only_file) {
      fake::set_attributes("ESP", "\\EFI\\Boot\\bootia32.efi", EFI_FILE_READ_ONLY);
    }
    inject(c.faults);
    BOOLEAN present = 7;
    EXPECT_EQ(file_lookup(esp_root, c16(c.path), &present), c.status) << c.name;
    EXPECT_EQ(present, c.present) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    expect_nothing_leaked(c.name);
  }
}

TEST_F(FilePrimitives, FileReadAllHandsOutTheWholeFile)
{
  const std::string bytes("MZ\0\x90\xff rest", 9);
  esp({"\\EFI\\Tarvex\\Boot\\vyr.cfg=" + bytes, "\\EFI\\Tarvex\\Boot\\empty.cfg="});
  VOID *buffer = nullptr;
  UINTN size = 0;
  ASSERT_EQ(file_read_all(esp_root, c16(u"\\EFI\\TARVEX\\boot\\VYR.CFG"), &buffer, &size),
            EFI_SUCCESS);
  EXPECT_EQ(std::string(static_cast<char *>(buffer), size), bytes);
  FreePool(buffer);

  ASSERT_EQ(file_read_all(esp_root, c16(u"\\EFI\\Tarvex\\Boot\\empty.cfg"), &buffer, &size),
            EFI_SUCCESS);
  EXPECT_EQ(size, 0u);
  FreePool(buffer);
  EXPECT_EQ(screen(), "");
}

TEST_F(FilePrimitives, FileReadAllFailures)
{
  // The information record of "a.bin": its fixed part and 6 UTF-16 units.
  const UINTN info_size = SIZE_OF_EFI_FILE_INFO + 12;
  const std::string info_alloc = " AllocatePool() error size=" + std::to_string(info_size) +
                                 "\r\n";
  struct Case {
    const char *name;
    const char16_t *path;
    std::vector<Fault> faults;
    uint64_t claimed_size;   // 0: the truth
    EFI_STATUS status;
    std::string screen;
    size_t info_probe = 0;   // what the size query asks for; 0: the truth
  } cases[] = {
    {"missing", u"\\b.bin", {}, 0, EFI_NOT_FOUND, ""},
    {"missing directory", u"\\x\\a.bin", {}, 0, EFI_NOT_FOUND, ""},
    {"size query fails", u"\\a.bin", {{Call::FileGetInfo, 1, EFI_DEVICE_ERROR}}, 0,
     EFI_DEVICE_ERROR, "File \\a.bin GetInfo() error 0x80000007\r\n"},
    {"size query succeeds with no buffer", u"\\a.bin", {{Call::FileGetInfo, 1, EFI_SUCCESS}},
     0, EFI_PROTOCOL_ERROR, "File \\a.bin GetInfo() error 0x80000018\r\n"},
    {"no memory for the record", u"\\a.bin", {{Call::AllocatePool, 1, EFI_OUT_OF_RESOURCES}},
     0, EFI_OUT_OF_RESOURCES, info_alloc},
    {"record fails", u"\\a.bin", {{Call::FileGetInfo, 2, EFI_DEVICE_ERROR}}, 0,
     EFI_DEVICE_ERROR, "File \\a.bin GetInfo() error2 0x80000007\r\n"},
    {"no memory for the contents", u"\\a.bin",
     {{Call::AllocatePool, 2, EFI_OUT_OF_RESOURCES}}, 0, EFI_OUT_OF_RESOURCES,
     " AllocatePool() error2 size=5\r\n"},
    {"read fails", u"\\a.bin", {{Call::FileRead, 1, EFI_DEVICE_ERROR}}, 0, EFI_DEVICE_ERROR,
     "Read 0x80000007\r\n"},
    {"short read", u"\\a.bin", {}, 9, EFI_VOLUME_CORRUPTED, "Read 0x8000000A\r\n"},
    // Not too big for a buffer: no pool holds it.
    {"the largest size a UINTN holds", u"\\a.bin", {}, MAX_UINTN, EFI_OUT_OF_RESOURCES,
     " AllocatePool() error2 size=-1\r\n"},
#if !defined(MDE_CPU_X64)
    // Its low 32 bits (5) would read as the whole file; a 64-bit UINTN holds any size.
    {"a size beyond UINTN", u"\\a.bin", {}, (1ull << 32) + 5, EFI_BAD_BUFFER_SIZE,
     "File \\a.bin GetInfo() error 0x80000004\r\n"},
#endif
    {"a directory", u"\\dir", {}, 0, EFI_VOLUME_CORRUPTED, "Read 0x8000000A\r\n"},
    {"size query asks for less than the record's fixed part", u"\\a.bin", {}, 0,
     EFI_BUFFER_TOO_SMALL, "File \\a.bin GetInfo() error 0x80000005\r\n",
     SIZE_OF_EFI_FILE_INFO - 2},
  };
  for (const Case &c : cases) {
    fresh_machine();
    esp({"\\a.bin=12345", "\\dir\\b.bin=x"});
    if (c.claimed_size != 0) {
      fake::set_claimed_size("ESP", "\\a.bin", c.claimed_size);
    }
    if (c.info_probe != 0) {
      fake::set_info_probe_size("ESP", c.info_probe);
    }
    inject(c.faults);
    VOID *buffer = reinterpret_cast<VOID *>(0x1234);
    UINTN size = 77;
    EXPECT_EQ(file_read_all(esp_root, c16(c.path), &buffer, &size), c.status) << c.name;
    EXPECT_EQ(buffer, reinterpret_cast<VOID *>(0x1234)) << c.name;
    EXPECT_EQ(size, 77u) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    expect_nothing_leaked(c.name);
  }
}

// --- file_write_all --------------------------------------------------------

TEST_F(FilePrimitives, FileWriteAllReplacesTheFileWhole)
{
  struct Case {
    const char *name;
    std::vector<std::string> before;
    const char16_t *path;
    Tree after;
  } cases[] = {
    {"new file", {"\\EFI\\Boot\\"}, u"\\EFI\\Boot\\bootia32.efi",
     {"\\EFI\\Boot\\bootia32.efi=NEW"}},
    {"over a longer file", {"\\EFI\\Boot\\bootia32.efi=the old contents"},
     u"\\EFI\\Boot\\bootia32.efi", {"\\EFI\\Boot\\bootia32.efi=NEW"}},
    {"takes the caller's case", {"\\EFI\\Boot\\bootia32.efi=old"}, u"\\efi\\boot\\BOOTIA32.EFI",
     {"\\EFI\\Boot\\BOOTIA32.EFI=NEW"}},
    {"a stale temporary file is replaced",
     {"\\EFI\\Boot\\bootia32.efi=old", "\\EFI\\Boot\\bootia32.efi.tmp=half a copy"},
     u"\\EFI\\Boot\\bootia32.efi", {"\\EFI\\Boot\\bootia32.efi=NEW"}},
    {"an empty directory of that name", {"\\EFI\\Boot\\bootia32.efi\\"},
     u"\\EFI\\Boot\\bootia32.efi", {"\\EFI\\Boot\\bootia32.efi=NEW"}},
    {"a stale aside file beside the file is replaced",
     {"\\EFI\\Boot\\bootia32.efi=old", "\\EFI\\Boot\\bootia32.efi.old=older"},
     u"\\EFI\\Boot\\bootia32.efi", {"\\EFI\\Boot\\bootia32.efi=NEW"}},
  };
  for (const Case &c : cases) {
    fresh_machine();
    esp(c.before);
    EXPECT_EQ(file_write_all(esp_root, c16(c.path), "NEW", 3), EFI_SUCCESS) << c.name;
    EXPECT_EQ(fake::tree("ESP"), c.after) << c.name;
    EXPECT_EQ(screen(), "") << c.name;
    expect_nothing_leaked(c.name);
  }
}

// The temporary and the aside name are the path and four characters. FAT
// takes paths of up to 257 characters here, so 253 is the longest path
// that can be replaced, over an old file and beside stale names too. Up to
// 256 the names are made (their buffers full) and the file system refuses
// them; one more is refused before anything is opened. A file system that
// takes longer paths than FAT uses those full names as made, and so shows
// a temporary name's buffer one unit short: its terminator is lost under
// the aside name written after it. An aside name's buffer one unit short
// shows nowhere, not even to the sanitizers: its last unit falls in the
// padding at the end of the structure that holds both names.
TEST_F(FilePrimitives, FileWriteAllAtThePathLengthLimit)
{
  const std::string dir = "\\" + std::string(120, 'd') + "\\";
  auto path_of = [&](size_t length) { return dir + std::string(length - dir.size(), 'f'); };
  const std::string longest = path_of(253);
  const std::string names_full = path_of(256);
  const std::string too_long = path_of(257);
  auto refused = [](const std::string &path) {
    return "File " + path + " Open() error 0x80000002\r\n";
  };
  struct Case {
    const char *name;
    std::vector<std::string> before;
    std::string path;
    EFI_STATUS status;
    Tree after;
    std::string screen;
    bool opens;   // whether the file system is asked at all
    size_t path_limit = 0;   // in the file system's units; 0: FAT's
  } cases[] = {
    {"longest, new file", {dir}, longest, EFI_SUCCESS, {longest + "=NEW"}, "", true},
    {"longest, over an old file and stale names",
     {longest + "=old", longest + ".tmp=half", longest + ".old=older"}, longest, EFI_SUCCESS,
     {longest + "=NEW"}, "", true},
    {"names too long for FAT, new file", {dir}, names_full, EFI_INVALID_PARAMETER, {dir},
     refused(names_full), true},
    {"names too long for FAT, over an old file", {names_full + "=old"}, names_full,
     EFI_INVALID_PARAMETER, {names_full + "=old"}, refused(names_full), true},
    {"names past the bound", {too_long + "=old"}, too_long, EFI_INVALID_PARAMETER,
     {too_long + "=old"}, refused(too_long), false},
    // "X:", the 260 units of a name and its NUL.
    {"names that fill their buffers, where the file system takes them",
     {names_full + "=old", names_full + ".tmp=half", names_full + ".old=older"}, names_full,
     EFI_SUCCESS, {names_full + "=NEW"}, "", true, 2 + 260 + 1},
  };
  for (const Case &c : cases) {
    // EDK II's FAT driver takes no longer paths than FAT.
    if (c.path_limit != 0 && fake::fat_by_default()) {
      continue;
    }
    fresh_machine();
    esp(c.before);
    if (c.path_limit != 0) {
      fake::set_path_limit("ESP", c.path_limit);
    }
    const std::u16string path = fake::to_u16(c.path);
    EXPECT_EQ(file_write_all(esp_root, c16(path.c_str()), "NEW", 3), c.status) << c.name;
    EXPECT_EQ(fake::tree("ESP"), c.after) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    EXPECT_EQ(fw().faults.count(Call::FileOpen) != 0, c.opens) << c.name;
    expect_nothing_leaked(c.name);
  }
}

// Whatever fails before the old file goes, the path holds the old file,
// unchanged, and nothing else is left. A rename into place that fails is
// made good by writing the new bytes under the name itself; only when that
// fails too are the new bytes left under the temporary name, for the next
// start to put in place. An old file whose clusters are gone is set apart,
// never deleted. Under every policy a temporary that cannot be written or
// flushed is told as the path's write error, and one that runs out of room
// only by the line that the path was not replaced.
TEST_F(FilePrimitives, FileWriteAllNeverLosesTheOldFile)
{
  const std::string old_line = std::string(kBootmgfw) + "=Microsoft's";
  const std::string new_line = std::string(kBootmgfw) + "=the product's loader";
  const std::string fallback = "\\EFI\\Boot\\bootia32.efi=fallback";
  const Tree old_tree = {old_line, fallback};
  const Tree new_tree = {new_line, fallback};
  const std::string path(kBootmgfw);
  const std::string rename_error = "File " + std::string(kBootmgfwTemp) + " rename error 0x80000007\r\n";
  const std::string no_room = "File " + path + " not replaced: not enough free space\r\n";
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    bool read_only_file;
    bool write_protected;
    uint64_t free_bytes;
    EFI_STATUS status;
    std::string screen;
    Tree after;
    old_file_policy policy = KEEP_OLD_FILE;
  };
  std::vector<Case> cases = {
    {"volume full", {}, false, false, 9, EFI_VOLUME_FULL, no_room, old_tree},
    {"write fails", {{Call::FileWrite, 1, EFI_DEVICE_ERROR}}, false, false, fake::kUnlimited,
     EFI_DEVICE_ERROR, "File " + path + " write error 0x80000007\r\n", old_tree},
    {"write claims success short", {{Call::FileWrite, 1, EFI_SUCCESS}}, false, false,
     fake::kUnlimited, EFI_DEVICE_ERROR, "File " + path + " write error 0x80000007\r\n",
     old_tree},
    {"flush fails", {{Call::FileFlush, 1, EFI_DEVICE_ERROR}}, false, false, fake::kUnlimited,
     EFI_DEVICE_ERROR, "File " + path + " write error 0x80000007\r\n", old_tree},
    {"read-only file", {}, true, false, fake::kUnlimited, EFI_ACCESS_DENIED,
     "File " + path + " Open() error 0x8000000F\r\n", old_tree},
    {"write-protected volume", {}, false, true, fake::kUnlimited, EFI_WRITE_PROTECTED,
     "File " + path + " Open() error 0x80000008\r\n", old_tree},
    {"looking for a stale aside file fails", {{Call::FileOpen, 2, EFI_DEVICE_ERROR}}, false,
     false, fake::kUnlimited, EFI_DEVICE_ERROR,
     "File " + path + " Open() error 0x80000007\r\n", old_tree},
    {"looking for a stale temporary file fails", {{Call::FileOpen, 3, EFI_DEVICE_ERROR}}, false,
     false, fake::kUnlimited, EFI_DEVICE_ERROR,
     "File " + path + " Open() error 0x80000007\r\n", old_tree},
    {"temporary file cannot be created", {{Call::FileOpen, 4, EFI_DEVICE_ERROR}}, false, false,
     fake::kUnlimited, EFI_DEVICE_ERROR, "File " + path + " Open() error 0x80000007\r\n",
     old_tree},
    {"old file's record cannot be read", {{Call::FileGetInfo, 1, EFI_DEVICE_ERROR}}, false,
     false, fake::kUnlimited, EFI_DEVICE_ERROR,
     "File " + path + " rename error 0x80000007\r\n", old_tree},
    {"an old file whose clusters are gone is set apart",
     {{Call::FileRead, 1, EFI_VOLUME_CORRUPTED}, {Call::FileRead, 2, EFI_VOLUME_CORRUPTED}},
     false, false, fake::kUnlimited, EFI_SUCCESS,
     "File " + path + " set apart as " + path + ".bad\r\n",
     {new_line, path + ".bad=Microsoft's", fallback}},
    // Its entry still there: the new file cannot take its name.
    {"an old file whose clusters are gone cannot be set apart",
     {{Call::FileRead, 1, EFI_VOLUME_CORRUPTED}, {Call::FileSetInfo, 1, EFI_DEVICE_ERROR}},
     false, false, fake::kUnlimited, EFI_VOLUME_CORRUPTED,
     "File " + path + " rename error 0x80000007\r\nFile " + path + " delete error 0x8000000A\r\n",
     old_tree},
    {"rename into place fails: the new bytes written under the name", 
     {{Call::FileSetInfo, 1, EFI_DEVICE_ERROR}}, false, false, fake::kUnlimited, EFI_SUCCESS,
     "", new_tree},
    {"rename and the write under the name both fail",
     {{Call::FileSetInfo, 1, EFI_DEVICE_ERROR}, {Call::FileOpen, 6, EFI_MEDIA_CHANGED}}, false,
     false, fake::kUnlimited, EFI_MEDIA_CHANGED,
     "File " + path + " Open() error 0x8000000D\r\n" + rename_error,
     {std::string(kBootmgfwTemp) + "=the product's loader", fallback}},
    {"old file refuses to go", {{Call::FileDelete, 1, EFI_WARN_DELETE_FAILURE}}, false, false,
     fake::kUnlimited, EFI_ACCESS_DENIED, "File " + path + " delete error 0x2\r\n", old_tree},
    {"deleting the old file fails", {{Call::FileDelete, 1, EFI_DEVICE_ERROR}}, false, false,
     fake::kUnlimited, EFI_DEVICE_ERROR, "File " + path + " delete error 0x80000007\r\n",
     old_tree},
  };
  // The temporary's Write or Flush failing, under each policy. A superseded
  // file is recorded: a volume that runs full would let it go first (see
  // FileWriteAllOnANearlyFullVolume), no other failure does.
  const struct {
    old_file_policy policy;
    const char *name;
  } policies[] = {
      {KEEP_OLD_FILE, "kept"}, {KEEP_OLD_ASIDE, "kept aside"}, {OLD_FILE_SUPERSEDED, "superseded"}};
  const struct {
    EFI_STATUS status;
    const char *shown;
  } failures[] = {{EFI_DEVICE_ERROR, "0x80000007"},
                  {EFI_WRITE_PROTECTED, "0x80000008"},
                  {EFI_ACCESS_DENIED, "0x8000000F"},
                  {EFI_VOLUME_FULL, nullptr}};
  for (const auto &p : policies) {
    for (const Call call : {Call::FileWrite, Call::FileFlush}) {
      for (const auto &f : failures) {
        if (f.shown == nullptr && p.policy == OLD_FILE_SUPERSEDED) {
          continue;
        }
        const std::string name = std::string(p.name) + ": the temporary's " +
                                 (call == Call::FileWrite ? "Write" : "Flush") + " fails with " +
                                 (f.shown == nullptr ? "no room" : f.shown);
        const std::string told =
            f.shown == nullptr ? no_room : "File " + path + " write error " + f.shown + "\r\n";
        cases.push_back({name, {{call, 1, f.status}}, false, false, fake::kUnlimited, f.status,
                         told, old_tree, p.policy});
      }
    }
  }
  const replacement_origin origin = {c16(u"\\EFI\\Tarvex\\Boot\\vyrldr.efi"), FALSE, nullptr};
  for (const Case &c : cases) {
    fresh_machine();
    esp({old_line, "\\EFI\\Boot\\bootia32.efi=fallback"}, {c.write_protected, c.free_bytes});
    if (c.read_only_file) {
      fake::set_attributes("ESP", kBootmgfw, EFI_FILE_READ_ONLY);
    }
    // FAT counts its room in clusters: what the volume had, not what was asked.
    const uint64_t room = fake::free_bytes("ESP");
    inject(c.faults);
    EXPECT_EQ(file_write_all(esp_root, c16(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"),
                             "the product's loader", 20, c.policy,
                             c.policy == OLD_FILE_SUPERSEDED ? &origin : nullptr),
              c.status)
        << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    EXPECT_EQ(fake::tree("ESP"), c.after) << c.name;
    if (c.free_bytes != fake::kUnlimited) {
      EXPECT_EQ(fake::free_bytes("ESP"), room) << c.name << ": room given back";
    }
    expect_nothing_leaked(c.name);
  }
}

// A nearly full volume, counted in its clusters (4 KiB on the fake, the RAM
// disk's own on FAT): the old file holds two, two are free. Room is found
// by trying: the new bytes beside the old file fit 2 clusters. Beyond that
// only a caller whose old bytes are superseded, with the replacement
// recorded, lets the old file go first, which fits 3 and a cluster for the
// directory (the room reported says whether it may: beyond that the old
// file stays); when the write then
// fails all the same, the old bytes come back from where they were kept. A
// copy kept aside needs room for it too.
TEST_F(FilePrimitives, FileWriteAllOnANearlyFullVolume)
{
  fake::VolumeOptions options;
  options.cluster_size = 4096;
  esp({}, options);
  const size_t kCluster = static_cast<size_t>(fake::cluster_size("ESP"));
  options.free_bytes = 2 * kCluster;
  const std::string path(kBootmgfw);
  const std::string kept(kBootmBk);
  const std::string old_bytes(2 * kCluster, 'M');
  const std::string no_room = "File " + path + " not replaced: not enough free space\r\n";
  const std::string put_back = "File " + path + " put back after an interrupted replacement\r\n";
  const replacement_origin origin = {c16(u"\\EFI\\Tarvex\\Boot\\vyrldr.efi"), FALSE,
                                     c16(u"\\EFI\\Microsoft\\Boot\\bootm_bk.efi")};
  struct Case {
    const char *name;
    bool old_file;
    old_file_policy policy;
    bool recorded;
    size_t size;
    EFI_STATUS status;
    std::string screen;
    bool new_in_place;
    std::vector<Fault> faults = {};
    bool no_block_size = false;   // the volume reports BlockSize 0
    size_t old_size = 0;          // 0 for two whole clusters
  } cases[] = {
    {"exactly room beside the old file", true, KEEP_OLD_FILE, true, 2 * kCluster, EFI_SUCCESS,
     "", true},
    {"a byte beyond room beside the old file", true, KEEP_OLD_FILE, true, 2 * kCluster + 1,
     EFI_VOLUME_FULL, no_room, false},
    {"superseded, recorded: the room of both but a cluster for the directory", true,
     OLD_FILE_SUPERSEDED, true, 3 * kCluster, EFI_SUCCESS, "", true},
    {"superseded, recorded, a byte beyond", true, OLD_FILE_SUPERSEDED, true, 3 * kCluster + 1,
     EFI_VOLUME_FULL, no_room, false},
    // No division by a cluster of no size: the old file may go first all the same.
    {"superseded, recorded, clusters of no size reported", true, OLD_FILE_SUPERSEDED, true,
     3 * kCluster, EFI_SUCCESS, "", true, {}, true},
    // The room reported was not all there: the old bytes come back from
    // where they were kept.
    {"superseded, recorded, the write after the old file went runs full", true,
     OLD_FILE_SUPERSEDED, true, 3 * kCluster, EFI_VOLUME_FULL, put_back + no_room, false,
     {{Call::FileWrite, 2, EFI_VOLUME_FULL}}},
    // Nothing is written that the record could not tell the next start.
    {"superseded but not recorded: the old file stays", true, OLD_FILE_SUPERSEDED, false,
     2 * kCluster + 1, EFI_OUT_OF_RESOURCES,
     "File " + path + " not changed: the change cannot be recorded 0x80000009\r\n", false},
    {"kept aside: no room for the copy", true, KEEP_OLD_ASIDE, true, kCluster, EFI_VOLUME_FULL,
     no_room, false},
    // A partial last cluster is a whole one, of the old file and the new.
    {"superseded, recorded: the old file's partial last cluster counts whole", true,
     OLD_FILE_SUPERSEDED, true, 3 * kCluster, EFI_SUCCESS, "", true, {}, false,
     2 * kCluster - 1},
    {"superseded, recorded: the new bytes' partial last cluster counts whole", true,
     OLD_FILE_SUPERSEDED, true, 2 * kCluster + 1, EFI_VOLUME_FULL, no_room, false, {}, false,
     kCluster},
    {"no old file, exactly its room", false, OLD_FILE_SUPERSEDED, true, 2 * kCluster,
     EFI_SUCCESS, "", true},
  };
  for (const Case &c : cases) {
    fresh_machine();
    std::vector<std::string> lines = {kept + "=" + old_bytes};
    const std::string old_file_bytes(c.old_size != 0 ? c.old_size : old_bytes.size(), 'M');
    if (c.old_file) {
      lines.push_back(path + "=" + old_file_bytes);
    }
    esp(lines, options);
    if (c.no_block_size) {
      fake::set_reported_block_size("ESP", 0);
    }
    if (!c.recorded) {
      fw().faults.fail(Call::SetVariable, 1, EFI_OUT_OF_RESOURCES);
    }
    inject(c.faults);
    const std::string new_bytes(c.size, 'N');
    EXPECT_EQ(file_write_all(esp_root, c16(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"),
                             new_bytes.data(), new_bytes.size(), c.policy, &origin),
              c.status)
        << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    Tree after = {kept + "=" + old_bytes};
    if (c.new_in_place) {
      after.insert(path + "=" + new_bytes);
    } else if (c.old_file) {
      after.insert(path + "=" + old_file_bytes);
    } else {
      after.insert("\\EFI\\Microsoft\\Boot\\");
    }
    EXPECT_EQ(fake::tree("ESP"), after) << c.name;
    replacement_record record;
    EXPECT_FALSE(read_record(&record)) << c.name << ": the record is cleared";
    expect_nothing_leaked(c.name);
  }
}

// FAT reads a creation date that was never set back as a time its SetInfo
// refuses; the renames pass zero times and replace such a file all the same.
TEST_F(FilePrimitives, FileWriteAllReplacesAFileWithoutACreationDate)
{
  esp({std::string(kBootmgfw) + "=MS"});
  EFI_TIME unset = {};
  unset.Year = 1980;
  unset.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  fake::set_create_time("ESP", kBootmgfw, unset);
  {
    // The record as GetInfo gives it is refused.
    EFI_FILE_PROTOCOL *file = nullptr;
    CHAR16 *name = const_cast<CHAR16 *>(c16(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"));
    ASSERT_EQ(esp_root->Open(esp_root, &file, name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0),
              EFI_SUCCESS);
    std::vector<uint8_t> info(512);
    UINTN size = info.size();
    ASSERT_EQ(file->GetInfo(file, &gEfiFileInfoGuid, &size, info.data()), EFI_SUCCESS);
    const auto *record = reinterpret_cast<const EFI_FILE_INFO *>(info.data());
    EXPECT_EQ(record->CreateTime.Year, 1980);
    EXPECT_EQ(record->CreateTime.Month, 0);
    EXPECT_EQ(file->SetInfo(file, &gEfiFileInfoGuid, size, info.data()), EFI_INVALID_PARAMETER);
    file->Close(file);
  }
  EXPECT_EQ(file_write_all(esp_root, c16(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"), "NEW", 3),
            EFI_SUCCESS);
  EXPECT_EQ(screen(), "");
  EXPECT_EQ(fake::tree("ESP"), (Tree{std::string(kBootmgfw) + "=NEW"}));
}

// The same dates on a file the put-right renames (its old copy, written
// where the clock was not set): renamed, not copied under the name.
TEST_F(FilePrimitives, RenamesPassZeroTimesForDatesNeverSet)
{
  EFI_TIME unset = {};
  unset.Year = 1980;
  unset.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  const std::string aside = std::string(kVyrdrv) + ".old";
  for (const bool modification : {false, true}) {
    const char *name = modification ? "the date of the last change" : "the creation date";
    if (modification && fake::fat_by_default()) {
      continue;   // only the fake sets it
    }
    fresh_machine();
    // Room for a cluster, too little for a copy: the aside copy is renamed
    // into place.
    fake::VolumeOptions full;
    full.free_bytes = 512;
    esp({line(aside.c_str(), "old")}, full);
    if (modification) {
      fake::set_modification_time("ESP", aside, unset);
    } else {
      fake::set_create_time("ESP", aside, unset);
    }
    put_right_interrupted_replacements(esp_root, nullptr);
    EXPECT_EQ(screen(), std::string("File ") + kVyrdrv +
                            " put back after an interrupted replacement\r\n")
        << name;
    EXPECT_EQ(fake::tree("ESP"), (Tree{line(kVyrdrv, "old")})) << name << ": renamed";
    expect_nothing_leaked(name);
  }
}

TEST_F(FilePrimitives, FileWriteAllKeepsAStaleTemporaryFileItCannotDelete)
{
  esp({std::string(kBootmgfw) + "=MS", std::string(kBootmgfwTemp) + "=stale"});
  fw().faults.fail(Call::FileDelete, 1, EFI_WARN_DELETE_FAILURE);
  EXPECT_EQ(file_write_all(esp_root, c16(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"), "NEW", 3),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(screen(), std::string("File ") + kBootmgfwTemp + " delete error 0x2\r\n");
  EXPECT_EQ(fake::tree("ESP"),
            (Tree{std::string(kBootmgfw) + "=MS", std::string(kBootmgfwTemp) + "=stale"}));
}

// Only files are moved aside: a directory in the way goes when it is empty
// and stops the write when it is not.
TEST_F(FilePrimitives, FileWriteAllLeavesADirectoryThatIsNotEmpty)
{
  esp({"\\EFI\\Boot\\bootia32.efi\\inner.txt=x"});
  EXPECT_EQ(file_write_all(esp_root, c16(u"\\EFI\\Boot\\bootia32.efi"), "NEW", 3),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(screen(), "File \\EFI\\Boot\\bootia32.efi delete error 0x2\r\n");
  EXPECT_EQ(fake::tree("ESP"), (Tree{"\\EFI\\Boot\\bootia32.efi\\inner.txt=x"}));
}

// The renames need the files' records: a file system that asks for less
// than a record's fixed part cannot give them, and the old file stays.
TEST_F(FilePrimitives, FileWriteAllWhereTheRecordsSizeQueryIsTooSmall)
{
  esp({std::string(kBootmgfw) + "=MS"});
  fake::set_info_probe_size("ESP", SIZE_OF_EFI_FILE_INFO - 2);
  EXPECT_EQ(file_write_all(esp_root, c16(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"), "NEW", 3),
            EFI_PROTOCOL_ERROR);
  EXPECT_EQ(screen(), std::string("File ") + kBootmgfw + " rename error 0x80000018\r\n");
  EXPECT_EQ(fake::tree("ESP"), (Tree{std::string(kBootmgfw) + "=MS"}));
}

TEST_F(FilePrimitives, FileWriteAllIntoAMissingDirectory)
{
  esp({"\\EFI\\Boot\\"});
  EXPECT_EQ(file_write_all(esp_root, c16(u"\\EFI\\Tarvex\\Boot\\vyr.cfg"), "cfg", 3),
            EFI_NOT_FOUND);
  EXPECT_EQ(screen(), "File \\EFI\\Tarvex\\Boot\\vyr.cfg Open() error 0x8000000E\r\n");
  EXPECT_EQ(fake::tree("ESP"), (Tree{"\\EFI\\Boot\\"}));
}

// Files an earlier failure left beside the path.
TEST_F(FilePrimitives, FileWriteAllAfterAnEarlierFailure)
{
  const std::string path(kBootmgfw);
  const std::string in_place = path + "=MS";
  const std::string aside = std::string(kBootmgfwAside) + "=MS";
  struct Case {
    const char *name;
    std::vector<std::string> before;
    const char *read_only;
    std::vector<Fault> faults;
    uint64_t free_clusters;   // in the clusters the volume reports
    EFI_STATUS status;
    std::string screen;
    Tree after;
  } cases[] = {
    {"a stale aside file that cannot be deleted", {in_place, std::string(kBootmgfwAside) + "=old"},
     nullptr, {{Call::FileDelete, 1, EFI_WARN_DELETE_FAILURE}}, fake::kUnlimited,
     EFI_ACCESS_DENIED, "File " + std::string(kBootmgfwAside) + " delete error 0x2\r\n",
     {in_place, std::string(kBootmgfwAside) + "=old"}},
    // Only the put-right at start brings it back: written over, the old
    // file would be lost unseen (a configuration without its backup).
    {"the old file of an unfinished replacement waits under the aside name", {aside}, nullptr,
     {}, fake::kUnlimited, EFI_ACCESS_DENIED, "File " + path + " Open() error 0x8000000F\r\n",
     {aside}},
    // Deleted, it could free clusters that another file holds now.
    {"a leftover temporary whose clusters are gone stops the write",
     {in_place, std::string(kBootmgfwTemp) + "=stale"}, nullptr,
     {{Call::FileRead, 1, EFI_VOLUME_CORRUPTED}}, fake::kUnlimited, EFI_VOLUME_CORRUPTED,
     "File " + std::string(kBootmgfwTemp) + " delete error 0x8000000A\r\nFile " +
         std::string(kBootmgfwTemp) + " set apart as " + std::string(kBootmgfwTemp) + ".bad\r\n",
     {in_place, std::string(kBootmgfwTemp) + ".bad=stale"}},
  };
  for (const Case &c : cases) {
    fresh_machine();
    esp(c.before);
    if (c.free_clusters != fake::kUnlimited) {
      fake::set_free_bytes("ESP", c.free_clusters * fake::cluster_size("ESP"));
    }
    if (c.read_only != nullptr) {
      fake::set_attributes("ESP", c.read_only, EFI_FILE_READ_ONLY);
    }
    inject(c.faults);
    EXPECT_EQ(file_write_all(esp_root, c16(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"), "NEW", 3),
              c.status)
        << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    EXPECT_EQ(fake::tree("ESP"), c.after) << c.name;
    expect_nothing_leaked(c.name);
  }
}

// Every firmware call that file_write_all makes, failing in turn, from the
// states that a replacement can meet: the path always holds its old or its
// new bytes (the old ones may still wait under the aside name when an
// unfinished replacement left them there), and only the states listed here
// are left. Each listed state is reached.
TEST_F(FilePrimitives, FileWriteAllSurvivesAnySingleFailure)
{
  const std::string p(kBootmgfw);
  const std::string t(kBootmgfwTemp);
  const std::string a(kBootmgfwAside);
  struct Start {
    const char *name;
    std::vector<std::string> before;
    std::vector<Tree> failed;   // what a failure may leave
  } starts[] = {
    {"the old file in place", {p + "=old"}, {{p + "=old"}}},
    {"a new file", {"\\EFI\\Microsoft\\Boot\\"}, {{"\\EFI\\Microsoft\\Boot\\"}}},
    {"leftovers of a finished replacement", {p + "=old", a + "=older", t + "=half"},
     {{p + "=old", a + "=older", t + "=half"}, {p + "=old", t + "=half"}, {p + "=old"}}},
  };
  const Tree new_tree = {p + "=NEW"};
  const Call calls[] = {Call::FileOpen,    Call::FileWrite,  Call::FileFlush,
                        Call::FileGetInfo, Call::FileDelete, Call::FileSetInfo,
                        Call::FileClose,   Call::AllocatePool, Call::FileRead,
                        Call::FileSetPosition};
  for (const Start &start : starts) {
    // The calls of a run that succeeds.
    fresh_machine();
    esp(start.before);
    ASSERT_EQ(file_write_all(esp_root, c16(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"), "NEW", 3),
              EFI_SUCCESS)
        << start.name;
    ASSERT_EQ(fake::tree("ESP"), new_tree) << start.name;
    uint64_t made[static_cast<unsigned>(Call::Count)];
    for (Call call : calls) {
      made[static_cast<unsigned>(call)] = fw().faults.count(call);
    }
    std::set<Tree> reached;
    for (Call call : calls) {
      for (uint64_t nth = 1; nth <= made[static_cast<unsigned>(call)]; nth++) {
        const std::string name = std::string(start.name) + ", " + fake::call_name(call) + " #" +
                                 std::to_string(nth);
        fresh_machine();
        esp(start.before);
        fw().faults.fail(call, nth, EFI_DEVICE_ERROR);
        const EFI_STATUS status =
            file_write_all(esp_root, c16(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"), "NEW", 3);
        const Tree after = fake::tree("ESP");
        if (!EFI_ERROR(status)) {
          EXPECT_EQ(after, new_tree) << name;
        } else {
          EXPECT_NE(std::find(start.failed.begin(), start.failed.end(), after),
                    start.failed.end())
              << name << ": " << testing::PrintToString(after);
          reached.insert(after);
        }
        expect_nothing_leaked(name);
      }
    }
    for (const Tree &state : start.failed) {
      EXPECT_EQ(reached.count(state), 1u) << start.name << ": never left "
                                          << testing::PrintToString(state);
    }
  }
}

// --- file_copy -------------------------------------------------------------

TEST_F(FilePrimitives, FileCopyAcrossVolumes)
{
  esp({std::string(kBootmgfw) + "=Microsoft's", "\\EFI\\Tarvex\\Boot\\"});
  fake::add_volume("USB", {"\\EFI\\Tarvex\\vyrldr_x86.efi=loader"});
  rescue_root = fake::open_root("USB");
  EXPECT_EQ(file_copy(rescue_root, c16(u"\\EFI\\Tarvex\\vyrldr_x86.efi"), esp_root,
                      c16(u"\\EFI\\Tarvex\\Boot\\vyrldr.efi")),
            EFI_SUCCESS);
  EXPECT_EQ(file_copy(rescue_root, c16(u"\\EFI\\Tarvex\\vyrldr_x86.efi"), esp_root,
                      c16(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi")),
            EFI_SUCCESS);
  EXPECT_EQ(fake::tree("ESP"), (Tree{std::string(kBootmgfw) + "=loader",
                                     "\\EFI\\Tarvex\\Boot\\vyrldr.efi=loader"}));
  EXPECT_EQ(fake::tree("USB"), (Tree{"\\EFI\\Tarvex\\vyrldr_x86.efi=loader"}));
  EXPECT_EQ(screen(), "");
}

TEST_F(FilePrimitives, FileCopyFailuresLeaveTheDestination)
{
  struct Case {
    const char *name;
    const char16_t *source;
    std::vector<Fault> faults;
    EFI_STATUS status;
    std::string screen;
  } cases[] = {
    {"source missing", u"\\EFI\\Tarvex\\vyrdrv_x86.efi", {}, EFI_NOT_FOUND, ""},
    {"source unreadable", u"\\EFI\\Tarvex\\vyrldr_x86.efi",
     {{Call::FileRead, 1, EFI_DEVICE_ERROR}}, EFI_DEVICE_ERROR, "Read 0x80000007\r\n"},
    {"destination write fails", u"\\EFI\\Tarvex\\vyrldr_x86.efi",
     {{Call::FileWrite, 1, EFI_VOLUME_FULL}}, EFI_VOLUME_FULL,
     std::string("File ") + kBootmgfw + " not replaced: not enough free space\r\n"},
  };
  for (const Case &c : cases) {
    fresh_machine();
    esp({std::string(kBootmgfw) + "=Microsoft's"});
    fake::add_volume("USB", {"\\EFI\\Tarvex\\vyrldr_x86.efi=loader"});
    rescue_root = fake::open_root("USB");
    inject(c.faults);
    EXPECT_EQ(file_copy(rescue_root, c16(c.source), esp_root,
                        c16(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi")),
              c.status)
        << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    EXPECT_EQ(fake::tree("ESP"), (Tree{std::string(kBootmgfw) + "=Microsoft's"})) << c.name;
    expect_nothing_leaked(c.name);
  }
}

// --- file_delete -----------------------------------------------------------

TEST_F(FilePrimitives, FileDelete)
{
  struct Case {
    const char *name;
    const char16_t *path;
    std::vector<Fault> faults;
    bool read_only_file;
    EFI_STATUS status;
    std::string screen;
    Tree after;
  } cases[] = {
    {"a file", u"\\EFI\\Tarvex\\Boot\\vyrgui.efi", {}, false, EFI_SUCCESS, "",
     {"\\EFI\\Tarvex\\Boot\\vyrdrv.efi=d"}},
    {"any case", u"\\efi\\tarvex\\boot\\VYRGUI.EFI", {}, false, EFI_SUCCESS, "",
     {"\\EFI\\Tarvex\\Boot\\vyrdrv.efi=d"}},
    {"missing", u"\\EFI\\Tarvex\\Boot\\vyrgui.sig", {}, false, EFI_SUCCESS, "",
     {"\\EFI\\Tarvex\\Boot\\vyrdrv.efi=d", "\\EFI\\Tarvex\\Boot\\vyrgui.efi=g"}},
    {"missing directory", u"\\EFI\\Other\\vyrgui.efi", {}, false, EFI_SUCCESS, "",
     {"\\EFI\\Tarvex\\Boot\\vyrdrv.efi=d", "\\EFI\\Tarvex\\Boot\\vyrgui.efi=g"}},
    // A file that cannot be opened is still there: no success for it.
    {"read-only", u"\\EFI\\Tarvex\\Boot\\vyrgui.efi", {}, true, EFI_ACCESS_DENIED,
     "File \\EFI\\Tarvex\\Boot\\vyrgui.efi delete error 0x8000000F\r\n",
     {"\\EFI\\Tarvex\\Boot\\vyrdrv.efi=d", "\\EFI\\Tarvex\\Boot\\vyrgui.efi=g"}},
    {"open fails", u"\\EFI\\Tarvex\\Boot\\vyrgui.efi", {{Call::FileOpen, 1, EFI_DEVICE_ERROR}},
     false, EFI_DEVICE_ERROR,
     "File \\EFI\\Tarvex\\Boot\\vyrgui.efi delete error 0x80000007\r\n",
     {"\\EFI\\Tarvex\\Boot\\vyrdrv.efi=d", "\\EFI\\Tarvex\\Boot\\vyrgui.efi=g"}},
    {"delete refused", u"\\EFI\\Tarvex\\Boot\\vyrgui.efi",
     {{Call::FileDelete, 1, EFI_WARN_DELETE_FAILURE}}, false, EFI_ACCESS_DENIED,
     "File \\EFI\\Tarvex\\Boot\\vyrgui.efi delete error 0x2\r\n",
     {"\\EFI\\Tarvex\\Boot\\vyrdrv.efi=d", "\\EFI\\Tarvex\\Boot\\vyrgui.efi=g"}},
    {"a directory that is not empty", u"\\EFI\\Tarvex\\Boot", {}, false, EFI_ACCESS_DENIED,
     "File \\EFI\\Tarvex\\Boot delete error 0x2\r\n",
     {"\\EFI\\Tarvex\\Boot\\vyrdrv.efi=d", "\\EFI\\Tarvex\\Boot\\vyrgui.efi=g"}},
    {"delete fails", u"\\EFI\\Tarvex\\Boot\\vyrgui.efi",
     {{Call::FileDelete, 1, EFI_DEVICE_ERROR}}, false, EFI_DEVICE_ERROR,
     "File \\EFI\\Tarvex\\Boot\\vyrgui.efi delete error 0x80000007\r\n",
     {"\\EFI\\Tarvex\\Boot\\vyrdrv.efi=d", "\\EFI\\Tarvex\\Boot\\vyrgui.efi=g"}},
    // Its entry may lie over clusters that are free or another file's: the
    // failure is told first, then the file is set apart, never deleted.
    {"a file whose clusters are gone", u"\\EFI\\Tarvex\\Boot\\vyrgui.efi",
     {{Call::FileRead, 1, EFI_VOLUME_CORRUPTED}}, false, EFI_VOLUME_CORRUPTED,
     "File \\EFI\\Tarvex\\Boot\\vyrgui.efi delete error 0x8000000A\r\n"
     "File \\EFI\\Tarvex\\Boot\\vyrgui.efi set apart as \\EFI\\Tarvex\\Boot\\vyrgui.efi.bad\r\n",
     {"\\EFI\\Tarvex\\Boot\\vyrdrv.efi=d", "\\EFI\\Tarvex\\Boot\\vyrgui.efi.bad=g"}},
  };
  for (const Case &c : cases) {
    fresh_machine();
    esp({"\\EFI\\Tarvex\\Boot\\vyrdrv.efi=d", "\\EFI\\Tarvex\\Boot\\vyrgui.efi=g"});
    if (c.read_only_file) {
      fake::set_attributes("ESP", "\\EFI\\Tarvex\\Boot\\vyrgui.efi", EFI_FILE_READ_ONLY);
    }
    inject(c.faults);
    EXPECT_EQ(file_delete(esp_root, c16(c.path)), c.status) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    EXPECT_EQ(fake::tree("ESP"), c.after) << c.name;
    expect_nothing_leaked(c.name);
  }
}

// --- dir_create and create_product_dirs ------------------------------------

TEST_F(FilePrimitives, DirCreate)
{
  struct Case {
    const char *name;
    const char16_t *path;
    bool write_protected;
    EFI_STATUS status;
    std::string screen;
    Tree after;
  } cases[] = {
    {"new", u"\\EFI\\Tarvex", false, EFI_SUCCESS, "", {"\\EFI\\Tarvex\\", "\\EFI\\file=f"}},
    {"already there", u"\\efi", false, EFI_SUCCESS, "", {"\\EFI\\file=f"}},
    {"a plain file of that name", u"\\EFI\\file", false, EFI_SUCCESS, "", {"\\EFI\\file=f"}},
    {"parent missing", u"\\EFI\\Tarvex\\Boot", false, EFI_NOT_FOUND,
     "Directory \\EFI\\Tarvex\\Boot create error 0x8000000E\r\n", {"\\EFI\\file=f"}},
    {"write-protected volume", u"\\EFI\\Tarvex", true, EFI_WRITE_PROTECTED,
     "Directory \\EFI\\Tarvex create error 0x80000008\r\n", {"\\EFI\\file=f"}},
  };
  for (const Case &c : cases) {
    fresh_machine();
    esp({"\\EFI\\file=f"}, {c.write_protected});
    EXPECT_EQ(dir_create(esp_root, c16(c.path)), c.status) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    EXPECT_EQ(fake::tree("ESP"), c.after) << c.name;
    expect_nothing_leaked(c.name);
  }
}

TEST_F(FilePrimitives, CreateProductDirs)
{
  esp({std::string(kBootmgfw) + "=MS"});
  EXPECT_EQ(create_product_dirs(), EFI_SUCCESS);
  const Tree made = {std::string(kBootmgfw) + "=MS", "\\EFI\\Tarvex\\Boot\\"};
  EXPECT_EQ(fake::tree("ESP"), made);

  const uint64_t opens = fw().faults.count(Call::FileOpen);
  EXPECT_EQ(create_product_dirs(), EFI_SUCCESS);
  EXPECT_EQ(fake::tree("ESP"), made);
  EXPECT_EQ(fw().faults.count(Call::FileOpen), opens + 2);   // two look-ups, nothing made
  EXPECT_EQ(screen(), "");
}

TEST_F(FilePrimitives, CreateProductDirsStopsAtTheParent)
{
  esp({std::string(kBootmgfw) + "=MS"}, {true});
  EXPECT_EQ(create_product_dirs(), EFI_WRITE_PROTECTED);
  EXPECT_EQ(screen(), "Directory \\EFI\\Tarvex create error 0x80000008\r\n");
  EXPECT_EQ(fake::tree("ESP"), (Tree{std::string(kBootmgfw) + "=MS"}));
}

// --- firmware that refuses every rename ----------------------------------

// Some firmware (U-Boot before 2025.07) answers every rename with
// EFI_ACCESS_DENIED: a replacement still ends with the new bytes under the
// name and no temporary, told nothing; the start-up puts a driver left
// only as its temporary back by copying it, then deletes the temporary.
TEST_F(FilePrimitives, RenamesRefusedByTheFirmware)
{
  const std::string driver = "\\EFI\\Tarvex\\Boot\\vyrdrv.efi";
  {
    esp({std::string(kBootmgfw) + "=old loader"});
    fw().faults.fail(Call::FileSetInfo, 1, EFI_ACCESS_DENIED, UINT64_MAX);
    EXPECT_EQ(file_write_all(esp_root, c16(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"), "new loader",
                             10),
              EFI_SUCCESS);
    EXPECT_EQ(screen(), "");
    EXPECT_EQ(fake::tree("ESP"), Tree({std::string(kBootmgfw) + "=new loader"}));
    replacement_record record;
    EXPECT_FALSE(read_record(&record)) << "the record is cleared";
    expect_nothing_leaked("a replacement");
  }
  {
    fresh_machine();
    esp({std::string(kBootmgfw) + "=the product's loader",
         std::string(kBootmBk) + "=Microsoft's boot manager", driver + ".tmp=driver"});
    fw().faults.fail(Call::FileSetInfo, 1, EFI_ACCESS_DENIED, UINT64_MAX);
    put_right_interrupted_replacements(esp_root, NULL);
    EXPECT_EQ(screen(), "File " + driver + " put back after an interrupted replacement\r\n");
    EXPECT_EQ(fake::tree("ESP"),
              Tree({std::string(kBootmgfw) + "=the product's loader",
                    std::string(kBootmBk) + "=Microsoft's boot manager", driver + "=driver"}));
    replacement_record record;
    EXPECT_FALSE(read_record(&record)) << "the record is cleared";
    expect_nothing_leaked("the put-right");
  }
}

// --- the record of a change, and the put-right that reads it ---------------

extern "C" EFI_GUID gVyrRescueVariableGuid;

namespace {

const char kConfigPath[] = "\\EFI\\Tarvex\\Boot\\vyr.cfg";
const char kConfigBackup[] = "\\EFI\\Tarvex\\Boot\\0000002A.cfg";
const char kDriverPath[] = "\\EFI\\Tarvex\\Boot\\vyrdrv.efi";
const char kDriverAside[] = "\\EFI\\Tarvex\\Boot\\vyrdrv.efi.old";
const char kDriverTemp[] = "\\EFI\\Tarvex\\Boot\\vyrdrv.efi.tmp";
const char kGuiPath[] = "\\EFI\\Tarvex\\Boot\\vyrgui.efi";
const UINT32 kRecordAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

UINT32 crc_of(const std::string &bytes)
{
  return crc32_update(0, bytes.data(), bytes.size());
}

std::vector<uint8_t> bytes_of(const replacement_record &r)
{
  const auto *p = reinterpret_cast<const uint8_t *>(&r);
  return std::vector<uint8_t>(p, p + sizeof(r));
}

// A record as the product's own writes make it: every byte set, zero but
// what is named.
replacement_record zero_record(UINT8 file)
{
  replacement_record r;
  std::memset(&r, 0, sizeof(r));
  r.version = 2;
  r.file = file;
  return r;
}

// A configuration recovery's record: the stick's new bytes, the old ones
// kept in backup 0x2A.
replacement_record config_record(const std::string &kept)
{
  replacement_record r = zero_record(FILE_CONFIG);
  r.flags = RECORD_REPLACING;
  r.source = ORIGIN_STICK;
  r.kept = ORIGIN_CONFIG_BACKUP;
  r.number = 0x2A;
  r.new_size = 3;
  r.new_crc = crc32_update(0, "new", 3);
  r.kept_size = static_cast<UINT32>(kept.size());
  r.kept_crc = crc32_update(0, kept.data(), kept.size());
  return r;
}

// A bootloader recovery's record of the driver: the stick's new bytes,
// the old ones kept aside.
replacement_record driver_record()
{
  replacement_record r = zero_record(FILE_DRIVER);
  r.flags = RECORD_REPLACING;
  r.source = ORIGIN_STICK;
  r.kept = ORIGIN_ASIDE;
  r.new_size = 3;
  r.new_crc = crc32_update(0, "new", 3);
  r.kept_size = 3;
  r.kept_crc = crc32_update(0, "old", 3);
  return r;
}

// The bytes of each write of the record, in order.
std::vector<std::vector<uint8_t>> record_writes()
{
  std::vector<std::vector<uint8_t>> out;
  for (const auto &w : fake::fw().nvram.writes) {
    if (w.first == u"VyrReplacement") {
      out.push_back(w.second);
    }
  }
  return out;
}

const fake::Variable *stored_record()
{
  return fake::fw().nvram.get(u"VyrReplacement", gVyrRescueVariableGuid);
}

}  // namespace

// The first write of each change names its file by its place, its bytes and
// where the old ones stay, and nothing else: a stack filled with other
// bytes shows through any field or padding left unset (what was typed may
// lie there). The record is cleared when the change is done.
TEST_F(FilePrimitives, TheRecordHoldsWhatItNamesAndZerosElsewhere)
{
  const std::string ms = "Microsoft's";
  const std::string ldr = "the loader";
  struct Case {
    const char *name;
    std::vector<std::string> esp;
    std::vector<std::string> usb;
    std::function<EFI_STATUS()> change;
    replacement_record first;
  };
  replacement_record takeover = zero_record(FILE_WINDOWS_BOOT_MANAGER);
  takeover.source = 1 + FILE_LOADER;
  takeover.kept = 1 + FILE_WINDOWS_BOOT_MANAGER_BACKUP;
  takeover.flags = RECORD_REPLACING | RECORD_HAD_OLD;
  takeover.new_size = ldr.size();
  takeover.new_crc = crc_of(ldr);
  takeover.kept_size = takeover.old_size = ms.size();
  takeover.kept_crc = takeover.old_crc = crc_of(ms);
  replacement_record config = zero_record(FILE_CONFIG);
  config.source = ORIGIN_STICK;
  config.kept = ORIGIN_CONFIG_BACKUP;
  config.number = 0x2A;
  config.flags = RECORD_REPLACING | RECORD_HAD_OLD;
  config.new_size = 3;
  config.new_crc = crc_of("new");
  config.kept_size = config.old_size = 3;
  config.kept_crc = config.old_crc = crc_of("old");
  replacement_record driver = zero_record(FILE_DRIVER);
  driver.source = ORIGIN_STICK;
  driver.kept = ORIGIN_ASIDE;
  driver.flags = RECORD_REPLACING | RECORD_HAD_OLD;
  driver.new_size = 3;
  driver.new_crc = crc_of("new");
  driver.kept_size = driver.old_size = 3;
  driver.kept_crc = driver.old_crc = crc_of("old");
  replacement_record gui = zero_record(FILE_GUI);
  gui.deleting = NAME_FILE;
  gui.gone_size = 3;
  gui.gone_crc = crc_of("gui");
  const Case cases[] = {
    {"bootmgfw.efi from the loader, Microsoft's kept in its backup",
     {line(kBootmgfw, ms), line(kBootmBk, ms), line(kVyrldr, ldr)}, {},
     [] {
       return file_copy(esp_root, c16(u"\\EFI\\Tarvex\\Boot\\vyrldr.efi"), esp_root,
                        c16(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"), OLD_FILE_SUPERSEDED,
                        c16(u"\\EFI\\Microsoft\\Boot\\bootm_bk.efi"));
     },
     takeover},
    {"vyr.cfg from the stick, kept in a backup", {line(kConfigPath, "old"), line(kConfigBackup, "old")},
     {"\\EFI\\Tarvex\\vyr.cfg=new"},
     [] {
       return file_copy(rescue_root, c16(u"\\EFI\\Tarvex\\vyr.cfg"), esp_root,
                        c16(u"\\EFI\\Tarvex\\Boot\\vyr.cfg"), OLD_FILE_SUPERSEDED,
                        c16(u"\\EFI\\Tarvex\\Boot\\0000002A.cfg"));
     },
     config},
    {"the driver from the stick, kept aside", {line(kDriverPath, "old")},
     {"\\EFI\\Tarvex\\vyrdrv" MEDIUM_SUFFIX ".efi=new"},
     [] {
       return file_copy(rescue_root, c16(u"\\EFI\\Tarvex\\vyrdrv" MEDIUM_SUFFIX ".efi"),
                        esp_root, c16(u"\\EFI\\Tarvex\\Boot\\vyrdrv.efi"), KEEP_OLD_ASIDE);
     },
     driver},
    {"a Delete of a file no start needs", {line(kGuiPath, "gui")}, {},
     [] { return file_delete(esp_root, c16(u"\\EFI\\Tarvex\\Boot\\vyrgui.efi")); }, gui},
  };
  for (const Case &c : cases) {
    fresh_machine();
    esp(c.esp);
    fake::add_volume("USB", c.usb);
    rescue_root = fake::open_root("USB");
    ScannedStack stack;
    EFI_STATUS status = EFI_NOT_STARTED;
    stack.run([&] { status = c.change(); }, '\xA5');
    EXPECT_EQ(status, EFI_SUCCESS) << c.name << "\n" << screen();
    const std::vector<std::vector<uint8_t>> writes = record_writes();
    ASSERT_FALSE(writes.empty()) << c.name;
    EXPECT_EQ(writes.front(), bytes_of(c.first)) << c.name;
    for (const std::vector<uint8_t> &w : writes) {
      EXPECT_EQ(w.size(), 44u) << c.name;
    }
    EXPECT_EQ(stored_record(), nullptr) << c.name << ": the record is cleared";
    // Read back as it was written, every field to the last byte.
    ASSERT_EQ(write_record(c.first), EFI_SUCCESS) << c.name;
    replacement_record back;
    std::memset(&back, 0x5A, sizeof(back));
    ASSERT_TRUE(read_record(&back)) << c.name;
    EXPECT_EQ(bytes_of(back), bytes_of(c.first)) << c.name << ": read back";
    ASSERT_EQ(clear_record(), EFI_SUCCESS);
    expect_nothing_leaked(c.name);
  }
}

// The largest size a record holds is one below 4 GiB: all ones stands for
// "any bytes" (a name whose chain a cut freed). A file claiming more is
// not deleted at the start, where its bytes must be recorded first.
TEST_F(FilePrimitives, TheRecordTakesEverySizeOfFat32)
{
  if (fake::fat_by_default()) {
    GTEST_SKIP() << "a claimed size is the fake's own";
  }
  struct Case {
    const char *name;
    uint64_t claimed;
    EFI_STATUS status;
    std::string screen;
    Tree after;
  } cases[] = {
    // Its chain does not reach the size: deleted as a torn one. FAT32's
    // largest file is 4 GiB - 1 bytes; more is no FAT file.
    {"4 GiB - 1 bytes", 0xFFFFFFFFull, EFI_SUCCESS, "", {"\\EFI\\Tarvex\\Boot\\"}},
    {"4 GiB", 0x100000000ull, EFI_BAD_BUFFER_SIZE,
     "File \\EFI\\Tarvex\\Boot\\vyrgui.efi delete error 0x80000004\r\n",
     {"\\EFI\\Tarvex\\Boot\\vyrgui.efi=gui"}},
  };
  for (const Case &c : cases) {
    fresh_machine();
    esp({line(kGuiPath, "gui")});
    fake::set_claimed_size("ESP", kGuiPath, c.claimed);
    EXPECT_EQ(file_delete_before_writes(esp_root, c16(u"\\EFI\\Tarvex\\Boot\\vyrgui.efi")),
              c.status)
        << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    EXPECT_EQ(fake::tree("ESP"), c.after) << c.name;
    EXPECT_EQ(stored_record(), nullptr) << c.name;
    expect_nothing_leaked(c.name);
  }
#if defined(__x86_64__)
  // Bytes beyond what a record can say are never written over a file of
  // the ESP (the buffer is not read).
  fresh_machine();
  esp({line(kBootmgfw, "MS")});
  EXPECT_EQ(file_write_all(esp_root, c16(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"), "x",
                           static_cast<UINTN>(0x100000000ull)),
            EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(screen(), std::string("File ") + kBootmgfw + " write error 0x80000004\r\n");
  EXPECT_EQ(fake::tree("ESP"), (Tree{line(kBootmgfw, "MS")}));
  EXPECT_TRUE(record_writes().empty());
#endif
}

// A variable of the record's name that the product could not have written
// is never obeyed: each of these, obeyed, would write vyr.cfg (or the
// driver) from bytes the ESP holds. Only the well-formed one is.
TEST_F(FilePrimitives, PutRightRefusesARecordTheProductCouldNotHaveWritten)
{
  const Tree before = {line(kConfigBackup, "kept"), line(kGuiPath, "gui")};
  replacement_record valid = config_record("kept");
  const std::string stale = "Warning: stale replacement record dropped\r\n";
  const std::string unknown = "Warning: unknown variable VyrReplacement (attributes 0x3) removed\r\n";
  struct Case {
    const char *name;
    std::function<void(replacement_record &)> change;
    std::string screen;
    UINT32 attributes = kRecordAttributes;
    int size_change = 0;   // bytes cut off (< 0) or added
  };
  const Case cases[] = {
    {"an unknown file", [](replacement_record &r) { r.file = ESP_FILE_COUNT; }, stale},
    // Obeyed, it would be found done.
    {"a replacement of a file no start needs",
     [](replacement_record &r) {
       r.file = FILE_GUI;
       r.kept = ORIGIN_NONE;
       r.new_size = 3;
       r.new_crc = crc_of("gui");
     },
     stale},
    {"a kept copy the product never names for the file",
     [](replacement_record &r) { r.file = FILE_DRIVER; }, stale},
    {"a kept code the product never writes",
     [](replacement_record &r) {
       r.kept = 1 + FILE_GUI;
       r.kept_size = 3;
       r.kept_crc = crc_of("gui");
     },
     stale},
    {"a source code the product never writes",
     [](replacement_record &r) {
       r.source = 1 + FILE_GUI;
       r.new_size = 3;
       r.new_crc = crc_of("gui");
     },
     stale},
    {"an unknown name under Delete", [](replacement_record &r) { r.deleting = NAME_ASIDE + 1; },
     stale},
    {"a Delete alone that names a kept copy",
     [](replacement_record &r) { r.flags = 0; r.deleting = NAME_NONE; }, stale},
    {"another version", [](replacement_record &r) { r.version = 1; }, unknown},
    {"reserved bytes set", [](replacement_record &r) { r.reserved = 1; }, unknown},
    {"a byte short", [](replacement_record &) {}, unknown, kRecordAttributes, -1},
    {"a byte more", [](replacement_record &) {}, unknown, kRecordAttributes, 1},
    {"runtime access", [](replacement_record &) {},
     "Warning: unknown variable VyrReplacement (attributes 0x7) removed\r\n",
     kRecordAttributes | EFI_VARIABLE_RUNTIME_ACCESS},
  };
  for (const Case &c : cases) {
    fresh_machine();
    esp({line(kConfigBackup, "kept"), line(kGuiPath, "gui")});
    replacement_record r = valid;
    c.change(r);
    std::vector<uint8_t> bytes = bytes_of(r);
    bytes.resize(bytes.size() + c.size_change);
    fw().nvram.set(u"VyrReplacement", gVyrRescueVariableGuid, c.attributes, bytes);
    put_right_interrupted_replacements(esp_root, nullptr);
    EXPECT_EQ(screen(), c.screen) << c.name;
    EXPECT_EQ(fake::tree("ESP"), before) << c.name;
    EXPECT_EQ(stored_record(), nullptr) << c.name << ": removed";
    expect_nothing_leaked(c.name);
  }
  // The same record well formed: vyr.cfg back from its backup.
  fresh_machine();
  esp({line(kConfigBackup, "kept"), line(kGuiPath, "gui")});
  fw().nvram.set(u"VyrReplacement", gVyrRescueVariableGuid, kRecordAttributes, bytes_of(valid));
  put_right_interrupted_replacements(esp_root, nullptr);
  EXPECT_EQ(screen(), std::string("File ") + kConfigPath +
                          " put back after an interrupted replacement\r\n");
  EXPECT_EQ(fake::tree("ESP"),
            (Tree{line(kConfigBackup, "kept"), line(kConfigPath, "kept"), line(kGuiPath, "gui")}));
  EXPECT_EQ(stored_record(), nullptr);
}

// A recorded replacement is done, finished or undone, and only a file put
// back is told. Undone from where the old bytes were kept when it can be
// neither finished (the new bytes' source is on a stick that is not
// there) nor left (the file is missing): an aside copy by rename, a backup
// by copy. The record is cleared after, and stays only while the stick
// is needed. Without a record, the names alone decide.
TEST_F(FilePrimitives, PutRightFinishesOrUndoesTheRecordedReplacement)
{
  const std::string vendor = pe_fixture("pe32_vendor");
  const std::string put_back = " put back after an interrupted replacement\r\n";
  const char stick_driver[] = "\\EFI\\Tarvex\\vyrdrv" MEDIUM_SUFFIX ".efi";
  replacement_record driver = driver_record();
  replacement_record driver_had_old = driver;
  driver_had_old.flags |= RECORD_HAD_OLD;
  driver_had_old.old_size = 3;
  driver_had_old.old_crc = crc_of("old");
  replacement_record config = config_record("old");
  struct Case {
    const char *name;
    std::optional<replacement_record> record;
    std::vector<std::string> esp;
    std::vector<std::string> usb;   // no stick when empty
    std::string screen;
    Tree after;
    bool record_stays = false;
    bool no_write = false;   // by rename alone
  };
  const Case cases[] = {
    // Copied, not renamed: a rename cut short would lose the one copy.
    {"the driver undone from its aside copy", driver, {line(kDriverAside, "old")}, {},
     "File " + std::string(kDriverPath) + put_back, {line(kDriverPath, "old")}, false, false},
    {"vyr.cfg undone from its backup", config, {line(kConfigBackup, "old")}, {},
     "File " + std::string(kConfigPath) + put_back,
     {line(kConfigBackup, "old"), line(kConfigPath, "old")}},
    {"a kept copy that is not the old bytes: the record waits for the stick", driver,
     {line(kDriverAside, "other")}, {}, "", {line(kDriverAside, "other")}, true},
    {"finished from the stick", driver, {line(kVyrldr, "ldr")}, {line(stick_driver, "new")},
     "File " + std::string(kDriverPath) + put_back,
     {line(kVyrldr, "ldr"), line(kDriverPath, "new")}},
    {"found done, a leftover beside it", driver,
     {line(kDriverPath, "new"), line(kDriverAside, "old")}, {}, "", {line(kDriverPath, "new")}},
    // The operation failed: the user runs it again.
    {"the old file whole in its place stays, the new bytes at hand", driver_had_old,
     {line(kDriverPath, "old")}, {line(stick_driver, "new")}, "", {line(kDriverPath, "old")}},
    {"no record: the loader back from its copy in bootmgfw.efi", std::nullopt,
     {line(kBootmgfw, vendor), line(kDriverPath, "driver")}, {},
     "File " + std::string(kVyrldr) + put_back,
     {line(kBootmgfw, vendor), line(kDriverPath, "driver"), line(kVyrldr, vendor)}},
    // What a create that failed leaves: never the file a start needs.
    {"no record: an empty temporary is not the missing driver", std::nullopt,
     {line(kDriverTemp, ""), line(kVyrldr, "ldr")}, {}, "",
     {line(kDriverTemp, ""), line(kVyrldr, "ldr")}},
    {"no record: the driver back from its temporary, the aside copy goes", std::nullopt,
     {line(kDriverTemp, "new"), line(kDriverAside, "old")}, {},
     "File " + std::string(kDriverPath) + put_back, {line(kDriverPath, "new")}},
  };
  for (const Case &c : cases) {
    fresh_machine();
    esp(c.esp);
    if (!c.usb.empty()) {
      fake::add_volume("USB", c.usb);
      rescue_root = fake::open_root("USB");
    }
    if (c.record) {
      ASSERT_EQ(write_record(*c.record), EFI_SUCCESS);
    }
    const uint64_t writes = fw().faults.count(Call::FileWrite);
    put_right_interrupted_replacements(esp_root, rescue_root);
    EXPECT_EQ(screen(), c.screen) << c.name;
    EXPECT_EQ(fake::tree("ESP"), c.after) << c.name;
    const fake::Variable *left = stored_record();
    EXPECT_EQ(left != nullptr, c.record_stays) << c.name;
    if (left != nullptr && c.record) {
      EXPECT_EQ(left->data, bytes_of(*c.record)) << c.name << ": the record as it was";
    }
    if (c.no_write) {
      EXPECT_EQ(fw().faults.count(Call::FileWrite), writes) << c.name << ": renamed";
    }
    expect_nothing_leaked(c.name);
  }
}

// A rename into place cut short leaves the new driver under no name and
// the old one aside; with the stick there its new bytes are at hand. The
// driver must be in place after the put-right, its old or new bytes.
TEST_F(FilePrimitives, PutRightFinishesFromTheStickWhileTheOldFileWaitsAside)
{
  esp({line(kDriverAside, "old"), line(kVyrldr, "ldr")});
  fake::add_volume("USB", {"\\EFI\\Tarvex\\vyrdrv" MEDIUM_SUFFIX ".efi=new"});
  rescue_root = fake::open_root("USB");
  replacement_record driver = driver_record();
  ASSERT_EQ(write_record(driver), EFI_SUCCESS);
  put_right_interrupted_replacements(esp_root, rescue_root);
  EXPECT_EQ(screen(), std::string("File ") + kDriverPath +
                          " put back after an interrupted replacement\r\n");
  const std::optional<std::string> in_place = fake::file_bytes("ESP", kDriverPath);
  EXPECT_TRUE(in_place == std::string("new") || in_place == std::string("old"))
      << testing::PrintToString(fake::tree("ESP"));
  EXPECT_EQ(stored_record(), nullptr);
}

// A rename of the temporary into place cut after its long-name entries
// went: the new bytes stand under the 8.3 alias alone, the name is free,
// and the stick with the source is not there. The file must be back under
// its name from the alias, not left for the stick (seen with the loader on
// 4 KiB clusters, whose start then fell to the next boot entry).
TEST_F(FilePrimitives, PutRightFinishesFromATemporaryLeftUnderItsShortAlias)
{
  esp({"\\EFI\\Tarvex\\Boot\\VYRLDR~1.TMP=new", line(kDriverPath, "drv")});
  replacement_record loader = zero_record(FILE_LOADER);
  loader.flags = RECORD_REPLACING;
  loader.source = ORIGIN_STICK;
  loader.new_size = 3;
  loader.new_crc = crc32_update(0, "new", 3);
  ASSERT_EQ(write_record(loader), EFI_SUCCESS);
  put_right_interrupted_replacements(esp_root, nullptr);
  EXPECT_EQ(fake::tree("ESP"), (Tree{line(kDriverPath, "drv"), line(kVyrldr, "new")}));
  EXPECT_EQ(screen(), std::string("File ") + kVyrldr +
                          " put back after an interrupted replacement\r\n");
  EXPECT_EQ(stored_record(), nullptr);
  expect_nothing_leaked("the alias");
}

// A write under the name that failed (the temporary's rename refused, no
// room left for the bytes) leaves an empty file there when the record
// refuses its Delete: the whole temporary beside it is the file, with the
// record or without it, and the empty one goes.
TEST_F(FilePrimitives, AnEmptyFileLeavesItsNameToTheWholeTemporary)
{
  const std::string temp = std::string(kBootmgfw) + ".tmp";
  for (const bool recorded : {false, true}) {
    const char *name = recorded ? "with the record" : "without a record";
    fresh_machine();
    esp({line(kBootmgfw, ""), line(temp.c_str(), "ldr"), line(kBootmBk, "ms")});
    if (recorded) {
      replacement_record r = zero_record(FILE_WINDOWS_BOOT_MANAGER);
      r.flags = RECORD_REPLACING | RECORD_HAD_OLD;
      r.source = 1 + FILE_LOADER;
      r.new_size = 3;
      r.new_crc = crc_of("ldr");
      r.old_size = 2;
      r.old_crc = crc_of("ms");
      ASSERT_EQ(write_record(r), EFI_SUCCESS) << name;
    }
    put_right_interrupted_replacements(esp_root, nullptr);
    EXPECT_EQ(fake::file_bytes("ESP", kBootmgfw), std::optional<std::string>("ldr")) << name;
    EXPECT_FALSE(fake::file_bytes("ESP", temp).has_value()) << name;
    EXPECT_EQ(screen().find("stale"), std::string::npos) << name << ": " << screen();
    EXPECT_EQ(stored_record(), nullptr) << name;
  }
}

// A record the put-right must leave (here its file cannot be looked up)
// still tells the next start what was under way: the proof that changes
// can be recorded, made before a stick operation, must neither write over
// it nor clear it, or the operation must not go on.
TEST_F(FilePrimitives, PrepareEspChangesKeepsARecordThePutRightLeft)
{
  esp({line(kGuiPath, "gui")});
  replacement_record torn = zero_record(FILE_GUI);
  torn.deleting = NAME_FILE;
  torn.gone_size = 3;
  torn.gone_crc = crc_of("gui");
  ASSERT_EQ(write_record(torn), EFI_SUCCESS);
  fw().faults.fail(Call::FileOpen, 1, EFI_DEVICE_ERROR);
  const EFI_STATUS status = prepare_esp_changes(esp_root, nullptr);
  const fake::Variable *left = stored_record();
  EXPECT_TRUE(EFI_ERROR(status) || (left != nullptr && left->data == bytes_of(torn)))
      << "status " << status << ", record " << (left != nullptr ? "changed" : "gone");
}
