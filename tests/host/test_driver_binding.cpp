// Finding the running driver, loading it, and taking its interface.
#include "fake/firmware_test.h"

#include <cstring>

#include "fake/driver.h"
#include "pending_esp_stubs.h"
#include "preboot/driver_binding.h"
#include "rescue/password_ops.h"
#include "rescue/volume_ops.h"

extern "C" {
#include <Protocol/LoadedImage.h>
}

using fake::Call;

namespace {

const char kDiskPath[] = "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)";
const char16_t kDriverPath[] = u"\\EFI\\Tarvex\\Boot\\vyrdrv.efi";

std::u16string u16(const char *text)
{
  return std::u16string(text, text + std::strlen(text));
}

}  // namespace

class DriverBinding : public FirmwareTest {
 protected:
  void SetUp() override
  {
    FirmwareTest::SetUp();
    fresh();
  }

  // A machine at start in removable-medium mode: no driver running yet.
  void fresh()
  {
    fresh_machine();
    pending::reset_stubs();
    image_handle = fw().image_handle;
  }

  // A disk partition with a device path, in memory that is not pool.
  EFI_HANDLE partition(const std::string &name)
  {
    const std::u16string text = u16(kDiskPath);
    EFI_DEVICE_PATH_PROTOCOL *path =
        ConvertTextToDevicePath(reinterpret_cast<const CHAR16 *>(text.c_str()));
    const auto *bytes = reinterpret_cast<const uint8_t *>(path);
    path_memory.emplace_back(bytes, bytes + GetDevicePathSize(path));
    FreePool(path);
    EFI_HANDLE handle = fw().new_handle(name);
    fw().install(handle, gEfiDevicePathProtocolGuid, path_memory.back().data());
    return handle;
  }

  // get_esp_volume finds the ESP on a partition of the disk.
  EFI_HANDLE esp_is_found()
  {
    pending::EspVolumeStub &esp = pending::esp_volume_stub();
    esp.status = EFI_SUCCESS;
    esp.device = partition("ESP");
    esp.root = reinterpret_cast<EFI_FILE_PROTOCOL *>(&esp_root_dummy);
    return esp.device;
  }

  // The ESP holds the driver's file, so LoadImage finds it.
  void driver_file_on_esp() { pending::image_stub().entry_point = fake::driver_entry_point; }

  std::vector<std::vector<uint8_t>> path_memory;
  int esp_root_dummy = 0;   // a root no test opens
};

TEST_F(DriverBinding, FindDriverHandle)
{
  EFI_HANDLE handle = reinterpret_cast<EFI_HANDLE>(0x1234);
  EXPECT_FALSE(find_drv_protocol_handle(&handle));
  EXPECT_EQ(handle, reinterpret_cast<EFI_HANDLE>(0x1234));

  EFI_HANDLE first = fake::start_driver();
  EFI_HANDLE second = fw().new_handle("second driver");
  fw().install(second, gVyrDrvProtocolGuid, &fake::driver().protocol);
  EXPECT_TRUE(find_drv_protocol_handle(&handle));
  EXPECT_EQ(handle, first);

  fw().faults.fail(Call::LocateHandleBuffer, fw().faults.count(Call::LocateHandleBuffer) + 1,
                   EFI_OUT_OF_RESOURCES);
  handle = nullptr;
  EXPECT_FALSE(find_drv_protocol_handle(&handle));
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(screen(), "");
}

TEST_F(DriverBinding, RunningDriverIsUsedAsItIs)
{
  fake::start_driver();
  VYR_DRV_PROTOCOL *drv = nullptr;
  EXPECT_EQ(get_drv_protocol(&drv), EFI_SUCCESS);
  EXPECT_EQ(drv, &fake::driver().protocol);
  EXPECT_EQ(screen(), "");
  EXPECT_EQ(pending::esp_volume_stub().calls, 0u);
  EXPECT_EQ(fw().faults.count(Call::LoadImage), 0u);
}

TEST_F(DriverBinding, FirstOfSeveralDriverHandlesIsUsed)
{
  VYR_DRV_PROTOCOL other = fake::driver().protocol;
  EFI_HANDLE first = fw().new_handle("first driver");
  fw().install(first, gVyrDrvProtocolGuid, &other);
  fake::start_driver();
  VYR_DRV_PROTOCOL *drv = nullptr;
  EXPECT_EQ(get_drv_protocol(&drv), EFI_SUCCESS);
  EXPECT_EQ(drv, &other);
}

TEST_F(DriverBinding, WrongRevisionGivesTheHintAndIncompatibleVersion)
{
  for (UINT32 revision : {5u, 7u, 0u}) {
    fresh();
    fake::start_driver();
    fake::driver().protocol.revision = revision;
    VYR_DRV_PROTOCOL *drv = nullptr;
    EXPECT_EQ(get_drv_protocol(&drv), EFI_INCOMPATIBLE_VERSION) << revision;
    EXPECT_EQ(drv, nullptr);
    EXPECT_EQ(screen(), "Error: wrong vyrdrv.efi revision (" + std::to_string(revision) +
                            "). Expected 6\r\n"
                            "Try to select \"Bootloader recovery\" option to update vyrdrv.efi, "
                            "then reboot.\r\n");
  }
}

TEST_F(DriverBinding, InterfaceMissingOnTheDriversHandle)
{
  // Found running, but the interface cannot be had.
  fake::start_driver();
  fw().faults.fail(Call::HandleProtocol, fw().faults.count(Call::HandleProtocol) + 1,
                   EFI_DEVICE_ERROR);
  VYR_DRV_PROTOCOL *drv = nullptr;
  EXPECT_EQ(get_drv_protocol(&drv), EFI_DEVICE_ERROR);
  EXPECT_EQ(drv, nullptr);
  EXPECT_EQ(screen(), "Error: cannot get driver interface 0x80000007\r\n");

  // Loaded and started, but it installs nothing on its image handle.
  fresh();
  esp_is_found();
  driver_file_on_esp();
  fake::driver().installs_protocol = false;
  EXPECT_EQ(get_drv_protocol(&drv), EFI_UNSUPPORTED);
  EXPECT_EQ(drv, nullptr);
  EXPECT_EQ(pending::image_stub().started.size(), 1u);
  EXPECT_EQ(screen(), "Error: cannot get driver interface 0x80000003\r\n");
}

TEST_F(DriverBinding, NoEspComesBackUnchangedAndSilent)
{
  for (EFI_STATUS status : {EFI_NOT_FOUND, EFI_DEVICE_ERROR}) {
    fresh();
    pending::esp_volume_stub().status = status;
    VYR_DRV_PROTOCOL *drv = nullptr;
    EXPECT_EQ(get_drv_protocol(&drv), status);
    EXPECT_EQ(drv, nullptr);
    EXPECT_EQ(screen(), "");
    EXPECT_EQ(pending::esp_volume_stub().calls, 1u);
    EXPECT_EQ(fw().faults.count(Call::LoadImage), 0u);
  }
}

TEST_F(DriverBinding, LoadedFromTheEspOnceAndFoundTheSecondTime)
{
  esp_is_found();
  driver_file_on_esp();
  VYR_DRV_PROTOCOL *drv = nullptr;
  ASSERT_EQ(get_drv_protocol(&drv), EFI_SUCCESS);
  EXPECT_EQ(drv, &fake::driver().protocol);
  const pending::ImageStub &images = pending::image_stub();
  ASSERT_EQ(images.loaded_paths.size(), 1u);
  EXPECT_EQ(images.loaded_paths[0], u16(kDiskPath) + u"/" + kDriverPath);
  EXPECT_EQ(images.parents[0], fw().image_handle);
  EXPECT_EQ(images.started[0], fake::driver().handle);

  drv = nullptr;
  ASSERT_EQ(get_drv_protocol(&drv), EFI_SUCCESS);
  EXPECT_EQ(drv, &fake::driver().protocol);
  EXPECT_EQ(fw().faults.count(Call::LoadImage), 1u);
  EXPECT_EQ(pending::esp_volume_stub().calls, 1u);
  EXPECT_EQ(screen(), "");
}

TEST_F(DriverBinding, LoadFailures)
{
  struct Case {
    const char *name;
    bool file_present;
    Call fault;
    EFI_STATUS status;
    const char *screen;
  } cases[] = {
    {"driver file missing", false, Call::Count, EFI_NOT_FOUND,
     "Error: LoadImage \\EFI\\Tarvex\\Boot\\vyrdrv.efi failed 0x8000000E\r\n"},
    {"LoadImage refuses", true, Call::LoadImage, EFI_SECURITY_VIOLATION,
     "Error: LoadImage \\EFI\\Tarvex\\Boot\\vyrdrv.efi failed 0x8000001A\r\n"},
    {"StartImage fails", true, Call::StartImage, EFI_LOAD_ERROR,
     "Error: StartImage() \\EFI\\Tarvex\\Boot\\vyrdrv.efi failed 0x80000001\r\n"},
    {"no memory for the device path", true, Call::AllocatePool, EFI_OUT_OF_RESOURCES,
     "Error: FileDevicePath() failed\r\n"},
  };
  for (const Case &c : cases) {
    fresh();
    esp_is_found();
    if (c.file_present) {
      driver_file_on_esp();
    }
    if (c.fault != Call::Count) {
      fw().faults.fail(c.fault, fw().faults.count(c.fault) + 1, c.status);
    }
    VYR_DRV_PROTOCOL *drv = nullptr;
    EXPECT_EQ(get_drv_protocol(&drv), c.status) << c.name;
    EXPECT_EQ(drv, nullptr) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    // The device path is freed whatever LoadImage did.
    EXPECT_EQ(fw().pool.live_blocks(), 0u) << c.name;
  }
}

TEST_F(DriverBinding, LoadAndStartImageFromTheApplicationsOwnVolume)
{
  struct Case {
    const char *name;
    bool loaded_image;   // the application's image has its loaded-image protocol
    bool file_present;
    Call fault;
    EFI_STATUS fault_status;
    EFI_STATUS status;
    bool handle_set;     // else null, or untouched when the image is not even looked at
    const char *screen;
  } cases[] = {
    {"started", true, true, Call::Count, 0, EFI_SUCCESS, true, ""},
    {"no loaded image", false, true, Call::Count, 0, EFI_UNSUPPORTED, false,
     "Error: LoadedImageProtocol 0x80000003\r\n"},
    {"no memory for the device path", true, true, Call::AllocatePool, EFI_OUT_OF_RESOURCES,
     EFI_OUT_OF_RESOURCES, false, "error: FileDevicePath failed\r\n"},
    {"file missing", true, false, Call::Count, 0, EFI_NOT_FOUND, false,
     "error: LoadImage failed 0x8000000E\r\n"},
    {"start fails", true, true, Call::StartImage, EFI_ABORTED, EFI_ABORTED, false,
     "error: StartImage failed 0x80000015\r\n"},
  };
  const EFI_HANDLE untouched = reinterpret_cast<EFI_HANDLE>(0x5678);
  for (const Case &c : cases) {
    fresh();
    EFI_LOADED_IMAGE_PROTOCOL loaded = {};
    loaded.DeviceHandle = partition("boot volume");
    if (c.loaded_image) {
      fw().install(fw().image_handle, gEfiLoadedImageProtocolGuid, &loaded);
    }
    if (c.file_present) {
      driver_file_on_esp();
    }
    if (c.fault != Call::Count) {
      fw().faults.fail(c.fault, fw().faults.count(c.fault) + 1, c.fault_status);
    }
    EFI_HANDLE handle = untouched;
    EXPECT_EQ(load_and_start_image(fw().image_handle, VYR_DRV_IMAGE_PATH, &handle), c.status)
        << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    if (c.handle_set) {
      EXPECT_EQ(handle, fake::driver().handle) << c.name;
      EXPECT_EQ(pending::image_stub().loaded_paths.at(0), u16(kDiskPath) + u"/" + kDriverPath);
    } else if (!c.loaded_image || c.fault == Call::AllocatePool) {
      EXPECT_EQ(handle, untouched) << c.name;
    } else {
      EXPECT_EQ(handle, nullptr) << c.name;
    }
    EXPECT_EQ(fw().pool.live_blocks(), 0u) << c.name;
  }
}

// Each rescue operation hands get_drv_protocol's failure back untouched.
TEST_F(DriverBinding, RescueOperationsPassTheBindingFailureOn)
{
  struct Case {
    const char *name;
    EFI_STATUS (*operation)();
  } cases[] = {
    {"password_change", password_change},
    {"password_reset", password_reset},
    {"decrypt_volume", decrypt_volume},
    {"remove_volume_record", remove_volume_record},
  };
  for (const Case &c : cases) {
    fresh();
    pending::esp_volume_stub().status = EFI_NOT_FOUND;
    EXPECT_EQ(c.operation(), EFI_NOT_FOUND) << c.name;
    EXPECT_EQ(screen(), "") << c.name;

    fresh();
    fake::start_driver();
    fake::driver().protocol.revision = 5;
    EXPECT_EQ(c.operation(), EFI_INCOMPATIBLE_VERSION) << c.name;
    EXPECT_TRUE(fake::driver().calls.empty()) << c.name;
  }
}
