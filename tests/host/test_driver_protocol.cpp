// The driver interface's identity.
#include "fake/firmware_test.h"

#include "preboot/vyr_drv_protocol.h"

TEST(DriverProtocol, GuidIsTheDriversOwn)
{
  // The literal pins the value, and comparing macro with variable as well keeps the two
  // definitions in step.
  const EFI_GUID expected = VYR_DRV_PROTOCOL_GUID;
  EXPECT_EQ(fake::guid_text(gVyrDrvProtocolGuid), "5D2D2283-5B6F-44E7-A14D-F78FA00AF1AA");
  EXPECT_EQ(fake::guid_text(expected), fake::guid_text(gVyrDrvProtocolGuid));
}
