// LoadImage finds files on the fake volumes by device path; StartImage runs
// the stand-in registered for them; the application has its own image.
#include "fake/firmware_test.h"

#include <cstring>

#include "fake/file_system.h"
#include "fake/images.h"

using fake::Call;

namespace {

// Gives nullptr on any HandleProtocol error, so the tests use it both to reach an image's fields
// and to show that a handle no longer carries an image.
EFI_LOADED_IMAGE_PROTOCOL *loaded_image_of(EFI_HANDLE handle)
{
  VOID *loaded = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(handle, &gEfiLoadedImageProtocolGuid, &loaded))) {
    return nullptr;
  }
  return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(loaded);
}

// The way a program names a file on a device: EDK II's FileDevicePath.
EFI_STATUS load(const char *volume, const char16_t *path, EFI_HANDLE *image)
{
  // FileDevicePath allocates the joined path and the caller owns it. The status is kept in a
  // variable so that the path is freed whether LoadImage succeeds or fails. The null source buffer
  // of size 0 makes LoadImage find the bytes through the path.
  EFI_DEVICE_PATH_PROTOCOL *device_path =
      FileDevicePath(fake::volume_device(volume), c16(path));
  EFI_STATUS status = gBS->LoadImage(FALSE, fake::fw().image_handle, device_path, nullptr, 0,
                                     image);
  FreePool(device_path);
  return status;
}

}  // namespace

class FakeImages : public FirmwareTest {};

TEST_F(FakeImages, TheApplicationKnowsWhereItWasLoadedFrom)
{
  // An entry is a path, '=' and the file's bytes; those 12 bytes come back below as ImageBase and
  // ImageSize.
  fake::add_volume("USB", {"\\EFI\\Boot\\bootia32.efi=rescue image"});
  fake::set_loaded_from("USB", "\\EFI\\Boot\\bootia32.efi");
  EFI_LOADED_IMAGE_PROTOCOL *own = loaded_image_of(fw().image_handle);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own, fake::own_loaded_image());
  EXPECT_EQ(own->DeviceHandle, fake::volume_device("USB"));
  // The loaded image splits its origin in two: FilePath names only the file, while the volume is
  // found through DeviceHandle.
  EXPECT_EQ(fake::device_path_text(own->FilePath), "\\EFI\\Boot\\bootia32.efi");
  EXPECT_EQ(std::string(static_cast<char *>(own->ImageBase), own->ImageSize), "rescue image");
  EXPECT_EQ(fake::device_path_text(DevicePathFromHandle(own->DeviceHandle)), "[USB]");
  // The volume's own path is one hard-drive node and then the end node, so a file node appended to
  // it directly follows the partition.
  const EFI_DEVICE_PATH_PROTOCOL *node = DevicePathFromHandle(own->DeviceHandle);
  EXPECT_EQ(DevicePathType(node), MEDIA_DEVICE_PATH);
  EXPECT_EQ(DevicePathSubType(node), MEDIA_HARDDRIVE_DP);
  EXPECT_TRUE(IsDevicePathEnd(NextDevicePathNode(node)));
}

TEST_F(FakeImages, StartImageRunsTheStandInWithTheCallersLoadOptions)
{
  fake::add_volume("ESP", {"\\EFI\\Microsoft\\Boot\\bootm_bk.efi=Windows Boot Manager"});
  std::vector<uint8_t> seen_options;
  EFI_HANDLE seen_device = nullptr;
  std::string seen_path;
  fake::register_image_by_contents("Windows Boot Manager", [&](const fake::RunningImage &image) {
    seen_options = image.load_options();
    seen_device = image.loaded_image->DeviceHandle;
    seen_path = fake::device_path_text(image.loaded_image->FilePath);
    return EFI_SUCCESS;
  });
  EFI_HANDLE image = nullptr;
  // The case differs from the stored name on purpose: the lookup ignores case, but the spelling
  // asked for is kept, as the two path checks after the start show.
  ASSERT_EQ(load("ESP", u"\\efi\\MICROSOFT\\boot\\BOOTM_BK.EFI", &image), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *loaded = loaded_image_of(image);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->ParentHandle, fw().image_handle);
  // The firmware read the file once, past the file protocol.
  EXPECT_EQ(fake::file_traffic().loaded, std::strlen("Windows Boot Manager"));
  EXPECT_EQ(fake::file_traffic().read, 0u);
  static char options[] = "boot option";
  loaded->LoadOptions = options;
  loaded->LoadOptionsSize = sizeof(options);

  EXPECT_EQ(gBS->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(seen_options, std::vector<uint8_t>(options, options + sizeof(options)));
  EXPECT_EQ(seen_device, fake::volume_device("ESP"));
  EXPECT_EQ(seen_path, "\\efi\\MICROSOFT\\boot\\BOOTM_BK.EFI");   // the path as asked for
  ASSERT_EQ(fake::started_images().size(), 1u);
  const fake::StartRecord &record = fake::started_images()[0];
  EXPECT_EQ(record.path, "\\EFI\\Microsoft\\Boot\\bootm_bk.efi");   // the file as stored
  EXPECT_EQ(record.device_path, "[ESP]\\efi\\MICROSOFT\\boot\\BOOTM_BK.EFI");
  EXPECT_TRUE(record.returned);
  // An application is gone once it returned.
  EXPECT_EQ(loaded_image_of(image), nullptr);
  // The first start returned and took the image with it, so the same handle is now an invalid
  // parameter rather than a second run.
  EXPECT_EQ(gBS->StartImage(image, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(FakeImages, LoadImageFailsAsFirmwareDoes)
{
  fake::add_volume("ESP", {"\\EFI\\Tarvex\\Boot\\vyrdrv.efi=driver", "\\notes.txt=text"});
  fake::add_volume("Other", {});
  // A registration alone creates no file: the same path on the empty volume "Other" is still not
  // found.
  fake::register_image_by_path("\\EFI\\Tarvex\\Boot\\vyrdrv.efi",
                               [](const fake::RunningImage &) { return EFI_SUCCESS; });
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(load("ESP", u"\\EFI\\Tarvex\\Boot\\missing.efi", &image), EFI_NOT_FOUND);
  EXPECT_EQ(load("Other", u"\\EFI\\Tarvex\\Boot\\vyrdrv.efi", &image), EFI_NOT_FOUND);
  EXPECT_EQ(load("ESP", u"\\EFI\\Tarvex\\Boot", &image), EFI_NOT_FOUND);
  EXPECT_EQ(load("ESP", u"\\notes.txt", &image), EFI_UNSUPPORTED);   // not an image
  // A path of another disk altogether.
  std::vector<uint8_t> foreign = fake::volume_file_path("ESP", "\\EFI\\Tarvex\\Boot\\vyrdrv.efi");
  // The path begins with the hard-drive node: a four-byte header, then the partition number, whose
  // low byte is at offset 4. The file part still matches, so only the device can cause the
  // failure.
  foreign[4] = 9;   // another partition number
  EXPECT_EQ(gBS->LoadImage(FALSE, fw().image_handle,
                           reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(foreign.data()), nullptr,
                           0, &image),
            EFI_NOT_FOUND);
  // The same unknown path gave EFI_NOT_FOUND with a proper parent, so this result shows that the
  // parent is checked before the path.
  EXPECT_EQ(gBS->LoadImage(FALSE, fw().console_in_handle,
                           reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(foreign.data()), nullptr,
                           0, &image),
            EFI_INVALID_PARAMETER);   // the parent is no image
  // The 8 counts LoadImage calls from the start of the test: four through load() and two direct
  // ones come before, the seventh succeeds and the eighth fails. A LoadImage call added or removed
  // above shifts this number.
  fw().faults.fail(Call::LoadImage, 8, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(load("ESP", u"\\EFI\\Tarvex\\Boot\\vyrdrv.efi", &image), EFI_SUCCESS);
  EXPECT_EQ(load("ESP", u"\\EFI\\Tarvex\\Boot\\vyrdrv.efi", &image), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(fake::started_images().empty());
}

// Refused bytes, from a file or a buffer, stand-in or not: denied ones give
// no handle; a security violation gives one that never starts and unloads.
TEST_F(FakeImages, RefusedImagesAsSecureBootRefusesThem)
{
  fake::add_volume("ESP", {"\\EFI\\Tarvex\\Boot\\vyrdrv.efi=revoked", "\\a.efi=unsigned"});
  bool ran = false;
  fake::register_image_by_path("\\EFI\\Tarvex\\Boot\\vyrdrv.efi",
                               [&](const fake::RunningImage &) {
                                 ran = true;
                                 return EFI_SUCCESS;
                               });
  fake::refuse_image("revoked", EFI_ACCESS_DENIED);
  fake::refuse_image("unsigned", EFI_SECURITY_VIOLATION);
  // Starts as a valid handle rather than null, so that the null check after the denied load proves
  // LoadImage cleared it.
  EFI_HANDLE image = fw().image_handle;
  EXPECT_EQ(load("ESP", u"\\EFI\\Tarvex\\Boot\\vyrdrv.efi", &image), EFI_ACCESS_DENIED);
  EXPECT_EQ(image, nullptr);
  static char buffer[] = "revoked";
  // Size 7 leaves out the array's NUL, so the buffer holds exactly the bytes that were refused.
  // With no device path given, the refusal can rest only on those bytes.
  EXPECT_EQ(gBS->LoadImage(FALSE, fw().image_handle, nullptr, buffer, 7, &image),
            EFI_ACCESS_DENIED);

  ASSERT_EQ(load("ESP", u"\\a.efi", &image), EFI_SECURITY_VIOLATION);
  ASSERT_NE(loaded_image_of(image), nullptr);
  EXPECT_EQ(gBS->StartImage(image, nullptr, nullptr), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(gBS->UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(loaded_image_of(image), nullptr);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(fake::started_images().empty());
}

TEST_F(FakeImages, ADriverStaysWithTheProtocolItInstalled)
{
  fake::add_volume("ESP", {"\\EFI\\Tarvex\\Boot\\vyrdrv.efi=driver"});
  // The lambda below captures nothing, so the GUID and the interface must be static for it to use
  // them. Their addresses also stay valid for as long as the installed protocol refers to them.
  static EFI_GUID guid = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  static int interface = 6;
  fake::register_image_by_path(
      "\\EFI\\Tarvex\\Boot\\vyrdrv.efi",
      [](const fake::RunningImage &image) {
        // InstallProtocolInterface takes the handle's address and would create a new handle for a
        // null one. Passing a copy of the image's own handle adds the protocol to the image, where
        // the test looks for it.
        EFI_HANDLE handle = image.handle;
        return gBS->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &interface);
      },
      fake::ImageType::Driver);
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(load("ESP", u"\\EFI\\Tarvex\\Boot\\vyrdrv.efi", &image), EFI_SUCCESS);
  ASSERT_EQ(gBS->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  VOID *found = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(image, &guid, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &interface);
  // Unlike an application, a driver that returned EFI_SUCCESS keeps its handle and loaded image,
  // and its code type is that of boot services.
  ASSERT_NE(loaded_image_of(image), nullptr);
  EXPECT_EQ(loaded_image_of(image)->ImageCodeType, EfiBootServicesCode);
}

TEST_F(FakeImages, ExitAndHandOff)
{
  fake::add_volume("ESP", {"\\a.efi=exits", "\\b.efi=windows"});
  fake::register_image_by_contents("exits", [](const fake::RunningImage &image) {
    // Exit does not come back here: control resumes in the StartImage caller, which receives
    // EFI_ABORTED as the result. The lines after it run only if that breaks.
    gBS->Exit(image.handle, EFI_ABORTED, 0, nullptr);
    ADD_FAILURE() << "Exit returned";
    return EFI_SUCCESS;
  });
  // The return type is spelled out because the body has no return statement and would otherwise be
  // deduced as void.
  fake::register_image_by_contents("windows", [](const fake::RunningImage &) -> EFI_STATUS {
    fake::hand_off("Windows Boot Manager");
  });
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(load("ESP", u"\\a.efi", &image), EFI_SUCCESS);
  EXPECT_EQ(gBS->StartImage(image, nullptr, nullptr), EFI_ABORTED);
  ASSERT_EQ(load("ESP", u"\\b.efi", &image), EFI_SUCCESS);
  // A hand-off never returns to the StartImage caller, so run() has to catch the end of the
  // program and report it. The start is still recorded, with returned left false.
  EXPECT_EQ(run([&] { gBS->StartImage(image, nullptr, nullptr); }), Ended::HandedOff);
  ASSERT_EQ(fake::started_images().size(), 2u);
  EXPECT_EQ(fake::started_images()[0].status, EFI_ABORTED);
  EXPECT_FALSE(fake::started_images()[1].returned);
}
