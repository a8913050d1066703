// The fake's variable services behave as real ones do where the boot menu
// relies on them, and partition device handles read as EDK II reads them.
#include "fake/firmware_test.h"

#include "load_option_builder.h"

extern "C" {
#include <Protocol/DevicePath.h>
}

using fake::Call;
using fixture::Bytes;
using fixture::operator+;

// Tests reach NVRAM from two sides: set() goes through the runtime service with its checks, while
// has() and fw().nvram look straight into the fake's store, which shows what a refused call left
// behind.
class BootFixtures : public FirmwareTest {
 protected:
  EFI_STATUS set(const char16_t *name, UINT32 attributes, const Bytes &data)
  {
    // Empty data goes in as a null pointer with size 0, the form that SetVariable takes as a
    // delete.
    return gRT->SetVariable(const_cast<CHAR16 *>(c16(name)), &gEfiGlobalVariableGuid,
                            attributes, data.size(),
                            data.empty() ? nullptr : const_cast<uint8_t *>(data.data()));
  }
  bool has(const char16_t *name) { return fw().nvram.has(name, gEfiGlobalVariableGuid); }
};

TEST_F(BootFixtures, GetVariableReportsTheNeededSizeAndAttributes)
{
  fw().nvram.set(u"Boot0001", gEfiGlobalVariableGuid, 7, {1, 2, 3});
  // Size 0 with a null buffer is how a caller asks for the length; the answer must carry both the
  // stored length, 3, and the attributes.
  UINTN size = 0;
  UINT32 attributes = 0;
  EXPECT_EQ(gRT->GetVariable(const_cast<CHAR16 *>(STR16("Boot0001")), &gEfiGlobalVariableGuid,
                             &attributes, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(attributes, 7u);

  // Once the 3 bytes would fit, a null buffer is no longer a question about the size but a bad
  // parameter.
  size = 3;
  EXPECT_EQ(gRT->GetVariable(const_cast<CHAR16 *>(STR16("Boot0001")), &gEfiGlobalVariableGuid,
                             nullptr, &size, nullptr),
            EFI_INVALID_PARAMETER);
  uint8_t data[4] = {};
  // The size goes both ways: 4 goes in as the room, 3 comes out as the length.
  size = sizeof(data);
  EXPECT_EQ(gRT->GetVariable(const_cast<CHAR16 *>(STR16("Boot0001")), &gEfiGlobalVariableGuid,
                             nullptr, &size, data),
            EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(data[2], 3);
  EXPECT_EQ(gRT->GetVariable(const_cast<CHAR16 *>(STR16("Boot0002")), &gEfiGlobalVariableGuid,
                             nullptr, &size, data),
            EFI_NOT_FOUND);
}

TEST_F(BootFixtures, SetVariableKeepsAttributesAndDeletesOnSizeZero)
{
  fw().nvram.set(u"Boot0001", gEfiGlobalVariableGuid, 7, {1});
  EXPECT_EQ(set(u"Boot0001", 3, {2}), EFI_INVALID_PARAMETER) << "rewrite with others";
  EXPECT_EQ(set(u"Boot0001", 3, {}), EFI_INVALID_PARAMETER) << "delete naming others";
  EXPECT_EQ(fw().nvram.get(u"Boot0001", gEfiGlobalVariableGuid)->data, Bytes{1});
  EXPECT_EQ(set(u"Boot0001", 7, {}), EFI_SUCCESS);
  EXPECT_FALSE(has(u"Boot0001"));
  EXPECT_EQ(set(u"Boot0001", 7, {}), EFI_NOT_FOUND) << "nothing to delete";

  fw().nvram.set(u"Boot0002", gEfiGlobalVariableGuid, 3, {1});
  EXPECT_EQ(set(u"Boot0002", 0, {}), EFI_SUCCESS) << "attributes 0 delete whatever it has";
  // Runtime access without boot service access is not a valid combination in UEFI, so nothing is
  // created.
  EXPECT_EQ(set(u"Boot0003", EFI_VARIABLE_RUNTIME_ACCESS, {1}), EFI_INVALID_PARAMETER);
  // Just the two deletes that succeeded are recorded; the direct stores and the refused calls
  // leave no trace here.
  EXPECT_EQ(fw().nvram.changes, (std::vector<std::u16string>{u"Boot0001", u"Boot0002"}));
}

TEST_F(BootFixtures, AFailedWriteChangesNothing)
{
  fw().nvram.set(u"BootOrder", gEfiGlobalVariableGuid, 7, {1, 0});
  // The number picks the call that fails, counted from 1: the rewrite gets the first status, the
  // delete the second.
  fw().faults.fail(Call::SetVariable, 1, EFI_OUT_OF_RESOURCES);    // the store is full
  fw().faults.fail(Call::SetVariable, 2, EFI_WRITE_PROTECTED);
  EXPECT_EQ(set(u"BootOrder", 7, {2, 0, 1, 0}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(set(u"BootOrder", 7, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(fw().nvram.get(u"BootOrder", gEfiGlobalVariableGuid)->data, (Bytes{1, 0}));
  EXPECT_TRUE(fw().nvram.changes.empty());
}

TEST_F(BootFixtures, PartitionDeviceCarriesAHardDriveNodeThenTheEnd)
{
  // The last value, 0x10, is the first byte of the partition's GUID; the other bytes count up from
  // it to 0x1F.
  const fixture::Partition esp{2, 0x800, 0x32000, 0x10};
  EFI_HANDLE device = fixture::partition_device("esp", esp);
  EFI_DEVICE_PATH_PROTOCOL *path = DevicePathFromHandle(device);
  ASSERT_NE(path, nullptr);
  EXPECT_TRUE(IsDevicePathValid(path, 0));
  // A hard drive node of 42 bytes and an end node of 4.
  EXPECT_EQ(GetDevicePathSize(path), 46u);
  EXPECT_EQ(DevicePathType(path), MEDIA_DEVICE_PATH);
  EXPECT_EQ(DevicePathSubType(path), MEDIA_HARDDRIVE_DP);
  EXPECT_TRUE(IsDevicePathEnd(NextDevicePathNode(path)));

  CHAR16 *text = ConvertDevicePathToText(path, FALSE, FALSE);
  ASSERT_NE(text, nullptr);
  // The first three GUID fields are little-endian, so bytes 10 11 12 13 print as 13121110, while
  // the last eight bytes print in stored order.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(text)),
            u"HD(2,GPT,13121110-1514-1716-1819-1A1B1C1D1E1F,0x800,0x32000)");
  FreePool(text);

  // The boot option's partition node is the same bytes as the volume's.
  const Bytes node = fixture::hard_drive_node(esp);
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(path), reinterpret_cast<uint8_t *>(path) + 42),
            node);
  EXPECT_NE(DevicePathFromHandle(fixture::partition_device("other")), path);
}
