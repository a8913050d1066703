// Images for tests: the application's own loaded image, LoadImage from the
// fake volumes and StartImage of stand-ins that tests register.
//
//   fake::set_loaded_from("ESP", "\\EFI\\Microsoft\\Boot\\bootmgfw.efi");
//   fake::register_image_by_contents("MS boot manager", [&](const fake::RunningImage &img) {
//     seen = img.load_options();      // what the program handed over
//     fake::hand_off("Windows");      // never returns, as Windows would not
//     return EFI_SUCCESS;
//   });
//   fake::register_image_by_path("\\EFI\\Tarvex\\Boot\\vyrdrv.efi", [](const fake::RunningImage &img) {
//     EFI_HANDLE h = img.handle;      // a driver installs its protocol on its image handle
//     return gBS->InstallProtocolInterface(&h, &guid, EFI_NATIVE_INTERFACE, &iface);
//   }, fake::ImageType::Driver);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <Uefi.h>
#include <Protocol/DevicePath.h>
#include <Protocol/LoadedImage.h>
}

namespace fake {

// What a started stand-in sees of itself.
struct RunningImage {
  EFI_HANDLE handle;
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image;   // LoadOptions as the caller left them
  std::string volume;                        // "" when loaded from a buffer
  std::string path;                          // as stored on the volume
  std::string bytes;                         // the file it was loaded from
  std::vector<uint8_t> load_options() const;
};
using ImageEntry = std::function<EFI_STATUS(const RunningImage &)>;

// An application is unloaded when its entry returns; a driver stays when
// its entry succeeds (as the PE subsystem decides on real firmware).
enum class ImageType { Application, Driver };

// The stand-in for files at this path (on any volume, any case) ...
void register_image_by_path(const std::string &path, ImageEntry entry,
                            ImageType type = ImageType::Application);
// ... or with exactly these bytes, wherever they were copied to.
// The first registration that fits wins; a file that fits none does not
// load (EFI_UNSUPPORTED, as for a file that is not an image).
void register_image_by_contents(const std::string &bytes, ImageEntry entry,
                                ImageType type = ImageType::Application);

// The firmware refuses these bytes wherever they are loaded from, as Secure
// Boot refuses an image that no key in db signs or whose hash is in dbx:
// EFI_ACCESS_DENIED loads nothing and gives no handle; EFI_SECURITY_VIOLATION
// loads the image, stand-in or not, and gives its handle, which StartImage
// refuses with the same status and which only unloads.
void refuse_image(const std::string &bytes, EFI_STATUS status);

// Every StartImage that ran a stand-in, in order.
struct StartRecord {
  EFI_HANDLE image;
  EFI_HANDLE parent;
  std::string volume;
  std::string path;
  std::string device_path;             // device_path_text of the image's whole path
  std::vector<uint8_t> load_options;   // as at StartImage
  EFI_STATUS status;                   // what StartImage answered, once it returned
  bool returned;                       // false after a hand-off
};
const std::vector<StartRecord> &started_images();

// The application's own image: loaded from this file of this volume.
void set_loaded_from(const std::string &volume, const std::string &path);
EFI_LOADED_IMAGE_PROTOCOL *own_loaded_image();

// The LoadOptions that the program left on every image it loaded, loaded
// still or not: pool that stays with the image, not a leak.
std::vector<const void *> given_load_options();

// Ends the scenario from inside a stand-in that never returns (the OS).
[[noreturn]] void hand_off(const std::string &what);

// Device paths as bytes: a file-path node and the end node; a volume's
// nodes followed by a file-path node and the end.
std::vector<uint8_t> file_path(const std::string &path);
std::vector<uint8_t> volume_file_path(const std::string &volume, const std::string &path);
// "[ESP]\EFI\Boot\bootia32.efi"; other nodes as "(type,subtype)".
std::string device_path_text(const void *device_path);

}  // namespace fake
