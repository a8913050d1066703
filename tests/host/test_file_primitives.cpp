// Whole-file primitives on fake FAT volumes: the console text,
// the whole tree afterwards, and nothing leaked on any path.
#include "fake/firmware_test.h"

#include <algorithm>

#include "esp/file_primitives.h"
#include "esp/interrupted_replacement.h"
#include "esp/replacement_record.h"
#include "esp/volumes.h"
#include "esp_layout.h"
#include "fake/file_system.h"
#include "fake/images.h"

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
    {"no old file, exactly its room", false, OLD_FILE_SUPERSEDED, true, 2 * kCluster,
     EFI_SUCCESS, "", true},
  };
  for (const Case &c : cases) {
    fresh_machine();
    std::vector<std::string> lines = {kept + "=" + old_bytes};
    if (c.old_file) {
      lines.push_back(path + "=" + old_bytes);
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
      after.insert(path + "=" + old_bytes);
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
