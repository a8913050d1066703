// Loading and starting images, and device paths on handles.
#include "fake/images.h"

#include <cctype>
#include <cstring>
#include <memory>

#include "fake/fake_services.h"
#include "fake/file_system.h"

extern "C" {
// The application's AutoGen defines the ones it uses; these stand in for the rest.
__attribute__((weak)) EFI_GUID gEfiLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
__attribute__((weak)) EFI_GUID gEfiLoadedImageDevicePathProtocolGuid =
    EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;
}

namespace fake {

// by_path decides how load_image compares key: as a path without regard to case through same_path,
// or as the exact bytes of the file.
struct StandIn {
  bool by_path;
  std::string key;   // the path, or the bytes
  ImageEntry entry;
  ImageType type;
};

// The installed protocol and its FilePath and ImageBase point into this object, so it must not
// move while its handle carries them. Loaded images therefore live behind unique_ptr, and the list
// that holds them can grow.
struct Image {
  EFI_HANDLE handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loaded = {};
  std::vector<uint8_t> file_path;    // the protocol's FilePath
  std::vector<uint8_t> whole_path;   // the loaded image device path
  std::string bytes;
  std::string volume;
  std::string path;
  size_t stand_in = 0;
  EFI_STATUS refused = EFI_SUCCESS;   // what StartImage answers instead
  // StartImage takes Loaded to Running; from there a driver that succeeds becomes Resident and the
  // rest end as Gone. A Gone image keeps its entry in the list.
  enum State { Loaded, Running, Resident, Gone } state = Loaded;
};

struct Images {
  std::vector<StandIn> stand_ins;
  std::vector<std::pair<std::string, EFI_STATUS>> refusals;
  std::vector<std::unique_ptr<Image>> images;
  std::vector<StartRecord> started;
  // Kept apart from images, so image_of does not find it and StartImage and UnloadImage answer its
  // handle with EFI_INVALID_PARAMETER.
  Image own;
};

namespace {

constexpr size_t kPathLimit = 64 * 1024;   // no real device path comes near

// Exit() inside a stand-in unwinds to its StartImage, as the firmware's long jump.
struct ImageExit {
  // The image named in the Exit call, which may be an outer one and not the innermost running.
  EFI_HANDLE image;
  EFI_STATUS status;
  UINTN data_size;
  CHAR16 *data;
};

Images &state()
{
  // install_image_services must have run on the current firmware first, since the pointer is not
  // checked here.
  return *fw().images;
}

[[noreturn]] void bad_call(const std::string &what)
{
  end_scenario(ScenarioEnd::BadCall, what);
}

struct Node {
  uint8_t type;
  uint8_t subtype;
  const uint8_t *data;   // after the 4-byte header
  size_t data_size;
};

// The nodes of a device path up to its end node; BadCall when malformed.
std::vector<Node> nodes_of(const void *path, size_t *total = nullptr)
{
  std::vector<Node> nodes;
  const auto *p = static_cast<const uint8_t *>(path);
  size_t at = 0;
  for (;;) {
    if (at > kPathLimit) {
      bad_call("a device path without an end node");
    }
    // The length is little-endian and counts the header: bytes 0x2A 0x01 give 42 + 256 = 298.
    const size_t length = p[at + 2] | (p[at + 3] << 8);
    // A length of 0 would keep the walk on the same node, and one below 4 would wrap the data size
    // computed further down.
    if (length < 4) {
      bad_call("a device path node shorter than its header");
    }
    if (p[at] == END_DEVICE_PATH_TYPE && p[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      // The total takes in the end node, so that copy_path yields a path that is still terminated.
      if (total != nullptr) {
        *total = at + length;
      }
      return nodes;
    }
    // The node's data points into the caller's path, which must outlive the returned list.
    nodes.push_back({p[at], p[at + 1], p + at + 4, length - 4});
    at += length;
  }
}

std::vector<uint8_t> copy_path(const void *path)
{
  size_t total = 0;
  nodes_of(path, &total);
  const auto *p = static_cast<const uint8_t *>(path);
  return std::vector<uint8_t>(p, p + total);
}

bool is_file_node(const Node &n)
{
  return n.type == MEDIA_DEVICE_PATH && n.subtype == MEDIA_FILEPATH_DP;
}

std::u16string node_text(const Node &n)
{
  std::u16string text;
  // Stops at the first NUL or at the end of the data, whichever comes first; an odd last byte is
  // ignored.
  for (size_t i = 0; i + 1 < n.data_size; i += 2) {
    const char16_t c = static_cast<char16_t>(n.data[i] | (n.data[i + 1] << 8));
    if (c == 0) {
      break;
    }
    text.push_back(c);
  }
  return text;
}

// File-path nodes open one after the other, each relative to the last.
void append_path(std::u16string *path, const std::u16string &part)
{
  // A part with a leading backslash starts again from the root: "\EFI" then "\Boot" gives "\Boot",
  // while "\EFI" then "Boot" gives "\EFI\Boot". An empty part changes nothing.
  if (!part.empty() && part[0] == u'\\') {
    *path = part;
  } else if (!path->empty() && path->back() != u'\\' && !part.empty()) {
    *path += u"\\" + part;
  } else {
    *path += part;
  }
}

bool same_path(const std::string &a, const std::string &b)
{
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); i++) {
    // The casts matter because tolower is undefined for negative values, which the bytes of UTF-8
    // text can be where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

Image *image_of(EFI_HANDLE handle)
{
  // Finds unloaded images too, so callers have to look at the state before using the result.
  for (const auto &image : state().images) {
    if (image->handle == handle) {
      return image.get();
    }
  }
  return nullptr;
}

void unload(Image &image)
{
  // Undoes the two installs of load_image. The second depends on whole_path because an image
  // loaded from a buffer without a device path never got that protocol.
  fw().uninstall(image.handle, gEfiLoadedImageProtocolGuid);
  if (!image.whole_path.empty()) {
    fw().uninstall(image.handle, gEfiLoadedImageDevicePathProtocolGuid);
  }
  image.state = Image::Gone;
}

EFI_STATUS EFIAPI load_image(BOOLEAN boot_policy, EFI_HANDLE parent,
                             EFI_DEVICE_PATH_PROTOCOL *device_path, VOID *source,
                             UINTN source_size, EFI_HANDLE *image_handle)
{
  EFI_STATUS status;
  if (enter_call(Call::LoadImage, &status)) {
    return status;
  }
  (void)boot_policy;
  // The parent must still carry the loaded image protocol: the application's own handle gets it in
  // install_own_loaded_image, and an unloaded image has lost it.
  if (image_handle == nullptr ||
      fw().find_protocol(parent, gEfiLoadedImageProtocolGuid) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The image joins the list at the very end, so each early return below simply drops it.
  auto image = std::make_unique<Image>();
  EFI_HANDLE device = nullptr;
  if (device_path != nullptr) {
    image->whole_path = copy_path(device_path);
    VolumeMatch match;
    std::u16string file;
    bool files_only = true;
    if (match_volume(device_path, &match)) {
      const auto rest = reinterpret_cast<const uint8_t *>(device_path) + match.prefix_size;
      for (const Node &n : nodes_of(rest)) {
        // One node of another type after the volume means that no file is read, and without a
        // source buffer the load ends in EFI_NOT_FOUND.
        files_only = files_only && is_file_node(n);
        append_path(&file, node_text(n));
      }
      image->file_path = copy_path(rest);
      device = match.device;
      image->volume = match.name;
      image->path = to_utf8(file);
    }
    if (source == nullptr) {
      std::optional<std::string> bytes;
      if (device != nullptr && files_only) {
        bytes = find_file(match.name, file, &image->path);
      }
      if (!bytes) {
        return EFI_NOT_FOUND;
      }
      image->bytes = *bytes;
      // Counts bytes read from a volume here; an image handed over in a buffer adds nothing.
      file_traffic().loaded += bytes->size();
    }
  } else if (source == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (source != nullptr) {
    if (source_size == 0) {
      return EFI_LOAD_ERROR;
    }
    image->bytes.assign(static_cast<const char *>(source), source_size);
  }
  // The firmware's check of the file comes before it reads it as an image.
  for (const auto &refusal : state().refusals) {
    if (refusal.first == image->bytes) {
      image->refused = refusal.second;
      break;
    }
  }
  // EFI_SECURITY_VIOLATION alone goes on to make a handle; any other refusal ends here with a null
  // handle.
  if (image->refused != EFI_SUCCESS && image->refused != EFI_SECURITY_VIOLATION) {
    *image_handle = nullptr;
    return image->refused;
  }
  const auto &stand_ins = state().stand_ins;
  size_t which = 0;
  while (which < stand_ins.size() &&
         !(stand_ins[which].by_path ? same_path(stand_ins[which].key, image->path)
                                    : stand_ins[which].key == image->bytes)) {
    which++;
  }
  if (which == stand_ins.size() && image->refused == EFI_SUCCESS) {
    return EFI_UNSUPPORTED;   // what the firmware says of a file that is not an image
  }
  image->stand_in = which;
  const bool driver = which < stand_ins.size() && stand_ins[which].type == ImageType::Driver;
  image->handle = fw().new_handle("image " + image->volume + ":" + image->path);
  EFI_LOADED_IMAGE_PROTOCOL &loaded = image->loaded;
  loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded.ParentHandle = parent;
  loaded.SystemTable = &fw().system_table;
  loaded.DeviceHandle = device;
  loaded.FilePath = image->file_path.empty()
                        ? nullptr
                        : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(image->file_path.data());
  loaded.ImageBase = image->bytes.data();
  loaded.ImageSize = image->bytes.size();
  loaded.ImageCodeType = driver ? EfiBootServicesCode : EfiLoaderCode;
  loaded.ImageDataType = driver ? EfiBootServicesData : EfiLoaderData;
  // What is installed is the address inside the heap object, which stays the same when the
  // unique_ptr is moved into the list.
  fw().install(image->handle, gEfiLoadedImageProtocolGuid, &loaded);
  if (!image->whole_path.empty()) {
    fw().install(image->handle, gEfiLoadedImageDevicePathProtocolGuid, image->whole_path.data());
  }
  *image_handle = image->handle;
  // Read before the move below, after which image is null.
  const EFI_STATUS loaded_status = image->refused;
  state().images.push_back(std::move(image));
  return loaded_status;
}

EFI_STATUS EFIAPI start_image(EFI_HANDLE handle, UINTN *exit_data_size, CHAR16 **exit_data)
{
  EFI_STATUS status;
  if (enter_call(Call::StartImage, &status)) {
    return status;
  }
  Image *image = image_of(handle);
  // An image starts once: a running, resident or unloaded one is refused.
  if (image == nullptr || image->state != Image::Loaded) {
    return EFI_INVALID_PARAMETER;
  }
  if (image->refused != EFI_SUCCESS) {
    return image->refused;
  }
  const StandIn stand_in = state().stand_ins[image->stand_in];
  RunningImage running{image->handle, &image->loaded, image->volume, image->path, image->bytes};
  // An index and not a reference: an entry that starts another image appends to the same vector.
  const size_t record = state().started.size();
  state().started.push_back({image->handle, image->loaded.ParentHandle, image->volume,
                             image->path, device_path_text(image->whole_path.empty()
                                                               ? nullptr
                                                               : image->whole_path.data()),
                             running.load_options(), EFI_SUCCESS, false});
  image->state = Image::Running;
  UINTN data_size = 0;
  CHAR16 *data = nullptr;
  try {
    status = stand_in.entry(running);
  } catch (const ImageExit &exit) {
    // Exit named another image, so the exception travels on to the StartImage of that one. The
    // record of this image then stays unreturned and its state Running.
    if (exit.image != handle) {
      throw;
    }
    status = exit.status;
    data_size = exit.data_size;
    data = exit.data;
  }
  state().started[record].status = status;
  state().started[record].returned = true;
  // A driver that returns a warning stays resident, since EFI_ERROR is true for error codes alone;
  // an application goes whatever its status.
  if (stand_in.type == ImageType::Application || EFI_ERROR(status)) {
    unload(*image);
  } else {
    image->state = Image::Resident;
  }
  if (exit_data_size != nullptr) {
    *exit_data_size = data_size;
  }
  if (exit_data != nullptr) {
    *exit_data = data;
  }
  return status;
}

EFI_STATUS EFIAPI unload_image(EFI_HANDLE handle)
{
  EFI_STATUS status;
  if (enter_call(Call::UnloadImage, &status)) {
    return status;
  }
  Image *image = image_of(handle);
  // A running image cannot be unloaded from outside; it ends by returning or through Exit.
  if (image == nullptr || image->state == Image::Gone || image->state == Image::Running) {
    return EFI_INVALID_PARAMETER;
  }
  // A resident driver must agree through its Unload handler, and an error from that keeps it
  // resident. An image never started needs no handler.
  if (image->state == Image::Resident) {
    if (image->loaded.Unload == nullptr) {
      return EFI_UNSUPPORTED;
    }
    status = image->loaded.Unload(handle);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  unload(*image);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI exit_image(EFI_HANDLE handle, EFI_STATUS exit_status, UINTN data_size,
                             CHAR16 *data)
{
  EFI_STATUS status;
  if (enter_call(Call::Exit, &status)) {
    return status;
  }
  if (handle == fw().image_handle) {
    bad_call("the application called Exit");
  }
  Image *image = image_of(handle);
  if (image == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Exit on an image that was never started just unloads it and returns to the caller.
  if (image->state == Image::Loaded) {
    unload(*image);
    return EFI_SUCCESS;
  }
  if (image->state != Image::Running) {
    return EFI_INVALID_PARAMETER;
  }
  throw ImageExit{handle, exit_status, data_size, data};
}

void add_stand_in(bool by_path, const std::string &key, ImageEntry entry, ImageType type)
{
  state().stand_ins.push_back({by_path, key, std::move(entry), type});
}

}  // namespace

void install_image_services(Firmware &f)
{
  f.images = std::make_shared<Images>();
  f.boot_services.LoadImage = load_image;
  f.boot_services.StartImage = start_image;
  f.boot_services.UnloadImage = unload_image;
  f.boot_services.Exit = exit_image;
}

void install_own_loaded_image(Firmware &f)
{
  // Goes through f and not state(), so it works on the firmware it is given. DeviceHandle and
  // FilePath stay null until set_loaded_from fills them.
  Image &own = f.images->own;
  own.handle = f.image_handle;
  own.state = Image::Running;
  own.loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  own.loaded.SystemTable = &f.system_table;
  own.loaded.ImageCodeType = EfiLoaderCode;
  own.loaded.ImageDataType = EfiLoaderData;
  f.install(own.handle, gEfiLoadedImageProtocolGuid, &own.loaded);
}

std::vector<uint8_t> RunningImage::load_options() const
{
  const auto *p = static_cast<const uint8_t *>(loaded_image->LoadOptions);
  // Null options give an empty list whatever LoadOptionsSize says.
  if (p == nullptr) {
    return {};
  }
  return std::vector<uint8_t>(p, p + loaded_image->LoadOptionsSize);
}

void register_image_by_path(const std::string &path, ImageEntry entry, ImageType type)
{
  add_stand_in(true, path, std::move(entry), type);
}

void register_image_by_contents(const std::string &bytes, ImageEntry entry, ImageType type)
{
  add_stand_in(false, bytes, std::move(entry), type);
}

void refuse_image(const std::string &bytes, EFI_STATUS status)
{
  state().refusals.push_back({bytes, status});
}

const std::vector<StartRecord> &started_images()
{
  return state().started;
}

std::vector<const void *> given_load_options()
{
  std::vector<const void *> given;
  // Unloaded images are included, as their entries stay in the list; the application's own image
  // is not.
  for (const auto &image : state().images) {
    if (image->loaded.LoadOptions != nullptr) {
      given.push_back(image->loaded.LoadOptions);
    }
  }
  return given;
}

void set_loaded_from(const std::string &volume, const std::string &path)
{
  Image &own = state().own;
  // Uninstall before whole_path is assigned again, because the installed pointer refers to the old
  // bytes. The loaded image protocol stays installed and is updated in place.
  if (!own.whole_path.empty()) {
    fw().uninstall(own.handle, gEfiLoadedImageDevicePathProtocolGuid);
  }
  own.volume = volume;
  own.path = path;
  own.file_path = file_path(path);
  own.whole_path = volume_file_path(volume, path);
  // A file that is not on the volume gives empty bytes, and so a null ImageBase and size 0.
  own.bytes = file_bytes(volume, path).value_or("");
  own.loaded.DeviceHandle = volume_device(volume);
  own.loaded.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(own.file_path.data());
  own.loaded.ImageBase = own.bytes.empty() ? nullptr : own.bytes.data();
  own.loaded.ImageSize = own.bytes.size();
  fw().install(own.handle, gEfiLoadedImageDevicePathProtocolGuid, own.whole_path.data());
}

EFI_LOADED_IMAGE_PROTOCOL *own_loaded_image()
{
  return &state().own.loaded;
}

void hand_off(const std::string &what)
{
  end_scenario(ScenarioEnd::HandedOff, what);
}

std::vector<uint8_t> file_path(const std::string &path)
{
  const std::u16string text = to_u16(path);
  // Header, text and NUL: "\a.efi" has 6 characters, so 4 + 7 * 2 = 18. The field holds two bytes,
  // so the length must stay below 65536.
  const size_t length = 4 + (text.size() + 1) * sizeof(char16_t);
  std::vector<uint8_t> bytes = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                                static_cast<uint8_t>(length & 0xFF),
                                static_cast<uint8_t>(length >> 8)};
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  // The first two zeros are the NUL counted in length; the four bytes of the end node are not part
  // of it.
  bytes.insert(bytes.end(), {0, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return bytes;
}

std::vector<uint8_t> volume_file_path(const std::string &volume, const std::string &path)
{
  std::vector<uint8_t> bytes = volume_device_path(volume);
  // Left in place, it would end the path before the file node is reached.
  bytes.resize(bytes.size() - 4);   // its end node
  const std::vector<uint8_t> file = file_path(path);
  bytes.insert(bytes.end(), file.begin(), file.end());
  return bytes;
}

std::string device_path_text(const void *device_path)
{
  if (device_path == nullptr) {
    return "";
  }
  std::string text;
  const auto *rest = static_cast<const uint8_t *>(device_path);
  VolumeMatch match;
  if (match_volume(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(device_path), &match)) {
    text = "[" + match.name + "]";
    rest += match.prefix_size;
  }
  // File texts are joined as they stand, without the separator that append_path would add. A node
  // of type 4 and subtype 3 prints as "(4,3)".
  for (const Node &n : nodes_of(rest)) {
    if (is_file_node(n)) {
      text += to_utf8(node_text(n));
    } else {
      text += "(" + std::to_string(n.type) + "," + std::to_string(n.subtype) + ")";
    }
  }
  return text;
}

}  // namespace fake
