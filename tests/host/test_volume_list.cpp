// The volume table and the choice of a volume by its number.
#include "fake/firmware_test.h"

#include <cstring>
#include <vector>

#include "rescue/volume_list.h"
#include "volume_table.h"

using fake::Call;

namespace {

// n alike records, one row each, with the pauses after every 20th.
std::vector<RESCUE_VOLUME> alike(unsigned n)
{
  // The records are identical, so a test that must know which one was chosen has to change a field
  // first, as DigitsAndTheNumberChosen does with the offset.
  return std::vector<RESCUE_VOLUME>(n, volume('E', 1, 1, 1, 0, 1, MiB, MiB));
}

std::string alike_rows(unsigned n)
{
  std::string rows;
  for (unsigned r = 1; r <= n; r++) {
    rows += "[" + std::to_string(r) + "]  E:      yes     VYR-AES    0.00%     0001    1MB        "
            "1MB        yes\r\n";
    // The pause depends on the row number alone, so it also follows the last row when n is a
    // multiple of 20: one pause for 20 rows, two for 45, none for 19.
    if (r % 20 == 0) {
      rows += kPause;
    }
  }
  return rows;
}

// Receives the output of select_volume. Every field starts as a 0x55 pattern, which for `found` is
// neither TRUE nor FALSE, so a write by a failed call shows up.
struct Choice {
  UINT8 volume_id[VYR_VOLUME_ID_SIZE];
  UINT64 offset = 0x5555;
  BOOLEAN found = 0x55;
  Choice() { std::memset(volume_id, 0x55, sizeof(volume_id)); }
  bool untouched() const
  {
    // Compares field by field with a new object, so padding bytes between the fields play no part.
    Choice fresh;
    return std::memcmp(volume_id, fresh.volume_id, sizeof(volume_id)) == 0 &&
           offset == fresh.offset && found == fresh.found;
  }
};

}  // namespace

class VolumeList : public FirmwareTest {
 protected:
  // A count of UINT32(-1) stands for the size of the list. Tests pass their own count to make it
  // differ from the records really there.
  EFI_STATUS select(const std::vector<RESCUE_VOLUME> &list, Choice *choice,
                    UINT32 count = UINT32(-1), const char *title = "Decrypt volume menu")
  {
    // Widens each char to one 16-bit unit, which is right for ASCII titles only. The string must
    // outlive the call, since only its pointer is passed on.
    std::u16string title16(title, title + std::strlen(title));
    return select_volume(c16(title16.c_str()), list.data(),
                         count == UINT32(-1) ? static_cast<UINT32>(list.size()) : count,
                         choice->volume_id, &choice->offset, &choice->found);
  }
};

TEST_F(VolumeList, ExampleRowsAndTheChoice)
{
  const std::vector<RESCUE_VOLUME> list = {
    volume('C', 1, 1, 1, 10000, 0x0001, 1 * MiB, 100 * MiB),
    volume(0, 0, 0, 3, 507, 0x1A2B, 2048 * MiB, 5000 * MiB),
  };
  // The second row is chosen because its id, offset and `found` all have to come from its own
  // record, not from the start of the list.
  keys().type("2<ENTER>");
  Choice choice;
  ASSERT_EQ(select(list, &choice), EFI_SUCCESS);
  EXPECT_EQ(screen(),
            table_top("Decrypt volume menu") +
                "[1]  C:      yes     VYR-AES    100.00%   0001    1MB        100MB      yes\r\n"
                "[2]  --      no      GRV        5.07%     1A2B    2048MB     ----       no \r\n" +
                table_end(2) + "2\r\n");
  EXPECT_EQ(std::memcmp(choice.volume_id, list[1].volume_id, VYR_VOLUME_ID_SIZE), 0);
  EXPECT_EQ(choice.offset, 2048 * MiB);
  EXPECT_EQ(choice.found, FALSE);
}

TEST_F(VolumeList, Cells)
{
  // Offsets and sizes are rounded down to whole MiB: 512 KiB and MiB - 1 both give 0MB, and 2^40
  // gives 1048576MB. Progress is in hundredths of a percent and not capped at 100: 0xFFFFFFFF
  // gives 42949672.95%, which overflows its cell and pushes the rest of the row right. Flags of 2
  // and 7 read as yes, like 1.
  struct Case {
    RESCUE_VOLUME v;
    const char *row;
  } cases[] = {
    {volume('D', 0, 1, 2, 0, 0xFFFF, 0, 512 * 1024),
     "[1]  D:      no      VYR-GOST   0.00%     FFFF    0MB        0MB        yes\r\n"},
    {volume('E', 1, 0, 0, 99, 0x00A0, MiB - 1, 3 * MiB),
     "[1]  E:      yes     GRV        0.99%     00A0    0MB        3MB        no \r\n"},
    {volume('F', 2, 7, 4, 1234, 0xBEEF, 1ull << 40, (1ull << 44) + MiB - 1),
     "[1]  F:      yes     GRV        12.34%    BEEF    1048576MB  16777216MB yes\r\n"},
    {volume('G', 0, 1, 3, 0xFFFFFFFFu, 0x0102, ~0ull, ~0ull),
     "[1]  G:      no      GRV        42949672.95%   0102    17592186044415MB ----       "
     "yes\r\n"},
  };
  for (const Case &c : cases) {
    fresh_machine();
    keys().type("1<ENTER>");
    Choice choice;
    ASSERT_EQ(select({c.v}, &choice), EFI_SUCCESS);
    EXPECT_EQ(screen(), table_top("Decrypt volume menu") + c.row + table_end(1) + "1\r\n");
    // Compared with the record's own value rather than with TRUE, since a flag may be nonzero
    // without being 1.
    EXPECT_EQ(choice.found, c.v.found);
  }
}

TEST_F(VolumeList, NoRowsOffersNothingToChoose)
{
  for (UINT32 count : {0u, 256u}) {
    fresh_machine();
    // With a count of 0 the list still has one record, so the pointer is valid and only the count
    // says that there is nothing to show. A count of 256 draws no rows either.
    const std::vector<RESCUE_VOLUME> list = alike(count == 0 ? 1 : 256);
    keys().type("1<ENTER><ESC>");
    Choice choice;
    EXPECT_EQ(select(list, &choice, count, "Remove volume menu "), EFI_ABORTED) << count;
    const std::string empty = table_top("Remove volume menu ") + table_end(0);
    // The "1" names no row, so the empty table is drawn a second time, and only ESC ends the
    // choice.
    EXPECT_EQ(screen(), empty + "1\r\n" + empty + "\r\n") << count;
    EXPECT_TRUE(choice.untouched()) << count;
  }
}

TEST_F(VolumeList, DigitsAndTheNumberChosen)
{
  // The prompt takes one digit for 9 rows and two for 10, 45 and 120, and ignores further digits.
  // So "12" among 9 rows chooses 1, and "100" among 120 rows chooses 10.
  struct Case {
    unsigned n;
    std::string keys;     // after the keys for the pauses
    unsigned chosen;      // 0: none, left with ESC
    const char *echo;     // what the number prompt shows the first time
  } cases[] = {
    {9, "12<ENTER>", 1, "1\r\n"},
    {9, "9<ENTER>", 9, "9\r\n"},
    {10, "01<ENTER>", 1, "01\r\n"},
    {10, "10<ENTER>", 10, "10\r\n"},
    {10, "11<ENTER><ESC>", 0, "11\r\n"},
    {45, "45<ENTER>", 45, "45\r\n"},
    {120, "100<ENTER>", 10, "10\r\n"},
  };
  for (const Case &c : cases) {
    fresh_machine();
    std::vector<RESCUE_VOLUME> list = alike(c.n);
    for (unsigned i = 0; i < c.n; i++) {
      // Makes number k recognisable by an offset of k MiB.
      list[i].offset = (i + 1) * MiB;
    }
    // One key for each pause has to come before the answer: two for 45 rows, six for 120.
    // Otherwise the pauses would swallow the digits.
    keys().type(std::string(c.n / 20, 'x') + c.keys);
    Choice choice;
    const EFI_STATUS status = select(list, &choice);
    EXPECT_EQ(keys().pending(), 0u) << c.n << " " << c.keys;
    // The answer to the first prompt, up to its line end.
    const std::string prompt = "(or press ESC to cancel): ";
    // Finds the first prompt only; after a number out of range the screen holds another one.
    const size_t answer = screen().find(prompt) + prompt.size();
    EXPECT_EQ(screen().substr(answer, screen().find("\r\n", answer) + 2 - answer), c.echo)
        << c.n << " " << c.keys;
    if (c.chosen == 0) {
      EXPECT_EQ(status, EFI_ABORTED);
      EXPECT_TRUE(choice.untouched());
    } else {
      EXPECT_EQ(status, EFI_SUCCESS) << c.n << " " << c.keys;
      EXPECT_EQ(choice.offset, c.chosen * MiB) << c.n << " " << c.keys;
    }
  }
}

TEST_F(VolumeList, NumberOutOfRangeDrawsTheWholeTableAgain)
{
  const std::vector<RESCUE_VOLUME> list = alike(2);
  // 0 and 3 are the nearest numbers on either side of the valid range 1 to 2.
  keys().type("0<ENTER>3<ENTER>2<ENTER>");
  Choice choice;
  ASSERT_EQ(select(list, &choice), EFI_SUCCESS);
  const std::string table = table_top("Decrypt volume menu") + alike_rows(2) + table_end(2);
  EXPECT_EQ(screen(), table + "0\r\n" + table + "3\r\n" + table + "2\r\n");
}

TEST_F(VolumeList, PausesAfterEveryTwentiethRow)
{
  for (unsigned n : {19u, 20u, 45u}) {
    fresh_machine();
    keys().type(std::string(n / 20, 'x') + "1<ENTER>");
    Choice choice;
    ASSERT_EQ(select(alike(n), &choice), EFI_SUCCESS) << n;
    EXPECT_EQ(screen(), table_top("Decrypt volume menu") + alike_rows(n) + table_end(n) + "1\r\n")
        << n;
  }
}

TEST_F(VolumeList, KeyFailureComesBackAndNothingIsChosen)
{
  keys().type("12");
  // The "1" is read and the next read fails. Although 1 alone would name a row, nothing may be
  // chosen without ENTER.
  fw().faults.fail(Call::ConInReadKeyStroke, 2, EFI_DEVICE_ERROR);
  Choice choice;
  EXPECT_EQ(select(alike(3), &choice), EFI_DEVICE_ERROR);
  EXPECT_TRUE(choice.untouched());
}

TEST_F(VolumeList, FoundMayBeLeftOut)
{
  const std::vector<RESCUE_VOLUME> list = alike(1);
  keys().type("1<ENTER>");
  UINT8 id[VYR_VOLUME_ID_SIZE];
  UINT64 offset = 0;
  // A null pointer for `found` is allowed; the offset must still be written.
  EXPECT_EQ(select_volume(STR16("t"), list.data(), 1, id, &offset, nullptr), EFI_SUCCESS);
  EXPECT_EQ(offset, MiB);
}
