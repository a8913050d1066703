// Finding the running driver, loading it, and taking its interface.
#include "fake/firmware_test.h"

#include "esp/esp_paths.h"
#include "esp_layout.h"
#include "fake/driver.h"
#include "fake/file_system.h"
#include "fake/images.h"
#include "preboot/driver_binding.h"
#include "rescue/password_ops.h"
#include "rescue/volume_ops.h"

using fake::Call;

namespace {

// The fake writes a device path as the volume's name in brackets followed by the file's path, so
// one string checks both the volume and the file an image came from.
const char kDriverOnEsp[] = "[ESP]\\EFI\\Tarvex\\Boot\\vyrdrv.efi";

}  // namespace

// Tests that walk a table call fresh() for each row, so that no screen text, call count or running
// driver carries over from the row before.
class DriverBinding : public FirmwareTest {
 protected:
  // fresh() starts from a new machine, as FirmwareTest::SetUp does.
  void SetUp() override { fresh(); }

  // A machine at start in removable-medium mode: started from the rescue
  // medium, no driver running yet. The driver's file, wherever it is
  // loaded from, installs the fake driver's protocol on its image handle.
  void fresh()
  {
    // The new machine comes first: the image handle copied to the global next belongs to it, and
    // the volume, the load source and the registered image are all set up on it.
    fresh_machine();
    image_handle = fw().image_handle;
    fake::add_volume("USB", {"\\EFI\\Boot\\bootia32.efi=rescue"});
    fake::set_loaded_from("USB", "\\EFI\\Boot\\bootia32.efi");
    fake::register_image_by_path(
        kVyrdrv,
        [](const fake::RunningImage &image) { return fake::driver_entry_point(image.handle); },
        fake::ImageType::Driver);
  }

  // The Windows disk's ESP, after the rescue medium in the handle order.
  EFI_HANDLE esp(bool driver_file = true)
  {
    // The boot manager file is what the ESP search goes by. Without the driver's file the volume
    // is still found as the ESP, and the failure moves on to LoadImage.
    std::vector<std::string> lines = {std::string(kBootmgfw) + "=MS boot manager"};
    if (driver_file) {
      lines.push_back(std::string(kVyrdrv) + "=vyrdrv");
    }
    return fake::add_volume("ESP", lines);
  }
};

TEST_F(DriverBinding, FindDriverHandle)
{
  // A made-up value that is not null, so that a write to the caller's handle by a search that
  // finds nothing would show.
  EFI_HANDLE handle = reinterpret_cast<EFI_HANDLE>(0x1234);
  EXPECT_FALSE(find_drv_protocol_handle(&handle));
  EXPECT_EQ(handle, reinterpret_cast<EFI_HANDLE>(0x1234));

  EFI_HANDLE first = fake::start_driver();
  // A second handle carries the same protocol, and the search must answer with the one that comes
  // first in the handle order.
  EFI_HANDLE second = fw().new_handle("second driver");
  fw().install(second, gVyrDrvProtocolGuid, &fake::driver().protocol);
  EXPECT_TRUE(find_drv_protocol_handle(&handle));
  EXPECT_EQ(handle, first);

  // Faults are numbered by the calls made since the machine started, so the count so far plus one
  // makes the very next call fail.
  fw().faults.fail(Call::LocateHandleBuffer, fw().faults.count(Call::LocateHandleBuffer) + 1,
                   EFI_OUT_OF_RESOURCES);
  handle = nullptr;
  // An error from the lookup reads the same as no driver at all: false, the handle as it was, and
  // nothing printed. The two drivers are still installed here.
  EXPECT_FALSE(find_drv_protocol_handle(&handle));
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(screen(), "");
}

TEST_F(DriverBinding, RunningDriverIsUsedAsItIs)
{
  // The ESP holds a driver file that could be loaded, so the zero counts below show that a running
  // driver is preferred, not that there was nothing to load.
  esp();
  fake::start_driver();
  VYR_DRV_PROTOCOL *drv = nullptr;
  EXPECT_EQ(get_drv_protocol(&drv), EFI_SUCCESS);
  EXPECT_EQ(drv, &fake::driver().protocol);
  EXPECT_EQ(screen(), "");
  // No ESP search, no LoadImage.
  EXPECT_EQ(esp_root, nullptr);
  EXPECT_EQ(fw().faults.count(Call::OpenVolume), 0u);
  EXPECT_EQ(fw().faults.count(Call::LoadImage), 0u);
}

TEST_F(DriverBinding, FirstOfSeveralDriverHandlesIsUsed)
{
  // A copy at another address, with the same contents and so the right revision. Comparing
  // pointers then tells which handle the interface was taken from.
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
  // One revision below the expected 6, one above it and zero: the check is for equality, so a
  // newer driver is refused as an older one is.
  for (UINT32 revision : {5u, 7u, 0u}) {
    fresh();
    fake::start_driver();
    fake::driver().protocol.revision = revision;
    VYR_DRV_PROTOCOL *drv = nullptr;
    EXPECT_EQ(get_drv_protocol(&drv), EFI_INCOMPATIBLE_VERSION) << revision;
    // The interface was reached and its revision read, but the caller does not get the pointer.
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
  // The handle lookup still succeeds and the fault hits the HandleProtocol call after it. The
  // message shows the status as a 32-bit EFI error, the top bit plus the code: EFI_DEVICE_ERROR is
  // 7, hence 0x80000007.
  fw().faults.fail(Call::HandleProtocol, fw().faults.count(Call::HandleProtocol) + 1,
                   EFI_DEVICE_ERROR);
  VYR_DRV_PROTOCOL *drv = nullptr;
  EXPECT_EQ(get_drv_protocol(&drv), EFI_DEVICE_ERROR);
  EXPECT_EQ(drv, nullptr);
  EXPECT_EQ(screen(), "Error: cannot get driver interface 0x80000007\r\n");

  // Loaded and started, but it installs nothing on its image handle.
  fresh();
  esp();
  // StartImage succeeds all the same, so the lack shows up when the interface is asked for on the
  // new handle, as EFI_UNSUPPORTED.
  fake::driver().installs_protocol = false;
  EXPECT_EQ(get_drv_protocol(&drv), EFI_UNSUPPORTED);
  EXPECT_EQ(drv, nullptr);
  ASSERT_EQ(fake::started_images().size(), 1u);
  EXPECT_EQ(fake::started_images()[0].status, EFI_SUCCESS);
  EXPECT_EQ(screen(), "Error: cannot get driver interface 0x80000003\r\n");
}

TEST_F(DriverBinding, NoEspComesBackUnchangedAndSilent)
{
  struct Case {
    const char *name;
    bool esp;
    EFI_STATUS search_fault;   // of the ESP search's LocateHandleBuffer; 0 for none
    EFI_STATUS status;
    const char *screen;        // get_esp_volume's own message only
  } cases[] = {
    {"no volume holds the boot manager", false, 0, EFI_NOT_FOUND, ""},
    {"the search fails", true, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
     "get_esp_volume error: LocateHandleBuffer() failed 0x80000007\r\n"},
  };
  for (const Case &c : cases) {
    fresh();
    // This volume has a boot manager directory with no file in it, which is not enough to be taken
    // for the ESP.
    fake::add_volume("Data", {"\\EFI\\Microsoft\\Boot\\"});
    if (c.esp) {
      esp();
    }
    if (c.search_fault != 0) {
      // The first LocateHandleBuffer looks for the running driver.
      fw().faults.fail(Call::LocateHandleBuffer, fw().faults.count(Call::LocateHandleBuffer) + 2,
                       c.search_fault);
    }
    VYR_DRV_PROTOCOL *drv = nullptr;
    EXPECT_EQ(get_drv_protocol(&drv), c.status) << c.name;
    EXPECT_EQ(drv, nullptr) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    // A search that fails leaves no open root behind. LoadFailures has the opposite case, where
    // the search succeeds and the root stays set.
    EXPECT_EQ(esp_root, nullptr) << c.name;
    EXPECT_EQ(fw().faults.count(Call::LoadImage), 0u) << c.name;
  }
}

TEST_F(DriverBinding, LoadedFromTheEspOnceAndFoundTheSecondTime)
{
  // The search must leave this same volume handle in esp_device.
  const EFI_HANDLE device = esp();
  VYR_DRV_PROTOCOL *drv = nullptr;
  ASSERT_EQ(get_drv_protocol(&drv), EFI_SUCCESS);
  EXPECT_EQ(drv, &fake::driver().protocol);
  EXPECT_EQ(esp_device, device);
  ASSERT_EQ(fake::started_images().size(), 1u);
  const fake::StartRecord &start = fake::started_images()[0];
  EXPECT_EQ(start.device_path, kDriverOnEsp);
  EXPECT_EQ(start.parent, fw().image_handle);
  EXPECT_EQ(start.image, fake::driver().handle);
  EXPECT_EQ(start.status, EFI_SUCCESS);

  // The first search may open several volumes, so the count is noted here and compared, not set
  // against a fixed number.
  const uint64_t volumes_opened = fw().faults.count(Call::OpenVolume);
  // Cleared so that the pointer from the first call cannot pass for an answer of the second.
  drv = nullptr;
  ASSERT_EQ(get_drv_protocol(&drv), EFI_SUCCESS);
  EXPECT_EQ(drv, &fake::driver().protocol);
  EXPECT_EQ(fw().faults.count(Call::LoadImage), 1u);
  EXPECT_EQ(fake::started_images().size(), 1u);
  EXPECT_EQ(fw().faults.count(Call::OpenVolume), volumes_opened);   // no second ESP search
  EXPECT_EQ(screen(), "");
}

TEST_F(DriverBinding, LoadFailures)
{
  // Call::Count stands for no fault in the fault column; the row then fails, if it does, through
  // the missing file.
  struct Case {
    const char *name;
    bool driver_file;
    Call fault;
    uint64_t after;   // invocations of that call that still succeed
    EFI_STATUS status;
    const char *screen;
  } cases[] = {
    {"driver file missing", false, Call::Count, 0, EFI_NOT_FOUND,
     "Error: LoadImage \\EFI\\Tarvex\\Boot\\vyrdrv.efi failed 0x8000000E\r\n"},
    {"LoadImage refuses", true, Call::LoadImage, 0, EFI_SECURITY_VIOLATION,
     "Error: LoadImage \\EFI\\Tarvex\\Boot\\vyrdrv.efi failed 0x8000001A\r\n"},
    {"StartImage fails", true, Call::StartImage, 0, EFI_LOAD_ERROR,
     "Error: StartImage() \\EFI\\Tarvex\\Boot\\vyrdrv.efi failed 0x80000001\r\n"},
    // The ESP search's handle buffer comes first.
    {"no memory for the device path", true, Call::AllocatePool, 1, EFI_OUT_OF_RESOURCES,
     "Error: FileDevicePath() failed\r\n"},
  };
  for (const Case &c : cases) {
    fresh();
    esp(c.driver_file);
    if (c.fault != Call::Count) {
      // With after at 1 the fault is set on the second call from here: the first AllocatePool
      // serves the search, the second fails for the device path.
      fw().faults.fail(c.fault, fw().faults.count(c.fault) + c.after + 1, c.status);
    }
    VYR_DRV_PROTOCOL *drv = nullptr;
    EXPECT_EQ(get_drv_protocol(&drv), c.status) << c.name;
    EXPECT_EQ(drv, nullptr) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    // The ESP was found in each row, and a failed load does not undo that.
    EXPECT_NE(esp_root, nullptr) << c.name;
    // The device path is freed whatever LoadImage did.
    EXPECT_EQ(fw().pool.live_blocks(), 0u) << c.name;
  }
}

TEST_F(DriverBinding, ADriverTheFirmwareRefusesIsUnloaded)
{
  esp();
  fake::refuse_image("vyrdrv", EFI_SECURITY_VIOLATION);
  VYR_DRV_PROTOCOL *drv = nullptr;
  EXPECT_EQ(get_drv_protocol(&drv), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(drv, nullptr);
  EXPECT_EQ(screen(), "Error: LoadImage \\EFI\\Tarvex\\Boot\\vyrdrv.efi failed 0x8000001A\r\n");
  // LoadImage left it loaded, with its handle: nothing else unloads it.
  EXPECT_EQ(fw().faults.count(Call::UnloadImage), 1u);
  EXPECT_TRUE(fake::started_images().empty());
}

TEST_F(DriverBinding, LoadAndStartImageFromTheApplicationsOwnVolume)
{
  // What the caller's handle holds afterwards. Untouched means the function gave up before
  // LoadImage; Null means LoadImage was reached but no started driver came of it.
  enum class Handle { Driver, Null, Untouched };
  struct Case {
    const char *name;
    bool driver_file;
    Call fault;
    EFI_STATUS fault_status;
    EFI_STATUS status;
    Handle handle;
    const char *screen;
  } cases[] = {
    {"started", true, Call::Count, 0, EFI_SUCCESS, Handle::Driver, ""},
    {"no loaded image", true, Call::HandleProtocol, EFI_UNSUPPORTED, EFI_UNSUPPORTED,
     Handle::Untouched, "Error: LoadedImageProtocol 0x80000003\r\n"},
    {"no memory for the device path", true, Call::AllocatePool, EFI_OUT_OF_RESOURCES,
     EFI_OUT_OF_RESOURCES, Handle::Untouched, "error: FileDevicePath failed\r\n"},
    {"file missing", false, Call::Count, 0, EFI_NOT_FOUND, Handle::Null,
     "error: LoadImage failed 0x8000000E\r\n"},
    {"start fails", true, Call::StartImage, EFI_ABORTED, EFI_ABORTED, Handle::Null,
     "error: StartImage failed 0x80000015\r\n"},
  };
  const EFI_HANDLE untouched = reinterpret_cast<EFI_HANDLE>(0x5678);
  for (const Case &c : cases) {
    fresh();
    // ESP mode: the application was loaded from the ESP itself.
    esp(c.driver_file);
    // The function takes the volume from the loaded image of the handle it is given, so this line
    // decides where the driver is looked for.
    fake::set_loaded_from("ESP", kBootmgfw);
    if (c.fault != Call::Count) {
      fw().faults.fail(c.fault, fw().faults.count(c.fault) + 1, c.fault_status);
    }
    EFI_HANDLE handle = untouched;
    EXPECT_EQ(load_and_start_image(fw().image_handle, ESP_DRIVER, &handle), c.status)
        << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    switch (c.handle) {
      case Handle::Driver:
        EXPECT_EQ(handle, fake::driver().handle) << c.name;
        // An ASSERT, because the next lines index the first record and must not run on an empty
        // list.
        ASSERT_EQ(fake::started_images().size(), 1u) << c.name;
        EXPECT_EQ(fake::started_images()[0].device_path, kDriverOnEsp) << c.name;
        EXPECT_EQ(fake::started_images()[0].parent, fw().image_handle) << c.name;
        break;
      case Handle::Null:
        EXPECT_EQ(handle, nullptr) << c.name;
        break;
      case Handle::Untouched:
        EXPECT_EQ(handle, untouched) << c.name;
        // These rows must stop before LoadImage, which is why the handle keeps its marker value.
        EXPECT_EQ(fw().faults.count(Call::LoadImage), 0u) << c.name;
        break;
    }
    // The device path is given back on success as well as on each failure.
    EXPECT_EQ(fw().pool.live_blocks(), 0u) << c.name;
  }
}

// Each rescue operation hands get_drv_protocol's failure back untouched.
TEST_F(DriverBinding, RescueOperationsPassTheBindingFailureOn)
{
  // The operations share one signature without parameters, so a plain function pointer lets one
  // loop run them.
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
    fresh();   // no ESP among the volumes
    EXPECT_EQ(c.operation(), EFI_NOT_FOUND) << c.name;
    // The screen stays empty, so an operation prints no prompt before it has the driver's
    // interface.
    EXPECT_EQ(screen(), "") << c.name;

    fresh();
    fake::start_driver();
    fake::driver().protocol.revision = 5;
    EXPECT_EQ(c.operation(), EFI_INCOMPATIBLE_VERSION) << c.name;
    // With the wrong revision, no function of the interface may be called.
    EXPECT_TRUE(fake::driver().calls.empty()) << c.name;
  }
}

// --- pool while the driver starts ---

// LoadImage keeps what it needs of the driver's device path: the program's
// copy is freed before the driver runs, which may take pool of its own.
TEST_F(DriverBinding, TheDevicePathIsFreedBeforeTheDriverStarts)
{
  size_t blocks_at_start = SIZE_MAX;
  size_t bytes_at_start = SIZE_MAX;
  // fresh() with a driver of the test's own.
  fresh_machine();
  image_handle = fw().image_handle;
  fake::add_volume("USB", {"\\EFI\\Boot\\bootia32.efi=rescue"});
  fake::set_loaded_from("USB", "\\EFI\\Boot\\bootia32.efi");
  fake::register_image_by_path(
      kVyrdrv,
      [&](const fake::RunningImage &image) {
        blocks_at_start = fw().pool.live_blocks();
        bytes_at_start = fw().pool.in_use;
        return fake::driver_entry_point(image.handle);
      },
      fake::ImageType::Driver);
  esp();
  fake::set_loaded_from("ESP", kBootmgfw);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(load_and_start_image(fw().image_handle, ESP_DRIVER, &handle), EFI_SUCCESS);
  EXPECT_EQ(blocks_at_start, 0u) << bytes_at_start << " bytes of pool held";
}
