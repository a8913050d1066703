// The RAM disk under EDK II's FAT driver, and the driver's loading.
#include "fat/fat_disk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <sstream>
#include <unistd.h>

#include "fat/fat_state.h"

extern "C" {
#include <Library/UefiLib.h>
#include <Protocol/DriverBinding.h>

// The drivers' entry points and the globals a fresh firmware starts them
// from: a driver image is loaded once per boot, the test bed boots often.
EFI_STATUS EFIAPI FatEntryPoint(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);
EFI_STATUS EFIAPI InitializeUnicodeCollationEng(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);
extern EFI_DRIVER_BINDING_PROTOCOL gFatDriverBinding;
extern EFI_LOCK FatFsLock;
extern EFI_LOCK FatTaskLock;
extern VOID *mUnicodeCollationInterface;
extern EFI_HANDLE mHandle;   // the English collation driver's handle
}

namespace fat_disk {

namespace {

// 40 MiB in 512-byte blocks is 81920 blocks. With one block per cluster that leaves a little over
// 80,000 clusters, above the 65,525 that a FAT32 volume needs at least.
const uint64_t kBlankBlocks = (40ull << 20) / kBlockSize;

std::string temp_path(const char *what)
{
  char path[] = "/tmp/vyr_fat_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    std::perror("mkstemp");
    std::abort();
  }
  close(fd);
  return std::string(path) + "_" + what;
}

// The command's stderr is folded into its stdout, so the returned text holds the error messages
// too. exit_code is -1 when the pipe cannot be opened or the command was ended by a signal.
std::string run(const std::string &command, int *exit_code)
{
  std::string out;
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    *exit_code = -1;
    return "cannot run " + command;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    out.append(buffer, n);
  }
  const int status = pclose(pipe);
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Finds the disk by the address of the protocol structure inside it. This works because each Disk
// has its own heap allocation and does not move while the state's list grows.
Disk *disk_of_block_io(EFI_BLOCK_IO_PROTOCOL *self)
{
  for (const auto &d : fake::fat_state().disks) {
    if (&d->block_io == self) {
      return d.get();
    }
  }
  fake::end_scenario(fake::ScenarioEnd::BadCall, "Block I/O call on something that is no RAM disk");
}

Disk *disk_of_disk_io(EFI_DISK_IO_PROTOCOL *self)
{
  for (const auto &d : fake::fat_state().disks) {
    if (&d->disk_io == self) {
      return d.get();
    }
  }
  fake::end_scenario(fake::ScenarioEnd::BadCall, "Disk I/O call on something that is no RAM disk");
}

// The first fault in the list that matches decides the status. A fault with nth 3 and times 2 hits
// operations 3 and 4. The range is tested by subtraction because nth + times would overflow for
// kForever.
bool fault(Disk &disk, Op op, uint64_t nth, EFI_STATUS *status)
{
  for (const Disk::Fault &f : disk.faults) {
    if (f.op == op && nth >= f.nth && nth - f.nth < f.times) {
      *status = f.status;
      return true;
    }
  }
  return false;
}

// The counter goes up before the fault check, so a failed read counts too and the numbers given to
// fail() stay in step. A block missing from the map reads as zeros.
EFI_STATUS read_block(Disk &disk, uint64_t block, uint8_t *out)
{
  EFI_STATUS status;
  if (fault(disk, Op::Read, ++disk.reads, &status)) {
    return status;
  }
  auto it = disk.image.data.find(block);
  if (it == disk.image.data.end()) {
    std::memset(out, 0, kBlockSize);
  } else {
    std::memcpy(out, it->second.data(), kBlockSize);
  }
  return EFI_SUCCESS;
}

EFI_STATUS write_block(Disk &disk, uint64_t block, const uint8_t *in)
{
  // After the sweep's power cut nothing more reaches the disk, not even
  // what the driver's cache writes back when a handle is closed.
  if (fake::has_firmware() && fake::fw().faults.dead) {
    return EFI_DEVICE_ERROR;
  }
  EFI_STATUS status;
  const uint64_t nth = ++disk.writes;
  if (fault(disk, Op::Write, nth, &status)) {
    return status;
  }
  // A block of zeros is dropped from the map rather than stored, so that images can be compared
  // block by block and a rewritten empty block makes no difference.
  static const uint8_t kZero[kBlockSize] = {};
  if (std::memcmp(in, kZero, kBlockSize) == 0) {
    disk.image.data.erase(block);
  } else {
    disk.image.data[block].assign(reinterpret_cast<const char *>(in), kBlockSize);
  }
  // Called once the block is in the image, so a copy of disk.image taken here includes this write.
  // Refused writes do not get this far.
  if (disk.on_write) {
    disk.on_write(nth, block);
  }
  if (fake::has_firmware()) {
    fake::Faults &faults = fake::fw().faults;
    // The write that reaches block_cut_after still lands: with a value of 5 the fifth block is
    // stored and the sixth gets EFI_DEVICE_ERROR. The count belongs to the firmware, so writes to
    // all its disks add up.
    faults.block_writes++;
    faults.dead = faults.dead || faults.block_writes == faults.block_cut_after;
  }
  return EFI_SUCCESS;
}

// Bytes at any offset, block by block; a partial block is read, changed
// and written whole, as a disk's own firmware would.
EFI_STATUS transfer(Disk &disk, UINT32 media_id, UINT64 offset, UINTN size, uint8_t *buffer,
                    bool write)
{
  if (!disk.media.MediaPresent) {
    return EFI_NO_MEDIA;
  }
  if (media_id != disk.media.MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  if (write && disk.read_only) {
    return EFI_WRITE_PROTECTED;
  }
  // The first comparison catches an offset + size that wraps around 64 bits, which the second
  // would let through.
  if (offset + size < offset || offset + size > disk.image.blocks * kBlockSize) {
    return EFI_INVALID_PARAMETER;
  }
  uint8_t block[kBlockSize];
  // Offset 500 with size 600 becomes 12 bytes of block 0, all 512 of block 1 and 76 of block 2. A
  // failure part way leaves the blocks before it transferred, as on a real disk.
  while (size > 0) {
    const uint64_t number = offset / kBlockSize;
    const size_t within = offset % kBlockSize;
    const size_t part = std::min<uint64_t>(size, kBlockSize - within);
    EFI_STATUS status = EFI_SUCCESS;
    // A whole-block write needs no old content, so it neither counts as a read nor runs into a
    // read fault. Partial writes do both.
    if (!write || part != kBlockSize) {
      status = read_block(disk, number, block);
    }
    if (EFI_ERROR(status)) {
      return status;
    }
    if (write) {
      std::memcpy(block + within, buffer, part);
      status = write_block(disk, number, block);
      if (EFI_ERROR(status)) {
        return status;
      }
    } else {
      std::memcpy(buffer, block + within, part);
    }
    offset += part;
    buffer += part;
    size -= part;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI disk_read(EFI_DISK_IO_PROTOCOL *self, UINT32 media_id, UINT64 offset,
                            UINTN size, VOID *buffer)
{
  // A null buffer is accepted for a transfer of nothing; transfer then still checks the media and
  // the range.
  if (buffer == nullptr && size > 0) {
    return EFI_INVALID_PARAMETER;
  }
  return transfer(*disk_of_disk_io(self), media_id, offset, size, static_cast<uint8_t *>(buffer),
                  false);
}

EFI_STATUS EFIAPI disk_write(EFI_DISK_IO_PROTOCOL *self, UINT32 media_id, UINT64 offset,
                             UINTN size, VOID *buffer)
{
  if (buffer == nullptr && size > 0) {
    return EFI_INVALID_PARAMETER;
  }
  return transfer(*disk_of_disk_io(self), media_id, offset, size, static_cast<uint8_t *>(buffer),
                  true);
}

// Shared by ReadBlocks and WriteBlocks. Unlike Disk I/O it takes whole blocks only, and a bad size
// is reported ahead of a null buffer.
EFI_STATUS blocks_io(EFI_BLOCK_IO_PROTOCOL *self, UINT32 media_id, EFI_LBA lba, UINTN size,
                     VOID *buffer, bool write)
{
  Disk &disk = *disk_of_block_io(self);
  if (buffer == nullptr || size % kBlockSize != 0) {
    return size % kBlockSize != 0 ? EFI_BAD_BUFFER_SIZE : EFI_INVALID_PARAMETER;
  }
  return transfer(disk, media_id, lba * kBlockSize, size, static_cast<uint8_t *>(buffer), write);
}

EFI_STATUS EFIAPI block_read(EFI_BLOCK_IO_PROTOCOL *self, UINT32 media_id, EFI_LBA lba,
                             UINTN size, VOID *buffer)
{
  return blocks_io(self, media_id, lba, size, buffer, false);
}

EFI_STATUS EFIAPI block_write(EFI_BLOCK_IO_PROTOCOL *self, UINT32 media_id, EFI_LBA lba,
                              UINTN size, VOID *buffer)
{
  return blocks_io(self, media_id, lba, size, buffer, true);
}

// Every write reaches the image at once: there is no cache to flush.
EFI_STATUS EFIAPI block_flush(EFI_BLOCK_IO_PROTOCOL *self)
{
  // Looked up for the check alone: a foreign protocol pointer ends the scenario here.
  disk_of_block_io(self);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI block_reset(EFI_BLOCK_IO_PROTOCOL *self, BOOLEAN)
{
  disk_of_block_io(self);
  return EFI_SUCCESS;
}

// Runs both entry points once per firmware. The drivers' globals live as long as the process,
// though, so they have to be put back before each new firmware starts the drivers.
void load_drivers()
{
  fake::FatState &state = fake::fat_state();
  if (state.drivers_loaded) {
    return;
  }
  fake::Firmware &f = fake::fw();
  // Each mount takes megabytes of cache from the pool: kept in the heap
  // rather than mapped and unmapped for every test.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  fake::InDriver in_driver;
  // As a fresh load of the images would have them.
  FatFsLock = {TPL_CALLBACK, TPL_APPLICATION, EfiLockReleased};
  FatTaskLock = {TPL_NOTIFY, TPL_APPLICATION, EfiLockReleased};
  // Left alone, these would still point at the interface and handle of an earlier firmware in the
  // same process.
  mUnicodeCollationInterface = nullptr;
  mHandle = nullptr;
  state.collation_driver_image = f.new_handle("English collation driver");
  // Collation goes first: the FAT driver compares file names through that protocol and has to find
  // it when it starts on a disk.
  EFI_STATUS status = InitializeUnicodeCollationEng(state.collation_driver_image, &f.system_table);
  if (EFI_ERROR(status)) {
    fake::end_scenario(fake::ScenarioEnd::BadCall, "the English collation driver does not start");
  }
  state.fat_driver_image = f.new_handle("FAT driver");
  status = FatEntryPoint(state.fat_driver_image, &f.system_table);
  if (EFI_ERROR(status)) {
    fake::end_scenario(fake::ScenarioEnd::BadCall, "the FAT driver does not start");
  }
  state.drivers_loaded = true;
}

}  // namespace

Image format(const std::string &options, uint64_t kib)
{
  const std::string path = temp_path("blank.img");
  int code;
  const std::string out = run("/usr/sbin/mkfs.fat -C " + options +
                                  " -S 512 -n VOLUME -i 5CA1AB1E --invariant " + path + " " +
                                  std::to_string(kib),
                              &code);
  if (code != 0) {
    std::fprintf(stderr, "mkfs.fat failed:\n%s", out.c_str());
    std::abort();
  }
  Image made = load(path);
  std::remove(path.c_str());
  return made;
}

const Image &blank()
{
  static const Image image = format("-F 32 -s 1", kBlankBlocks * kBlockSize / 1024);
  return image;
}

const Image &blank_of(uint64_t cluster_bytes)
{
  if (cluster_bytes <= kBlockSize) {
    return blank();
  }
  static std::map<uint64_t, Image> made;
  auto it = made.find(cluster_bytes);
  if (it == made.end()) {
    // 40 MiB in clusters of 4 KiB are too few for FAT32: FAT16, as
    // mkfs.fat and Windows make such an ESP.
    it = made.emplace(cluster_bytes,
                      format("-F 16 -s " + std::to_string(cluster_bytes / kBlockSize),
                             kBlankBlocks * kBlockSize / 1024))
             .first;
  }
  return it->second;
}

void save(const Image &image, const std::string &path)
{
  // Sparse: only the blocks that hold something are written.
  {
    // The inner scope closes the stream, so its buffer has reached the file before truncate sets
    // the length.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto &block : image.data) {
      out.seekp(static_cast<std::streamoff>(block.first * kBlockSize));
      out.write(block.second.data(), kBlockSize);
    }
  }
  // Extends the file over trailing zero blocks that were not written; without it the file would
  // end at the last block that holds data.
  if (truncate(path.c_str(), static_cast<off_t>(image.blocks * kBlockSize)) != 0) {
    std::perror("truncate");
    std::abort();
  }
}

// The inverse of save: zero blocks are counted but not stored. A trailing piece shorter than a
// block is dropped, and a file that cannot be opened gives an image of 0 blocks.
Image load(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  Image image;
  std::string block(kBlockSize, '\0');
  while (in.read(&block[0], kBlockSize)) {
    if (block.find_first_not_of('\0') != std::string::npos) {
      image.data[image.blocks] = block;
    }
    image.blocks++;
  }
  return image;
}

// Checks a temporary copy, so the image itself stays as it is. Any exit code but 0 returns the
// output, including the case where the command could not be run.
std::string fsck(const Image &image)
{
  const std::string path = temp_path("check.img");
  save(image, path);
  int code;
  std::string out = run("/usr/sbin/fsck.fat -n " + path, &code);
  std::remove(path.c_str());
  if (code == 0) {
    return "";
  }
  // The image's temporary name says nothing.
  for (size_t at; (at = out.find(path)) != std::string::npos;) {
    out.replace(at, path.size(), "image");
  }
  return out;
}

// The image is copied, so later writes do not touch the caller's. The returned pointer stays owned
// by fat_state().
Disk *attach(EFI_HANDLE handle, const Image &image, bool read_only)
{
  fake::Firmware &f = fake::fw();
  if (handle == nullptr) {
    handle = f.new_handle("RAM disk");
  }
  auto disk = std::make_unique<Disk>();
  Disk &d = *disk;
  d.image = image;
  // Kept in two places that must agree: transfer refuses writes by read_only, while the driver
  // sees media.ReadOnly.
  d.read_only = read_only;
  d.handle = handle;
  d.media.MediaId = 1;
  d.media.RemovableMedia = FALSE;
  d.media.MediaPresent = TRUE;
  d.media.LogicalPartition = TRUE;
  d.media.ReadOnly = read_only ? TRUE : FALSE;
  d.media.WriteCaching = FALSE;
  d.media.BlockSize = kBlockSize;
  d.media.IoAlign = 0;
  // The last block's number, not the count: 81919 for a blank image. The image therefore needs at
  // least one block.
  d.media.LastBlock = image.blocks - 1;
  d.block_io.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION;
  d.block_io.Media = &d.media;
  d.block_io.Reset = block_reset;
  d.block_io.ReadBlocks = block_read;
  d.block_io.WriteBlocks = block_write;
  d.block_io.FlushBlocks = block_flush;
  d.disk_io.Revision = EFI_DISK_IO_PROTOCOL_REVISION;
  d.disk_io.ReadDisk = disk_read;
  d.disk_io.WriteDisk = disk_write;
  f.install(handle, gEfiBlockIoProtocolGuid, &d.block_io);
  f.install(handle, gEfiDiskIoProtocolGuid, &d.disk_io);
  fake::fat_state().disks.push_back(std::move(disk));
  return &d;
}

Disk *disk_on(EFI_HANDLE handle)
{
  for (const auto &d : fake::fat_state().disks) {
    if (d->handle == handle) {
      return d.get();
    }
  }
  return nullptr;
}

EFI_STATUS connect(Disk &disk)
{
  load_drivers();
  fake::InDriver in_driver;
  EFI_DRIVER_BINDING_PROTOCOL *binding = &gFatDriverBinding;
  EFI_STATUS status = binding->Supported(binding, disk.handle, nullptr);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = binding->Start(binding, disk.handle, nullptr);
  if (EFI_ERROR(status)) {
    return status;
  }
  disk.connected = true;
  // Remembered before any swap below, since the wrapper calls through it and disconnect needs it
  // again.
  disk.driver_fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
      fake::fw().find_protocol(disk.handle, gEfiSimpleFileSystemProtocolGuid));
  // The handle now carries the wrapper instead, so a program that looks up the file system gets
  // the counted calls.
  if (disk.stand_in != nullptr) {
    fake::fw().uninstall(disk.handle, gEfiSimpleFileSystemProtocolGuid);
    fake::fw().install(disk.handle, gEfiSimpleFileSystemProtocolGuid, disk.stand_in);
  }
  return EFI_SUCCESS;
}

EFI_STATUS disconnect(Disk &disk)
{
  // Disconnecting a disk that is not connected succeeds and does nothing.
  if (!disk.connected) {
    return EFI_SUCCESS;
  }
  fake::InDriver in_driver;
  // The driver's own interface goes back first: Stop uninstalls what the driver installed, and
  // would not find it with the wrapper in its place.
  if (disk.stand_in != nullptr) {
    fake::fw().uninstall(disk.handle, gEfiSimpleFileSystemProtocolGuid);
    fake::fw().install(disk.handle, gEfiSimpleFileSystemProtocolGuid, disk.driver_fs);
  }
  EFI_DRIVER_BINDING_PROTOCOL *binding = &gFatDriverBinding;
  const EFI_STATUS status = binding->Stop(binding, disk.handle, 0, nullptr);
  if (EFI_ERROR(status)) {
    return status;
  }
  disk.connected = false;
  disk.driver_fs = nullptr;
  return EFI_SUCCESS;
}

}  // namespace fat_disk
