// Boot menu entries created, reordered and removed; each scenario checks the
// screen, BootOrder, every Boot#### variable and the order of the writes.
#include "fake/firmware_test.h"

#include <map>

#include "bootmenu/boot_entries.h"
#include "load_option_builder.h"

extern "C" {
#include <Protocol/DevicePath.h>
}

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

namespace {

const std::u16string kWindowsPath = u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi";
const std::u16string kOwnPath = u"\\EFI\\Tarvex\\Boot\\vyrldr.efi";
const std::u16string kGrvPath = u"\\EFI\\Tarvex\\Boot\\grv.efi";
const std::u16string kOwnDescription = u"Tarvex Disk Encryption loader";
const std::u16string kGrvDescription = u"Tarvex GRV loader";

// These four values equal fixture::Partition's defaults. The Windows entry and the partition the
// program runs from both use this partition, so an entry rebuilt for it can be compared byte for
// byte.
const fixture::Partition kEsp{1, 2048, 204800, 0x5A};
// Differs from kEsp in number, start, size and GUID. An own entry built on it cannot equal
// kOwnBuilt, so a comparison shows whether the partition was really taken over from the Windows
// entry.
const fixture::Partition kOldEsp{3, 1050624, 409600, 0xC0};

// The Windows Boot Manager's entry carries optional data, as on real machines.
const Bytes kWindows = loader_option(u"Windows Boot Manager", kWindowsPath, kEsp,
                                     {'W', 0, 'I', 0, 'N', 0, 'D', 0, 'O', 0, 'W', 0, 'S', 0});
// The bystander of the scenarios. Its path is a USB node without a file node, so no search by file
// path can match it, and its description is not one of the product's.
const Bytes kUsb = load_option(LOAD_OPTION_ACTIVE, u"UEFI: USB Stick",
                               node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {0x02, 0x00}) +
                                   end_node());
// A stale entry of the product's loader, on a partition that has moved.
const Bytes kOwnStale = loader_option(kOwnDescription, kOwnPath, kOldEsp, {1, 2, 3, 4});
// Can be found both ways, by its file path and by its description. Tests that must tell the two
// searches apart build entries of their own in which just one of them matches.
const Bytes kGrv = loader_option(kGrvDescription, kGrvPath, kEsp);
// What the product's entry becomes: the Windows entry's attributes and
// partition, the product's path and description, no optional data.
const Bytes kOwnBuilt = load_option(LOAD_OPTION_ACTIVE, kOwnDescription,
                                    hard_drive_node(kEsp) + file_node(kOwnPath) + end_node());

// Short names for the Boot#### numbers in the tables; they reappear there as variable names, OWN
// as "Boot0003". Number 2 is left out, and with W alone in BootOrder the first free number is 1.
const UINT16 W = 0x0000;
const UINT16 U = 0x0001;
const UINT16 OWN = 0x0003;
const UINT16 GRV = 0x0004;

// Screen texts are compared whole, line ends included. 0x8000000E is EFI_NOT_FOUND as a 32-bit
// status: the error bit 31 and code 14.
const char kNoWindows[] =
    "Error: HwVarGetLoaderVariable() \\EFI\\Microsoft\\Boot\\bootmgfw.efi not found "
    "0x8000000E\r\n";
const char kNoBootOrder[] = "Error: HwVarGetGlobalUEFIVariable() 0x8000000E\r\n";

// Makes the nth call of one firmware service return this status. Counting starts at 1 for each
// service, and writes made by the set-up do not count: SetVariable 1 is the first write of the
// operation under test. A change in how often the code reads or allocates therefore shifts these
// numbers.
struct Fault {
  Call call;
  uint64_t nth;
  EFI_STATUS status;
};

using Options = std::map<UINT16, Bytes>;

// Cuts each UTF-16 unit down to one char, which is lossless for ASCII names such as BootOrder and
// Boot000A.
std::string ascii(const std::u16string &text)
{
  return std::string(text.begin(), text.end());
}

}  // namespace

// Compares the whole boot menu state before and after an operation. machine() fills the fake
// NVRAM, the operation runs, and boot_options(), changes() and the screen tell what it did.
// Expectations are exact, so an extra variable, an extra message or a different order of writes
// fails a scenario.
class BootEntries : public FirmwareTest {
 protected:
  // An empty order leaves BootOrder absent rather than empty. Options are stored whether or not
  // the order names them, which is how a scenario gets an unlisted entry or a listed number
  // without a variable.
  void machine(const std::vector<UINT16> &order, const Options &options)
  {
    fixture::set_boot_order(order);
    for (const auto &o : options) {
      fixture::set_boot_option(o.first, o.second);
    }
  }

  // Every Boot#### variable, by number.
  Options boot_options() const
  {
    Options out;
    for (const auto &v : fake::fw().nvram.vars) {
      const std::u16string &name = v.first.first;
      // The length of eight keeps out BootOrder, which has nine characters and the same start.
      if (name.size() == 8 && name.compare(0, 4, u"Boot") == 0) {
        // The four characters after "Boot" are hexadecimal: "000A" gives key 10.
        out[static_cast<UINT16>(std::stoul(ascii(name.substr(4)), nullptr, 16))] = v.second.data;
      }
    }
    return out;
  }

  // Names in the order they were written or deleted. A write that failed is not among them: where
  // the second write is refused, the tables expect the first name alone. A variable changed twice
  // appears twice.
  std::vector<std::string> changes() const
  {
    std::vector<std::string> out;
    for (const std::u16string &name : fake::fw().nvram.changes) {
      out.push_back(ascii(name));
    }
    return out;
  }

  // Checks that the operation gave back its pool memory and that the fake pool noted no misuse, on
  // failure paths as well. The failures do not stop the test, so the remaining cases still run;
  // the name tells which case leaked.
  void expect_clean(const std::string &name)
  {
    EXPECT_EQ(fw().pool.live_blocks(), 0u) << name << ":\n" << fw().pool.describe_live();
    for (const std::string &e : fw().pool.errors) {
      ADD_FAILURE() << name << ": pool: " << e;
    }
  }

  // A whole-machine scenario: the set-up, the faults, then what the run left.
  struct Scenario {
    // Printed with each failed expectation, as one test runs many scenarios.
    const char *name;
    // Empty stands for no BootOrder variable, here and in order_after.
    std::vector<UINT16> order;
    Options options;
    std::vector<Fault> faults;
    EFI_STATUS status;
    std::string screen;
    std::vector<UINT16> order_after;
    // The complete set of Boot#### variables expected, those not named in BootOrder included.
    Options options_after;
    std::vector<std::string> changes;   // variables written or deleted, in order
  };

  // Runs each scenario on a machine of its own, so neither variables nor call counts carry over to
  // the next one. The operation is a plain function pointer: a lambda passed here must capture
  // nothing.
  void run_scenarios(const std::vector<Scenario> &scenarios, EFI_STATUS (*operation)())
  {
    for (const Scenario &c : scenarios) {
      fresh_machine();
      machine(c.order, c.options);
      bool write_faults = false;
      for (const Fault &f : c.faults) {
        fw().faults.fail(f.call, f.nth, f.status);
        // A refused write changes nothing but still counts as a SetVariable call. Scenarios that
        // inject one are therefore exempt from the check below that no write was tried.
        write_faults = write_faults || f.call == Call::SetVariable;
      }
      EXPECT_EQ(operation(), c.status) << c.name;
      EXPECT_EQ(screen(), c.screen) << c.name;
      EXPECT_EQ(fixture::boot_order(), c.order_after) << c.name;
      EXPECT_EQ(boot_options(), c.options_after) << c.name;
      EXPECT_EQ(changes(), c.changes) << c.name;
      // Stricter than an empty list of changes: the operation must not even have attempted a
      // write.
      if (c.changes.empty() && !write_faults) {
        EXPECT_EQ(fw().faults.count(Call::SetVariable), 0u) << c.name << ": nothing is written";
      }
      expect_clean(c.name);
    }
  }
};

// --- EfiInstallOwnBootEntry -------------------------------------------------

TEST_F(BootEntries, InstallOwnBootEntry)
{
  // Number 0 must be the Windows entry, since the new entry takes its attributes and partition
  // from there. With 0 to 9 taken the next number is ten, which tells hexadecimal naming
  // (Boot000A) from decimal (Boot0010).
  Options ten;   // Boot0000 to Boot0009 taken, the Windows entry among them
  std::vector<UINT16> ten_order;
  for (UINT16 n = 0; n < 10; n++) {
    ten[n] = n == 0 ? kWindows : kUsb;
    ten_order.push_back(n);
  }
  Options ten_after = ten;
  ten_after[0x000A] = kOwnBuilt;
  // The new number goes in front and the ten old ones keep their order behind it.
  std::vector<UINT16> ten_order_after = {0x000A};
  ten_order_after.insert(ten_order_after.end(), ten_order.begin(), ten_order.end());

  // The same path in capitals must count as the product's entry. Otherwise a second entry would be
  // created; instead Boot0003 is rewritten with the path in its usual spelling.
  const Bytes capitals = loader_option(kOwnDescription, u"\\EFI\\TARVEX\\BOOT\\VYRLDR.EFI");
  // A partition node so long that its FilePathListLength, 16 bits, cannot
  // cover it: no Windows entry, its list being read no further.
  const Bytes windows_huge = load_option(
      1, u"Windows Boot Manager",
      raw_node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 0xFFF0, Bytes(0xFFEC, 0)) +
          file_node(kWindowsPath) + end_node());

  // A missing entry is put in front of the order, whereas an existing one swaps places with the
  // first: {W, U, OWN} becomes {OWN, U, W}, with U staying put. The Boot#### variable is written
  // before BootOrder, so a refused second write leaves an entry that is unlisted or not yet first,
  // but no listed number without its variable. The 4 bytes in the pool message are the new
  // BootOrder, two numbers of two bytes.
  run_scenarios(
      {
          // Reads 1 and 2: BootOrder; 3 and 4: Boot0000, the Windows entry;
          // 5 and 6 Boot0000 again in the search for ours, 7 Boot0003.
          {"ours cannot be read: no second entry", {W, OWN}, {{W, kWindows}, {OWN, kOwnStale}},
           {{Call::GetVariable, 7, EFI_DEVICE_ERROR}}, EFI_DEVICE_ERROR, "", {W, OWN},
           {{W, kWindows}, {OWN, kOwnStale}}, {}},
          {"missing: created first", {W}, {{W, kWindows}}, {}, EFI_SUCCESS,
           "Booloader entry in BootMenu created successfully.\r\n", {0x0001, W},
           {{W, kWindows}, {0x0001, kOwnBuilt}}, {"Boot0001", "BootOrder"}},
          {"missing, option 10 is Boot000A", ten_order, ten, {}, EFI_SUCCESS,
           "Booloader entry in BootMenu created successfully.\r\n", ten_order_after, ten_after,
           {"Boot000A", "BootOrder"}},
          {"present: rewritten and moved first", {W, OWN}, {{W, kWindows}, {OWN, kOwnStale}}, {},
           EFI_SUCCESS,
           "Bootloader already exist in BootMenu. Bootorder changed successfully from 1 to "
           "0.\r\n",
           {OWN, W}, {{W, kWindows}, {OWN, kOwnBuilt}}, {"Boot0003", "BootOrder"}},
          {"present third", {W, U, OWN}, {{W, kWindows}, {U, kUsb}, {OWN, kOwnStale}}, {},
           EFI_SUCCESS,
           "Bootloader already exist in BootMenu. Bootorder changed successfully from 2 to "
           "0.\r\n",
           {OWN, U, W}, {{W, kWindows}, {U, kUsb}, {OWN, kOwnBuilt}}, {"Boot0003", "BootOrder"}},
          {"present in capitals", {W, OWN}, {{W, kWindows}, {OWN, capitals}}, {}, EFI_SUCCESS,
           "Bootloader already exist in BootMenu. Bootorder changed successfully from 1 to "
           "0.\r\n",
           {OWN, W}, {{W, kWindows}, {OWN, kOwnBuilt}}, {"Boot0003", "BootOrder"}},
          {"already first: rewritten only", {OWN, W}, {{W, kWindows}, {OWN, kOwnStale}}, {},
           EFI_SUCCESS, "Bootloader already exist and first in BootMenu.\r\n", {OWN, W},
           {{W, kWindows}, {OWN, kOwnBuilt}}, {"Boot0003"}},
          {"no BootOrder", {}, {{W, kWindows}}, {}, EFI_NOT_FOUND, kNoBootOrder, {},
           {{W, kWindows}}, {}},
          {"no Windows entry", {U, OWN}, {{U, kUsb}, {OWN, kOwnStale}}, {}, EFI_NOT_FOUND,
           kNoWindows, {U, OWN}, {{U, kUsb}, {OWN, kOwnStale}}, {}},
          {"Windows entry not listed", {U}, {{W, kWindows}, {U, kUsb}}, {}, EFI_NOT_FOUND,
           kNoWindows, {U}, {{W, kWindows}, {U, kUsb}}, {}},
          {"list length short of the nodes", {W}, {{W, windows_huge}}, {}, EFI_NOT_FOUND,
           kNoWindows, {W}, {{W, windows_huge}}, {}},
          // Pool: BootOrder, the Windows option, the walk for the product's, the new option.
          {"no pool for the new option", {W}, {{W, kWindows}},
           {{Call::AllocatePool, 4, EFI_OUT_OF_RESOURCES}}, EFI_OUT_OF_RESOURCES,
           "Error: HwVarPrepareLoadOption() 80000009\r\n", {W}, {{W, kWindows}}, {}},
          {"no pool for the new BootOrder", {W}, {{W, kWindows}},
           {{Call::AllocatePool, 5, EFI_OUT_OF_RESOURCES}}, EFI_OUT_OF_RESOURCES,
           "Error: EfiCreateBootMenuItem error: No memory, can't alloc 4 bytes\r\n"
           "Error: EfiCreateBootMenuItem() 80000009\r\n",
           {W}, {{W, kWindows}}, {}},
          {"store full for the new entry", {W}, {{W, kWindows}},
           {{Call::SetVariable, 1, EFI_OUT_OF_RESOURCES}}, EFI_OUT_OF_RESOURCES,
           "Error: EfiCreateBootMenuItem() 80000009\r\n", {W}, {{W, kWindows}}, {}},
          {"BootOrder write-protected after the new entry", {W}, {{W, kWindows}},
           {{Call::SetVariable, 2, EFI_WRITE_PROTECTED}}, EFI_WRITE_PROTECTED,
           "Error: EfiCreateBootMenuItem() can't set BootMenu item 0x80000008\r\n"
           "Error: EfiCreateBootMenuItem() 80000008\r\n",
           {W}, {{W, kWindows}, {0x0001, kOwnBuilt}}, {"Boot0001"}},
          {"rewrite fails", {W, OWN}, {{W, kWindows}, {OWN, kOwnStale}},
           {{Call::SetVariable, 1, EFI_WRITE_PROTECTED}}, EFI_WRITE_PROTECTED, "", {W, OWN},
           {{W, kWindows}, {OWN, kOwnStale}}, {}},
          {"swap fails", {W, OWN}, {{W, kWindows}, {OWN, kOwnStale}},
           {{Call::SetVariable, 2, EFI_WRITE_PROTECTED}}, EFI_WRITE_PROTECTED,
           "Error: EfiSwapBootEntries() 0x80000008.\r\n", {W, OWN},
           {{W, kWindows}, {OWN, kOwnBuilt}}, {"Boot0003"}},
      },
      EfiInstallOwnBootEntry);
}

// --- EfiRemoveOwnBootEntries ------------------------------------------------

TEST_F(BootEntries, RemoveOwnBootEntries)
{
  const char kRemoved[] = "Bootloader entry removed from BootMenu successfully\r\n";
  // This message speaks of the search for the product's loader by path alone. It therefore appears
  // with EFI_SUCCESS even in scenarios where the searches by description did delete entries.
  const char kNotFound[] = "Bootloader not found in BootMenu\r\n";
  // No file node and a description in capitals: just the search by description can find this
  // entry, and it must ignore case to do so.
  const Bytes grv_other = load_option(LOAD_OPTION_ACTIVE, u"TARVEX GRV LOADER",
                                      node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {0x01, 0x00}) +
                                          end_node());
  // The product's description with a different file. The search by path passes it over and the
  // later one by description deletes it, which leaves its number in BootOrder.
  const Bytes own_on_stick = loader_option(kOwnDescription, u"\\EFI\\Boot\\bootia32.efi", kOldEsp);
  // Four searches run in turn: the second loader by path, then by description, then the product's
  // loader the same two ways. Removal by path also rewrites BootOrder and brings Windows first,
  // and needs a Windows entry; removal by description deletes the variable and leaves BootOrder
  // alone. With GRV, U, OWN, W the first removal gives W, U, OWN and the third search then gives
  // W, U. The result is that of the product's search by path, so its failure is returned even if
  // the last search deletes the entry.
  run_scenarios(
      {
          {"{U, own, W} gives {W, U}", {U, OWN, W}, {{U, kUsb}, {OWN, kOwnStale}, {W, kWindows}},
           {}, EFI_SUCCESS, kRemoved, {W, U}, {{U, kUsb}, {W, kWindows}},
           {"Boot0003", "BootOrder"}},
          {"{own, W} gives {W}", {OWN, W}, {{OWN, kOwnStale}, {W, kWindows}}, {}, EFI_SUCCESS,
           kRemoved, {W}, {{W, kWindows}}, {"Boot0003", "BootOrder"}},
          {"{W, own, U} gives {W, U}", {W, OWN, U}, {{W, kWindows}, {OWN, kOwnStale}, {U, kUsb}},
           {}, EFI_SUCCESS, kRemoved, {W, U}, {{W, kWindows}, {U, kUsb}},
           {"Boot0003", "BootOrder"}},
          {"second loader by path, then own", {GRV, U, OWN, W},
           {{GRV, kGrv}, {U, kUsb}, {OWN, kOwnStale}, {W, kWindows}}, {}, EFI_SUCCESS, kRemoved,
           {W, U}, {{U, kUsb}, {W, kWindows}},
           {"Boot0004", "BootOrder", "Boot0003", "BootOrder"}},
          {"two GRV entries deleted, still listed", {W, 0x0005, 0x0006},
           {{W, kWindows}, {0x0005, grv_other}, {0x0006, loader_option(kGrvDescription, u"\\g")}},
           {}, EFI_SUCCESS, kNotFound, {W, 0x0005, 0x0006}, {{W, kWindows}},
           {"Boot0005", "Boot0006"}},
          {"own entries by description too", {W, OWN, 0x0007},
           {{W, kWindows}, {OWN, kOwnStale}, {0x0007, own_on_stick}}, {}, EFI_SUCCESS, kRemoved,
           {W, 0x0007}, {{W, kWindows}}, {"Boot0003", "BootOrder", "Boot0007"}},
          {"nothing of ours", {W, U}, {{W, kWindows}, {U, kUsb}}, {}, EFI_SUCCESS, kNotFound,
           {W, U}, {{W, kWindows}, {U, kUsb}}, {}},
          {"no Windows entry: by description only", {OWN, 0x0005, U},
           {{OWN, kOwnStale}, {0x0005, grv_other}, {U, kUsb}}, {}, EFI_SUCCESS,
           std::string(kNoWindows) + kNoWindows + kNotFound, {OWN, 0x0005, U}, {{U, kUsb}},
           {"Boot0005", "Boot0003"}},
          {"no BootOrder: every walk says so", {}, {{W, kWindows}, {OWN, kOwnStale}}, {},
           EFI_SUCCESS,
           std::string(kNoBootOrder) + kNoBootOrder + kNoBootOrder + kNotFound + kNoBootOrder,
           {}, {{W, kWindows}, {OWN, kOwnStale}}, {}},
          // Reads 1 to 8: the second loader by path, 9 to 14 by description;
          // 15 to 20 BootOrder and Boot0000 twice, 21 Boot0003. Its failure
          // is the result; the walk by description then deletes the entry.
          {"ours cannot be read: not reported as not there", {W, OWN},
           {{W, kWindows}, {OWN, kOwnStale}}, {{Call::GetVariable, 21, EFI_DEVICE_ERROR}},
           EFI_DEVICE_ERROR, "", {W, OWN}, {{W, kWindows}}, {"Boot0003"}},
          {"new BootOrder write-protected", {W, OWN}, {{W, kWindows}, {OWN, kOwnStale}},
           {{Call::SetVariable, 2, EFI_WRITE_PROTECTED}}, EFI_WRITE_PROTECTED,
           "Error: EfiRemoveBootMenuItem() can't write new boot order 0x80000008\r\n"
           "Error: EfiRemoveBootMenuItem() 0x80000008.\r\n",
           {W, OWN}, {{W, kWindows}}, {"Boot0003"}},
          {"entry cannot be deleted, then is by description", {W, OWN},
           {{W, kWindows}, {OWN, kOwnStale}}, {{Call::SetVariable, 1, EFI_WRITE_PROTECTED}},
           EFI_WRITE_PROTECTED,
           "Error: EfiRemoveBootMenuItem() can't remove item Boot0003 from BootMenu "
           "0x80000008\r\n"
           "Error: EfiRemoveBootMenuItem() 0x80000008.\r\n",
           {W, OWN}, {{W, kWindows}}, {"Boot0003"}},
      },
      EfiRemoveOwnBootEntries);
}

// A firmware whose delete answers success without deleting: the walk by
// description finds the same entry each time, and stops after as many
// passes as BootOrder has entries.
TEST_F(BootEntries, RemovalByDescriptionEndsWhenDeletesDoNot)
{
  const Bytes grv_other = load_option(LOAD_OPTION_ACTIVE, u"Tarvex GRV loader",
                                      node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {0x01, 0x00}) +
                                          end_node());
  // Three numbers in BootOrder set the limit of three passes expected below. The entry sits last
  // and has no file path, so both searches by path miss it.
  machine({W, U, 0x0005}, {{W, kWindows}, {U, kUsb}, {0x0005, grv_other}});
  // The injected status is success: SetVariable reports the delete as done while the store keeps
  // the entry. The 1000 lies far above the three calls expected, so the limit on passes must end
  // the walk, not the end of the fault.
  fw().faults.fail(Call::SetVariable, 1, EFI_SUCCESS, 1000);
  EXPECT_EQ(EfiRemoveOwnBootEntries(), EFI_SUCCESS);
  // One delete per pass, three passes. The search for the product's own description matches
  // nothing here and adds no call.
  EXPECT_EQ(fw().faults.count(Call::SetVariable), 3u);
  EXPECT_EQ(screen(), "Bootloader not found in BootMenu\r\n");
  EXPECT_EQ(boot_options().size(), 3u);
}

// --- The primitives ---------------------------------------------------------

TEST_F(BootEntries, CreateBootMenuItem)
{
  // The number expected is the lowest one free: 0, 1 and 3 taken gives 2, and an empty order gives
  // 0.
  struct Case {
    const char *name;
    std::vector<UINT16> order;
    std::vector<UINT16> order_after;
    UINT16 number;
  } cases[] = {
      {"gap", {0x0000, 0x0001, 0x0003}, {0x0002, 0x0000, 0x0001, 0x0003}, 0x0002},
      {"empty BootOrder", {}, {0x0000}, 0x0000},
      {"option 10", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0x000A},
  };
  for (const Case &c : cases) {
    fresh_machine();
    fixture::set_boot_order(c.order);
    // The size of the order is passed in bytes, two for each number, as it is for
    // EfiSwapBootEntries; EfiRemoveBootMenuItem takes a number of entries instead.
    EXPECT_EQ(EfiCreateBootMenuItem(c.order.data(), static_cast<UINT32>(c.order.size() * 2),
                                    kOwnBuilt.data(), static_cast<UINT32>(kOwnBuilt.size())),
              EFI_SUCCESS)
        << c.name;
    EXPECT_EQ(fixture::boot_order(), c.order_after) << c.name;
    // The numbers listed in the order have no variables in this store, yet they were not handed
    // out: being named in BootOrder is enough to make a number taken.
    EXPECT_EQ(boot_options(), (Options{{c.number, kOwnBuilt}})) << c.name;
    // The entry before the order that names it.
    EXPECT_EQ(changes(), (std::vector<std::string>{ascii(fixture::boot_name(c.number)),
                                                   "BootOrder"}))
        << c.name;
    // 7 is non-volatile, boot service and runtime access together (1 + 2 + 4). Without the first
    // the entry would be lost at the next reset.
    EXPECT_EQ(fw().nvram.get(fixture::boot_name(c.number), gEfiGlobalVariableGuid)->attributes,
              7u)
        << c.name;
    EXPECT_EQ(screen(), "") << c.name;
    expect_clean(c.name);
  }
}

// The order lists 0x0000 to 0xFFFE, 65535 numbers. 0xFFFF is not in it, and the call must still
// answer that nothing is free rather than hand that number out. The order takes 131070 bytes, more
// than a 16-bit size could hold.
TEST_F(BootEntries, CreateBootMenuItemWithoutAFreeNumber)
{
  std::vector<UINT16> all;
  for (UINT32 n = 0; n < 0xFFFF; n++) {
    all.push_back(static_cast<UINT16>(n));
  }
  EXPECT_EQ(EfiCreateBootMenuItem(all.data(), static_cast<UINT32>(all.size() * 2),
                                  kOwnBuilt.data(), static_cast<UINT32>(kOwnBuilt.size())),
            EFI_NOT_FOUND);
  EXPECT_EQ(fw().faults.count(Call::SetVariable), 0u);
  EXPECT_EQ(screen(), "");
}

TEST_F(BootEntries, RemoveBootMenuItem)
{
  const UINT16 A = 0x0010, B = 0x0011, C = 0x0012;
  // Passed as a position, this means that nothing is dropped or that nothing is brought first.
  const UINT16 NONE = NO_BOOT_POSITION;
  // drop and first are positions in the order as it was passed in, not Boot#### numbers. The last
  // entry fills the gap of the dropped one, and the one brought first changes places with the
  // entry at position 0. Dropping 1 and bringing 2 first turns {A, B, C} into {C, A}.
  struct Case {
    const char *name;
    UINT16 drop;
    UINT16 first;
    std::vector<UINT16> order_after;
  } cases[] = {
      {"drop only: the last takes its place", 0, NONE, {C, B}},
      {"bring first only", NONE, 2, {C, B, A}},
      {"neither: rewritten as it was", NONE, NONE, {A, B, C}},
      {"drop the middle, bring the last first", 1, 2, {C, A}},
      {"drop the first, bring the last first", 0, 2, {C, B}},
      {"drop the last, bring the middle first", 2, 1, {B, A}},
  };
  for (const Case &c : cases) {
    fresh_machine();
    fixture::set_boot_order({A, B, C});
    // Boot0042 is not in the order on purpose. The variable to delete and the position to drop are
    // separate arguments, and the test shows that the number alone decides which variable goes.
    fixture::set_boot_option(0x0042, kUsb);
    // Built anew for each case, so changes made to the array by one call cannot reach the next
    // case.
    UINT16 order[] = {A, B, C};
    EXPECT_EQ(EfiRemoveBootMenuItem(order, 3, c.drop, 0x0042, c.first), EFI_SUCCESS) << c.name;
    EXPECT_EQ(fixture::boot_order(), c.order_after) << c.name;
    EXPECT_EQ(changes(), (std::vector<std::string>{"Boot0042", "BootOrder"})) << c.name;
    EXPECT_EQ(screen(), "") << c.name;
    expect_clean(c.name);
  }
}

TEST_F(BootEntries, RemoveBootMenuItemFailures)
{
  struct Case {
    const char *name;
    // Whether Boot002A exists before the call. BootOrder names it in either case.
    bool variable;
    UINT16 drop;
    UINT16 first;
    // The delete is write 1 and BootOrder is write 2, so 2 lets the variable go and refuses the
    // new order.
    uint64_t fail_write;   // 0 for none
    EFI_STATUS status;
    const char *screen;
    std::vector<std::string> changes;
  } cases[] = {
      {"variable missing", false, 1, 0, 0, EFI_NOT_FOUND,
       "Error: EfiRemoveBootMenuItem() can't remove item Boot002A from BootMenu 0x8000000E\r\n",
       {}},
      {"BootOrder write fails", true, 1, 0, 2, EFI_WRITE_PROTECTED,
       "Error: EfiRemoveBootMenuItem() can't write new boot order 0x80000008\r\n", {"Boot002A"}},
      // Positions past the array would be written outside it.
      {"drop position out of range", true, 2, 0, 0, EFI_INVALID_PARAMETER, "", {}},
      {"first position out of range", true, 0, 2, 0, EFI_INVALID_PARAMETER, "", {}},
  };
  for (const Case &c : cases) {
    fresh_machine();
    fixture::set_boot_order({0x0001, 0x002A});
    if (c.variable) {
      fixture::set_boot_option(0x002A, kUsb);
    }
    if (c.fail_write != 0) {
      fw().faults.fail(Call::SetVariable, c.fail_write, EFI_WRITE_PROTECTED);
    }
    UINT16 order[] = {0x0001, 0x002A};
    EXPECT_EQ(EfiRemoveBootMenuItem(order, 2, c.drop, 0x002A, c.first), c.status) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    EXPECT_EQ(changes(), c.changes) << c.name;
    // The same for all four cases: BootOrder is not written once the delete has failed, and bad
    // positions are refused before the delete, which is why those cases list no changes.
    EXPECT_EQ(fixture::boot_order(), (std::vector<UINT16>{0x0001, 0x002A})) << c.name;
    expect_clean(c.name);
  }
}

TEST_F(BootEntries, SwapBootEntries)
{
  fixture::set_boot_order({0x0001, 0x0002, 0x0003});
  UINT16 order[] = {0x0001, 0x0002, 0x0003};
  // Positions 2 and 0 of three entries, with the size given in bytes (6). The middle entry must
  // stay where it is.
  EXPECT_EQ(EfiSwapBootEntries(order, sizeof(order), 2, 0), EFI_SUCCESS);
  EXPECT_EQ(fixture::boot_order(), (std::vector<UINT16>{0x0003, 0x0002, 0x0001}));

  // Position 3 is the first one outside three entries. Both arguments are tried, since each needs
  // its own check.
  EXPECT_EQ(EfiSwapBootEntries(order, sizeof(order), 3, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EfiSwapBootEntries(order, sizeof(order), 0, 3), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw().faults.count(Call::SetVariable), 1u) << "nothing written when out of range";

  // Write 1 was the first swap, and the two refused calls wrote nothing, so the next swap makes
  // write 2.
  fw().faults.fail(Call::SetVariable, 2, EFI_WRITE_PROTECTED);
  EXPECT_EQ(EfiSwapBootEntries(order, sizeof(order), 0, 1), EFI_WRITE_PROTECTED);
  EXPECT_EQ(fixture::boot_order(), (std::vector<UINT16>{0x0003, 0x0002, 0x0001}));
  // The function is silent even when the write fails; the error line in the "swap fails" scenario
  // above comes from its caller.
  EXPECT_EQ(screen(), "");
}

TEST_F(BootEntries, RemoveBootMenuItemSimple)
{
  machine({0x0001, 0x000B}, {{0x0001, kUsb}, {0x000B, kGrv}});
  EXPECT_EQ(EfiRemoveBootMenuItemSimple(0x000B), EFI_SUCCESS);
  EXPECT_EQ(boot_options(), (Options{{0x0001, kUsb}}));
  // The number stays listed although its variable is gone: this function deletes the variable and
  // does not touch BootOrder.
  EXPECT_EQ(fixture::boot_order(), (std::vector<UINT16>{0x0001, 0x000B}));
  EXPECT_EQ(changes(), (std::vector<std::string>{"Boot000B"}));

  // A second removal finds no variable and must report it, rather than count an entry already gone
  // as a success.
  EXPECT_EQ(EfiRemoveBootMenuItemSimple(0x000B), EFI_NOT_FOUND);
  EXPECT_EQ(screen(),
            "Error: EfiRemoveBootMenuItemSimple() can't remove item Boot000B from BootMenu "
            "0x8000000E\r\n");
}

TEST_F(BootEntries, RemoveByDescription)
{
  // Shares its description with kGrv but has another path, so a match proves that the description
  // was compared. Of the two, the one listed earlier must go and the other must stay.
  const Bytes grv_first = loader_option(kGrvDescription, u"\\first");
  // The walk follows BootOrder: without it nothing is found, although Boot0004 exists. A read
  // error comes back as itself and not as "not found", so a caller can tell an unreadable menu
  // from one without the entry. A failed delete prints two lines, one from the deleting function
  // and one from the walk that called it.
  run_scenarios(
      {
          {"first match deleted, still listed", {U, GRV, 0x0005},
           {{U, kUsb}, {GRV, grv_first}, {0x0005, kGrv}}, {}, EFI_SUCCESS, "", {U, GRV, 0x0005},
           {{U, kUsb}, {0x0005, kGrv}}, {"Boot0004"}},
          {"none", {U}, {{U, kUsb}}, {}, EFI_NOT_FOUND, "", {U}, {{U, kUsb}}, {}},
          {"no BootOrder", {}, {{GRV, kGrv}}, {}, EFI_NOT_FOUND, kNoBootOrder, {},
           {{GRV, kGrv}}, {}},
          {"BootOrder unreadable", {GRV}, {{GRV, kGrv}},
           {{Call::GetVariable, 2, EFI_DEVICE_ERROR}}, EFI_DEVICE_ERROR,
           "Error: HwVarGetGlobalUEFIVariable() 0x80000007\r\n", {GRV}, {{GRV, kGrv}}, {}},
          {"delete fails", {GRV}, {{GRV, kGrv}}, {{Call::SetVariable, 1, EFI_WRITE_PROTECTED}},
           EFI_WRITE_PROTECTED,
           "Error: EfiRemoveBootMenuItemSimple() can't remove item Boot0004 from BootMenu "
           "0x80000008\r\n"
           "Error: EfiRemoveBootMenuItemSimple() 0x80000008.\r\n",
           {GRV}, {{GRV, kGrv}}, {}},
      },
      [] { return EfiRemoveBootMenuItemByDescription(c16(u"Tarvex GRV loader")); });
}

TEST_F(BootEntries, RemoveByPath)
{
  // Removal by path needs the Windows entry, because that is the one it brings first: {U, GRV, W}
  // becomes {W, U}. If there is none, the entry stays even though its path matches.
  run_scenarios(
      {
          {"removed, Windows first", {U, GRV, W}, {{U, kUsb}, {GRV, kGrv}, {W, kWindows}}, {},
           EFI_SUCCESS, "", {W, U}, {{U, kUsb}, {W, kWindows}}, {"Boot0004", "BootOrder"}},
          {"path not found", {U, W}, {{U, kUsb}, {W, kWindows}}, {}, EFI_NOT_FOUND, "", {U, W},
           {{U, kUsb}, {W, kWindows}}, {}},
          {"no Windows entry: nothing removed", {GRV}, {{GRV, kGrv}}, {}, EFI_NOT_FOUND,
           kNoWindows, {GRV}, {{GRV, kGrv}}, {}},
          {"removal fails", {GRV, W}, {{GRV, kGrv}, {W, kWindows}},
           {{Call::SetVariable, 1, EFI_WRITE_PROTECTED}}, EFI_WRITE_PROTECTED,
           "Error: EfiRemoveBootMenuItem() can't remove item Boot0004 from BootMenu "
           "0x80000008\r\n"
           "Error: EfiRemoveBootMenuItem() 0x80000008.\r\n",
           {GRV, W}, {{GRV, kGrv}, {W, kWindows}}, {}},
      },
      [] { return EfiRemoveBootMenuItemByPath(c16(u"\\EFI\\Tarvex\\Boot\\grv.efi")); });
}

// The start from the ESP puts the product's entry back where BootOrder
// names none, first, on the partition the program runs from; a read that
// says BootOrder or an entry is not there while the firmware's list of
// names has it writes nothing, and no unlisted entry is written over.
TEST_F(BootEntries, RestoreOwnEntryOnlyWhereItIsMissing)
{
  // Stands for the device path of the partition the program was started from: the hard drive node
  // and the end node, without a file.
  const Bytes esp_path = hard_drive_node(kEsp) + end_node();
  // The partition here comes from the argument and not from a Windows entry, since the entry must
  // also be restored into an empty store.
  const Bytes restored = load_option(LOAD_OPTION_ACTIVE, kOwnDescription,
                                     hard_drive_node(kEsp) + file_node(kOwnPath) + end_node());
  const Bytes unlisted = loader_option(u"Other", u"\\EFI\\Other\\other.efi");
  const std::string created = "Booloader entry in BootMenu created successfully.\r\n";
  // Holds no status, as the test does not look at one. Success shows in the entry, the order and
  // the message; in the fault cases an unchanged order and an empty screen show that nothing was
  // created. GetVariable 5 is the first read of Boot0003, after two reads each for BootOrder and
  // Boot0000.
  struct Case {
    const char *name;
    std::vector<UINT16> order;   // empty: no BootOrder
    Options options;
    std::vector<Fault> faults;
    std::vector<UINT16> order_after;
    Options options_after;
    std::string screen;
  } cases[] = {
    {"empty NVRAM", {}, {}, {}, {0x0000}, {{0x0000, restored}}, created},
    {"only the Windows entry", {W}, {{W, kWindows}}, {}, {0x0001, W},
     {{W, kWindows}, {0x0001, restored}}, created},
    {"an unlisted entry keeps its number", {}, {{0x0000, unlisted}}, {}, {0x0001},
     {{0x0000, unlisted}, {0x0001, restored}}, created},
    {"the product's entry is there, not first", {W, OWN}, {{W, kWindows}, {OWN, kOwnStale}}, {},
     {W, OWN}, {{W, kWindows}, {OWN, kOwnStale}}, ""},
    {"BootOrder read as not there", {W, OWN}, {{W, kWindows}, {OWN, kOwnStale}},
     {{Call::GetVariable, 1, EFI_NOT_FOUND}}, {W, OWN}, {{W, kWindows}, {OWN, kOwnStale}}, ""},
    {"the product's entry read as not there", {W, OWN}, {{W, kWindows}, {OWN, kOwnStale}},
     {{Call::GetVariable, 5, EFI_NOT_FOUND}}, {W, OWN}, {{W, kWindows}, {OWN, kOwnStale}}, ""},
  };
  for (const Case &c : cases) {
    fresh_machine();
    // Leaves the store with just what the case puts there, which the empty one depends on.
    fw().nvram.vars.clear();
    fixture::set_boot_order(c.order);
    for (const auto &o : c.options) {
      fixture::set_boot_option(o.first, o.second);
    }
    for (const Fault &f : c.faults) {
      fw().faults.fail(f.call, f.nth, f.status);
    }
    EfiRestoreOwnBootEntry(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(esp_path.data()));
    EXPECT_EQ(fixture::boot_order(), c.order_after) << c.name;
    for (const auto &o : c.options_after) {
      const Bytes *option = fixture::boot_option(o.first);
      // Ends the test at once, because the next line reads through the pointer.
      ASSERT_NE(option, nullptr) << c.name;
      EXPECT_EQ(*option, o.second) << c.name;
    }
    EXPECT_EQ(screen(), c.screen) << c.name;
    expect_nothing_leaked(c.name);
  }
}
