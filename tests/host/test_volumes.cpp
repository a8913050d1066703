// The program's own volume and the search for the ESP, on fake volumes.
#include "fake/firmware_test.h"

#include "esp/file_primitives.h"
#include "esp/volumes.h"
#include "esp_layout.h"
#include "fake/file_system.h"
#include "fake/images.h"
#include "load_option_builder.h"
#include "pe_fixtures.h"

using fake::Call;
using fixture::Bytes;
using fixture::operator+;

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

// The ESP of this PC among volumes that all hold bootmgfw.efi: never the
// program's own; where the firmware tells the partition type, an EFI
// System Partition only; among several, the one on the partition the
// Windows Boot Manager's entry names, in either order.
TEST_F(Volumes, GetEspVolumeChoosesTheEspOfThisPc)
{
  using Partition = fake::VolumeOptions::Partition;
  auto windows_entry_on = [](const std::string &volume) {
    const std::vector<uint8_t> path = fake::volume_device_path(volume);
    const Bytes hard_drive(path.begin(), path.end() - 4);
    fixture::set_boot_order({2});
    fixture::set_boot_option(
        2, fixture::load_option(1, u"Windows Boot Manager",
                                hard_drive + fixture::file_node(fake::to_u16(kBootmgfw)) +
                                    fixture::end_node()));
  };
  struct Volume {
    const char *name;
    Partition partition;
  };
  struct Case {
    const char *name;
    std::vector<Volume> volumes;   // in the firmware's order; USB is the program's own
    const char *windows;           // the volume the Windows entry names; null: no entry
    const char *chosen;
  } cases[] = {
    {"two ESPs, the entry names the first", {{"ESP", Partition::Untold}, {"OTHER", Partition::Untold}},
     "ESP", "ESP"},
    {"two ESPs, the entry names the second", {{"OTHER", Partition::Untold}, {"ESP", Partition::Untold}},
     "ESP", "ESP"},
    {"a Windows stick ahead of the ESP, no entry",
     {{"STICK", Partition::MbrFat32}, {"ESP", Partition::EfiSystem}}, nullptr, "ESP"},
    {"a data partition ahead, the entry names it",
     {{"DATA", Partition::BasicData}, {"ESP", Partition::EfiSystem}}, "DATA", "ESP"},
    {"the program's own volume holds bootmgfw.efi", {{"USB", Partition::Untold}, {"ESP", Partition::Untold}},
     nullptr, "ESP"},
    {"one ESP and no Windows entry at all", {{"ESP", Partition::Untold}}, nullptr, "ESP"},
  };
  for (const Case &c : cases) {
    fresh_machine();
    fw().nvram.vars.clear();
    bool own = false;
    for (const Volume &v : c.volumes) {
      fake::VolumeOptions options;
      options.partition = v.partition;
      fake::add_volume(v.name, {std::string(kBootmgfw) + "=MS " + v.name}, options);
      own = own || std::string(v.name) == "USB";
    }
    if (!own) {
      fake::add_volume("USB", {"\\EFI\\Boot\\bootia32.efi=rescue"});
    }
    fake::set_loaded_from("USB", "\\EFI\\Boot\\bootia32.efi");
    image_handle = fw().image_handle;
    if (c.windows != nullptr) {
      windows_entry_on(c.windows);
    }
    ASSERT_EQ(get_esp_volume(), EFI_SUCCESS) << c.name;
    EXPECT_EQ(esp_device, fake::volume_device(c.chosen)) << c.name;
    EXPECT_EQ(screen(), "") << c.name;
    EXPECT_EQ(fake::open_file_count(), 1u) << c.name;   // the others' roots are closed
  }
}

// Where the rule leaves more than one, the user chooses from a list of
// each volume's device path and what it holds; ESC chooses none.
TEST_F(Volumes, GetEspVolumeLetsTheUserChooseBetweenEspsItCannotTellApart)
{
  const std::string ms = pe_fixture("pe32_microsoft");
  const std::string ours = pe_fixture("pe32_vendor");
  struct Case {
    const char *name;
    const char *keys;
    EFI_STATUS status;
    const char *chosen;
  } cases[] = {
    {"the second", "2<ENTER>", EFI_SUCCESS, "ESP2"},
    {"out of range, then the first", "3<ENTER>1<ENTER>", EFI_SUCCESS, "ESP1"},
    {"ESC", "<ESC>", EFI_ABORTED, nullptr},
  };
  for (const Case &c : cases) {
    fresh_machine();
    fw().nvram.vars.clear();
    fake::add_volume("ESP1", {line(kBootmgfw, ms)});
    fake::add_volume("ESP2", {line(kBootmgfw, ours), line(kBootmBk, ms),
                              line("\\EFI\\Tarvex\\Boot\\vyrldr.efi", ours)});
    keys().type(c.keys);
    EXPECT_EQ(get_esp_volume(), c.status) << c.name;
    EXPECT_EQ(esp_device, c.chosen == nullptr ? nullptr : fake::volume_device(c.chosen))
        << c.name;
    const std::string out = screen();
    EXPECT_EQ(out.substr(0, out.find("[1] ")),
              "\r\nMore than one volume may be the ESP of this PC:\r\n")
        << c.name;
    EXPECT_NE(out.find("\r\n    bootmgfw.efi from Microsoft\r\n[2] HD(2,GPT,"), std::string::npos)
        << c.name << "\n" << out;
    EXPECT_NE(out.find("\r\n    bootmgfw.efi from Tarvex, \\EFI\\Microsoft\\Boot\\bootm_bk.efi, "
                       "\\EFI\\Tarvex\\Boot\\vyrldr.efi\r\n"
                       "Type 1..2 to select the ESP (or press ESC to cancel): "),
              std::string::npos)
        << c.name << "\n" << out;
    EXPECT_EQ(fake::open_file_count(), c.chosen == nullptr ? 0u : 1u) << c.name;
  }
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
