// The image's entry point and the driver interface's identity.
#include "fake/firmware_test.h"

#include "preboot/vyr_drv_protocol.h"

extern "C" {
#include <Library/UefiApplicationEntryPoint.h>
}

// Adds nothing to the base fixture; it only gives the entry point test its own suite name.
class LoaderEntry : public FirmwareTest {};

TEST_F(LoaderEntry, StartsWithTheWatchdogOffAndTheConsoleReset)
{
  // Typed ahead, because the image waits for a key before it returns.
  keys().type("x");
  EXPECT_EQ(_ModuleEntryPoint(fw().image_handle, &fw().system_table), EFI_SUCCESS);
  ASSERT_EQ(fw().watchdog_timeouts.size(), 1u);
  EXPECT_EQ(fw().watchdog_timeouts[0], 0u);
  EXPECT_EQ(fw().console.calls, (std::vector<std::string>{"SetMode(0)", "Reset(TRUE)"}));
  EXPECT_EQ(screen(), "Press any key to continue..\r\n");
  EXPECT_EQ(keys().pending(), 0u);
}

TEST(DriverProtocol, GuidIsTheDriversOwn)
{
  const EFI_GUID expected = VYR_DRV_PROTOCOL_GUID;
  EXPECT_EQ(fake::guid_text(gVyrDrvProtocolGuid), "5D2D2283-5B6F-44E7-A14D-F78FA00AF1AA");
  // The header's macro and the linked variable must name the same interface.
  EXPECT_EQ(fake::guid_text(expected), fake::guid_text(gVyrDrvProtocolGuid));
}
