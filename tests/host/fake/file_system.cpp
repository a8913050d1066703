// Simple file systems on fake volumes, and their files. The file protocol
// follows EDK II's FAT driver where UEFI leaves room:
// statuses, name rules, which calls a read-only handle may make.
#include "fake/file_system.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <functional>
#include <memory>

#include "fake/fake_services.h"
#include "fake/file_protocol.h"
#include "fat/fat_volume.h"

extern "C" {
#include <Guid/FileInfo.h>
#include <Guid/FileSystemInfo.h>
#include <Guid/FileSystemVolumeLabelInfo.h>
#include <Guid/Gpt.h>
#include <Protocol/PartitionInfo.h>

// The application's AutoGen defines the ones it uses; these stand in for the rest.
__attribute__((weak)) EFI_GUID gEfiSimpleFileSystemProtocolGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
// Weak, so a strong definition of the same GUID elsewhere in the link wins without a
// duplicate-symbol error.
__attribute__((weak)) EFI_GUID gEfiDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
__attribute__((weak)) EFI_GUID gEfiFileInfoGuid = EFI_FILE_INFO_ID;
__attribute__((weak)) EFI_GUID gEfiFileSystemInfoGuid = EFI_FILE_SYSTEM_INFO_ID;
__attribute__((weak)) EFI_GUID gEfiFileSystemVolumeLabelInfoIdGuid = EFI_FILE_SYSTEM_VOLUME_LABEL_ID;
}

namespace fake {

// One file or directory of a volume's tree. A directory owns its children through shared pointers,
// while parent is a plain back pointer. Open handles share ownership, so a node outlives its
// removal from the tree for as long as a handle refers to it.
struct Node {
  std::u16string name;   // as created; "" for the root
  bool directory = false;
  uint64_t attributes = 0;
  std::string data;
  // When set, the size told to the program in place of data.size(), so that a directory entry can
  // claim more or less than is held. resize() and put_file() clear it.
  std::optional<uint64_t> claimed_size;
  EFI_TIME created = {};
  EFI_TIME modified = {};
  Node *parent = nullptr;
  std::vector<std::shared_ptr<Node>> children;   // in the order they were made
  // Set once the node is out of its parent's list. Other handles may still share the node, and
  // their calls look at this flag to refuse.
  bool deleted = false;
};

struct Volume;

struct FileSystemInstance {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;   // first: what the program holds
  Volume *volume;
};

// Held by unique_ptr in FileSystems, because the addresses of its fs, partition_info and
// device_path bytes are given to the firmware and must not move when the list of volumes grows.
struct Volume {
  std::string name;
  bool fat = false;   // its files are on a FAT RAM disk (tests/host/fat)
  EFI_HANDLE device = nullptr;
  // The device path protocol installed on the handle is this vector's own storage, so it must not
  // be resized after that.
  std::vector<uint8_t> device_path;
  bool write_protected = false;
  uint64_t free_bytes = kUnlimited;   // always whole clusters
  uint64_t cluster_size = 1;
  std::optional<size_t> info_probe_size;   // set_info_probe_size
  std::optional<UINT32> reported_block_size;   // set_reported_block_size
  size_t path_limit = 260;   // FAT's: "X:" + full path + NUL (set_path_limit)
  std::u16string label;
  // For a volume with fat set this is just an empty root; the calls on its files go to the fat
  // namespace instead.
  std::shared_ptr<Node> root;
  FileSystemInstance fs;
  EFI_PARTITION_INFO_PROTOCOL partition_info = {};
};

// What the firmware's partition driver tells of the volume's partition.
void install_partition_info(Volume &v, VolumeOptions::Partition partition)
{
  EFI_PARTITION_INFO_PROTOCOL &info = v.partition_info;
  info.Revision = EFI_PARTITION_INFO_PROTOCOL_REVISION;
  switch (partition) {
    case VolumeOptions::Partition::Untold:
      // Leaves before the install below, so the handle carries no partition protocol at all rather
      // than an empty record.
      return;
    case VolumeOptions::Partition::EfiSystem:
      info.Type = PARTITION_TYPE_GPT;
      info.System = 1;
      info.Info.Gpt.PartitionTypeGUID = gEfiPartTypeSystemPartGuid;
      break;
    case VolumeOptions::Partition::BasicData:
      info.Type = PARTITION_TYPE_GPT;
      info.Info.Gpt.PartitionTypeGUID = {0xEBD0A0A2, 0xB9E5, 0x4433,
                                         {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
      break;
    case VolumeOptions::Partition::MbrFat32:
      info.Type = PARTITION_TYPE_MBR;
      info.Info.Mbr.OSIndicator = 0x0C;
      break;
  }
  // Needs v.device to exist already. The pointer installed is into the volume itself, which
  // therefore has to outlive its use by the program.
  fw().install(v.device, gEfiPartitionInfoProtocolGuid, &v.partition_info);
}

struct OpenFile {
  EFI_FILE_PROTOCOL protocol;   // first: what the program holds
  Volume *volume;
  // Shared, so that Delete through one handle does not free the node under the others.
  std::shared_ptr<Node> node;
  bool writable;
  // A byte offset for a file, but for a directory the index of the next entry to be listed.
  uint64_t position = 0;
  // Cleared by FileProtocol on Close and Delete. The handle stays in the map with its node, so a
  // later call on it can be reported together with its path.
  bool open = true;
  bool written = false;         // Write or SetInfo changed it through this handle
  bool test_owned = false;
  uint64_t serial;              // which open of the run made it
};

struct FileSystems {
  std::vector<std::unique_ptr<Volume>> volumes;
  FileHandles<OpenFile> handles;
  FileTraffic traffic;
};

namespace {

constexpr size_t kNameLimit = 255;
// The size a directory reports. Files are rounded to their volume's own cluster_size instead.
constexpr uint64_t kClusterSize = 4096;
constexpr uint64_t kVolumeSize = 256ull << 20;

// The state hangs on the current firmware, so install_file_services() must have run on it before
// anything here is called.
FileSystems &state()
{
  return *fw().file_systems;
}

// Does not return, which is why look-ups such as volume_of() and volume_named() can end in it
// without a return value.
[[noreturn]] void bad_call(const std::string &what)
{
  end_scenario(ScenarioEnd::BadCall, what);
}

// EDK II's English collation: ASCII and Latin-1 letters fold to upper case.
char16_t fold(char16_t c)
{
  // The Latin-1 range leaves out 0xF7, the division sign, and stops before 0xFF, whose capital is
  // not 0x20 below it. For example 0xE9 (é) becomes 0xC9 (É).
  if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
    return static_cast<char16_t>(c - 0x20);
  }
  return c;
}

bool same_name(const std::u16string &a, const std::u16string &b)
{
  // Folding maps one unit to one unit, so names of different lengths cannot be equal.
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); i++) {
    if (fold(a[i]) != fold(b[i])) {
      return false;
    }
  }
  return true;
}

// The first match is the sole one: creation and renaming look a name up here before adding it, so
// two siblings do not differ by case alone.
std::shared_ptr<Node> child_named(const Node &dir, const std::u16string &name)
{
  for (const auto &child : dir.children) {
    if (same_name(child->name, name)) {
      return child;
    }
  }
  return nullptr;
}

// Finds the owning pointer for a plain one by searching the parent's list. The root is in no such
// list and gives null, so callers that climb to a parent take volume.root in that case. A detached
// node gives null too.
std::shared_ptr<Node> shared_of(Node *node)
{
  if (node->parent == nullptr) {
    return nullptr;
  }
  for (const auto &child : node->parent->children) {
    if (child.get() == node) {
      return child;
    }
  }
  return nullptr;
}

// A node counts as within itself. The rename check relies on that to refuse moving a directory
// into itself as well as into its descendants.
bool is_within(const Node *node, const Node *ancestor)
{
  for (; node != nullptr; node = node->parent) {
    if (node == ancestor) {
      return true;
    }
  }
  return false;
}

// Built from the leaf upwards; the root gives an empty string. It works for a deleted node too:
// detach() leaves the parent pointer, and a parent deleted later is kept by the handle that
// deleted it.
std::u16string full_path(const Node *node)
{
  std::u16string path;
  for (; node != nullptr && node->parent != nullptr; node = node->parent) {
    path = u"\\" + node->name + path;
  }
  return path;
}

// FAT trims leading blanks and trailing blanks and dots, and refuses
// control characters and "*/:<>?\| in a name.
bool valid_name(const std::u16string &component, std::u16string *name)
{
  size_t begin = 0;
  while (begin < component.size() && component[begin] == u' ') {
    begin++;
  }
  size_t end = component.size();
  while (end > begin && (component[end - 1] == u' ' || component[end - 1] == u'.')) {
    end--;
  }
  *name = component.substr(begin, end - begin);
  // Names made of blanks and dots alone, such as "...", are empty after the trimming and refused.
  // locate() deals with "." and ".." before it asks here.
  if (name->empty() || name->size() > kNameLimit) {
    return false;
  }
  for (char16_t c : *name) {
    if (c < 0x20 || std::u16string(u"\"*/:<>?\\|").find(c) != std::u16string::npos) {
      return false;
    }
  }
  return true;
}

// EFI_SUCCESS covers two outcomes. With new_name empty, node is what the path names; with new_name
// set, the last component is missing and node is the directory it would go into. Callers must look
// at new_name before they take node for the target. On an error node is null.
struct Lookup {
  EFI_STATUS status;
  std::shared_ptr<Node> node;   // the file found, or the directory to create in
  std::u16string new_name;      // the last component when it does not exist
};

// The FAT driver's path walk: from `start`, or from the root after a
// leading backslash; "." and ".." as usual; a trailing backslash means a
// directory.
Lookup locate(Volume &volume, std::shared_ptr<Node> start, const std::u16string &path,
              uint64_t attributes)
{
  if (path.empty()) {
    return {EFI_INVALID_PARAMETER, nullptr, u""};
  }
  const bool dir_intended = path.back() == u'\\';
  std::shared_ptr<Node> node = start;
  size_t pos = 0;
  if (path[0] == u'\\') {
    node = volume.root;
    pos = 1;
  }
  // Counts the "X:", the start directory's path, a separator, the rest of the path and the NUL.
  // From the root, "\a.txt" takes 2 + 0 + 1 + 5 + 1 = 9 units. The text is measured as given, so
  // "." and ".." components count in full.
  if (2 + full_path(node.get()).size() + 1 + (path.size() - pos) + 1 > volume.path_limit) {
    return {EFI_INVALID_PARAMETER, nullptr, u""};
  }
  // Each round takes one component and moves node one step. When the path is used up the next
  // component is empty, and that is how the walk ends with node as the result.
  for (;;) {
    size_t end = path.find(u'\\', pos);
    if (end == std::u16string::npos) {
      end = path.size();
    }
    const std::u16string component = path.substr(pos, end - pos);
    pos = end;
    // Runs of backslashes count as one. This also moves pos past a trailing backslash, so that pos
    // == path.size() below means the last component with or without one.
    while (pos < path.size() && path[pos] == u'\\') {
      pos++;
    }
    if (component.empty()) {
      // For a path such as "a.txt\", where the file exists but the backslash asks for a directory.
      if (dir_intended && !node->directory) {
        return {EFI_NOT_FOUND, nullptr, u""};
      }
      return {EFI_SUCCESS, node, u""};
    }
    if (component == u".") {
      continue;
    }
    if (component == u"..") {
      // There is nothing above the root, so climbing past it is a bad parameter and not a missing
      // file.
      if (node->parent == nullptr) {
        return {EFI_INVALID_PARAMETER, nullptr, u""};
      }
      Node *parent = node->parent;
      // shared_of() cannot find the root, since it is in no children list; the volume's own
      // pointer is used for it.
      node = parent->parent == nullptr ? volume.root : shared_of(parent);
      continue;
    }
    std::u16string name;
    if (!valid_name(component, &name)) {
      return {EFI_INVALID_PARAMETER, nullptr, u""};
    }
    if (!node->directory) {
      return {EFI_NOT_FOUND, nullptr, u""};
    }
    std::shared_ptr<Node> child = child_named(*node, name);
    if (child == nullptr) {
      // Components are still left, so a directory on the way is missing. Parents are not created
      // by Open; just the last component may be new.
      if (pos < path.size()) {
        return {EFI_NOT_FOUND, nullptr, u""};
      }
      // A missing name with a trailing backslash passes only if the caller's attributes ask for a
      // directory. A plain look-up of "gone\" with attributes 0 therefore ends here and not in
      // EFI_NOT_FOUND.
      if (dir_intended && (attributes & EFI_FILE_DIRECTORY) == 0) {
        return {EFI_INVALID_PARAMETER, nullptr, u""};
      }
      return {EFI_SUCCESS, node, name};
    }
    node = child;
  }
}

uint64_t reported_size(const Node &node)
{
  if (node.directory) {
    return kClusterSize;
  }
  return node.claimed_size ? *node.claimed_size : node.data.size();
}

// The room a file of `size` bytes takes: whole clusters, as on FAT.
uint64_t allocated(const Volume &volume, uint64_t size)
{
  // Rounds up. With clusters of 4096, 1 byte takes 4096, 4097 bytes take 8192 and an empty file
  // takes nothing. With clusters of 1 the result is the size itself. Zero would divide by zero,
  // and add_volume() refuses it.
  return (size + volume.cluster_size - 1) / volume.cluster_size * volume.cluster_size;
}

size_t info_size(const std::u16string &name)
{
  // The fixed part ends where FileName begins; the name and its NUL are added to it, two bytes per
  // unit.
  return SIZE_OF_EFI_FILE_INFO + (name.size() + 1) * sizeof(CHAR16);
}

// A time as FAT keeps it: whole even seconds, no time zone. The last
// access is a date only.
EFI_TIME fat_time(const EFI_TIME &time, bool date_only = false)
{
  EFI_TIME kept = {};
  kept.Year = time.Year;
  kept.Month = time.Month;
  kept.Day = time.Day;
  if (!date_only) {
    kept.Hour = time.Hour;
    kept.Minute = time.Minute;
    // Clears the lowest bit, so 37 seconds become 36. Nanoseconds are lost too, as kept starts out
    // zeroed.
    kept.Second = static_cast<UINT8>(time.Second & ~1u);
  }
  kept.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return kept;
}

// The buffer must hold info_size(name) bytes. The name is passed apart from the node because the
// "." and ".." entries describe a node under a name that is not its own.
void fill_info(const Volume &volume, const Node &node, const std::u16string &name, void *buffer)
{
  auto *info = static_cast<EFI_FILE_INFO *>(buffer);
  std::memset(info, 0, SIZE_OF_EFI_FILE_INFO);
  info->Size = info_size(name);
  info->FileSize = reported_size(node);
  info->PhysicalSize = node.directory ? kClusterSize : allocated(volume, info->FileSize);
  info->CreateTime = fat_time(node.created);
  // Accesses are not tracked, so the day of the last change is given as the last access.
  info->LastAccessTime = fat_time(node.modified, true);
  info->ModificationTime = fat_time(node.modified);
  info->Attribute = node.attributes & EFI_FILE_VALID_ATTR;
  std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(CHAR16));
}

// Makes the node and hangs it at the end of the parent's list; a null parent makes a root. It does
// not look for a sibling of the same name, so the caller must have done so.
std::shared_ptr<Node> make_node(Node *parent, const std::u16string &name, bool directory,
                                uint64_t attributes)
{
  auto node = std::make_shared<Node>();
  node->name = name;
  node->directory = directory;
  node->attributes = attributes | (directory ? EFI_FILE_DIRECTORY : 0);
  node->created = fw().clock.current();
  node->modified = node->created;
  node->parent = parent;
  if (parent != nullptr) {
    parent->children.push_back(node);
  }
  return node;
}

// Drops the parent's ownership. The caller must hold another shared pointer to the node, or the
// reference passed in would dangle, and must not pass a root, which has no parent. node.parent is
// left as it was.
void detach(Node &node)
{
  auto &siblings = node.parent->children;
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                [&](const std::shared_ptr<Node> &n) { return n.get() == &node; }),
                 siblings.end());
}

// Grows or shrinks a file's data as the volume's room allows; the room
// is counted in whole clusters.
bool resize(Volume &volume, Node &node, uint64_t size)
{
  // The old room is counted from the data held, not from claimed_size. With clusters of 4096,
  // growing from 100 to 5000 bytes goes from 4096 to 8192 and needs 4096 free.
  const uint64_t old = allocated(volume, node.data.size());
  const uint64_t now = allocated(volume, size);
  if (now > old && now - old > volume.free_bytes) {
    return false;
  }
  if (volume.free_bytes != kUnlimited) {
    // One sum for both directions: growing takes clusters and shrinking gives them back. An
    // unlimited volume keeps its marker value untouched.
    volume.free_bytes = volume.free_bytes + old - now;
  }
  // New bytes are zeros, which is also what fills a gap when a write starts beyond the end.
  node.data.resize(static_cast<size_t>(size), '\0');
  node.claimed_size.reset();
  return true;
}

// What the file protocol's calls do on the fake's own volumes.
struct OwnFiles {
  using File = OpenFile;
  static FileHandles<OpenFile> &handles() { return state().handles; }
  static std::u16string path(const OpenFile &file) { return full_path(file.node.get()); }
  static EFI_STATUS open(OpenFile *file, EFI_FILE_PROTOCOL **new_file, CHAR16 *name, UINT64 mode,
                         UINT64 attributes);
  // Nothing to release: FileProtocol has already marked the handle closed, and the data lives in
  // the node.
  static EFI_STATUS close(OpenFile *) { return EFI_SUCCESS; }
  static EFI_STATUS remove(OpenFile *file);
  static EFI_STATUS read(OpenFile *file, UINTN *size, VOID *buffer, bool short_read);
  static EFI_STATUS write(OpenFile *file, UINTN *size, VOID *buffer);
  static EFI_STATUS get_position(OpenFile *file, UINT64 *position);
  static EFI_STATUS set_position(OpenFile *file, UINT64 position);
  static EFI_STATUS get_info(OpenFile *file, EFI_GUID *type, UINTN *size, VOID *buffer);
  static EFI_STATUS set_info(OpenFile *file, EFI_GUID *type, UINTN size, VOID *buffer);
  static EFI_STATUS flush(OpenFile *file);
};

EFI_FILE_PROTOCOL *new_handle(Volume &volume, std::shared_ptr<Node> node, bool writable);

EFI_STATUS OwnFiles::open(OpenFile *file, EFI_FILE_PROTOCOL **new_file, CHAR16 *name, UINT64 mode,
                          UINT64 attributes)
{
  if (new_file == nullptr || name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Just three combinations are accepted. Write without read, or create without write, is a bad
  // parameter.
  if (mode != EFI_FILE_MODE_READ && mode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
      mode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE)) {
    return EFI_INVALID_PARAMETER;
  }
  // The attributes are checked only when creating. On other opens they still reach locate(), where
  // the directory bit matters for a trailing backslash.
  if ((mode & EFI_FILE_MODE_CREATE) != 0 &&
      (attributes & (EFI_FILE_READ_ONLY | ~static_cast<UINT64>(EFI_FILE_VALID_ATTR))) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  const bool writable = (mode & EFI_FILE_MODE_WRITE) != 0;
  Volume &volume = *file->volume;
  if (volume.write_protected && writable) {
    return EFI_WRITE_PROTECTED;
  }
  // A deleted node cannot serve as the start of a walk, even for a path that begins at the root.
  if (file->node->deleted) {
    return EFI_NOT_FOUND;
  }
  Lookup found = locate(volume, file->node, reinterpret_cast<const char16_t *>(name), attributes);
  if (EFI_ERROR(found.status)) {
    return found.status;
  }
  std::shared_ptr<Node> node = found.node;
  // Create on a name that exists does not come in here: the file is opened as it is, with its data
  // and attributes kept and no change noted.
  if (!found.new_name.empty()) {
    if ((mode & EFI_FILE_MODE_CREATE) == 0) {
      return EFI_NOT_FOUND;
    }
    node = make_node(node.get(), found.new_name, (attributes & EFI_FILE_DIRECTORY) != 0,
                     attributes);
    note_change();
  }
  // Directories are exempt, so a read-only directory can still be opened read-write.
  if ((node->attributes & EFI_FILE_READ_ONLY) != 0 && !node->directory && writable) {
    return EFI_ACCESS_DENIED;
  }
  *new_file = new_handle(volume, node, writable);
  return EFI_SUCCESS;
}

EFI_STATUS OwnFiles::remove(OpenFile *file)
{
  Node &node = *file->node;
  // Another handle has already deleted the file, so there is nothing left to do.
  if (node.deleted) {
    return EFI_SUCCESS;
  }
  // The FAT driver answers every refusal with this warning.
  if (!file->writable || node.parent == nullptr || !node.children.empty()) {
    // This is a warning, so EFI_ERROR() is false for it; a caller that tests for errors alone
    // takes the refusal for success. It covers read-only handles, the root and directories that
    // are not empty.
    return EFI_WARN_DELETE_FAILURE;
  }
  // Shrinking to nothing cannot fail, and it returns the file's clusters to the volume.
  resize(*file->volume, node, 0);
  detach(node);
  node.deleted = true;
  note_change();
  return EFI_SUCCESS;
}

EFI_STATUS OwnFiles::read(OpenFile *file, UINTN *size, VOID *buffer, bool short_read)
{
  if (size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Node &node = *file->node;
  if (node.deleted) {
    return EFI_DEVICE_ERROR;
  }
  if (node.directory) {
    // One EFI_FILE_INFO per call; "." and ".." first below the root.
    std::vector<std::pair<const Node *, std::u16string>> entries;
    if (node.parent != nullptr) {
      entries.emplace_back(&node, u".");
      entries.emplace_back(node.parent, u"..");
    }
    for (const auto &child : node.children) {
      entries.emplace_back(child.get(), child->name);
    }
    // Index 0 is "." and 1 is ".." in a subdirectory with one file, 2 is the file, and 3 ends the
    // listing with a size of 0. The list is built anew on each call, so entries removed in between
    // shift the later ones down.
    if (file->position >= entries.size()) {
      *size = 0;
      return EFI_SUCCESS;
    }
    const auto &entry = entries[static_cast<size_t>(file->position)];
    const size_t needed = info_size(entry.second);
    // The position stays, so a second call with a larger buffer gets this same entry.
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    fill_info(*file->volume, *entry.first, entry.second, buffer);
    *size = needed;
    file->position++;
    return EFI_SUCCESS;
  }
  const uint64_t claimed = reported_size(node);
  // Standing exactly at the end is no error and reads 0 bytes; one byte further fails.
  if (file->position > claimed) {
    return EFI_DEVICE_ERROR;
  }
  uint64_t count = std::min<uint64_t>(*size, claimed - file->position);
  // What the directory entry claims beyond the data is not there to read.
  const uint64_t held = file->position < node.data.size() ? node.data.size() - file->position : 0;
  // With 100 bytes held and 300 claimed, a read of 200 from the start gives 100, and the next one
  // gives 0 although the reported size is not reached.
  count = std::min(count, held);
  if (short_read) {
    // The injected short read still succeeds, with half the bytes, rounded down; the caller can
    // tell just from *size.
    count /= 2;
  }
  // A null buffer is refused only when there is something to copy into it.
  if (count > 0) {
    if (buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::memcpy(buffer, node.data.data() + file->position, static_cast<size_t>(count));
  }
  state().traffic.read += count;
  file->position += count;
  *size = static_cast<UINTN>(count);
  return EFI_SUCCESS;
}

EFI_STATUS OwnFiles::write(OpenFile *file, UINTN *size, VOID *buffer)
{
  if (size == nullptr || (*size > 0 && buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  Node &node = *file->node;
  if (node.directory) {
    return EFI_UNSUPPORTED;
  }
  if (node.deleted) {
    return EFI_DEVICE_ERROR;
  }
  if (file->volume->write_protected) {
    return EFI_WRITE_PROTECTED;
  }
  if (!file->writable) {
    return EFI_ACCESS_DENIED;
  }
  const uint64_t end = file->position + *size;
  // The position may lie beyond the data. With 10 bytes held and 5 written at 20, the file grows
  // to 25 and bytes 10 to 19 are zeros. Writing inside the data needs no new room and leaves
  // claimed_size alone.
  if (end > node.data.size() && !resize(*file->volume, node, end)) {
    // As the FAT driver: nothing written when the clusters cannot be had.
    *size = 0;
    return EFI_VOLUME_FULL;
  }
  // A write of no bytes copies nothing and sets no archive bit, but below it still stamps the time
  // and marks the handle as written.
  if (*size > 0) {
    std::memcpy(&node.data[static_cast<size_t>(file->position)], buffer, *size);
    // As the FAT driver: a file that took data is marked for backup.
    node.attributes |= EFI_FILE_ARCHIVE;
  }
  state().traffic.written += *size;
  file->position = end;
  node.modified = fw().clock.current();
  file->written = true;
  note_change();
  return EFI_SUCCESS;
}

EFI_STATUS OwnFiles::get_position(OpenFile *file, UINT64 *position)
{
  if (position == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (file->node->deleted) {
    return EFI_DEVICE_ERROR;
  }
  if (file->node->directory) {
    return EFI_UNSUPPORTED;
  }
  *position = file->position;
  return EFI_SUCCESS;
}

EFI_STATUS OwnFiles::set_position(OpenFile *file, UINT64 position)
{
  if (file->node->deleted) {
    return EFI_DEVICE_ERROR;
  }
  // A directory can just be rewound to its first entry, since its position is an index and not an
  // offset.
  if (file->node->directory && position != 0) {
    return EFI_UNSUPPORTED;
  }
  // UINT64_MAX asks for the end, which is the claimed one if a size is claimed. Other positions
  // beyond the end are accepted here; a later read refuses them and a later write fills the gap.
  file->position = position == UINT64_MAX ? reported_size(*file->node) : position;
  return EFI_SUCCESS;
}

bool guid_is(const EFI_GUID *a, const EFI_GUID &b)
{
  return std::memcmp(a, &b, sizeof(EFI_GUID)) == 0;
}

// Answers as GetInfo does: the size needed always, the record when it fits.
EFI_STATUS answer(UINTN *size, VOID *buffer, size_t needed, const std::function<void()> &fill)
{
  // Kept before *size is overwritten, as the comparison needs what the caller offered. Since the
  // size needed is stored before the checks, a probe with size 0 and no buffer learns it.
  const UINTN given = *size;
  *size = needed;
  if (given < needed) {
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Runs only once the buffer is known to exist and to hold the size needed, so the fill functions
  // need no checks of their own.
  fill();
  return EFI_SUCCESS;
}

EFI_STATUS OwnFiles::get_info(OpenFile *file, EFI_GUID *type, UINTN *size, VOID *buffer)
{
  if (type == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const Node &node = *file->node;
  if (node.deleted) {
    return EFI_DEVICE_ERROR;
  }
  const Volume &volume = *file->volume;
  if (guid_is(type, gEfiFileInfoGuid)) {
    if (volume.info_probe_size) {
      // The odd answer, and then as much of the true record as fits in it.
      const size_t fits = std::min(*volume.info_probe_size, info_size(node.name));
      return answer(size, buffer, *volume.info_probe_size, [&] {
        // fill_info() writes a whole record, which may be more than the odd size lets the caller's
        // buffer hold. It is therefore made aside and cut to what fits.
        std::vector<uint8_t> record(info_size(node.name));
        fill_info(volume, node, node.name, record.data());
        std::memcpy(buffer, record.data(), fits);
      });
    }
    return answer(size, buffer, info_size(node.name), [&] { fill_info(volume, node, node.name, buffer); });
  }
  if (guid_is(type, gEfiFileSystemInfoGuid)) {
    const size_t label = (volume.label.size() + 1) * sizeof(CHAR16);
    return answer(size, buffer, SIZE_OF_EFI_FILE_SYSTEM_INFO + label, [&] {
      auto *info = static_cast<EFI_FILE_SYSTEM_INFO *>(buffer);
      std::memset(info, 0, SIZE_OF_EFI_FILE_SYSTEM_INFO);
      info->Size = SIZE_OF_EFI_FILE_SYSTEM_INFO + label;
      info->ReadOnly = volume.write_protected;
      info->VolumeSize = kVolumeSize;
      // An unlimited volume shows its whole size as free, so the free space does not exceed the
      // volume.
      info->FreeSpace = std::min(volume.free_bytes, kVolumeSize);
      // The override changes just this answer; room is still counted in the true clusters.
      info->BlockSize = volume.reported_block_size ? *volume.reported_block_size
                                                   : static_cast<UINT32>(volume.cluster_size);
      std::memcpy(info->VolumeLabel, volume.label.c_str(), label);
    });
  }
  if (guid_is(type, gEfiFileSystemVolumeLabelInfoIdGuid)) {
    const size_t label = (volume.label.size() + 1) * sizeof(CHAR16);
    return answer(size, buffer, SIZE_OF_EFI_FILE_SYSTEM_VOLUME_LABEL + label, [&] {
      std::memcpy(static_cast<EFI_FILE_SYSTEM_VOLUME_LABEL *>(buffer)->VolumeLabel,
                  volume.label.c_str(), label);
    });
  }
  return EFI_UNSUPPORTED;
}

// A UTF-16 string inside `size` bytes from `offset` on; false without a terminator.
bool string_within(const VOID *buffer, UINTN size, size_t offset, std::u16string *text)
{
  const auto *p = static_cast<const uint8_t *>(buffer);
  text->clear();
  // size is tested first because size - 2 would wrap around below 2. An odd last byte is ignored:
  // of 5 bytes, the units at 0 and 2 are read.
  for (size_t at = offset; size >= 2 && at <= size - 2; at += 2) {
    char16_t c;
    // Copied rather than read through a pointer, so that the text need not be aligned.
    std::memcpy(&c, p + at, 2);
    if (c == 0) {
      return true;
    }
    text->push_back(c);
  }
  return false;
}

bool is_zero_time(const EFI_TIME &t)
{
  static const EFI_TIME zero = {};
  // Compares all bytes of the record, so a time with any field set counts as given and has to pass
  // is_fat_time().
  return std::memcmp(&t, &zero, sizeof(t)) == 0;
}

// FAT's dates start in 1980; the day must exist in its month.
bool is_fat_time(const EFI_TIME &t)
{
  static const uint8_t days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month's range is settled here, before it is used as an index into days below.
  if (t.Year < 1980 || t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Hour > 23 ||
      t.Minute > 59 || t.Second > 59 || t.Nanosecond > 999999999) {
    return false;
  }
  const bool leap = (t.Year % 4 == 0 && t.Year % 100 != 0) || t.Year % 400 == 0;
  // The table has February at 29, and one day is taken off outside leap years: 29 February passes
  // for 2024 and fails for 2023. 2000 is a leap year, 2100 is not.
  return t.Day <= days[t.Month - 1] - (t.Month == 2 && !leap ? 1 : 0);
}

// Whether a handle other than `self` is open on something inside `dir`.
bool open_below(const Node &dir)
{
  for (const auto &entry : state().handles.files) {
    const OpenFile &other = *entry.second;
    // Closed handles remain in the map and have to be skipped. Handles on dir itself do not count,
    // whichever they are.
    if (other.open && other.node.get() != &dir && is_within(other.node.get(), &dir)) {
      return true;
    }
  }
  return false;
}

// Works in order through the times, the attributes, the name and the size. There is no rollback:
// when a later step is refused, what the earlier ones changed stays changed.
EFI_STATUS set_file_info(OpenFile &file, UINTN size, const VOID *buffer)
{
  Volume &volume = *file.volume;
  Node &node = *file.node;
  if (node.parent == nullptr) {
    return EFI_ACCESS_DENIED;
  }
  const auto *info = static_cast<const EFI_FILE_INFO *>(buffer);
  // The extra 2 bytes are room for at least the name's terminator. The size is tested before
  // info->Size is read, so a buffer too short is not looked into.
  if (buffer == nullptr || size < SIZE_OF_EFI_FILE_INFO + 2 || info->Size > size) {
    return EFI_BAD_BUFFER_SIZE;
  }
  std::u16string name;
  if (!string_within(buffer, size, SIZE_OF_EFI_FILE_INFO, &name)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  // Taken before the attributes change below. A call that clears the read-only bit therefore
  // cannot also rename or resize the file; that takes a second call.
  const bool read_only = !file.writable || (node.attributes & EFI_FILE_READ_ONLY) != 0;
  // A zero time keeps the old one; any other must be a FAT time. The last
  // access time is not looked at.
  if (!is_zero_time(info->CreateTime)) {
    if (!is_fat_time(info->CreateTime)) {
      return EFI_INVALID_PARAMETER;
    }
    // On a read-only file a valid new time is dropped without an error; the call goes on.
    if (!read_only) {
      node.created = info->CreateTime;
    }
  }
  if (!is_zero_time(info->ModificationTime)) {
    if (!is_fat_time(info->ModificationTime)) {
      return EFI_INVALID_PARAMETER;
    }
    if (!read_only) {
      node.modified = info->ModificationTime;
    }
  }
  if ((info->Attribute & ~static_cast<UINT64>(EFI_FILE_VALID_ATTR)) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // The exclusive or leaves the bits that differ. A file cannot be turned into a directory this
  // way, nor the reverse.
  if (((info->Attribute ^ node.attributes) & EFI_FILE_DIRECTORY) != 0) {
    return EFI_ACCESS_DENIED;
  }
  // As the FAT driver: the attributes change even where the rest is refused.
  node.attributes = info->Attribute;
  // The name is walked from the parent directory, so a plain name stays there and one with a
  // leading backslash can move the file. A name equal to the present one but for case finds the
  // node itself and leaves the stored spelling as it is.
  std::shared_ptr<Node> parent = node.parent->parent == nullptr ? volume.root
                                                                : shared_of(node.parent);
  Lookup found = locate(volume, parent, name, node.attributes);
  if (EFI_ERROR(found.status)) {
    return found.status;
  }
  if (!found.new_name.empty()) {
    // Not into itself, not with files open below it, not when read-only.
    if (is_within(found.node.get(), &node) || (node.directory && open_below(node)) ||
        read_only) {
      return EFI_ACCESS_DENIED;
    }
    // Must come before detach(), because shared_of() searches the very list the node is removed
    // from.
    std::shared_ptr<Node> self = shared_of(&node);
    detach(node);
    node.name = found.new_name;
    node.parent = found.node.get();
    // The node goes to the end of its new directory, so renaming also changes its place in a
    // listing.
    found.node->children.push_back(self);
    // As the FAT driver: a renamed file is marked for backup.
    node.attributes |= EFI_FILE_ARCHIVE;
  } else if (found.node.get() != &node) {
    return EFI_ACCESS_DENIED;   // another file has that name
  }
  // Compared with the size GetInfo reports, so a record read and written back is no resize, even
  // for a directory or a file with a claimed size.
  if (info->FileSize != reported_size(node)) {
    if (node.directory || read_only) {
      return EFI_ACCESS_DENIED;
    }
    if (!resize(volume, node, info->FileSize)) {
      return EFI_VOLUME_FULL;
    }
    node.modified = fw().clock.current();
  }
  return EFI_SUCCESS;
}

EFI_STATUS OwnFiles::set_info(OpenFile *file, EFI_GUID *type, UINTN size, VOID *buffer)
{
  if (type == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (file->node->deleted) {
    return EFI_DEVICE_ERROR;
  }
  Volume &volume = *file->volume;
  const bool file_info = guid_is(type, gEfiFileInfoGuid);
  const bool system_info = guid_is(type, gEfiFileSystemInfoGuid);
  const bool label_info = guid_is(type, gEfiFileSystemVolumeLabelInfoIdGuid);
  if (!file_info && !system_info && !label_info) {
    return EFI_UNSUPPORTED;
  }
  if (volume.write_protected) {
    return EFI_WRITE_PROTECTED;
  }
  if (file_info) {
    const EFI_STATUS status = set_file_info(*file, size, buffer);
    // On an error neither the handle nor the run is marked as changed.
    if (!EFI_ERROR(status)) {
      file->written = true;
      note_change();
    }
    return status;
  }
  // The two records differ here just in where the label starts. Of both, the label is the one
  // thing taken over; sizes and free space in the record are ignored.
  const size_t offset = system_info ? SIZE_OF_EFI_FILE_SYSTEM_INFO
                                    : SIZE_OF_EFI_FILE_SYSTEM_VOLUME_LABEL;
  std::u16string label;
  // The length is checked first, so that the Size field and the label are read from inside the
  // buffer.
  if (buffer == nullptr || size < offset + 2 ||
      (system_info && static_cast<const EFI_FILE_SYSTEM_INFO *>(buffer)->Size > size) ||
      !string_within(buffer, size, offset, &label)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  volume.label = label;
  note_change();
  return EFI_SUCCESS;
}

EFI_STATUS OwnFiles::flush(OpenFile *file)
{
  if (file->node->deleted) {
    return EFI_NOT_FOUND;
  }
  if (file->volume->write_protected) {
    return EFI_WRITE_PROTECTED;
  }
  if (!file->writable) {
    return EFI_ACCESS_DENIED;
  }
  // Writes reach the node at once, so there is nothing to move; a flush is its refusals and this
  // note.
  note_change();
  return EFI_SUCCESS;
}

EFI_FILE_PROTOCOL *new_handle(Volume &volume, std::shared_ptr<Node> node, bool writable)
{
  auto file = std::make_unique<OpenFile>();
  file->volume = &volume;
  file->node = std::move(node);
  file->writable = writable;
  // Ownership goes to the map of handles; the caller gets just the protocol pointer, which is also
  // the key.
  return FileProtocol<OwnFiles>::add(std::move(file));
}

// Compares addresses instead of casting, so that a foreign pointer is recognised without being
// followed.
Volume *volume_of(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self)
{
  for (const auto &v : state().volumes) {
    if (&v->fs.protocol == self) {
      return v.get();
    }
  }
  bad_call("OpenVolume on something that is not a simple file system");
}

// The root handle is read-write even on a write-protected volume. The protection is enforced by
// the calls made on it afterwards.
EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root)
{
  Volume *volume = volume_of(self);
  EFI_STATUS status;
  if (enter_call(Call::OpenVolume, &status)) {
    return status;
  }
  if (root == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *root = new_handle(*volume, volume->root, true);
  return EFI_SUCCESS;
}

Volume &volume_named(const std::string &name)
{
  for (const auto &v : state().volumes) {
    if (v->name == name) {
      return *v;
    }
  }
  bad_call("no fake volume named " + name);
}

// A set-up path: its components, without the empty ones.
std::vector<std::u16string> components(const std::string &path)
{
  std::vector<std::u16string> parts;
  std::u16string all = to_u16(path);
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t end = all.find(u'\\', pos);
    if (end == std::u16string::npos) {
      end = all.size();
    }
    // Empty pieces are dropped, so "\EFI\\Boot\" gives "EFI" and "Boot", and "\" gives nothing,
    // which node_at() takes for the root.
    if (end > pos) {
      parts.push_back(all.substr(pos, end - pos));
    }
    pos = end + 1;
  }
  return parts;
}

// The node at a set-up path, made (with its parents) when `make` is set.
std::shared_ptr<Node> node_at(Volume &volume, const std::string &path, bool make, bool directory)
{
  std::shared_ptr<Node> node = volume.root;
  const auto parts = components(path);
  for (size_t i = 0; i < parts.size(); i++) {
    std::shared_ptr<Node> child = child_named(*node, parts[i]);
    const bool last = i + 1 == parts.size();
    if (child == nullptr) {
      if (!make) {
        return nullptr;
      }
      // Everything before the last component is made a directory; the directory argument decides
      // for the last one only. Names are used as given, without the trimming and refusals of
      // valid_name().
      child = make_node(node.get(), parts[i], !last || directory, 0);
    }
    if (!last && !child->directory) {
      bad_call("fake volume " + volume.name + ": " + path + " passes through a file");
    }
    node = child;
  }
  return node;
}

// For set-up calls that need the path to be there: a missing one ends the scenario instead of
// returning.
Node &existing(const std::string &volume, const std::string &path)
{
  std::shared_ptr<Node> node = node_at(volume_named(volume), path, false, false);
  if (node == nullptr) {
    bad_call("fake volume " + volume + " has no " + path);
  }
  return *node;
}

// A file becomes "\dir\a.txt=bytes" and an empty directory "\dir\". A directory with something in
// it shows just through its contents, and an empty root gives no line.
void dump(const Node &node, const std::string &prefix, Tree *out)
{
  for (const auto &child : node.children) {
    const std::string path = prefix + "\\" + to_utf8(child->name);
    if (!child->directory) {
      out->insert(path + "=" + child->data);
    } else if (child->children.empty()) {
      out->insert(path + "\\");
    } else {
      dump(*child, path, out);
    }
  }
}

#pragma pack(push, 1)
// The fields add up to 4 + 4 + 8 + 8 + 16 + 1 + 1 = 42 bytes. Without packing, the alignment of
// the 64-bit fields would pad the end to 48 and the length in the header would be wrong.
struct HardDriveNode {
  EFI_DEVICE_PATH_PROTOCOL header;
  UINT32 partition_number;
  UINT64 partition_start;
  UINT64 partition_size;
  UINT8 signature[16];
  UINT8 mbr_type;
  UINT8 signature_type;
};
#pragma pack(pop)
static_assert(sizeof(HardDriveNode) == 42, "the UEFI hard-drive node");

// The number goes into the partition number, the start and the last byte of the signature, so that
// volumes have different paths and match_volume() can tell them apart.
std::vector<uint8_t> hard_drive_path(uint32_t number)
{
  HardDriveNode hd = {};
  hd.header.Type = MEDIA_DEVICE_PATH;
  hd.header.SubType = MEDIA_HARDDRIVE_DP;
  // The length is a 16-bit little-endian value; 42 fits in the low byte and the high one stays
  // zero from the initialiser.
  hd.header.Length[0] = sizeof(hd);
  hd.partition_number = number;
  hd.partition_start = 2048ull * number;
  hd.partition_size = kVolumeSize / 512;
  const EFI_GUID partition = {0x5ca1ab1e, 0x0f5e, 0x4d00, {0x8a, 0x11, 0, 0, 0, 0, 0,
                                                           static_cast<UINT8>(number)}};
  std::memcpy(hd.signature, &partition, sizeof(partition));
  hd.mbr_type = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  hd.signature_type = SIGNATURE_TYPE_GUID;
  std::vector<uint8_t> path(reinterpret_cast<uint8_t *>(&hd),
                            reinterpret_cast<uint8_t *>(&hd) + sizeof(hd));
  // The end node is 4 bytes long. match_volume() takes exactly these off before it compares.
  const uint8_t end[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  path.insert(path.end(), end, end + sizeof(end));
  return path;
}

}  // namespace

bool fat_by_default()
{
  const char *choice = std::getenv("VYR_HOST_FS");
  return choice != nullptr && std::string(choice) == "fat";
}

void install_file_services(Firmware &f)
{
  f.file_systems = std::make_shared<FileSystems>();
}

EFI_HANDLE add_volume(const std::string &name, const std::vector<std::string> &lines,
                      const VolumeOptions &options)
{
  for (const auto &v : state().volumes) {
    if (v->name == name) {
      bad_call("a second fake volume named " + name);
    }
  }
  auto volume = std::make_unique<Volume>();
  Volume &v = *volume;
  v.name = name;
  // make_node() reads the firmware's clock for the times, so the clock has to be there before a
  // volume is added.
  v.root = make_node(nullptr, u"", true, 0);
  v.label = to_u16(options.label);
  v.device = fw().new_handle("volume " + name);
  // The volume is not in the list yet, hence the 1: the first one gets partition 1.
  v.device_path = hard_drive_path(static_cast<uint32_t>(state().volumes.size() + 1));
  v.fs.protocol.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  v.fs.protocol.OpenVolume = open_volume;
  v.fs.volume = &v;
  // Listed before the set-up lines are handled, because put_file() finds the volume by its name. v
  // stays valid, as the move hands over the pointer and not the object.
  state().volumes.push_back(std::move(volume));
  install_partition_info(v, options.partition);
  // The Volume here keeps the name, handle and device path. Lines and options go to the FAT side,
  // so none of the steps below apply.
  if (options.fat) {
    v.fat = true;
    fw().install(v.device, gEfiDevicePathProtocolGuid, v.device_path.data());
    fat::add_volume(name, v.device, lines, options);
    return v.device;
  }
  for (const std::string &line : lines) {
    // Splits at the first "=", so the bytes may contain more of them: "a.txt=x=y" holds "x=y".
    // "a.txt=" makes an empty file.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      if (line.empty() || line.back() != '\\') {
        bad_call("set-up line \"" + line + "\" is neither path=bytes nor a directory path\\");
      }
      node_at(v, line, true, true);
    } else {
      put_file(name, line.substr(0, eq), line.substr(eq + 1));
    }
  }
  // The set-up files take none of the room.
  if (options.cluster_size == 0) {
    bad_call("fake volume " + name + " with clusters of no size");
  }
  // Must be set before set_free_bytes(), which rounds down to whole clusters of this size.
  v.cluster_size = options.cluster_size;
  set_free_bytes(name, options.free_bytes);
  v.write_protected = options.write_protected;
  fw().install(v.device, gEfiDevicePathProtocolGuid, v.device_path.data());
  fw().install(v.device, gEfiSimpleFileSystemProtocolGuid, &v.fs.protocol);
  return v.device;
}

}  // namespace fake

fat_disk::Disk &fat_disk::disk_of(const std::string &volume)
{
  return fake::fat::disk(volume);
}

// As add_volume() for a FAT volume, but the contents come from a finished image instead of set-up
// lines, and no partition information is installed.
EFI_HANDLE fat_disk::mount_image(const std::string &name, const Image &image)
{
  using namespace fake;
  for (const auto &v : state().volumes) {
    if (v->name == name) {
      bad_call("a second fake volume named " + name);
    }
  }
  auto volume = std::make_unique<Volume>();
  Volume &v = *volume;
  v.name = name;
  v.fat = true;
  v.root = make_node(nullptr, u"", true, 0);
  v.device = fw().new_handle("volume " + name);
  v.device_path = hard_drive_path(static_cast<uint32_t>(state().volumes.size() + 1));
  state().volumes.push_back(std::move(volume));
  fw().install(v.device, gEfiDevicePathProtocolGuid, v.device_path.data());
  fat::add_volume_from_image(name, v.device, image);
  return v.device;
}

namespace fake {

EFI_HANDLE volume_device(const std::string &name)
{
  return volume_named(name).device;
}

std::vector<uint8_t> volume_device_path(const std::string &name)
{
  return volume_named(name).device_path;
}

Tree tree(const std::string &volume)
{
  if (volume_named(volume).fat) {
    return fat::tree(volume);
  }
  Tree out;
  dump(*volume_named(volume).root, "", &out);
  return out;
}

std::optional<std::string> file_bytes(const std::string &volume, const std::string &path)
{
  if (volume_named(volume).fat) {
    return fat::file_bytes(volume, path);
  }
  std::shared_ptr<Node> node = node_at(volume_named(volume), path, false, false);
  // A missing path and a directory both give nullopt, whereas an empty file gives an empty string.
  if (node == nullptr || node->directory) {
    return std::nullopt;
  }
  return node->data;
}

// Makes missing parent directories and replaces the data of a file that exists. The room is not
// charged here, but later calls count it as the file's: with clusters of 4096, deleting a set-up
// file of 5000 bytes adds 8192 to a limited volume's free space.
void put_file(const std::string &volume, const std::string &path, const std::string &bytes)
{
  if (volume_named(volume).fat) {
    return fat::put_file(volume, path, bytes);
  }
  Volume &v = volume_named(volume);
  // Without this, node_at() would return the root for an empty path.
  if (components(path).empty()) {
    bad_call("put_file without a file name");
  }
  std::shared_ptr<Node> node = node_at(v, path, true, false);
  if (node->directory) {
    bad_call("fake volume " + volume + ": " + path + " is a directory");
  }
  // Set-up neither needs nor takes the volume's room.
  node->data = bytes;
  node->claimed_size.reset();
  if (!bytes.empty()) {
    node->attributes |= EFI_FILE_ARCHIVE;
  }
}

void set_attributes(const std::string &volume, const std::string &path, uint64_t attributes)
{
  if (volume_named(volume).fat) {
    return fat::set_attributes(volume, path, attributes);
  }
  Node &node = existing(volume, path);
  // The directory bit follows the node and not the argument, so set-up cannot make the two
  // disagree.
  node.attributes = (attributes & ~static_cast<uint64_t>(EFI_FILE_DIRECTORY)) |
                    (node.directory ? EFI_FILE_DIRECTORY : 0);
}

uint64_t attributes(const std::string &volume, const std::string &path)
{
  if (volume_named(volume).fat) {
    return fat::attributes(volume, path);
  }
  return existing(volume, path).attributes;
}

void set_write_protected(const std::string &volume, bool write_protected)
{
  if (volume_named(volume).fat) {
    return fat::set_write_protected(volume, write_protected);
  }
  // Takes effect on handles already open as well, since the calls read the flag from the volume
  // each time.
  volume_named(volume).write_protected = write_protected;
}

void set_free_bytes(const std::string &volume, uint64_t bytes)
{
  Volume &v = volume_named(volume);
  if (v.fat) {
    return fat::set_free_bytes(volume, bytes);
  }
  // Rounds down to whole clusters: 10000 bytes with clusters of 4096 leave 8192.
  v.free_bytes = bytes == kUnlimited ? bytes : bytes / v.cluster_size * v.cluster_size;
}

void set_create_time(const std::string &volume, const std::string &path, const EFI_TIME &time)
{
  if (volume_named(volume).fat) {
    return fat::set_create_time(volume, path, time);
  }
  existing(volume, path).created = time;
}

void set_modification_time(const std::string &volume, const std::string &path,
                           const EFI_TIME &time)
{
  if (volume_named(volume).fat) {
    throw std::logic_error("no modification time set on a FAT volume");
  }
  existing(volume, path).modified = time;
}

uint64_t cluster_size(const std::string &volume)
{
  if (volume_named(volume).fat) {
    return fat::cluster_size(volume);
  }
  return volume_named(volume).cluster_size;
}

uint64_t free_bytes(const std::string &volume)
{
  if (volume_named(volume).fat) {
    return fat::free_bytes(volume);
  }
  return volume_named(volume).free_bytes;
}

void set_claimed_size(const std::string &volume, const std::string &path, uint64_t size)
{
  if (volume_named(volume).fat) {
    bad_call("set_claimed_size: a FAT RAM disk is not damaged that way");
  }
  existing(volume, path).claimed_size = size;
}

void set_info_probe_size(const std::string &volume, size_t size)
{
  volume_named(volume).info_probe_size = size;
}

void set_path_limit(const std::string &volume, size_t units)
{
  if (volume_named(volume).fat) {
    bad_call("set_path_limit: EDK II's FAT driver keeps FAT's");
  }
  volume_named(volume).path_limit = units;
}

void set_reported_block_size(const std::string &volume, UINT32 block_size)
{
  if (volume_named(volume).fat) {
    return fat::set_reported_block_size(volume, block_size);
  }
  volume_named(volume).reported_block_size = block_size;
}

FileTraffic &file_traffic()
{
  return state().traffic;
}

// Goes round OpenVolume, so no injected fault can hit this open. The handle is left out of
// leaked_files(), but open_file_count() does count it while it is open.
EFI_FILE_PROTOCOL *open_root(const std::string &volume)
{
  if (volume_named(volume).fat) {
    return fat::open_root(volume);
  }
  Volume &v = volume_named(volume);
  EFI_FILE_PROTOCOL *root = new_handle(v, v.root, true);
  state().handles.files[root]->test_owned = true;
  return root;
}

size_t open_file_count()
{
  return fat::open_file_count() + FileProtocol<OwnFiles>::open_count();
}

std::string leaked_files(std::initializer_list<const void *> kept)
{
  return fat::leaked_files(kept) + FileProtocol<OwnFiles>::leaked(kept);
}

bool match_volume(const EFI_DEVICE_PATH_PROTOCOL *path, VolumeMatch *match)
{
  // Its size first, so that the comparison stays inside it.
  const auto *p = reinterpret_cast<const uint8_t *>(path);
  size_t size = 0;
  for (;;) {
    const size_t length = p[size + 2] | (p[size + 3] << 8);
    // A node is at least its 4-byte header. A length of 0 would also keep the loop in place for
    // ever, and the upper limit stops a path that has no end node.
    if (length < 4 || size > 64 * 1024) {
      bad_call("a malformed device path");
    }
    size += length;
    // size is already past this node, so size - length is where it starts.
    if (p[size - length] == END_DEVICE_PATH_TYPE &&
        p[size - length + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      break;
    }
  }
  for (const auto &v : state().volumes) {
    const size_t own = v->device_path.size() - 4;   // without its end node
    // Matches a prefix, so the path may go on after the volume's node, as one that names a file
    // does. The 42 bytes passed on in the match tell the caller where that rest begins.
    if (size >= own && std::memcmp(path, v->device_path.data(), own) == 0) {
      *match = {v->name, v->device, own};
      return true;
    }
  }
  return false;
}

std::optional<std::string> find_file(const std::string &volume, const std::u16string &path,
                                     std::string *stored_path)
{
  if (volume_named(volume).fat) {
    return fat::find_file(volume, path, stored_path);
  }
  Volume &v = volume_named(volume);
  // Walks as the protocol's Open does, with its trimming, "..", and path limit, unlike
  // file_bytes(), which takes set-up paths. A missing last component also comes back as success,
  // hence the test of new_name.
  Lookup found = locate(v, v.root, path, 0);
  if (EFI_ERROR(found.status) || !found.new_name.empty() || found.node->directory) {
    return std::nullopt;
  }
  // The path as stored, not as asked for: looking up "\efi\boot\a.efi" may give "\EFI\Boot\a.efi".
  if (stored_path != nullptr) {
    *stored_path = to_utf8(full_path(found.node.get()));
  }
  return found.node->data;
}

std::u16string to_u16(const std::string &text)
{
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c);
      i += 1;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
      // The lead byte gives the high bits and the next one the low six: C3 A9 becomes 0xC0 | 0x29
      // = 0xE9. A sequence cut off by the end of the text, or a four-byte one, falls to the last
      // branch.
      out.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (text[i + 1] & 0x3F)));
      i += 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < text.size()) {
      out.push_back(static_cast<char16_t>(((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) |
                                          (text[i + 2] & 0x3F)));
      i += 3;
    } else {
      bad_call("fake paths are UTF-8 within the BMP");
    }
  }
  return out;
}

std::string to_utf8(const std::u16string &text)
{
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      // Each unit is coded by itself, the reverse of to_u16(): 0x20AC becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace fake
