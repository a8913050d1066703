// The program's own volume and the search for the ESP, on fake volumes.
#include "fake/firmware_test.h"

#include "esp/file_primitives.h"
#include "esp/volumes.h"
#include "esp_layout.h"
#include "fake/file_system.h"
#include "fake/images.h"

using fake::Call;

namespace {

struct Fault {
  Call call;
  uint64_t nth;
  EFI_STATUS status;
};

}  // namespace

class Volumes : public FirmwareTest {
 protected:
  // A volume "ESP" whose root the program holds as esp_root.
  void esp(const std::vector<std::string> &lines)
  {
    fake::add_volume("ESP", lines);
    esp_root = fake::open_root("ESP");
  }
  void inject(const std::vector<Fault> &faults)
  {
    for (const Fault &f : faults) {
      fw().faults.fail(f.call, f.nth, f.status);
    }
  }
};

// --- open_volume -----------------------------------------------------------

TEST_F(Volumes, OpenVolumeOpensTheRootOfTheImagesDevice)
{
  fake::add_volume("USB", {"\\EFI\\Boot\\bootia32.efi=rescue"});
  fake::set_loaded_from("USB", "\\EFI\\Boot\\bootia32.efi");
  EFI_FILE_PROTOCOL *root = nullptr;
  ASSERT_EQ(open_volume(fake::own_loaded_image(), &root), EFI_SUCCESS);
  rescue_root = root;
  EXPECT_TRUE(file_exists(root, c16(u"\\EFI\\Boot\\bootia32.efi")));
  EXPECT_EQ(screen(), "");
}

TEST_F(Volumes, OpenVolumeFailures)
{
  struct Case {
    const char *name;
    bool file_system;   // the image's device carries one
    std::vector<Fault> faults;
    EFI_STATUS status;
    const char *screen;
  } cases[] = {
    {"no file system on the device", false, {}, EFI_UNSUPPORTED,
     "Error: FileSystemProtocol 0x80000003\r\n"},
    {"OpenVolume fails", true, {{Call::OpenVolume, 1, EFI_MEDIA_CHANGED}}, EFI_MEDIA_CHANGED,
     "Error: OpenVolume 0x8000000D\r\n"},
  };
  for (const Case &c : cases) {
    fresh_machine();
    fake::add_volume("USB", {"\\EFI\\Boot\\bootia32.efi=rescue"});
    fake::set_loaded_from("USB", "\\EFI\\Boot\\bootia32.efi");
    if (!c.file_system) {
      fw().uninstall(fake::volume_device("USB"), gEfiSimpleFileSystemProtocolGuid);
    }
    inject(c.faults);
    EFI_FILE_PROTOCOL *root = nullptr;
    EXPECT_EQ(open_volume(fake::own_loaded_image(), &root), c.status) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    expect_nothing_leaked(c.name);
  }
}

// --- get_esp_volume --------------------------------------------------------

TEST_F(Volumes, GetEspVolumeInEspModeDoesNotSearch)
{
  esp({std::string(kBootmgfw) + "=MS"});
  EFI_FILE_PROTOCOL *const root = esp_root;
  EXPECT_EQ(get_esp_volume(), EFI_SUCCESS);
  EXPECT_EQ(esp_root, root);
  EXPECT_EQ(esp_device, nullptr);
  EXPECT_EQ(fw().faults.count(Call::LocateHandleBuffer), 0u);
}

TEST_F(Volumes, GetEspVolumeTakesTheFirstVolumeWithTheBootManager)
{
  fake::add_volume("USB", {"\\EFI\\Boot\\bootia32.efi=rescue"});
  fake::add_volume("Data", {"\\EFI\\Microsoft\\Boot\\"});
  const EFI_HANDLE first = fake::add_volume("ESP", {std::string(kBootmgfw) + "=MS"});
  fake::add_volume("ESP2", {std::string("\\efi\\microsoft\\boot\\BOOTMGFW.EFI=MS too")});
  ASSERT_EQ(get_esp_volume(), EFI_SUCCESS);
  EXPECT_EQ(esp_device, first);
  EXPECT_TRUE(file_exists(esp_root, c16(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi")));
  EXPECT_EQ(fake::open_file_count(), 1u);   // the roots searched before are closed
  EXPECT_EQ(screen(), "");
}

// A replacement cut short may leave the ESP without bootmgfw.efi: the ESP
// is still found, by its backup or the temporary, after every volume that
// holds the file itself; a stick, which holds neither, never is.
TEST_F(Volumes, GetEspVolumeFindsAnEspInTheMiddleOfAReplacement)
{
  struct Case {
    const char *name;
    const char *marker;   // what the ESP holds in place of bootmgfw.efi
  } cases[] = {
    {"the backup", kBootmBk},
    {"the temporary", "\\EFI\\Microsoft\\Boot\\bootmgfw.efi.tmp"},
    {"the aside copy", "\\EFI\\Microsoft\\Boot\\bootmgfw.efi.old"},
  };
  for (const Case &c : cases) {
    fresh_machine();
    fake::add_volume("USB", {"\\EFI\\Boot\\bootia32.efi=rescue", "\\EFI\\Tarvex\\vyr.cfg=c"});
    const EFI_HANDLE cut = fake::add_volume("ESP", {std::string(c.marker) + "=MS"});
    ASSERT_EQ(get_esp_volume(), EFI_SUCCESS) << c.name;
    EXPECT_EQ(esp_device, cut) << c.name;
    EXPECT_EQ(screen(), "") << c.name;
  }
  // A volume that holds the file itself comes first, wherever it stands.
  fresh_machine();
  fake::add_volume("ESP", {std::string(kBootmBk) + "=MS"});
  const EFI_HANDLE whole = fake::add_volume("ESP2", {std::string(kBootmgfw) + "=MS"});
  ASSERT_EQ(get_esp_volume(), EFI_SUCCESS);
  EXPECT_EQ(esp_device, whole);
}

// No ESP among the volumes: each handle of the firmware's array is tried
// and none past its end, which the fake tells by the pool guard it holds.
TEST_F(Volumes, GetEspVolumeWithoutAnEspSearchesAgainNextTime)
{
  fake::add_volume("USB", {"\\EFI\\Boot\\bootia32.efi=rescue"});
  EXPECT_EQ(get_esp_volume(), EFI_NOT_FOUND);
  EXPECT_EQ(esp_root, nullptr);
  EXPECT_EQ(esp_device, nullptr);
  EXPECT_EQ(screen(), "");
  EXPECT_EQ(fake::open_file_count(), 0u);

  const EFI_HANDLE late = fake::add_volume("ESP", {std::string(kBootmgfw) + "=MS"});
  EXPECT_EQ(get_esp_volume(), EFI_SUCCESS);
  EXPECT_EQ(esp_device, late);
  EXPECT_EQ(fw().faults.count(Call::LocateHandleBuffer), 2u);
}

TEST_F(Volumes, GetEspVolumeSkipsVolumesItCannotOpen)
{
  struct Case {
    const char *name;
    std::vector<Fault> faults;
    EFI_STATUS status;
    const char *device;   // the volume chosen
    const char *screen;
  } cases[] = {
    {"first file system unreachable", {{Call::HandleProtocol, 1, EFI_DEVICE_ERROR}},
     EFI_SUCCESS, "ESP2", ""},
    {"first volume does not open", {{Call::OpenVolume, 1, EFI_NO_MEDIA}}, EFI_SUCCESS, "ESP2",
     ""},
    {"marker does not open", {{Call::FileOpen, 1, EFI_DEVICE_ERROR}}, EFI_SUCCESS, "ESP2", ""},
    {"no handle buffer", {{Call::LocateHandleBuffer, 1, EFI_OUT_OF_RESOURCES}},
     EFI_OUT_OF_RESOURCES, nullptr,
     "get_esp_volume error: LocateHandleBuffer() failed 0x80000009\r\n"},
  };
  for (const Case &c : cases) {
    fresh_machine();
    const EFI_HANDLE first = fake::add_volume("ESP1", {std::string(kBootmgfw) + "=MS"});
    const EFI_HANDLE second = fake::add_volume("ESP2", {std::string(kBootmgfw) + "=MS"});
    inject(c.faults);
    EXPECT_EQ(get_esp_volume(), c.status) << c.name;
    EXPECT_EQ(esp_device, c.device == nullptr ? nullptr
                          : std::string(c.device) == "ESP1" ? first : second)
        << c.name;
    EXPECT_EQ(esp_root == nullptr, c.device == nullptr) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    expect_nothing_leaked(c.name);
  }
}

TEST_F(Volumes, GetEspVolumeWithNoFileSystemAtAllReportsTheSearch)
{
  EXPECT_EQ(get_esp_volume(), EFI_NOT_FOUND);
  EXPECT_EQ(screen(), "get_esp_volume error: LocateHandleBuffer() failed 0x8000000E\r\n");
}
