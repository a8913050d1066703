// The firmware and product component report.
#include "fake/firmware_test.h"

#include "esp_layout.h"
#include "fake/file_system.h"
#include "pe_fixtures.h"
#include "rescue/system_information.h"
#include "scanned_stack.h"

extern "C" {
#include <Guid/GlobalVariable.h>
}

namespace {

// Starts with the blank line the report prints first. A test that changes the firmware revision
// can't use this text and spells out its own.
const char kHeader[] =
    "\r\n"
    "EFI version:            2.70\r\n"
    "Architecture:           x86\r\n";
const char kFirmware[] =
    "FirmwareVendor:         Fake firmware\r\n"
    "FirmwareRevision:       0x10000\r\n";
// Kept apart from the other pieces because a report that finds no ESP stops before this prompt.
const char kEnd[] = "\r\nPress any key to continue..\r\n";

}  // namespace

// Each helper sets up one input of the report, and a test leaves one out to get the absent case:
// without secure_boot() the variable does not exist, which reads differently from a value of 0.
class SystemInformation : public FirmwareTest {
 protected:
  void secure_boot(uint8_t value)
  {
    fw().nvram.set(u"SecureBoot", gEfiGlobalVariableGuid,
                   EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {value});
  }

  // Started from the rescue medium: rescue_root is its root.
  void rescue_medium(const std::string &bootia32)
  {
    fake::add_volume("RESCUE", {line(kBootia32, bootia32)});
    rescue_root = fake::open_root("RESCUE");
  }

  void esp_with(const std::vector<std::string> &lines)
  {
    // The boot manager is what marks a volume as the ESP in the search, so it is there whatever
    // product files a test adds.
    std::vector<std::string> all = {line("\\EFI\\Microsoft\\Boot\\bootmgfw.efi", "MS")};
    all.insert(all.end(), lines.begin(), lines.end());
    fake::add_volume("ESP", all);
  }

  const std::string vendor = pe_fixture("pe32_vendor");   // ProductVersion 1.2.3.4
};

TEST_F(SystemInformation, FromTheRescueMedium)
{
  secure_boot(1);
  rescue_medium(with_version(vendor, u"0.9.1"));
  // Three different versions, so a line that showed another file's version would fail the
  // comparison.
  esp_with({line("\\EFI\\Tarvex\\Boot\\vyrldr.efi", vendor),
            line("\\EFI\\Tarvex\\Boot\\vyrdrv.efi", with_version(vendor, u"2.0"))});
  // Queued before the call because the report waits for a key at its end; the check that none is
  // pending proves it was read.
  keys().type("x");
  EXPECT_EQ(system_information(), EFI_SUCCESS);
  EXPECT_EQ(screen(), std::string(kHeader) + "Secureboot:             enabled\r\n" + kFirmware +
                          "vyr_rescue.efi version: 0.9.1\r\n"
                          "vyrldr.efi version:     1.2.3.4\r\n"
                          "vyrdrv.efi version:     2.0\r\n" +
                          kEnd);
  EXPECT_EQ(keys().pending(), 0u);
}

TEST_F(SystemInformation, FromTheEspWithoutSecureBootVariable)
{
  esp_with({line("\\EFI\\Tarvex\\Boot\\vyrldr.efi", vendor),
            line("\\EFI\\Tarvex\\Boot\\vyrdrv.efi", vendor)});
  // With esp_root set and rescue_root left null, the report has no vyr_rescue.efi line.
  esp_root = fake::open_root("ESP");
  // The major version is in the upper 16 bits and the minor in the lower: 2 and 31 print as 2.31.
  fw().system_table.Hdr.Revision = (2 << 16) | 31;
  keys().type("x");
  EXPECT_EQ(system_information(), EFI_SUCCESS);
  EXPECT_EQ(screen(), std::string("\r\nEFI version:            2.31\r\n"
                                  "Architecture:           x86\r\n"
                                  "Secureboot:             disabled, not supported\r\n") +
                          kFirmware +
                          "vyrldr.efi version:     1.2.3.4\r\n"
                          "vyrdrv.efi version:     1.2.3.4\r\n" +
                          kEnd);
}

TEST_F(SystemInformation, ComponentLinesOnlyForTheMakersReadableFiles)
{
  secure_boot(0);
  rescue_medium(pe_fixture("pe32_neither"));    // another maker's loader
  // The loader is present but from another maker, and vyrdrv.efi does not exist: both cases leave
  // the line out without an error.
  esp_with({line("\\EFI\\Tarvex\\Boot\\vyrldr.efi", pe_fixture("pe32_microsoft"))});
  keys().type("x");
  EXPECT_EQ(system_information(), EFI_SUCCESS);
  EXPECT_EQ(screen(), std::string(kHeader) + "Secureboot:             disabled\r\n" + kFirmware +
                          kEnd);
}

// Run on a stack that holds no zeros of its own: the cut owes nothing to
// what a buffer's memory held before.
TEST_F(SystemInformation, VersionTextStaysWithinItsTwentyFourBytes)
{
  rescue_medium(with_version(vendor, u"1234567"));        // 7 characters: shown whole
  // 16 characters take 32 bytes; the 24 allowed hold 12, which leaves no room among them for a
  // terminator.
  esp_with({line("\\EFI\\Tarvex\\Boot\\vyrldr.efi",
                 with_version(vendor, u"123456789ABCDEFG"))});   // cut after 12
  keys().type("x");
  // Preset to a value the test does not expect, so a run that never assigned it would fail.
  EFI_STATUS status = EFI_UNSUPPORTED;
  ScannedStack dirty;
  dirty.run([&] { status = system_information(); }, 'Z');
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(screen(), std::string(kHeader) + "Secureboot:             disabled, not supported\r\n" +
                          kFirmware +
                          "vyr_rescue.efi version: 1234567\r\n"
                          "vyrldr.efi version:     123456789ABC\r\n" +
                          kEnd);
}

TEST_F(SystemInformation, NoEspEndsTheReportWithoutAPause)
{
  // No key is queued, as this path must return without waiting for one. The rescue file's line
  // still appears, since it is printed before the missing ESP ends the report.
  rescue_medium(vendor);
  EXPECT_EQ(system_information(), EFI_NOT_FOUND);
  EXPECT_EQ(screen(), std::string(kHeader) + "Secureboot:             disabled, not supported\r\n" +
                          kFirmware + "vyr_rescue.efi version: 1.2.3.4\r\n");
}
