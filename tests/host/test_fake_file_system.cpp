// The fake volumes answer as the FAT driver of real firmware does; later
// tests lean on these answers.
#include "fake/firmware_test.h"

#include <cstring>
#include <functional>

#include "fake/file_system.h"

using fake::Call;
using fake::Tree;

namespace {

// The three mode combinations that Open accepts. Write without read, or create without write, is
// refused, as the table in OpenFollowsTheFatDriver shows.
constexpr UINT64 R = EFI_FILE_MODE_READ;
constexpr UINT64 RW = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
constexpr UINT64 RWC = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;

// Open takes a path that is not const, hence the cast. The path may start at the root or be
// relative to the handle in from, and the status goes back as it is so that tests can expect
// failures.
EFI_STATUS open(EFI_FILE_PROTOCOL *from, const char16_t *path, UINT64 mode, UINT64 attributes,
                EFI_FILE_PROTOCOL **file)
{
  return from->Open(from, file, const_cast<CHAR16 *>(c16(path)), mode, attributes);
}

// The name is the variable-length tail of the record, so it is read up to its terminator from
// within the caller's buffer. The copy returned outlives that buffer.
std::u16string name_of(const EFI_FILE_INFO *info)
{
  return reinterpret_cast<const char16_t *>(info->FileName);
}

}  // namespace

class FakeFileSystem : public FirmwareTest {
 protected:
  // Opened by volume() and left open for the whole test, which is why the tests expect a count of
  // one open file once their own handles are closed.
  EFI_FILE_PROTOCOL *root = nullptr;
  void volume(const std::vector<std::string> &lines, const fake::VolumeOptions &options = {})
  {
    fake::add_volume("ESP", lines, options);
    root = fake::open_root("ESP");
  }
};

TEST_F(FakeFileSystem, SetUpLinesComeBackAsTheTree)
{
  // A line with an equals sign is a file and its bytes; one that ends in a backslash is a
  // directory. The last line gives its length, 7, because its contents include a zero byte that
  // would otherwise end the string.
  const Tree lines = {"\\EFI\\Boot\\bootia32.efi=abc", "\\EFI\\Tarvex\\Boot\\",
                      std::string("\\bin=\0\xff", 7)};
  volume({lines.begin(), lines.end()});
  EXPECT_EQ(fake::tree("ESP"), lines);
  // Lookup ignores case, and a directory has no bytes to give, which is not the same as an empty
  // file.
  EXPECT_EQ(fake::file_bytes("ESP", "\\efi\\boot\\BOOTIA32.EFI"), "abc");
  EXPECT_EQ(fake::file_bytes("ESP", "\\EFI\\Tarvex"), std::nullopt);
}

TEST_F(FakeFileSystem, OpenFollowsTheFatDriver)
{
  // The attributes matter when a file may be created: the rows with read-only or an unknown bit
  // together with RWC are refused before anything is made.
  struct Case {
    const char16_t *path;
    UINT64 mode;
    UINT64 attributes;
    EFI_STATUS status;
  } cases[] = {
    {u"\\efi\\BOOT\\BOOTIA32.EFI", R, 0, EFI_SUCCESS},
    {u"\\EFI\\Boot\\bootia32.efi. ", R, 0, EFI_SUCCESS},   // trailing dots and blanks go
    {u"\\EFI\\Boot\\..\\ro.txt", R, 0, EFI_SUCCESS},
    {u"\\", R, 0, EFI_SUCCESS},
    {u"\\EFI\\Empty", RW, 0, EFI_SUCCESS},                  // a directory opens for writing
    {u"\\EFI\\missing", R, 0, EFI_NOT_FOUND},
    {u"\\EFI\\missing\\x", RWC, 0, EFI_NOT_FOUND},
    {u"\\EFI\\Boot\\bootia32.efi\\x", R, 0, EFI_NOT_FOUND},
    {u"\\EFI\\Boot\\bootia32.efi\\", R, 0, EFI_NOT_FOUND},
    {u"", R, 0, EFI_INVALID_PARAMETER},
    {u"\\..", R, 0, EFI_INVALID_PARAMETER},
    {u"\\EFI\\a*b", RWC, 0, EFI_INVALID_PARAMETER},
    {u"\\EFI\\new\\", RWC, 0, EFI_INVALID_PARAMETER},
    {u"\\EFI\\x", EFI_FILE_MODE_WRITE, 0, EFI_INVALID_PARAMETER},
    {u"\\EFI\\x", EFI_FILE_MODE_CREATE | R, 0, EFI_INVALID_PARAMETER},
    {u"\\EFI\\x", RWC, EFI_FILE_READ_ONLY, EFI_INVALID_PARAMETER},
    {u"\\EFI\\x", RWC, 0x100, EFI_INVALID_PARAMETER},
    {u"\\EFI\\ro.txt", RW, 0, EFI_ACCESS_DENIED},
    {u"\\EFI\\RO.TXT", RWC, 0, EFI_ACCESS_DENIED},           // create opens what is there
  };
  const std::vector<std::string> lines = {"\\EFI\\Boot\\bootia32.efi=abc", "\\EFI\\ro.txt=r",
                                          "\\EFI\\Empty\\"};
  volume(lines);
  // The attribute is set separately, since the set-up lines carry only paths and contents.
  fake::set_attributes("ESP", "\\EFI\\ro.txt", EFI_FILE_READ_ONLY);
  for (const Case &c : cases) {
    const std::string name = fake::to_utf8(c.path) + " mode " + std::to_string(c.mode);
    EFI_FILE_PROTOCOL *file = nullptr;
    EXPECT_EQ(open(root, c.path, c.mode, c.attributes, &file), c.status) << name;
    // Only a successful open hands out a handle that has to be closed.
    if (!EFI_ERROR(c.status)) {
      file->Close(file);
    }
  }
  // Several rows ask for creation and are refused, or find the file already there, so the volume
  // must look just as it was set up.
  EXPECT_EQ(fake::tree("ESP"), Tree(lines.begin(), lines.end()));
  EXPECT_EQ(fake::open_file_count(), 1u);
}

TEST_F(FakeFileSystem, CreateKeepsTheCaseAndOpensWhatExists)
{
  volume({"\\EFI\\Boot\\bootia32.efi=abc"});
  EFI_FILE_PROTOCOL *file;
  // The directories are found without regard to case and keep their stored spelling, while the new
  // file takes the spelling given: the tree shows \EFI\Boot\New.Txt.
  ASSERT_EQ(open(root, u"\\efi\\BOOT\\New.Txt", RWC, 0, &file), EFI_SUCCESS);
  file->Close(file);
  // Create mode on an existing file neither empties nor renames it; its bytes are still abc at the
  // end.
  ASSERT_EQ(open(root, u"\\EFI\\Boot\\BOOTIA32.efi", RWC, 0, &file), EFI_SUCCESS);
  file->Close(file);
  ASSERT_EQ(open(root, u"\\EFI\\Tarvex", RWC, EFI_FILE_DIRECTORY, &file), EFI_SUCCESS);
  EFI_FILE_PROTOCOL *inner;
  ASSERT_EQ(open(file, u"Boot", RWC, EFI_FILE_DIRECTORY, &inner), EFI_SUCCESS);   // relative
  inner->Close(inner);
  file->Close(file);
  // \EFI\Tarvex has no line of its own, because the directory below it already implies it.
  EXPECT_EQ(fake::tree("ESP"), (Tree{"\\EFI\\Boot\\bootia32.efi=abc", "\\EFI\\Boot\\New.Txt=",
                                     "\\EFI\\Tarvex\\Boot\\"}));
}

TEST_F(FakeFileSystem, WriteProtectedVolumeOpensForReadingOnly)
{
  // The first option is write protection. Opening for writing fails on an existing file and on a
  // new one alike.
  volume({"\\a=1"}, {true});
  EFI_FILE_PROTOCOL *file;
  EXPECT_EQ(open(root, u"\\a", RW, 0, &file), EFI_WRITE_PROTECTED);
  EXPECT_EQ(open(root, u"\\b", RWC, 0, &file), EFI_WRITE_PROTECTED);
  ASSERT_EQ(open(root, u"\\a", R, 0, &file), EFI_SUCCESS);
  UINTN size = 1;
  // The handle is open for reading only, but the answer names the volume's protection.
  EXPECT_EQ(file->Write(file, &size, const_cast<char *>("x")), EFI_WRITE_PROTECTED);
  file->Close(file);
}

TEST_F(FakeFileSystem, ReadWriteAndPositions)
{
  // The second option is the free room, here 4 bytes. The 3 bytes of the set-up file are not taken
  // from it.
  volume({"\\a=abc"}, {false, 4});
  EFI_FILE_PROTOCOL *file;
  ASSERT_EQ(open(root, u"\\a", RW, 0, &file), EFI_SUCCESS);
  char buffer[16] = {};
  UINTN size = sizeof(buffer);
  ASSERT_EQ(file->Read(file, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(std::string(buffer, size), "abc");
  size = sizeof(buffer);
  EXPECT_EQ(file->Read(file, &size, buffer), EFI_SUCCESS);   // at the end: nothing
  EXPECT_EQ(size, 0u);
  // SetPosition accepts a place past the end, 5 in a file of 3 bytes. It is the read from there
  // that fails, while a write makes the file longer.
  ASSERT_EQ(file->SetPosition(file, 5), EFI_SUCCESS);
  size = 1;
  EXPECT_EQ(file->Read(file, &size, buffer), EFI_DEVICE_ERROR);   // past the end
  size = 1;
  ASSERT_EQ(file->Write(file, &size, const_cast<char *>("z")), EFI_SUCCESS);   // fills the gap
  EXPECT_EQ(fake::file_bytes("ESP", "\\a"), std::string("abc\0\0z", 6));
  // The write at position 5 takes the file from 3 bytes to 6: two zeros for the gap and the one
  // written. Of the 4 free bytes 1 is left, so the 2 bytes tried next do not fit.
  EXPECT_EQ(fake::free_bytes("ESP"), 1u);
  size = 2;
  EXPECT_EQ(file->Write(file, &size, const_cast<char *>("no")), EFI_VOLUME_FULL);
  EXPECT_EQ(size, 0u);   // nothing written
  EXPECT_EQ(fake::file_bytes("ESP", "\\a"), std::string("abc\0\0z", 6));
  // Only the bytes that moved count.
  EXPECT_EQ(fake::file_traffic().read, 3u);
  // The two zeros that filled the gap are not counted, nor is the write that was refused.
  EXPECT_EQ(fake::file_traffic().written, 1u);
  // The largest position is a request for the end of the file, not a real offset, so GetPosition
  // answers 6.
  ASSERT_EQ(file->SetPosition(file, UINT64_MAX), EFI_SUCCESS);
  UINT64 position = 0;
  ASSERT_EQ(file->GetPosition(file, &position), EFI_SUCCESS);
  EXPECT_EQ(position, 6u);
  EXPECT_EQ(file->Flush(file), EFI_SUCCESS);
  EXPECT_EQ(file->Delete(file), EFI_SUCCESS);
  // The 1 byte left plus the 6 of the file. That is more than the 4 at the start, because the
  // file's first 3 bytes come back too.
  EXPECT_EQ(fake::free_bytes("ESP"), 7u);   // the file's room comes back
}

TEST_F(FakeFileSystem, GetInfoAndDirectoryListing)
{
  volume({"\\EFI\\Boot\\bootia32.efi=abc", "\\EFI\\Boot\\Sub\\"}, {false, 1000, "RESCUE"});
  EFI_FILE_PROTOCOL *file;
  ASSERT_EQ(open(root, u"\\EFI\\BOOT\\BOOTIA32.EFI", R, 0, &file), EFI_SUCCESS);
  // Asking with no buffer yields the size needed. For the name that is 12 characters and the
  // terminator, 26 bytes, after the fixed part.
  UINTN size = 0;
  EXPECT_EQ(file->GetInfo(file, &gEfiFileInfoGuid, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, SIZE_OF_EFI_FILE_INFO + sizeof(u"bootia32.efi"));
  std::vector<uint8_t> buffer(size);
  // One byte short must fail as well. The refusal writes the needed size back, which is why the
  // next call can use the variable without setting it again.
  size--;
  EXPECT_EQ(file->GetInfo(file, &gEfiFileInfoGuid, &size, buffer.data()), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(file->GetInfo(file, &gEfiFileInfoGuid, &size, buffer.data()), EFI_SUCCESS);
  const auto *info = reinterpret_cast<const EFI_FILE_INFO *>(buffer.data());
  EXPECT_EQ(info->Size, size);
  EXPECT_EQ(info->FileSize, 3u);
  EXPECT_EQ(info->Attribute, static_cast<UINT64>(EFI_FILE_ARCHIVE));   // written: to back up
  EXPECT_EQ(name_of(info), u"bootia32.efi");   // as stored, not as asked

  size = 0;
  // The volume's record is asked for through an ordinary file handle; the root is not needed. Its
  // length depends on the label, so it is queried first too.
  ASSERT_EQ(file->GetInfo(file, &gEfiFileSystemInfoGuid, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  buffer.resize(size);
  ASSERT_EQ(file->GetInfo(file, &gEfiFileSystemInfoGuid, &size, buffer.data()), EFI_SUCCESS);
  const auto *fs = reinterpret_cast<const EFI_FILE_SYSTEM_INFO *>(buffer.data());
  EXPECT_EQ(fs->FreeSpace, 1000u);
  EXPECT_FALSE(fs->ReadOnly);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(fs->VolumeLabel)), u"RESCUE");
  file->Close(file);

  ASSERT_EQ(open(root, u"\\EFI\\Boot", R, 0, &file), EFI_SUCCESS);
  std::vector<std::u16string> names;
  for (;;) {
    uint8_t entry[256];
    // Far too little for an entry, so each entry is first refused and then read with the size the
    // refusal reported. If the refusal moved the listing on, names would be missing below. At the
    // end the read succeeds with size 0 instead.
    size = 10;
    const EFI_STATUS status = file->Read(file, &size, entry);
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(size, 0u);   // the end
      break;
    }
    ASSERT_EQ(status, EFI_BUFFER_TOO_SMALL);   // and the listing stays put
    ASSERT_EQ(file->Read(file, &size, entry), EFI_SUCCESS);
    names.push_back(name_of(reinterpret_cast<EFI_FILE_INFO *>(entry)));
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u"bootia32.efi", u"Sub"}));
  file->Close(file);
}

TEST_F(FakeFileSystem, SetInfoRenamesAndResizes)
{
  volume({"\\d\\a.txt=hello", "\\d\\c.txt=c", "\\e\\"}, {false, 2});
  EFI_FILE_PROTOCOL *file;
  ASSERT_EQ(open(root, u"\\d\\a.txt", RW, 0, &file), EFI_SUCCESS);
  // The file is captured by reference, so the same helper works on the handle opened later. The
  // buffer starts as zeros, which leaves the times at zero, meaning they are to be kept, and the
  // attributes clear.
  auto set = [&](const char16_t *name, UINT64 file_size) {
    std::vector<uint8_t> buffer(SIZE_OF_EFI_FILE_INFO + (std::char_traits<char16_t>::length(name) + 1) * 2);
    auto *info = reinterpret_cast<EFI_FILE_INFO *>(buffer.data());
    info->Size = buffer.size();
    info->FileSize = file_size;
    std::memcpy(info->FileName, name, buffer.size() - SIZE_OF_EFI_FILE_INFO);
    return file->SetInfo(file, &gEfiFileInfoGuid, buffer.size(), info);
  };
  // Names are compared without regard to case, so C.TXT collides with c.txt.
  EXPECT_EQ(set(u"C.TXT", 5), EFI_ACCESS_DENIED);   // another file has the name
  EXPECT_EQ(set(u"B.txt", 5), EFI_SUCCESS);
  // The same name again is no conflict with itself. Cutting 5 bytes to 2 gives 3 back, so 5 are
  // free; growing to 9 would need 7.
  EXPECT_EQ(set(u"B.txt", 2), EFI_SUCCESS);
  EXPECT_EQ(set(u"B.txt", 9), EFI_VOLUME_FULL);     // 3 bytes freed, 2 more were free
  EXPECT_EQ(set(u"\\e\\moved", 2), EFI_SUCCESS);   // a path from the root moves it
  file->Close(file);
  // The refused resize left the file at 2 bytes, so he is what arrives in the other directory.
  EXPECT_EQ(fake::tree("ESP"), (Tree{"\\d\\c.txt=c", "\\e\\moved=he"}));

  ASSERT_EQ(open(root, u"\\d\\c.txt", R, 0, &file), EFI_SUCCESS);
  EXPECT_EQ(set(u"x.txt", 1), EFI_ACCESS_DENIED);   // not on a read-only handle
  file->Close(file);
}

TEST_F(FakeFileSystem, DeleteClosesTheHandleAndWarnsWhenItCannot)
{
  volume({"\\d\\a=1"});
  // The rows share one volume and their order matters: the directory can go only after the fourth
  // row has deleted the file in it.
  struct Case {
    const char16_t *path;
    UINT64 mode;
    EFI_STATUS status;
  } cases[] = {
    {u"\\d\\a", R, EFI_WARN_DELETE_FAILURE},   // opened read-only
    {u"\\d", RW, EFI_WARN_DELETE_FAILURE},     // not empty
    {u"\\", RW, EFI_WARN_DELETE_FAILURE},      // the root
    {u"\\d\\a", RW, EFI_SUCCESS},
    {u"\\d", RW, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    EFI_FILE_PROTOCOL *file;
    ASSERT_EQ(open(root, c.path, c.mode, 0, &file), EFI_SUCCESS);
    EXPECT_EQ(file->Delete(file), c.status) << fake::to_utf8(c.path);
    // The handle is gone even when Delete answers with a warning, so only the fixture's root is
    // left. A caller must not close it again: the fake ends the scenario if it does.
    EXPECT_EQ(fake::open_file_count(), 1u);
    EXPECT_THROW(file->Close(file), fake::ScenarioEnd) << "a deleted handle is closed";
  }
  EXPECT_EQ(fake::tree("ESP"), Tree{});
}

TEST_F(FakeFileSystem, FaultsAndTheLeakReport)
{
  volume({"\\EFI\\Boot\\bootia32.efi=abc"});
  // Opening the root does not count as a FileOpen here: the first open below succeeds and the
  // second gets the fault.
  fw().faults.fail(Call::FileOpen, 2, EFI_NO_MEDIA);
  EFI_FILE_PROTOCOL *file;
  EFI_FILE_PROTOCOL *second;
  ASSERT_EQ(open(root, u"\\EFI\\Boot\\bootia32.efi", R, 0, &file), EFI_SUCCESS);
  EXPECT_EQ(open(root, u"\\EFI\\Boot\\bootia32.efi", R, 0, &second), EFI_NO_MEDIA);
  // The report gives the volume, the path and the mode. The root is open too but is not listed.
  EXPECT_EQ(fake::leaked_files({}), "  ESP:\\EFI\\Boot\\bootia32.efi (open #2, read-only)\n");
  // Handles passed in are expected to be open and are left out of the report.
  EXPECT_EQ(fake::leaked_files({file}), "");
  file->Close(file);
}

// Each refusal of EDK II's FatSetFileInfo, one rule a row, from a record
// that changes nothing (the file's own, times zero) but what the row says.
TEST_F(FakeFileSystem, SetInfoRefusesWhatFatRefuses)
{
  // As FAT reports it: even seconds, no time zone.
  const EFI_TIME kept = {2021, 3, 4, 5, 6, 8, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
  // Starts from zeros, so the fields not passed, the padding among them, are defined.
  auto time = [](UINT16 y, UINT8 mo, UINT8 d, UINT8 h, UINT8 mi, UINT8 s, UINT32 ns) {
    EFI_TIME t = {};
    t.Year = y;
    t.Month = mo;
    t.Day = d;
    t.Hour = h;
    t.Minute = mi;
    t.Second = s;
    t.Nanosecond = ns;
    return t;
  };
  // The name is kept apart from the fixed part because a row may change its length; the buffer is
  // put together only after the edit. A size of 0 means the whole buffer.
  struct Record {
    EFI_FILE_INFO info;
    std::u16string name;
    size_t size;   // the buffer size passed
  };
  // set_up changes the machine once the file is open, and edit then breaks one rule in a record
  // that is otherwise valid.
  struct Case {
    const char *rule;
    const char16_t *path;
    UINT64 mode;
    std::function<void()> set_up;
    std::function<void(Record &)> edit;
    EFI_STATUS status;
  };
  // A file left open below a directory by the row that needs one.
  EFI_FILE_PROTOCOL *inner = nullptr;
  // The table is built before the first volume exists. The row that opens a second file therefore
  // reads root when its lambda runs, not when it is made.
  const Case cases[] = {
    {"the root never changes", u"\\", RW, [] {}, [](Record &) {}, EFI_ACCESS_DENIED},
    {"a buffer without room for a name", u"\\d\\a.txt", RW, [] {},
     [](Record &r) { r.size = SIZE_OF_EFI_FILE_INFO + 1; }, EFI_BAD_BUFFER_SIZE},
    {"a record larger than its buffer", u"\\d\\a.txt", RW, [] {},
     [](Record &r) { r.info.Size = 0x1000; }, EFI_BAD_BUFFER_SIZE},
    {"a creation time before 1980", u"\\d\\a.txt", RW, [] {},
     [&](Record &r) { r.info.CreateTime = time(1979, 12, 31, 23, 59, 58, 0); },
     EFI_INVALID_PARAMETER},
    {"the creation date FAT leaves 0, as it reads back", u"\\d\\a.txt", RW, [] {},
     [&](Record &r) { r.info.CreateTime = time(1980, 0, 0, 0, 0, 0, 0); },
     EFI_INVALID_PARAMETER},
    {"29 February of a year that is not leap", u"\\d\\a.txt", RW, [] {},
     [&](Record &r) { r.info.ModificationTime = time(2023, 2, 29, 12, 0, 0, 0); },
     EFI_INVALID_PARAMETER},
    {"hour 24", u"\\d\\a.txt", RW, [] {},
     [&](Record &r) { r.info.ModificationTime = time(2023, 1, 1, 24, 0, 0, 0); },
     EFI_INVALID_PARAMETER},
    {"a nanosecond count of a whole second", u"\\d\\a.txt", RW, [] {},
     [&](Record &r) { r.info.ModificationTime = time(2023, 1, 1, 0, 0, 0, 1000000000); },
     EFI_INVALID_PARAMETER},
    {"29 February of a leap year is a time", u"\\d\\a.txt", RW, [] {},
     [&](Record &r) { r.info.ModificationTime = time(2024, 2, 29, 23, 59, 59, 999999999); },
     EFI_SUCCESS},
    {"the last access time is not looked at", u"\\d\\a.txt", RW, [] {},
     [&](Record &r) { r.info.LastAccessTime = time(1900, 13, 40, 99, 99, 99, 0); },
     EFI_SUCCESS},
    {"attribute bits beyond the valid ones", u"\\d\\a.txt", RW, [] {},
     [](Record &r) { r.info.Attribute |= 0x100; }, EFI_INVALID_PARAMETER},
    {"a file does not become a directory", u"\\d\\a.txt", RW, [] {},
     [](Record &r) { r.info.Attribute |= EFI_FILE_DIRECTORY; }, EFI_ACCESS_DENIED},
    {"a name with a character FAT refuses", u"\\d\\a.txt", RW, [] {},
     [](Record &r) { r.name = u"a*b.txt"; }, EFI_INVALID_PARAMETER},
    {"another file's name", u"\\d\\a.txt", RW, [] {}, [](Record &r) { r.name = u"B.TXT"; },
     EFI_ACCESS_DENIED},
    {"a read-only file keeps its name", u"\\d\\a.txt", R,
     [] { fake::set_attributes("ESP", "\\d\\a.txt", EFI_FILE_READ_ONLY); },
     [](Record &r) { r.name = u"c.txt"; }, EFI_ACCESS_DENIED},
    {"a read-only file keeps its size", u"\\d\\a.txt", R,
     [] { fake::set_attributes("ESP", "\\d\\a.txt", EFI_FILE_READ_ONLY); },
     [](Record &r) { r.info.FileSize = 2; }, EFI_ACCESS_DENIED},
    {"a directory with a file open below it keeps its name", u"\\d", RW,
     [&] { ASSERT_EQ(open(root, u"\\d\\b.txt", R, 0, &inner), EFI_SUCCESS); },
     [](Record &r) { r.name = u"d2"; }, EFI_ACCESS_DENIED},
    {"a directory does not move into itself", u"\\d", RW, [] {},
     [](Record &r) { r.name = u"\\d\\inner"; }, EFI_ACCESS_DENIED},
    {"a directory keeps its size", u"\\d", RW, [] {}, [](Record &r) { r.info.FileSize = 1; },
     EFI_ACCESS_DENIED},
    {"a write-protected volume", u"\\d\\a.txt", RW,
     [] { fake::set_write_protected("ESP", true); }, [](Record &) {}, EFI_WRITE_PROTECTED},
  };
  for (const Case &c : cases) {
    // A set_up may leave attributes or write protection behind, so each row gets a new machine.
    fresh_machine();
    volume({"\\d\\a.txt=hello", "\\d\\b.txt=b"});
    EFI_FILE_PROTOCOL *file;
    ASSERT_EQ(open(root, c.path, c.mode, 0, &file), EFI_SUCCESS) << c.rule;
    // Times of its own that a zero time keeps.
    if (c.path != std::u16string(u"\\")) {
      // The root is left out, as FAT keeps no directory entry, and so no times, for it.
      fake::set_create_time("ESP", fake::to_utf8(c.path), kept);
    }
    // This has to follow the open: a volume already protected would refuse the read and write mode
    // that its row asks for.
    c.set_up();
    std::vector<uint8_t> own(512);
    UINTN own_size = own.size();
    ASSERT_EQ(file->GetInfo(file, &gEfiFileInfoGuid, &own_size, own.data()), EFI_SUCCESS);
    Record r;
    std::memcpy(&r.info, own.data(), SIZE_OF_EFI_FILE_INFO);
    r.name = name_of(reinterpret_cast<EFI_FILE_INFO *>(own.data()));
    // A zero time tells SetInfo to keep the old one, so an edit that sets a single time has only
    // that one checked.
    r.info.CreateTime = {};
    r.info.LastAccessTime = {};
    r.info.ModificationTime = {};
    r.size = 0;
    c.edit(r);
    std::vector<uint8_t> buffer(SIZE_OF_EFI_FILE_INFO + (r.name.size() + 1) * 2);
    if (r.size == 0) {
      r.size = buffer.size();
    }
    // A Size still equal to the one read was not edited, and is brought in line with the buffer,
    // since a new name may have changed its length. The row that sets 0x1000 keeps its wrong
    // value.
    if (r.info.Size == reinterpret_cast<EFI_FILE_INFO *>(own.data())->Size) {
      r.info.Size = buffer.size();
    }
    std::memcpy(buffer.data(), &r.info, SIZE_OF_EFI_FILE_INFO);
    std::memcpy(buffer.data() + SIZE_OF_EFI_FILE_INFO, r.name.c_str(), (r.name.size() + 1) * 2);
    EXPECT_EQ(file->SetInfo(file, &gEfiFileInfoGuid, r.size, buffer.data()), c.status) << c.rule;
    if (c.status == EFI_SUCCESS) {
      // GetInfo replaced the size with the length it used, so the full buffer size is set again
      // before the second call.
      own_size = own.size();
      ASSERT_EQ(file->GetInfo(file, &gEfiFileInfoGuid, &own_size, own.data()), EFI_SUCCESS);
      EXPECT_EQ(std::memcmp(&reinterpret_cast<EFI_FILE_INFO *>(own.data())->CreateTime, &kept,
                            sizeof(kept)),
                0)
          << c.rule << ": a zero time keeps the old one";
    }
    file->Close(file);
    // Cleared after closing, so that later rows, which open no second file, do not close this one
    // again.
    if (inner != nullptr) {
      inner->Close(inner);
      inner = nullptr;
    }
  }
}

// Room is taken and given back in whole clusters, and reported as FAT
// reports it: free clusters times their size, the cluster as BlockSize.
TEST_F(FakeFileSystem, RoomComesInClusters)
{
  fake::VolumeOptions options;
  options.cluster_size = 4096;
  // 12388 bytes hold three whole clusters, so 12288 are reported as free.
  options.free_bytes = 3 * 4096 + 100;   // rounded down to whole clusters
  volume({"\\a=x"}, options);
  EXPECT_EQ(fake::free_bytes("ESP"), 3 * 4096u);
  EFI_FILE_PROTOCOL *file;
  ASSERT_EQ(open(root, u"\\b", RWC, 0, &file), EFI_SUCCESS);
  UINTN size = 1;
  ASSERT_EQ(file->Write(file, &size, const_cast<char *>("y")), EFI_SUCCESS);
  EXPECT_EQ(fake::free_bytes("ESP"), 2 * 4096u);   // one byte takes a cluster
  // With the 1 byte already there this makes 4096, which fills the first cluster exactly and takes
  // no new one.
  std::string more(4095, 'z');
  size = more.size();
  ASSERT_EQ(file->Write(file, &size, more.data()), EFI_SUCCESS);
  EXPECT_EQ(fake::free_bytes("ESP"), 2 * 4096u);   // the rest of it is free to fill
  // 8193 bytes need three clusters and two are free. The write is refused whole, so the checks
  // below still find one cluster in use.
  std::string beyond(2 * 4096 + 1, 'w');
  size = beyond.size();
  EXPECT_EQ(file->Write(file, &size, beyond.data()), EFI_VOLUME_FULL);

  std::vector<uint8_t> buffer(512);
  UINTN info_size = buffer.size();
  ASSERT_EQ(file->GetInfo(file, &gEfiFileInfoGuid, &info_size, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<EFI_FILE_INFO *>(buffer.data())->PhysicalSize, 4096u);
  info_size = buffer.size();
  ASSERT_EQ(file->GetInfo(file, &gEfiFileSystemInfoGuid, &info_size, buffer.data()),
            EFI_SUCCESS);
  const auto *fs = reinterpret_cast<const EFI_FILE_SYSTEM_INFO *>(buffer.data());
  EXPECT_EQ(fs->FreeSpace, 2 * 4096u);
  EXPECT_EQ(fs->BlockSize, 4096u);
  EXPECT_EQ(file->Delete(file), EFI_SUCCESS);
  EXPECT_EQ(fake::free_bytes("ESP"), 3 * 4096u);
}

// The sweep's power cut: the changes are counted (a create, a write, the
// close of a written file, a rename, a delete); after the chosen one the
// machine changes nothing more, and the run ends at the first call that no
// guard's destructor makes.
TEST_F(FakeFileSystem, PowerCutAfterTheNthChange)
{
  // The number of changes that still take effect, and what the volume holds after the cut.
  struct Case {
    uint64_t cut_after;
    Tree left;
  };
  // The second and third rows leave the same tree: the close alters no contents but is still
  // counted, so the cut can fall before or after it.
  const Case cases[] = {
    {1, {"\\a=old", "\\b="}},          // the create
    {2, {"\\a=old", "\\b=new"}},       // the write
    {3, {"\\a=old", "\\b=new"}},       // the close of the written file
    {4, {"\\b=new"}},                  // the delete
  };
  for (const Case &c : cases) {
    fresh_machine();
    volume({"\\a=old"});
    fw().faults.cut_after = c.cut_after;
    bool cut = false;
    EFI_FILE_PROTOCOL *file = nullptr;
    try {
      ASSERT_EQ(open(root, u"\\b", RWC, 0, &file), EFI_SUCCESS);
      UINTN size = 3;
      file->Write(file, &size, const_cast<char *>("new"));
      file->Close(file);
      // Cleared once closed, because the clean-up at the end closes what is not null, and closing
      // twice would end the scenario.
      file = nullptr;
      ASSERT_EQ(open(root, u"\\a", RW, 0, &file), EFI_SUCCESS);
      // Delete closes the handle whatever it answers, so the shared pointer is cleared before the
      // call.
      EFI_FILE_PROTOCOL *deleted = file;
      file = nullptr;
      deleted->Delete(deleted);
      // Nothing of this is done: the machine is dead by now in every case.
      fw().boot_services.Stall(1);
    } catch (const fake::ScenarioEnd &end) {
      // A scenario can end for other reasons, such as a handle closed twice. Those leave the flag
      // false and fail the row.
      cut = end.kind == fake::ScenarioEnd::PowerCut;
    }
    EXPECT_TRUE(cut) << c.cut_after;
    EXPECT_EQ(fake::tree("ESP"), c.left) << c.cut_after;
    // Calls made after the cut change nothing and are not counted, so the count stops at the
    // chosen number.
    EXPECT_EQ(fw().faults.changes, c.cut_after) << c.cut_after;
    if (file != nullptr) {
      file->Close(file);   // closed, though the dead machine answers an error
    }
  }
}
