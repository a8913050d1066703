// The fake NVRAM refuses the boot variables that OVMF refuses (the same
// cases as the end-to-end scenario firmware_refuses_malformed_boot_entries),
// and its clock has no time zone, as OVMF's has none.
#include "fake/firmware_test.h"

#include "load_option_builder.h"

using fixture::Bytes;
using fixture::operator+;

namespace {

// The attributes the boot variables are expected to have; one case below drops runtime access to
// show that it is required.
constexpr UINT32 NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                            EFI_VARIABLE_RUNTIME_ACCESS;

// Empty data becomes size 0 with a null pointer, which SetVariable takes as a deletion; the end of
// the first test relies on this.
EFI_STATUS set_global(const char16_t *name, UINT32 attributes, const Bytes &data)
{
  EFI_GUID global = EFI_GLOBAL_VARIABLE;
  return gRT->SetVariable(const_cast<CHAR16 *>(c16(name)), &global, attributes, data.size(),
                          data.empty() ? nullptr : const_cast<uint8_t *>(data.data()));
}

}  // namespace

class FakeNvram : public FirmwareTest {};

TEST_F(FakeNvram, BootVariablesAreCheckedAsOvmfChecksThem)
{
  using fixture::end_node;
  using fixture::file_node;
  using fixture::load_option;
  const Bytes good = load_option(1, u"Good", file_node(u"\\x.efi") + end_node());
  // Byte 4 is the low byte of the file path list's length, which follows the four attribute bytes.
  // Set to 0xFF, it claims at least 255 bytes, more than this short record has.
  Bytes overrun = good;
  overrun[4] = 0xFF;
  // The node's own length is right and an end node follows it in the case below, so the missing
  // NUL is the one thing left to refuse.
  const Bytes unterminated_path = fixture::node(4, 4, fixture::utf16(u"\\x.efi", false));
  struct Case {
    const char *what;
    const char16_t *name;
    UINT32 attributes;
    Bytes data;
    EFI_STATUS expected;
  };
  // Order matters: Boot0020 is written first and read back after the loop. BootOrder is a list of
  // 16-bit numbers, so three bytes are refused and four accepted, while BootNext holds a single
  // number and the same four bytes are too many. "Boot" without four digits is no boot option and
  // takes anything.
  const Case cases[] = {
      {"a whole record", u"Boot0020", NV_BS_RT, good, EFI_SUCCESS},
      {"no hard-drive node", u"Boot0021", NV_BS_RT,
       load_option(1, u"Windows Boot Manager",
                   file_node(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi") + end_node()),
       EFI_SUCCESS},
      {"four bytes", u"Boot0022", NV_BS_RT, {0xDE, 0xAD, 0xBE, 0xEF}, EFI_INVALID_PARAMETER},
      {"no end node", u"Boot0023", NV_BS_RT, load_option(1, u"NoEnd", file_node(u"\\x.efi")),
       EFI_INVALID_PARAMETER},
      {"file path list past the end", u"Boot0024", NV_BS_RT, overrun, EFI_INVALID_PARAMETER},
      {"node shorter than its header", u"Boot0025", NV_BS_RT,
       load_option(1, u"Short", fixture::raw_node(4, 1, 2) + end_node()), EFI_INVALID_PARAMETER},
      {"description unterminated", u"Boot0026", NV_BS_RT,
       {0x01, 0, 0, 0, 0x04, 0, 'a', 0, 'b', 0, 'c', 0}, EFI_INVALID_PARAMETER},
      {"without runtime access", u"Boot0027", EFI_VARIABLE_NON_VOLATILE |
       EFI_VARIABLE_BOOTSERVICE_ACCESS, good, EFI_INVALID_PARAMETER},
      {"file path without its NUL", u"Boot0028", NV_BS_RT,
       load_option(1, u"Text", unterminated_path + end_node()), EFI_INVALID_PARAMETER},
      {"lower-case digits name a boot option too", u"Boot002a", NV_BS_RT, {1, 2},
       EFI_INVALID_PARAMETER},
      {"BootOrder of odd size", u"BootOrder", NV_BS_RT, {0x01, 0x00, 0x02},
       EFI_INVALID_PARAMETER},
      {"BootOrder", u"BootOrder", NV_BS_RT, {0x20, 0x00, 0x21, 0x00}, EFI_SUCCESS},
      {"BootNext of four bytes", u"BootNext", NV_BS_RT, {0x20, 0, 0x21, 0}, EFI_INVALID_PARAMETER},
      {"another name is not checked", u"Boot", NV_BS_RT, {0xDE, 0xAD}, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(set_global(c.name, c.attributes, c.data), c.expected) << c.what;
  }
  EXPECT_EQ(*fixture::boot_option(0x20), good);
  // A refused write must leave no variable behind, not just return an error.
  EXPECT_EQ(fixture::boot_option(0x22), nullptr);

  // Deletions are not checked.
  EXPECT_EQ(set_global(u"Boot0020", NV_BS_RT, {}), EFI_SUCCESS);
  EXPECT_EQ(fixture::boot_option(0x20), nullptr);
}

TEST_F(FakeNvram, TheClockHasNoTimeZone)
{
  // Zeroed first because a TimeZone of 0 means UTC: a GetTime that left the field alone would fail
  // the check below.
  EFI_TIME time = {};
  ASSERT_EQ(gRT->GetTime(&time, nullptr), EFI_SUCCESS);
  EXPECT_EQ(time.TimeZone, EFI_UNSPECIFIED_TIMEZONE);
}
