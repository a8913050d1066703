// Boot#### records read, inspected, searched and built; malformed records
// sit at the very end of readable memory, so a read past them faults.
#include "fake/firmware_test.h"

#include <cstring>

#include "bootmenu/load_option.h"
#include "fenced_bytes.h"
#include "load_option_builder.h"

using fake::Call;
using fixture::Bytes;
using fixture::end_node;
using fixture::file_node;
using fixture::hard_drive_node;
using fixture::load_option;
using fixture::loader_option;
using fixture::node;
using fixture::operator+;
using fixture::raw_node;
using fixture::utf16;

namespace {

// The walks below must match this path whatever the case of its ASCII letters, but not when
// forward slashes stand in place of the backslashes.
const std::u16string kWindows = u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi";

// Records that end where an unreadable page begins.
using Fenced = FencedBytes;

// Stops at the first NUL, so only a buffer that was filled successfully may be passed.
std::u16string text_of(const CHAR16 *text)
{
  return std::u16string(reinterpret_cast<const char16_t *>(text));
}

// Builds only the six fixed bytes of a record, low byte first: four of attributes, then two of
// FilePathListLength. The length is taken as given and not compared with what follows, so a case
// can claim too little or too much; 42 + 18 = 60 gives the bytes 0x3C, 0x00.
Bytes header(uint32_t attributes, uint16_t path_list_length)
{
  return {static_cast<uint8_t>(attributes), static_cast<uint8_t>(attributes >> 8),
          static_cast<uint8_t>(attributes >> 16), static_cast<uint8_t>(attributes >> 24),
          static_cast<uint8_t>(path_list_length), static_cast<uint8_t>(path_list_length >> 8)};
}

}  // namespace

// The functions under test hand pool blocks to their caller, so a test must free what it got
// before it calls expect_clean(); a block still held counts as a leak.
class LoadOption : public FirmwareTest {
 protected:
  // Table cases run on fresh machines; each is checked before the next.
  void expect_clean(const std::string &name)
  {
    EXPECT_EQ(fw().pool.live_blocks(), 0u) << name << ":\n" << fw().pool.describe_live();
    // Errors the pool noted are reported one by one, so a case with two of them shows both.
    for (const std::string &e : fw().pool.errors) {
      ADD_FAILURE() << name << ": pool: " << e;
    }
    // The fixtures that plant variables must not count as SetVariable calls either, or this would
    // fail for a case that only reads.
    EXPECT_EQ(fw().faults.count(Call::SetVariable), 0u) << name << ": nothing is written";
  }
};

// --- HwVarGetGlobalUEFIVariable ---------------------------------------------

TEST_F(LoadOption, ReadsAGlobalVariableIntoPoolTheCallerFrees)
{
  // Three 16-bit numbers, low byte first, make the six bytes expected below; the read neither
  // sorts nor alters them.
  fixture::set_boot_order({0x0003, 0x0000, 0x0001});
  VOID *buffer = nullptr;
  // An odd start value shows that the size is an output and not a limit the caller has to set.
  UINT32 size = 99;
  ASSERT_EQ(HwVarGetGlobalUEFIVariable(STR16("BootOrder"), &buffer, &size), EFI_SUCCESS);
  // An assertion, since the next check reads size bytes from the buffer.
  ASSERT_EQ(size, 6u);
  EXPECT_EQ(Bytes(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size),
            (Bytes{3, 0, 0, 0, 1, 0}));
  EXPECT_EQ(fw().pool.live_blocks(), 1u);
  // The first call asks for the size and the second fills a block of that size. The failure table
  // below relies on this order when it picks call 1 or call 2.
  EXPECT_EQ(fw().faults.count(Call::GetVariable), 2u);
  FreePool(buffer);
  EXPECT_EQ(screen(), "");
  expect_clean("read");
}

// The steps run in the order size query, allocation, read, and a failure of each must come back
// with its own status. When the second GetVariable call fails the block already exists, so it has
// to be freed before the return; expect_clean() would report it otherwise.
TEST_F(LoadOption, GlobalVariableFailures)
{
  struct Case {
    const char *name;
    bool present;
    Call call;           // the fault, Count for none
    uint64_t nth;
    EFI_STATUS injected;
    EFI_STATUS status;
    const char *screen;
  } cases[] = {
    {"missing", false, Call::Count, 0, 0, EFI_NOT_FOUND, ""},
    {"size query fails", true, Call::GetVariable, 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, ""},
    {"no pool", true, Call::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
     "AllocatePool() error size=6\r\n"},
    {"read fails", true, Call::GetVariable, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, ""},
  };
  for (const Case &c : cases) {
    fresh_machine();
    if (c.present) {
      fixture::set_boot_order({1, 2, 3});
    }
    if (c.call != Call::Count) {
      fw().faults.fail(c.call, c.nth, c.injected);
    }
    VOID *buffer = nullptr;
    UINT32 size = 99;
    EXPECT_EQ(HwVarGetGlobalUEFIVariable(STR16("BootOrder"), &buffer, &size), c.status)
        << c.name;
    // Null on each failure, also when the block was allocated and freed again, so the caller does
    // not get a dangling pointer.
    EXPECT_EQ(buffer, nullptr) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    expect_clean(c.name);
  }
}

// --- HwVarFindFreeBootNumber ------------------------------------------------

TEST_F(LoadOption, FindFreeBootNumber)
{
  std::vector<UINT16> all;   // 0x0000 to 0xFFFE
  for (UINT32 n = 0; n < 0xFFFF; n++) {
    all.push_back(static_cast<UINT16>(n));
  }
  // As long as the full list, 65535 entries, but with 0xFFFF in place of 0xFFFE. The number of
  // entries therefore cannot tell whether a number is free.
  std::vector<UINT16> all_but_last(all.begin(), all.end() - 1);
  all_but_last.push_back(0xFFFF);
  // The answer is the lowest number not listed, so order and repeats do not matter: {2, 0, 1}
  // gives 3 and {0, 0, 1} gives 2. 0xFFFF is not offered even when it is the only one left, as in
  // the last case.
  struct Case {
    const char *name;
    std::vector<UINT16> order;
    EFI_STATUS status;
    UINT16 number;
  } cases[] = {
    {"gap", {0x0000, 0x0001, 0x0003}, EFI_SUCCESS, 0x0002},
    {"empty", {}, EFI_SUCCESS, 0x0000},
    {"unsorted", {0x0002, 0x0000, 0x0001}, EFI_SUCCESS, 0x0003},
    {"duplicates", {0x0000, 0x0000, 0x0001}, EFI_SUCCESS, 0x0002},
    {"0xFFFF listed", {0xFFFF}, EFI_SUCCESS, 0x0000},
    {"0xFFFE is the last choice", all_but_last, EFI_SUCCESS, 0xFFFE},
    {"every number but 0xFFFF taken", all, EFI_NOT_FOUND, 0x4242},
  };
  for (const Case &c : cases) {
    // A value that none of the success cases expects; in the last case it must come back
    // untouched.
    UINT16 number = 0x4242;
    // For the empty list data() may be null, so the count of 0 must be enough to keep the function
    // from reading an entry.
    EXPECT_EQ(HwVarFindFreeBootNumber(c.order.data(), static_cast<UINT32>(c.order.size()),
                                      &number),
              c.status)
        << c.name;
    EXPECT_EQ(number, c.number) << c.name;
  }
}

// --- HwVarGetLoadOptionFilePath ---------------------------------------------

TEST_F(LoadOption, LoadOptionFilePath)
{
  // 42 bytes; the list lengths written by hand at the end of the table are counted from this size.
  const Bytes hd = hard_drive_node();
  const Bytes pci = node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0x00, 0x1F});
  // 300 units with the leading backslash, more than the 259 that fit in 520 bytes beside the NUL.
  const std::u16string long_path = u"\\" + std::u16string(299, u'x');
  // The first node must be a hard drive node and the second must have the file path subtype;
  // broken lengths give EFI_NOT_FOUND too. path_size is in bytes: 8 bytes hold four units, so
  // seven characters are cut to three and a NUL. Text without its NUL ends with its node. The file
  // node for \a.efi takes 4 + 7 * 2 = 18 bytes, so a list of 42 + 18 ends right behind it and
  // needs no end node, 42 + 6 cuts it, and 42 + 18 + 5 is one byte more than the record holds.
  struct Case {
    const char *name;
    Bytes option;
    EFI_STATUS status;
    std::u16string path;
    UINT32 path_size;
  } cases[] = {
    {"loader option", loader_option(u"Windows Boot Manager", kWindows, {}, {1, 2, 3}),
     EFI_SUCCESS, kWindows, 520},
    {"empty description", loader_option(u"", u"\\a.efi"), EFI_SUCCESS, u"\\a.efi", 520},
    {"second node's type is not examined",
     load_option(1, u"D", hd + node(HARDWARE_DEVICE_PATH, MEDIA_FILEPATH_DP, utf16(u"\\v")) +
                              end_node()),
     EFI_SUCCESS, u"\\v", 520},
    {"text without its NUL",
     load_option(1, u"D", hd + node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                                    utf16(u"\\ab", false)) + end_node()),
     EFI_SUCCESS, u"\\ab", 520},
    {"text cut at the end of the record",
     load_option(1, u"D", hd + node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                                    utf16(u"\\abc", false))),
     EFI_SUCCESS, u"\\abc", 520},
    {"long path keeps 259 units", loader_option(u"D", long_path), EFI_SUCCESS,
     long_path.substr(0, 259), 520},
    {"small output buffer", loader_option(u"D", u"\\abcdef"), EFI_SUCCESS, u"\\ab", 8},
    {"first node not a hard drive",
     load_option(1, u"PXE", pci + file_node(u"\\a.efi") + end_node()), EFI_NOT_FOUND, u"",
     520},
    {"second node not a file path",
     load_option(1, u"D", hd + node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, Bytes(20, 0)) +
                              end_node()),
     EFI_NOT_FOUND, u"", 520},
    {"hard drive node alone", load_option(1, u"D", hd + end_node()), EFI_NOT_FOUND, u"", 520},
    {"shorter than the header", Bytes{1, 0, 0, 0, 0}, EFI_NOT_FOUND, u"", 520},
    {"empty record", Bytes{}, EFI_NOT_FOUND, u"", 520},
    {"description without NUL", header(1, 0) + utf16(u"ABCD", false), EFI_NOT_FOUND, u"", 520},
    {"description NUL in the last unit", header(1, 0) + utf16(u"ABC"), EFI_NOT_FOUND, u"",
     520},
    {"first node header cut", header(1, 2) + utf16(u"D") + Bytes{4, 1}, EFI_NOT_FOUND, u"",
     520},
    {"first node shorter than its header",
     load_option(1, u"D", raw_node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 2) +
                              file_node(u"\\a") + end_node()),
     EFI_NOT_FOUND, u"", 520},
    {"first node runs past the record",
     load_option(1, u"D", raw_node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 200, Bytes(38, 0)) +
                              file_node(u"\\a") + end_node()),
     EFI_NOT_FOUND, u"", 520},
    {"record ends with the hard drive node", load_option(1, u"D", hd), EFI_NOT_FOUND, u"",
     520},
    {"second node header cut", load_option(1, u"D", hd + Bytes{4, 4}), EFI_NOT_FOUND, u"",
     520},
    {"second node shorter than its header",
     load_option(1, u"D", hd + raw_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 3) + end_node()),
     EFI_NOT_FOUND, u"", 520},
    {"second node runs past the record",
     load_option(1, u"D", hd + raw_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 100,
                                        utf16(u"\\a.efi"))),
     EFI_NOT_FOUND, u"", 520},
    // FilePathListLength bounds the nodes: what follows is optional data.
    {"file node after the list", header(1, 42) + utf16(u"D") + hd + file_node(u"\\a.efi") +
                                     end_node(),
     EFI_NOT_FOUND, u"", 520},
    {"file node runs past the list",
     header(1, 42 + 6) + utf16(u"D") + hd + file_node(u"\\a.efi") + end_node(), EFI_NOT_FOUND,
     u"", 520},
    {"list longer than the record", header(1, 42 + 18 + 5) + utf16(u"D") + hd +
                                        file_node(u"\\a.efi") + end_node(),
     EFI_NOT_FOUND, u"", 520},
    {"list ends with the file node",
     header(1, 42 + 18) + utf16(u"D") + hd + file_node(u"\\a.efi") + end_node(), EFI_SUCCESS,
     u"\\a.efi", 520},
  };
  for (const Case &c : cases) {
    // The function gets the fenced copy and not c.option, whose ordinary memory could hide a read
    // past the end.
    const Fenced option(c.option);
    // 300 units are 600 bytes, so the byte at offset 520 that must stay untouched still lies
    // inside the array.
    CHAR16 path[300];
    // A non-zero fill, so bytes the function left alone can be told from bytes it cleared.
    std::memset(path, 0xAA, sizeof(path));
    EXPECT_EQ(HwVarGetLoadOptionFilePath(option.data(), option.size(), path, c.path_size),
              c.status)
        << c.name;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(text_of(path), c.path) << c.name;
      // The whole output buffer was zeroed first, and nothing past it written.
      const auto *bytes = reinterpret_cast<const uint8_t *>(path);
      // Starts at the first byte behind the text, so the terminator is checked too. With the small
      // output buffer these are bytes 6 and 7, and byte 8 must still be 0xAA.
      for (size_t i = c.path.size() * 2; i < c.path_size; i++) {
        EXPECT_EQ(bytes[i], 0) << c.name << " byte " << i;
      }
      EXPECT_EQ(bytes[c.path_size], 0xAA) << c.name;
    }
  }
  // The loop stays on one machine, so a single check after it covers the whole table.
  EXPECT_EQ(fw().faults.total, 0u) << "no firmware call";
}

// --- HwVarIsLoadOptionDescription and HwStriCmp ----------------------------

TEST_F(LoadOption, IsLoadOptionDescription)
{
  // With its NUL this fills 260 units, the same bound as for paths. A longer description is
  // refused rather than cut: 260 units do not match even the same 260 units.
  const std::u16string max(259, u'd');
  // A network path, to show that the description is compared whatever the kind of device.
  const Bytes pxe = node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Bytes(33, 0)) + end_node();
  // The record is checked as well as its text: with a list length of 5 and only a four-byte end
  // node, or with no node at all, an equal description still gives FALSE. The last case wants an
  // empty text, so a record too short to have a description must not pass for one whose
  // description is empty.
  struct Case {
    const char *name;
    Bytes option;
    std::u16string wanted;
    BOOLEAN match;
  } cases[] = {
    {"same", loader_option(u"Tarvex GRV loader", u"\\a.efi"), u"Tarvex GRV loader", TRUE},
    {"other case", loader_option(u"TARVEX grv LOADER", u"\\a.efi"), u"Tarvex GRV loader",
     TRUE},
    {"any device path", load_option(1, u"Tarvex GRV loader", pxe), u"Tarvex GRV loader", TRUE},
    {"other text", loader_option(u"Tarvex GRV loader 2", u"\\a.efi"), u"Tarvex GRV loader",
     FALSE},
    {"shorter text", loader_option(u"Tarvex GRV", u"\\a.efi"), u"Tarvex GRV loader", FALSE},
    {"accents exact", loader_option(u"\u00e9t\u00e9", u"\\a.efi"), u"\u00e9t\u00e9", TRUE},
    {"accents not folded", loader_option(u"\u00e9t\u00e9", u"\\a.efi"), u"\u00c9T\u00c9",
     FALSE},
    {"259 units fit", loader_option(max, u"\\a.efi"), max, TRUE},
    {"260 units do not", loader_option(max + u"d", u"\\a.efi"), max + u"d", FALSE},
    {"malformed", header(1, 0) + utf16(u"Tarvex GRV loader"), u"Tarvex GRV loader", FALSE},
    {"list longer than the record", header(1, 5) + utf16(u"Tarvex GRV loader") + end_node(),
     u"Tarvex GRV loader", FALSE},
    {"shorter than the header", Bytes{1, 0, 0}, u"", FALSE},
  };
  for (const Case &c : cases) {
    const Fenced option(c.option);
    EXPECT_EQ(HwVarIsLoadOptionDescription(option.data(), option.size(),
                                           c16(c.wanted.c_str())),
              c.match)
        << c.name;
  }
}

// The result is the difference of the first two units that differ after folding to capitals, so
// the exact value is compared and not just its sign. A missing unit counts as 0: "abc" against
// "ab" gives 'C' - 0 = 67. The neighbours of the letters are also 32 apart, "{" being 0x7B and "["
// 0x5B, so a range one unit too wide would fold them together and return 0.
TEST_F(LoadOption, StriCmpFoldsOnlyAToZ)
{
  struct Case {
    const char16_t *first;
    const char16_t *second;
    INTN result;
  } cases[] = {
    {u"\\EFI\\MICROSOFT\\BOOT\\BOOTMGFW.EFI", u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", 0},
    {u"", u"", 0},
    {u"a", u"B", 'A' - 'B'},
    {u"abc", u"ab", 'C'},
    {u"ab", u"abc", -'C'},
    {u"{", u"[", '{' - '['},                     // neighbours of the letters stay
    {u"`", u"@", '`' - '@'},
    {u"\u00e4", u"\u00c4", 0xE4 - 0xC4},         // non-ASCII letters stay
    {u"/EFI", u"\\EFI", '/' - '\\'},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    EXPECT_EQ(HwStriCmp(c16(cases[i].first), c16(cases[i].second)), cases[i].result)
        << "case " << i;
  }
}

// --- The BootOrder walks ----------------------------------------------------

TEST_F(LoadOption, GetLoaderVariable)
{
  // The two bytes of optional data show that a match returns the whole record and not only the
  // part up to the device path.
  const Bytes windows = loader_option(u"Windows Boot Manager", kWindows, {}, {9, 9});
  const Bytes capitals =
      loader_option(u"Windows Boot Manager", u"\\EFI\\MICROSOFT\\BOOT\\BOOTMGFW.EFI");
  const Bytes pxe = load_option(
      1, u"Network", node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Bytes(33, 0)) + end_node());
  const Bytes other = loader_option(u"Other", u"\\EFI\\other\\grubia32.efi");
  // 301 units, of which the path reader keeps the first 259. A wanted text of those 259 matches;
  // the full one does not.
  const std::u16string long_path = u"\\" + std::u16string(300, u'y');
  // The number names the option and the position is its index in BootOrder: in the first case
  // Boot0000 stands second, so they are 0 and 1. The walk follows BootOrder and not the stored
  // variables, so an unlisted option is not found, and of two matches the one listed first wins,
  // here 3 before 1. An entry without a variable or with another kind of path is passed over.
  struct Case {
    const char *name;
    std::vector<UINT16> order;
    std::vector<std::pair<UINT16, Bytes>> options;
    std::u16string wanted;
    EFI_STATUS status;
    UINT16 number;
    UINT16 position;
    const char *screen;
  } cases[] = {
    {"found", {0x0001, 0x0000}, {{0x0000, windows}, {0x0001, other}}, kWindows, EFI_SUCCESS,
     0x0000, 1, ""},
    {"capitals match", {0x0000}, {{0x0000, capitals}}, kWindows, EFI_SUCCESS, 0x0000, 0, ""},
    {"Boot000A for option 10", {0x000A}, {{0x000A, windows}}, kWindows, EFI_SUCCESS, 0x000A, 0,
     ""},
    {"missing variable skipped", {0x0007, 0x0002}, {{0x0002, windows}}, kWindows, EFI_SUCCESS,
     0x0002, 1, ""},
    {"network entry skipped", {0x0004, 0x0005}, {{0x0004, pxe}, {0x0005, windows}}, kWindows,
     EFI_SUCCESS, 0x0005, 1, ""},
    {"first duplicate wins", {0x0003, 0x0001}, {{0x0001, windows}, {0x0003, capitals}},
     kWindows, EFI_SUCCESS, 0x0003, 0, ""},
    {"long path on its first 259 units", {0x0000},
     {{0x0000, loader_option(u"D", long_path)}}, long_path.substr(0, 259), EFI_SUCCESS, 0x0000,
     0, ""},
    {"the whole long path does not match", {0x0000},
     {{0x0000, loader_option(u"D", long_path)}}, long_path, EFI_NOT_FOUND, 0x4242, 0x4242, ""},
    {"not listed in BootOrder", {0x0001}, {{0x0000, windows}, {0x0001, other}}, kWindows,
     EFI_NOT_FOUND, 0x4242, 0x4242, ""},
    {"forward slashes", {0x0000},
     {{0x0000, loader_option(u"W", u"/EFI/Microsoft/Boot/bootmgfw.efi")}}, kWindows,
     EFI_NOT_FOUND, 0x4242, 0x4242, ""},
    {"empty BootOrder", {}, {{0x0000, windows}}, kWindows, EFI_NOT_FOUND, 0x4242, 0x4242, ""},
  };
  for (const Case &c : cases) {
    fresh_machine();
    for (const auto &o : c.options) {
      fixture::set_boot_option(o.first, o.second);
    }
    // These start values must survive a walk that finds nothing, so the caller can tell that no
    // output was written.
    VOID *option = nullptr;
    UINT32 size = 0x4242;
    UINT16 number = 0x4242;
    UINT16 position = 0x4242;
    EXPECT_EQ(HwVarGetLoaderVariable(c.order.data(), static_cast<UINT16>(c.order.size()),
                                     &option, &size, &number, &position,
                                     c16(c.wanted.c_str())),
              c.status)
        << c.name;
    EXPECT_EQ(number, c.number) << c.name;
    EXPECT_EQ(position, c.position) << c.name;
    if (c.status == EFI_SUCCESS) {
      const Bytes *stored = fixture::boot_option(c.number);
      ASSERT_NE(option, nullptr) << c.name;
      EXPECT_EQ(Bytes(static_cast<uint8_t *>(option), static_cast<uint8_t *>(option) + size),
                *stored)
          << c.name;
      // The matching record now belongs to the caller. Once it is freed, expect_clean() can only
      // find blocks the walk kept, such as those of entries it passed over.
      FreePool(option);
    } else {
      EXPECT_EQ(option, nullptr) << c.name;
      EXPECT_EQ(size, 0x4242u) << c.name;
    }
    EXPECT_EQ(screen(), c.screen) << c.name;
    expect_clean(c.name);
  }
}

// An option that cannot be read may be the one looked for: the walk ends
// with the read's failure, not with "not found" nor with a later match.
TEST_F(LoadOption, WalkStopsAtAnOptionThatCannotBeRead)
{
  struct Case {
    const char *name;
    Call call;
    EFI_STATUS status;
    const char *screen;
  };
  const Case cases[] = {
    {"no pool for it", Call::AllocatePool, EFI_OUT_OF_RESOURCES, "AllocatePool() error size="},
    {"its read fails", Call::GetVariable, EFI_DEVICE_ERROR, ""},
  };
  for (const Case &c : cases) {
    fresh_machine();
    // Both options match, so a walk that went on after the failure would succeed with number 1 and
    // be caught.
    fixture::set_boot_option(0x0000, loader_option(u"W", kWindows));
    fixture::set_boot_option(0x0001, loader_option(u"W", kWindows));
    // Hits the first call only; the second option could be read without trouble.
    fw().faults.fail(c.call, 1, c.status);
    const UINT16 order[] = {0x0000, 0x0001};
    VOID *option = nullptr;
    UINT32 size;
    UINT16 number = 0x1234;
    UINT16 position = 7;
    EXPECT_EQ(HwVarGetLoaderVariable(order, 2, &option, &size, &number, &position,
                                     c16(kWindows.c_str())),
              c.status)
        << c.name;
    EXPECT_EQ(option, nullptr) << c.name;
    EXPECT_EQ(number, 0x1234) << c.name;
    EXPECT_EQ(position, 7) << c.name;
    // A prefix test, as rfind() from position 0 can match only at the start. The allocation
    // message ends in the record's size, which the case leaves out.
    EXPECT_EQ(screen().rfind(c.screen, 0), 0u) << c.name << ": " << screen();
  }
}

// The same walk, but by description: Boot0009 has no variable, Boot0000 has another text, and
// Boot0002 matches at index 2 although its path is a network one. Boot0005 would match too, in
// capitals, but comes later.
TEST_F(LoadOption, GetDescriptionVariable)
{
  const Bytes pxe = load_option(
      1, u"Tarvex GRV loader",
      node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Bytes(33, 0)) + end_node());
  fixture::set_boot_option(0x0000, loader_option(u"Windows Boot Manager", kWindows));
  fixture::set_boot_option(0x0002, pxe);
  fixture::set_boot_option(0x0005, loader_option(u"TARVEX GRV LOADER", u"\\EFI\\x.efi"));
  const UINT16 order[] = {0x0009, 0x0000, 0x0002, 0x0005};
  VOID *option = nullptr;
  UINT32 size;
  UINT16 number;
  UINT16 position;
  ASSERT_EQ(HwVarGetDescriptionVariable(order, 4, &option, &size, &number, &position,
                                        STR16("Tarvex GRV loader")),
            EFI_SUCCESS);
  EXPECT_EQ(number, 0x0002);
  EXPECT_EQ(position, 2);
  EXPECT_EQ(Bytes(static_cast<uint8_t *>(option), static_cast<uint8_t *>(option) + size), pxe);
  FreePool(option);

  // The block is freed, so the pointer is cleared by hand; otherwise the check for null after the
  // second search would see the old address.
  option = nullptr;
  number = 0x4242;
  EXPECT_EQ(HwVarGetDescriptionVariable(order, 4, &option, &size, &number, &position,
                                        STR16("Tarvex Disk Encryption loader")),
            EFI_NOT_FOUND);
  EXPECT_EQ(option, nullptr);
  EXPECT_EQ(number, 0x4242);
  EXPECT_EQ(screen(), "");
  // Covers both searches; the second one read three records without a match and must have freed
  // them.
  expect_clean("description walk");
}

// --- HwVarPrepareLoadOption -------------------------------------------------

TEST_F(LoadOption, PrepareLoadOptionWorkedExample)
{
  // A 42-byte hard drive node, a six-character path (P = 14), a one-character
  // description (D = 4): 74 bytes, FilePathListLength 64.
  const fixture::Partition esp{2, 4096, 532480, 0x31};
  // The two bytes of optional data must not reach the result, which ends with its device path.
  const Bytes source = loader_option(u"Windows Boot Manager", kWindows, esp, {0xDE, 0xAD});
  Bytes with_attributes = source;
  // The low attribute byte is changed so that a copy of the source's attributes can be told from a
  // fixed value.
  with_attributes[0] = LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN;
  const Fenced fenced(with_attributes);
  VOID *option = nullptr;
  UINT32 size = 0;
  ASSERT_EQ(HwVarPrepareLoadOption(fenced.data(), fenced.size(), &option, &size,
                                   STR16("\\a.efi"), STR16("T")),
            EFI_SUCCESS);
  // 6 header bytes, 4 for the description, 42 for the hard drive node, 18 for the file node and 4
  // for the end node make 74.
  ASSERT_EQ(size, 74u);
  const Bytes built(static_cast<uint8_t *>(option), static_cast<uint8_t *>(option) + size);
  EXPECT_EQ(built, load_option(LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN, u"T",
                               hard_drive_node(esp) + file_node(u"\\a.efi") + end_node()));
  // Read straight from bytes 4 and 5, apart from the builder that made the expected record.
  EXPECT_EQ(built[4] | (built[5] << 8), 64);
  FreePool(option);
  EXPECT_EQ(screen(), "");
  expect_clean("prepare");
}

// Unlike the path reader, this function does not examine the first node's type; it takes the 24
// bytes of the vendor node as they are. The source has no file node, so the path can come only
// from the argument.
TEST_F(LoadOption, PrepareLoadOptionCopiesTheFirstNodeWhateverItIs)
{
  const Bytes vendor = node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Bytes(20, 0x77));
  const Fenced source(load_option(1, u"", vendor + end_node()));
  VOID *option = nullptr;
  UINT32 size = 0;
  ASSERT_EQ(HwVarPrepareLoadOption(source.data(), source.size(), &option, &size,
                                   STR16("\\EFI\\Tarvex\\Boot\\vyrldr.efi"),
                                   STR16("Tarvex Disk Encryption loader")),
            EFI_SUCCESS);
  EXPECT_EQ(Bytes(static_cast<uint8_t *>(option), static_cast<uint8_t *>(option) + size),
            load_option(1, u"Tarvex Disk Encryption loader",
                        vendor + file_node(u"\\EFI\\Tarvex\\Boot\\vyrldr.efi") + end_node()));
  FreePool(option);
}

// A malformed source gives EFI_INVALID_PARAMETER here, where the path reader answers
// EFI_NOT_FOUND.
TEST_F(LoadOption, PrepareLoadOptionFailures)
{
  // A first node so long that the new FilePathListLength would not fit 16 bits.
  const Bytes huge = raw_node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 0xFFF0, Bytes(0xFFEC, 0));
  // Some cases miss by very little: a node length of 3 where the header alone takes 4, a node of
  // 43 bytes with 42 present, a list of 40 for a node of 42.
  struct Case {
    const char *name;
    Bytes source;
    bool no_pool;
    EFI_STATUS status;
  } cases[] = {
    {"description without NUL", header(1, 0) + utf16(u"ABCD", false), false,
     EFI_INVALID_PARAMETER},
    {"shorter than the header", Bytes{1, 0, 0, 0}, false, EFI_INVALID_PARAMETER},
    {"first node header cut", header(1, 2) + utf16(u"D") + Bytes{4, 1}, false,
     EFI_INVALID_PARAMETER},
    {"first node shorter than its header",
     load_option(1, u"D", raw_node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 3) + end_node()),
     false, EFI_INVALID_PARAMETER},
    {"first node runs past the record",
     load_option(1, u"D", raw_node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 43, Bytes(38, 0))),
     false, EFI_INVALID_PARAMETER},
    {"path list too long for its length field", load_option(1, u"D", huge + end_node()), false,
     EFI_INVALID_PARAMETER},
    {"first node past the list", header(1, 40) + utf16(u"D") + hard_drive_node() + end_node(),
     false, EFI_INVALID_PARAMETER},
    {"list longer than the record", header(1, 47) + utf16(u"D") + hard_drive_node(), false,
     EFI_INVALID_PARAMETER},
    {"no pool", loader_option(u"W", kWindows), true, EFI_OUT_OF_RESOURCES},
  };
  for (const Case &c : cases) {
    fresh_machine();
    if (c.no_pool) {
      fw().faults.fail(Call::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    }
    const Fenced source(c.source);
    VOID *option = nullptr;
    UINT32 size = 0x4242;
    EXPECT_EQ(HwVarPrepareLoadOption(source.data(), source.size(), &option, &size,
                                     STR16("\\EFI\\Tarvex\\Boot\\vyrldr.efi"),
                                     STR16("Tarvex Disk Encryption loader")),
              c.status)
        << c.name;
    EXPECT_EQ(option, nullptr) << c.name;
    // The size is written only together with the pointer, so it keeps its start value on failure.
    EXPECT_EQ(size, 0x4242u) << c.name;
    // Silent even without pool, unlike HwVarGetGlobalUEFIVariable, which prints the failed
    // allocation.
    EXPECT_EQ(screen(), "") << c.name;
    expect_clean(c.name);
  }
}
