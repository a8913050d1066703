// Fake volumes on FAT RAM disks: the counting wrapper around the FAT
// driver's file protocol, and the set-up and look-up calls of
// fake/file_system.h answered by the driver.
#include "fat/fat_volume.h"

#include <cstring>
#include <functional>
#include <utility>

#include "fake/file_protocol.h"
#include "fat/fat_state.h"

extern "C" {
#include <Guid/FileInfo.h>
#include <Guid/FileSystemInfo.h>
#include <Guid/FileSystemVolumeLabelInfo.h>
}

namespace fake {

// Gives the program file-system and file handles of its own, each standing before a handle of the
// real FAT driver. A call arrives with the address of a protocol member, is led back to its
// FatVolume or FatFile, runs the driver under InDriver, and where it matters is counted as traffic
// or as a change. The test's own helpers go round this wrapper with DriverFile handles. Helpers
// that edit the image do it inside remount(), which closes the driver's handles, changes the bytes
// and puts fresh handles under the same wrappers, so the program's pointers stay good.
struct FatVolume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;   // first: what the program holds
  std::string name;
  fat_disk::Disk *disk = nullptr;
  std::optional<UINT32> reported_block_size;   // set_reported_block_size
};

struct FatFile {
  EFI_FILE_PROTOCOL protocol;   // first: what the program holds
  // Replaced by remount(), while the address of protocol stays the same.
  EFI_FILE_PROTOCOL *inner;     // the driver's handle
  FatVolume *volume;
  // Empty for the root. remount() opens the file again by this path, so it has to follow renames.
  std::u16string path;          // as opened, from the root
  bool directory;
  bool writable;
  bool open = true;
  bool test_owned = false;
  bool written = false;         // its Close is a change too, for the power cuts
  uint64_t serial;
};

// Made on first use and kept by the current firmware, so another Firmware starts with no disks,
// volumes or handles.
FatState &fat_state()
{
  Firmware &f = fw();
  if (!f.fat) {
    f.fat = std::make_shared<FatState>();
  }
  return *f.fat;
}

namespace fat {

namespace {

// Does not return, which is why callers go straight on to use a pointer or iterator after the
// failed case, with no fallback value.
[[noreturn]] void bad_call(const std::string &what)
{
  end_scenario(ScenarioEnd::BadCall, what);
}

// The pointer is good only while text lives and stays unchanged.
const CHAR16 *wire(const std::u16string &text)
{
  return reinterpret_cast<const CHAR16 *>(text.c_str());
}

// An unknown name ends the scenario; is_fat() is the way to ask without that risk.
FatVolume &volume_named(const std::string &name)
{
  auto it = fat_state().volumes.find(name);
  if (it == fat_state().volumes.end()) {
    bad_call("no FAT volume named " + name);
  }
  return *it->second;
}

// --- the driver's files, for the test's own use (not counted) -------------

struct DriverFile {
  // Null means there is nothing to close. Setting it to null is also how a caller takes the handle
  // away from this owner.
  EFI_FILE_PROTOCOL *file = nullptr;
  DriverFile() = default;
  explicit DriverFile(EFI_FILE_PROTOCOL *f) : file(f) {}
  DriverFile(const DriverFile &) = delete;
  DriverFile &operator=(const DriverFile &) = delete;
  DriverFile(DriverFile &&other) noexcept : file(other.file) { other.file = nullptr; }
  // The swap hands the old handle to the right-hand side, whose destructor closes it, so assigning
  // over an open file does not lose a handle.
  DriverFile &operator=(DriverFile &&other) noexcept
  {
    std::swap(file, other.file);
    return *this;
  }
  ~DriverFile()
  {
    if (file != nullptr) {
      InDriver in_driver;
      file->Close(file);
    }
  }
  EFI_FILE_PROTOCOL *operator->() const { return file; }
};

// Each call opens a new root handle, owned by the result and closed with it. A disk without
// driver_fs is not mounted, and that ends the scenario.
DriverFile driver_root(FatVolume &volume)
{
  InDriver in_driver;
  if (volume.disk->driver_fs == nullptr) {
    bad_call("FAT volume " + volume.name + " is not mounted");
  }
  EFI_FILE_PROTOCOL *root = nullptr;
  const EFI_STATUS status = volume.disk->driver_fs->OpenVolume(volume.disk->driver_fs, &root);
  if (EFI_ERROR(status)) {
    bad_call("FAT volume " + volume.name + " does not open: " + std::to_string(status));
  }
  return DriverFile(root);
}

EFI_STATUS driver_open(EFI_FILE_PROTOCOL *from, const std::u16string &path, UINT64 mode,
                       UINT64 attributes, DriverFile *out)
{
  // On failure out is left alone, so a fresh DriverFile stays null and its destructor has nothing
  // to close.
  InDriver in_driver;
  EFI_FILE_PROTOCOL *file = nullptr;
  const EFI_STATUS status =
      from->Open(from, &file, const_cast<CHAR16 *>(wire(path)), mode, attributes);
  if (!EFI_ERROR(status)) {
    *out = DriverFile(file);
  }
  return status;
}

std::vector<uint8_t> driver_info(EFI_FILE_PROTOCOL *file, EFI_GUID &type)
{
  InDriver in_driver;
  UINTN size = 0;
  std::vector<uint8_t> info;
  // The first call offers no room and only learns the size; the second fills a buffer of just that
  // size. Any other error ends the scenario.
  EFI_STATUS status = file->GetInfo(file, &type, &size, nullptr);
  if (status == EFI_BUFFER_TOO_SMALL) {
    info.resize(size);
    status = file->GetInfo(file, &type, &size, info.data());
  }
  if (EFI_ERROR(status)) {
    bad_call("GetInfo on a FAT volume fails: " + std::to_string(status));
  }
  return info;
}

// A view into the vector's own bytes: callers edit it in place and pass the same vector to
// SetInfo. Resizing the vector would leave the pointer dangling.
EFI_FILE_INFO *as_info(std::vector<uint8_t> &bytes)
{
  return reinterpret_cast<EFI_FILE_INFO *>(bytes.data());
}

// Reads on until the driver returns 0 bytes. With full reads, a 150000-byte file comes as 65536,
// 65536 and 18928 bytes, then 0. On an error, out keeps what was read before it, so callers have
// to look at the status first.
EFI_STATUS try_read_all(EFI_FILE_PROTOCOL *file, std::string *out)
{
  InDriver in_driver;
  char buffer[65536];
  for (;;) {
    UINTN size = sizeof(buffer);
    const EFI_STATUS status = file->Read(file, &size, buffer);
    if (EFI_ERROR(status) || size == 0) {
      return status;
    }
    out->append(buffer, size);
  }
}

std::string read_all(EFI_FILE_PROTOCOL *file)
{
  std::string out;
  const EFI_STATUS status = try_read_all(file, &out);
  if (EFI_ERROR(status)) {
    bad_call("Read on a FAT volume fails: " + std::to_string(status));
  }
  return out;
}

// A set-up path: its components, without the empty ones.
std::vector<std::u16string> components(const std::u16string &all)
{
  std::vector<std::u16string> parts;
  size_t pos = 0;
  // The test lets pos equal the size, so a closing backslash costs one more turn that adds
  // nothing. "\EFI\boot\" gives EFI and boot; doubled backslashes give no empty part either.
  while (pos <= all.size()) {
    size_t end = all.find(u'\\', pos);
    if (end == std::u16string::npos) {
      end = all.size();
    }
    if (end > pos) {
      parts.push_back(all.substr(pos, end - pos));
    }
    pos = end + 1;
  }
  return parts;
}

// Opens each longer prefix in turn with the create bit, which makes a missing directory and opens
// an existing one. With the parts EFI, boot, a.efi and a count of 2 it makes \EFI and then
// \EFI\boot.
void make_directories(FatVolume &volume, const std::vector<std::u16string> &parts, size_t count)
{
  DriverFile root = driver_root(volume);
  std::u16string path;
  for (size_t i = 0; i < count; i++) {
    path += u"\\" + parts[i];
    DriverFile dir;
    const EFI_STATUS status =
        driver_open(root.file, path,
                    EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE,
                    EFI_FILE_DIRECTORY, &dir);
    if (EFI_ERROR(status)) {
      bad_call("FAT volume " + volume.name + ": cannot make " + to_utf8(path) + ": " +
               std::to_string(status));
    }
  }
}

// Adds "path=bytes" for each file and "path\" for a directory with nothing in it. A directory with
// contents shows only through the paths of what it holds.
void dump(EFI_FILE_PROTOCOL *dir, const std::u16string &prefix, Tree *out)
{
  bool empty = true;
  for (;;) {
    // Each directory Read returns one entry. A FAT long name has at most 255 units, so the fixed
    // part and the name with its terminator fit in 1024 bytes.
    std::vector<uint8_t> buffer(1024);
    UINTN size = buffer.size();
    EFI_STATUS status;
    {
      InDriver in_driver;
      status = dir->Read(dir, &size, buffer.data());
    }
    if (EFI_ERROR(status)) {
      bad_call("directory Read on a FAT volume fails: " + std::to_string(status));
    }
    if (size == 0) {
      break;
    }
    const EFI_FILE_INFO *info = reinterpret_cast<const EFI_FILE_INFO *>(buffer.data());
    const std::u16string name = reinterpret_cast<const char16_t *>(info->FileName);
    // Opening these would send the recursion back into the same directory or its parent without
    // end. They are skipped before empty is cleared, so a directory that holds only them still
    // counts as empty.
    if (name == u"." || name == u"..") {
      continue;
    }
    const std::u16string path = prefix + u"\\" + name;
    empty = false;
    DriverFile child;
    if (EFI_ERROR(driver_open(dir, name, EFI_FILE_MODE_READ, 0, &child))) {
      bad_call("cannot open " + to_utf8(path) + " on a FAT volume");
    }
    if ((info->Attribute & EFI_FILE_DIRECTORY) != 0) {
      dump(child.file, path, out);
    } else {
      // A file the driver cannot read whole (its chain cut short by a power
      // cut) shows so, for the checks to judge rather than die on.
      std::string bytes;
      const EFI_STATUS status = try_read_all(child.file, &bytes);
      out->insert(to_utf8(path) + "=" +
                  (EFI_ERROR(status) ? kUnreadable + std::to_string(status) : bytes));
    }
  }
  // The root has an empty prefix and gets no line, so an empty volume gives an empty tree.
  if (empty && !prefix.empty()) {
    out->insert(to_utf8(prefix) + "\\");
  }
}

// --- the wrapper the program holds ----------------------------------------

EFI_FILE_PROTOCOL *wrap(FatVolume &volume, EFI_FILE_PROTOCOL *inner, const std::u16string &path,
                        bool writable);

// A name that starts with a backslash counts from the root and replaces from; any other is
// appended. From "\EFI", "boot" gives "\EFI\boot" and "\a" gives "\a". The join is purely textual,
// so "." and ".." stay in the path.
std::u16string joined(const std::u16string &from, const CHAR16 *name)
{
  const std::u16string rest = reinterpret_cast<const char16_t *>(name);
  if (!rest.empty() && rest[0] == u'\\') {
    return rest;
  }
  return from + u"\\" + rest;
}

// What the file protocol's calls do on a FAT volume: the driver's, counted.
struct FatFiles {
  using File = FatFile;
  static FileHandles<FatFile> &handles() { return fat_state().handles; }
  static std::u16string path(const FatFile &file) { return file.path; }
  static EFI_STATUS open(FatFile *file, EFI_FILE_PROTOCOL **new_file, CHAR16 *name, UINT64 mode,
                         UINT64 attributes);
  static EFI_STATUS close(FatFile *file);
  static EFI_STATUS remove(FatFile *file);
  static EFI_STATUS read(FatFile *file, UINTN *size, VOID *buffer, bool short_read);
  static EFI_STATUS write(FatFile *file, UINTN *size, VOID *buffer);
  static EFI_STATUS get_position(FatFile *file, UINT64 *position);
  static EFI_STATUS set_position(FatFile *file, UINT64 position);
  static EFI_STATUS get_info(FatFile *file, EFI_GUID *type, UINTN *size, VOID *buffer);
  static EFI_STATUS set_info(FatFile *file, EFI_GUID *type, UINTN size, VOID *buffer);
  static EFI_STATUS flush(FatFile *file);
};

EFI_STATUS FatFiles::open(FatFile *file, EFI_FILE_PROTOCOL **new_file, CHAR16 *name, UINT64 mode,
                          UINT64 attributes)
{
  EFI_STATUS status;
  EFI_FILE_PROTOCOL *inner = nullptr;
  {
    InDriver in_driver;
    // A null new_file is passed on as null, so the program gets the driver's own answer to it and
    // not one made up here.
    status = file->inner->Open(file->inner, new_file == nullptr ? nullptr : &inner, name, mode,
                               attributes);
  }
  if (!EFI_ERROR(status)) {
    *new_file = wrap(*file->volume, inner, joined(file->path, name),
                     (mode & EFI_FILE_MODE_WRITE) != 0);
    // Decided by the mode bit alone, so opening an existing file with the create bit is noted as a
    // change too.
    if ((mode & EFI_FILE_MODE_CREATE) != 0) {
      note_change();
    }
  }
  return status;
}

// Only forwards. Whether this Close may change the disk is told by file->written, which write()
// and set_info() set.
EFI_STATUS FatFiles::close(FatFile *file)
{
  InDriver in_driver;
  return file->inner->Close(file->inner);
}

EFI_STATUS FatFiles::remove(FatFile *file)
{
  EFI_STATUS status;
  {
    InDriver in_driver;
    status = file->inner->Delete(file->inner);
  }
  // Compared with EFI_SUCCESS on purpose: Delete reports a file it could not delete with a warning
  // status, which EFI_ERROR() does not catch, and that must not be noted as a change.
  if (status == EFI_SUCCESS) {
    note_change();
  }
  return status;
}

EFI_STATUS FatFiles::read(FatFile *file, UINTN *size, VOID *buffer, bool short_read)
{
  // Halving the request makes the driver return fewer bytes than asked, say 2048 for 4096.
  // Directories are left out, because too small a buffer there is an error and not a short read.
  if (short_read && size != nullptr && !file->directory) {
    *size /= 2;
  }
  InDriver in_driver;
  const EFI_STATUS status = file->inner->Read(file->inner, size, buffer);
  // Counted from the size the driver left, so a read near the end of the file adds only what it
  // delivered.
  if (!EFI_ERROR(status) && !file->directory) {
    file_traffic().read += *size;
  }
  return status;
}

EFI_STATUS FatFiles::write(FatFile *file, UINTN *size, VOID *buffer)
{
  EFI_STATUS status;
  {
    InDriver in_driver;
    status = file->inner->Write(file->inner, size, buffer);
  }
  // Traffic is added whatever the status, from the size the driver left behind; only a success
  // marks the file as written and notes a change.
  if (size != nullptr) {
    file_traffic().written += *size;
  }
  if (!EFI_ERROR(status)) {
    file->written = true;
    note_change();
  }
  return status;
}

EFI_STATUS FatFiles::get_position(FatFile *file, UINT64 *position)
{
  InDriver in_driver;
  return file->inner->GetPosition(file->inner, position);
}

EFI_STATUS FatFiles::set_position(FatFile *file, UINT64 position)
{
  InDriver in_driver;
  return file->inner->SetPosition(file->inner, position);
}

EFI_STATUS FatFiles::get_info(FatFile *file, EFI_GUID *type, UINTN *size, VOID *buffer)
{
  InDriver in_driver;
  const EFI_STATUS status = file->inner->GetInfo(file->inner, type, size, buffer);
  // Replaces a single field of a successful file-system answer; until a block size is set, the
  // driver's own passes through. Other information types are never touched, nor is a call that
  // only asks for the size, as it fails with a null buffer.
  const std::optional<UINT32> &block_size = file->volume->reported_block_size;
  if (!EFI_ERROR(status) && block_size && type != nullptr && buffer != nullptr &&
      std::memcmp(type, &gEfiFileSystemInfoGuid, sizeof(EFI_GUID)) == 0) {
    static_cast<EFI_FILE_SYSTEM_INFO *>(buffer)->BlockSize = *block_size;
  }
  return status;
}

EFI_STATUS FatFiles::set_info(FatFile *file, EFI_GUID *type, UINTN size, VOID *buffer)
{
  EFI_STATUS status;
  {
    InDriver in_driver;
    status = file->inner->SetInfo(file->inner, type, size, buffer);
  }
  if (!EFI_ERROR(status)) {
    file->written = true;
    note_change();
  }
  // A rename moves the handle: its path follows, for the messages.
  if (!EFI_ERROR(status) && type != nullptr &&
      std::memcmp(type, &gEfiFileInfoGuid, sizeof(EFI_GUID)) == 0) {
    const auto *info = static_cast<const EFI_FILE_INFO *>(buffer);
    // For "\a\b.txt" the parent is "\a", so a new name "c.txt" gives "\a\c.txt". A new name with a
    // leading backslash moves the file and becomes the whole path. A call that changes only size
    // or attributes sends the old name, and the path stays as it was.
    const size_t slash = file->path.rfind(u'\\');
    const std::u16string parent =
        slash == std::u16string::npos ? u"" : file->path.substr(0, slash);
    file->path = joined(parent, info->FileName);
  }
  return status;
}

EFI_STATUS FatFiles::flush(FatFile *file)
{
  EFI_STATUS status;
  {
    InDriver in_driver;
    status = file->inner->Flush(file->inner);
  }
  // A successful flush is noted even when nothing was waiting to be written.
  if (!EFI_ERROR(status)) {
    note_change();
  }
  return status;
}

// Asks the driver, so inner must be an open handle; a failing GetInfo ends the scenario.
bool is_directory(EFI_FILE_PROTOCOL *inner)
{
  std::vector<uint8_t> info = driver_info(inner, gEfiFileInfoGuid);
  return (as_info(info)->Attribute & EFI_FILE_DIRECTORY) != 0;
}

// Takes over inner, which must no longer be closed by the caller. Whether it is a directory is
// asked once here and kept, so later reads need no further GetInfo.
EFI_FILE_PROTOCOL *wrap(FatVolume &volume, EFI_FILE_PROTOCOL *inner, const std::u16string &path,
                        bool writable)
{
  auto file = std::make_unique<FatFile>();
  file->inner = inner;
  file->volume = &volume;
  file->path = path;
  file->directory = is_directory(inner);
  file->writable = writable;
  return FileProtocol<FatFiles>::add(std::move(file));
}

// Finds the volume by the address of its protocol member, so a copied protocol structure is not
// recognised and ends the scenario.
FatVolume *volume_of(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self)
{
  for (const auto &v : fat_state().volumes) {
    if (&v.second->protocol == self) {
      return v.second.get();
    }
  }
  bad_call("OpenVolume on something that is not a simple file system");
}

EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root)
{
  FatVolume *volume = volume_of(self);
  EFI_STATUS status;
  // enter_call() may answer in the driver's place; then its status goes back at once and neither
  // the driver nor root is touched.
  if (enter_call(Call::OpenVolume, &status)) {
    return status;
  }
  EFI_FILE_PROTOCOL *inner = nullptr;
  {
    InDriver in_driver;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = volume->disk->driver_fs;
    status = fs->OpenVolume(fs, root == nullptr ? nullptr : &inner);
  }
  if (!EFI_ERROR(status)) {
    *root = wrap(*volume, inner, u"", true);
  }
  return status;
}

FatVolume &new_volume(const std::string &name, EFI_HANDLE device, const fat_disk::Image &image,
                      bool read_only)
{
  if (fat_state().volumes.count(name) != 0) {
    bad_call("a second FAT volume named " + name);
  }
  auto volume = std::make_unique<FatVolume>();
  // Still good after the move below, which passes on ownership but leaves the object where it is.
  FatVolume &v = *volume;
  v.name = name;
  v.protocol.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  v.protocol.OpenVolume = open_volume;
  v.disk = fat_disk::attach(device, image, read_only);
  // The disk's stand_in and the entry in volumes are both in place before connect() starts the
  // driver.
  v.disk->stand_in = &v.protocol;
  fat_state().volumes[name] = std::move(volume);
  const EFI_STATUS status = fat_disk::connect(*v.disk);
  if (EFI_ERROR(status)) {
    bad_call("the FAT driver does not start on " + name + ": " + std::to_string(status));
  }
  return v;
}

}  // namespace

void add_volume(const std::string &name, EFI_HANDLE device, const std::vector<std::string> &lines,
                const VolumeOptions &options)
{
  // The order of the steps matters. Files go in while there is room, the room is cut next, and the
  // claimed count comes after it because set_free_bytes() writes the same field. Write protection
  // is last, since nothing could be written after it.
  new_volume(name, device, fat_disk::blank_of(options.fat_cluster_size), false);
  for (const std::string &line : lines) {
    // Only the first equals sign divides the line, so the bytes may hold more of them:
    // "\a.txt=x=1" writes "x=1" to \a.txt. A line without one must end in a backslash and makes a
    // directory.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      if (line.empty() || line.back() != '\\') {
        bad_call("set-up line \"" + line + "\" is neither path=bytes nor a directory path\\");
      }
      make_directory(name, line);
    } else {
      put_file(name, line.substr(0, eq), line.substr(eq + 1));
    }
  }
  if (options.label != "VOLUME") {
    FatVolume &v = volume_named(name);
    DriverFile root = driver_root(v);
    const std::u16string label = to_u16(options.label);
    // The fixed part, then the label with its terminating zero: a label of 4 characters takes 10
    // bytes after the fixed part.
    std::vector<uint8_t> info(SIZE_OF_EFI_FILE_SYSTEM_VOLUME_LABEL + (label.size() + 1) * 2);
    std::memcpy(info.data() + SIZE_OF_EFI_FILE_SYSTEM_VOLUME_LABEL, label.c_str(),
                (label.size() + 1) * 2);
    InDriver in_driver;
    root->SetInfo(root.file, &gEfiFileSystemVolumeLabelInfoIdGuid, info.size(), info.data());
  }
  if (options.free_bytes != kUnlimited) {
    set_free_bytes(name, options.free_bytes);
  }
  if (options.claimed_free_bytes != kUnlimited) {
    set_claimed_free_bytes(name, options.claimed_free_bytes);
  }
  if (options.write_protected) {
    set_write_protected(name, true);
  }
}

void add_volume_from_image(const std::string &name, EFI_HANDLE device,
                           const fat_disk::Image &image)
{
  new_volume(name, device, image, false);
}

bool is_fat(const std::string &name)
{
  // Looks at fw().fat first because fat_state() would create the state merely by being asked.
  return fw().fat && fat_state().volumes.count(name) != 0;
}

fat_disk::Disk &disk(const std::string &name)
{
  return *volume_named(name).disk;
}

// Stops the driver, applies change to the image and starts it again. The volume must hold every
// file still open, under the same path, once change is done; a missing one ends the scenario.
void remount(const std::string &name, const std::function<void(fat_disk::Image &)> &change)
{
  FatVolume &v = volume_named(name);
  // The open handles of the old mount answer only Close from now on.
  std::vector<FatFile *> open;
  for (const auto &f : fat_state().handles.files) {
    if (f.second->open && f.second->volume == &v) {
      // The wrappers are remembered because each inner handle is closed here and stays dangling
      // until the loop at the end replaces it.
      open.push_back(f.second.get());
      InDriver in_driver;
      f.second->inner->Close(f.second->inner);
    }
  }
  EFI_STATUS status = fat_disk::disconnect(*v.disk);
  if (!EFI_ERROR(status)) {
    // Runs while the driver is stopped, so it cannot write old cached sectors over the edit, and
    // it reads the new bytes when it mounts. With no change given this is a plain remount.
    if (change) {
      change(v.disk->image);
    }
    // A new media id is how UEFI block I/O tells that the medium has been replaced.
    v.disk->media.MediaId++;
    status = fat_disk::connect(*v.disk);
  }
  if (EFI_ERROR(status)) {
    bad_call("FAT volume " + name + " does not mount again: " + std::to_string(status));
  }
  for (FatFile *file : open) {
    DriverFile root = driver_root(v);
    // The root has no path to open, so the new root handle itself goes under the wrapper. Clearing
    // root.file keeps the destructor from closing it, as again.file does below.
    if (file->path.empty()) {
      file->inner = root.file;
      root.file = nullptr;
      continue;
    }
    DriverFile again;
    if (EFI_ERROR(driver_open(root.file, file->path, EFI_FILE_MODE_READ, 0, &again))) {
      bad_call("FAT volume " + name + ": " + to_utf8(file->path) + " is gone after a remount");
    }
    file->inner = again.file;
    again.file = nullptr;
  }
}

Tree tree(const std::string &name)
{
  Tree out;
  DriverFile root = driver_root(volume_named(name));
  dump(root.file, u"", &out);
  return out;
}

std::optional<std::string> file_bytes(const std::string &name, const std::string &path)
{
  DriverFile root = driver_root(volume_named(name));
  DriverFile file;
  // The order counts: is_directory() needs an open handle. A missing file and a directory both
  // give nullopt, but a file that fails while being read ends the scenario in read_all(), unlike
  // in find_file().
  if (EFI_ERROR(driver_open(root.file, to_u16(path), EFI_FILE_MODE_READ, 0, &file)) ||
      is_directory(file.file)) {
    return std::nullopt;
  }
  return read_all(file.file);
}

void make_directory(const std::string &name, const std::string &path)
{
  const auto parts = components(to_u16(path));
  make_directories(volume_named(name), parts, parts.size());
}

void put_file(const std::string &name, const std::string &path, const std::string &bytes)
{
  FatVolume &volume = volume_named(name);
  const auto parts = components(to_u16(path));
  if (parts.empty()) {
    bad_call("put_file without a file name");
  }
  // All parts but the last are directories, made here if they are missing.
  make_directories(volume, parts, parts.size() - 1);
  DriverFile root = driver_root(volume);
  DriverFile file;
  EFI_STATUS status = driver_open(
      root.file, to_u16(path), EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE,
      0, &file);
  if (EFI_ERROR(status)) {
    bad_call("FAT volume " + name + ": cannot create " + path + ": " + std::to_string(status));
  }
  std::vector<uint8_t> info = driver_info(file.file, gEfiFileInfoGuid);
  InDriver in_driver;
  // Write does not shorten a file. Without this, putting 3 bytes over a file of 10 would leave the
  // last 7 old ones in place.
  if (as_info(info)->FileSize != 0) {
    as_info(info)->FileSize = 0;
    file->SetInfo(file.file, &gEfiFileInfoGuid, info.size(), info.data());
  }
  UINTN size = bytes.size();
  status = file->Write(file.file, &size, const_cast<char *>(bytes.data()));
  // A write that stops short counts as a failure too, so a test never starts from half a file.
  if (EFI_ERROR(status) || size != bytes.size()) {
    bad_call("FAT volume " + name + ": cannot write " + path + ": " + std::to_string(status));
  }
}

void set_attributes(const std::string &name, const std::string &path, uint64_t attributes)
{
  DriverFile root = driver_root(volume_named(name));
  DriverFile file;
  if (EFI_ERROR(driver_open(root.file, to_u16(path), EFI_FILE_MODE_READ, 0, &file))) {
    bad_call("FAT volume " + name + " has no " + path);
  }
  std::vector<uint8_t> info = driver_info(file.file, gEfiFileInfoGuid);
  EFI_FILE_INFO *i = as_info(info);
  // The directory bit comes from the entry and not from the caller, as it tells what the entry is.
  // Asking for 0x01 on a directory with 0x10 sets 0x11.
  i->Attribute = (attributes & ~static_cast<uint64_t>(EFI_FILE_DIRECTORY)) |
                 (i->Attribute & EFI_FILE_DIRECTORY);
  InDriver in_driver;
  const EFI_STATUS status = file->SetInfo(file.file, &gEfiFileInfoGuid, info.size(), info.data());
  if (EFI_ERROR(status)) {
    bad_call("FAT volume " + name + ": attributes of " + path + " refused: " +
             std::to_string(status));
  }
}

uint64_t attributes(const std::string &name, const std::string &path)
{
  DriverFile root = driver_root(volume_named(name));
  DriverFile file;
  if (EFI_ERROR(driver_open(root.file, to_u16(path), EFI_FILE_MODE_READ, 0, &file))) {
    bad_call("FAT volume " + name + " has no " + path);
  }
  std::vector<uint8_t> info = driver_info(file.file, gEfiFileInfoGuid);
  return as_info(info)->Attribute;
}

void set_write_protected(const std::string &name, bool write_protected)
{
  fat_disk::Disk &d = disk(name);
  // The disk and its media description both carry the state and have to agree; the remount starts
  // the driver afresh with it.
  d.read_only = write_protected;
  d.media.ReadOnly = write_protected ? TRUE : FALSE;
  remount(name);
}

uint64_t free_bytes(const std::string &name)
{
  // Asked of the driver directly, so this is its own figure and not a count of free FAT entries
  // made here.
  DriverFile root = driver_root(volume_named(name));
  std::vector<uint8_t> info = driver_info(root.file, gEfiFileSystemInfoGuid);
  return reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(info.data())->FreeSpace;
}

// Goes past the wrapper, so a value from set_reported_block_size() does not show here.
uint64_t cluster_size(const std::string &name)
{
  DriverFile root = driver_root(volume_named(name));
  std::vector<uint8_t> info = driver_info(root.file, gEfiFileSystemInfoGuid);
  return reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(info.data())->BlockSize;
}

// A time GetInfo reports for a creation date of 0 is set by zeroing the
// date and time in the directory entry, as some tools leave them: the
// driver itself writes no such time. The entry is found by a creation time
// that nothing else on the disk carries, set through the driver first.
void set_create_time(const std::string &name, const std::string &path, const EFI_TIME &time)
{
  // Month and day of 0 are taken as the request for an unset date; the other fields of time are
  // then ignored.
  const bool unset = time.Month == 0 && time.Day == 0;
  EFI_TIME marker = {};
  marker.Year = 2099;
  marker.Month = 12;
  marker.Day = 31;
  marker.Hour = 23;
  marker.Minute = 59;
  // FAT keeps seconds in steps of two, so an even number comes back exactly and the search below
  // can match it.
  marker.Second = 58;
  marker.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  {
    // These handles belong to the test, and remount() closes only the wrapper's. The block
    // therefore ends before the remount, so that both are closed by then.
    DriverFile root = driver_root(volume_named(name));
    DriverFile file;
    if (EFI_ERROR(driver_open(root.file, to_u16(path), EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE,
                              0, &file))) {
      bad_call("FAT volume " + name + " has no " + path);
    }
    std::vector<uint8_t> info = driver_info(file.file, gEfiFileInfoGuid);
    EFI_FILE_INFO *i = as_info(info);
    i->CreateTime = unset ? marker : time;
    // SetInfo takes a time of all zeros as one to leave alone, so only the creation time changes.
    i->LastAccessTime = {};
    i->ModificationTime = {};
    InDriver in_driver;
    const EFI_STATUS status = file->SetInfo(file.file, &gEfiFileInfoGuid, info.size(), info.data());
    if (EFI_ERROR(status)) {
      bad_call("FAT volume " + name + ": creation time of " + path + " refused: " +
               std::to_string(status));
    }
  }
  if (!unset) {
    return;
  }
  // The entry's creation tenths (13), time (14, 2 bytes) and date (16).
  const uint16_t fat_time = (23 << 11) | (59 << 5) | (58 / 2);
  // Years count from 1980, so 2099 is 119 and the date becomes 0xEF9F; the time above is 0xBF7D.
  // Stored low byte first, the four bytes to look for are 7D BF 9F EF.
  const uint16_t fat_date = ((2099 - 1980) << 9) | (12 << 5) | 31;
  const char wanted[4] = {static_cast<char>(fat_time & 0xFF), static_cast<char>(fat_time >> 8),
                          static_cast<char>(fat_date & 0xFF), static_cast<char>(fat_date >> 8)};
  remount(name, [&](fat_disk::Image &image) {
    std::vector<char *> found;
    for (auto &block : image.data) {
      for (size_t at = 0; at + 32 <= block.second.size(); at += 32) {
        char *entry = &block.second[at];
        // A long-name entry holds characters where a short one holds its times, so it could match
        // by accident.
        const bool long_name_part = (static_cast<uint8_t>(entry[11]) & 0x0F) == 0x0F;
        if (!long_name_part && static_cast<uint8_t>(entry[0]) != 0xE5 &&
            std::memcmp(entry + 14, wanted, sizeof(wanted)) == 0) {
          found.push_back(entry);
        }
      }
    }
    // The search covers every stored block, file contents included, so anything but a single match
    // leaves it open which entry is meant.
    if (found.size() != 1) {
      bad_call("FAT volume " + name + ": " + std::to_string(found.size()) +
               " directory entries carry the marked creation time of " + path);
    }
    // Bytes 13 to 17: one of tenths, two of time, two of date.
    std::memset(found[0] + 13, 0, 5);
  });
}

// The room beyond `bytes` (whole clusters) is marked bad in both FATs, as
// a disk whose free clusters ran out; the FS information sector agrees.
void set_free_bytes(const std::string &name, uint64_t bytes)
{
  remount(name, [&](fat_disk::Image &image) {
    // The image leaves out some blocks; asking for one here adds it, filled up with zeros to full
    // size, so it can be indexed and written.
    auto sector = [&](uint64_t n) -> std::string & {
      std::string &block = image.data[n];
      block.resize(fat_disk::kBlockSize, '\0');
      return block;
    };
    auto u16 = [](const std::string &b, size_t at) {
      return static_cast<uint32_t>(static_cast<uint8_t>(b[at]) |
                                   (static_cast<uint8_t>(b[at + 1]) << 8));
    };
    auto u32 = [&](const std::string &b, size_t at) { return u16(b, at) | (u16(b, at + 2) << 16); };
    const std::string boot = sector(0);
    const uint32_t per_cluster = static_cast<uint8_t>(boot[13]);
    const uint32_t reserved = u16(boot, 14);
    const uint32_t fats = static_cast<uint8_t>(boot[16]);
    // The layout is read as FAT32: the 32-bit size fields, four bytes to a FAT entry, and no fixed
    // root directory between the FATs and cluster 2.
    const uint32_t fat_sectors = u32(boot, 36);
    const uint32_t clusters = (u32(boot, 32) - reserved - fats * fat_sectors) / per_cluster;
    // Rounded down to whole clusters: 10000 bytes with 4096-byte clusters keep 2.
    const uint64_t keep = bytes / (per_cluster * fat_disk::kBlockSize);
    constexpr uint32_t kBad = 0x0FFFFFF7;
    constexpr uint32_t kPerSector = fat_disk::kBlockSize / 4;
    uint64_t kept = 0;
    for (uint32_t s = 0; s * kPerSector < clusters + 2; s++) {
      std::string &block = sector(reserved + s);
      auto *entries = reinterpret_cast<uint32_t *>(&block[0]);
      for (uint32_t i = 0; i < kPerSector; i++) {
        const uint32_t c = s * kPerSector + i;
        // The first two entries are reserved, and the last FAT sector may reach past the final
        // cluster; neither belongs to a data cluster.
        if (c < 2 || c >= clusters + 2) {
          continue;
        }
        const uint32_t entry = entries[i] & 0x0FFFFFFF;
        // Entries already bad count as available, so a later call with a larger number gives back
        // what an earlier one took. Clusters in use are left alone, and the lowest free ones are
        // kept.
        if (entry == 0 || entry == kBad) {
          entries[i] = kept < keep ? 0 : kBad;
          kept += kept < keep ? 1 : 0;
        }
      }
      // The finished sector is copied whole to the other FATs, which keeps them identical.
      for (uint32_t f = 1; f < fats; f++) {
        sector(reserved + f * fat_sectors + s) = block;
      }
    }
    std::string &info = sector(u16(boot, 48));
    for (int i = 0; i < 4; i++) {
      // The count is stored low byte first: 300 becomes 2C 01 00 00. It is the number really kept,
      // which is less than keep when fewer clusters were available. The next field, the hint for
      // the next free cluster, becomes 0xFFFFFFFF, meaning unknown.
      info[488 + i] = static_cast<char>(kept >> (8 * i));
      info[492 + i] = static_cast<char>(0xFF);
    }
  });
}

void set_reported_block_size(const std::string &name, UINT32 block_size)
{
  // Takes effect in get_info() from the next call on; the image is unchanged and no remount is
  // needed.
  volume_named(name).reported_block_size = block_size;
}

// Only the FS information sector's count: a stale one, as a system that
// was not shut down cleanly leaves it. The driver trusts it when mounting.
void set_claimed_free_bytes(const std::string &name, uint64_t bytes)
{
  remount(name, [&](fat_disk::Image &image) {
    const std::string &boot = image.data[0];
    const uint32_t per_cluster = static_cast<uint8_t>(boot[13]);
    const uint32_t info_sector =
        static_cast<uint8_t>(boot[48]) | (static_cast<uint8_t>(boot[49]) << 8);
    // The field counts clusters, so the bytes are rounded down to whole ones. The FATs keep their
    // real entries, and so the count may disagree with them.
    const uint64_t clusters = bytes / (per_cluster * fat_disk::kBlockSize);
    std::string &info = image.data[info_sector];
    info.resize(fat_disk::kBlockSize, '\0');
    for (int i = 0; i < 4; i++) {
      info[488 + i] = static_cast<char>(clusters >> (8 * i));
    }
  });
}

EFI_FILE_PROTOCOL *open_root(const std::string &name)
{
  FatVolume &volume = volume_named(name);
  DriverFile root = driver_root(volume);
  EFI_FILE_PROTOCOL *handle = wrap(volume, root.file, u"", true);
  // The wrapper owns the handle now; without this the destructor would close it under the wrapper.
  root.file = nullptr;
  fat_state().handles.files[handle]->test_owned = true;
  return handle;
}

// Neither makes the FAT state of a firmware that has no FAT volume.
size_t open_file_count()
{
  return fw().fat ? FileProtocol<FatFiles>::open_count() : 0;
}

std::string leaked_files(std::initializer_list<const void *> kept)
{
  return fw().fat ? FileProtocol<FatFiles>::leaked(kept) : "";
}

std::optional<std::string> find_file(const std::string &name, const std::u16string &path,
                                     std::string *stored_path)
{
  FatVolume &volume = volume_named(name);
  DriverFile root = driver_root(volume);
  DriverFile file;
  // An empty path would name no file, and is_directory() may run only once the open has succeeded.
  if (path.empty() ||
      EFI_ERROR(driver_open(root.file, path, EFI_FILE_MODE_READ, 0, &file)) ||
      is_directory(file.file)) {
    return std::nullopt;
  }
  if (stored_path != nullptr) {
    // Each component as the directory stores it.
    std::u16string stored;
    std::u16string walked;
    // FAT looks names up without regard to case, so each prefix is opened and its stored name
    // taken: a search for \efi\BOOT may give \EFI\boot. stored_path is set before the contents are
    // read, so it can be filled in even when the result is nullopt.
    for (const std::u16string &part : components(path)) {
      walked += u"\\" + part;
      DriverFile step;
      if (EFI_ERROR(driver_open(root.file, walked, EFI_FILE_MODE_READ, 0, &step))) {
        break;
      }
      std::vector<uint8_t> info = driver_info(step.file, gEfiFileInfoGuid);
      stored += u"\\" + std::u16string(reinterpret_cast<const char16_t *>(as_info(info)->FileName));
    }
    *stored_path = to_utf8(stored);
  }
  // A file whose clusters are gone (a cut in the middle of its delete)
  // does not load: to the loader it is as good as missing.
  std::string bytes;
  if (EFI_ERROR(try_read_all(file.file, &bytes))) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace fat
}  // namespace fake

// Replaces the whole image while the driver is stopped. Handles still open are opened again by
// path, so the restored image has to contain their files.
void fat_disk::restore(const std::string &volume, const Image &image)
{
  fake::fat::remount(volume, [&](Image &on_disk) { on_disk = image; });
}
