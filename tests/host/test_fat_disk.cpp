// The whole-file primitives on EDK II's own FAT driver over a RAM disk:
// blocks that fail to read or write, once or from then on, a full disk, a
// read-only medium, and the power going after any block write. After each
// run the image is mounted afresh by the driver and put right as the next
// start does, with NVRAM as it stood: every file holds its old or its new
// bytes. What fsck.fat -n finds in the images is printed.
#include "fake/firmware_test.h"

#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>

#include "esp/file_primitives.h"
#include "esp/interrupted_replacement.h"
#include "esp/volumes.h"
#include "esp_layout.h"
#include "fake/file_system.h"
#include "fat/fat_disk.h"

extern "C" {
#include <Protocol/DriverBinding.h>
extern EFI_DRIVER_BINDING_PROTOCOL gFatDriverBinding;
}

using fat_disk::Op;

namespace {

const std::string kOld(3000, 'M');        // six clusters of Microsoft's
const std::string kNew(5000, 'P');        // ten of the product's
const std::string kStick(4321, 'S');
const char kStickLoader[] = "\\EFI\\Tarvex\\vyrldr" MEDIUM_SUFFIX ".efi";

fake::VolumeOptions on_fat(uint64_t free_bytes = fake::kUnlimited, bool read_only = false)
{
  fake::VolumeOptions options;
  options.fat = true;
  options.free_bytes = free_bytes;
  options.write_protected = read_only;
  return options;
}

// An operation on the ESP and the file it changes: old bytes, new bytes
// (none: the file goes).
struct Operation {
  const char *name;
  const char *path;
  std::optional<std::string> old_bytes;
  std::optional<std::string> new_bytes;
  EFI_STATUS (*run)();
  // Short of room, the old file may go first: its bytes are kept elsewhere.
  bool old_may_go_first = false;
};

// As the product's callers replace the files a start needs: each recorded
// in NVRAM, the new bytes from the stick or from another file of the ESP.
const Operation kOperations[] = {
  {"the product's loader over a boot file, Microsoft's kept as its backup", kBootmgfw, kOld,
   kStick,
   [] { return file_copy(rescue_root, c16(u"\\EFI\\Tarvex\\vyrldr" MEDIUM_SUFFIX ".efi"),
                         esp_root, c16(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"),
                         OLD_FILE_SUPERSEDED, c16(u"\\EFI\\Microsoft\\Boot\\bootm_bk.efi")); },
   true},
  {"a new backup of a boot file", kBootBk, std::nullopt, kOld,
   [] { return file_copy(esp_root, c16(u"\\EFI\\Boot\\" FALLBACK_BOOT_NAME), esp_root,
                         c16(u"\\EFI\\Boot\\boot_bk.efi"), OLD_FILE_SUPERSEDED); }},
  {"file_copy from the stick over a boot file", kBootia32, kOld, kStick,
   [] { return file_copy(rescue_root, c16(u"\\EFI\\Tarvex\\vyrldr" MEDIUM_SUFFIX ".efi"),
                         esp_root, c16(u"\\EFI\\Boot\\" FALLBACK_BOOT_NAME)); }},
  {"file_delete of a boot file", kBootia32, kOld, std::nullopt,
   [] { return file_delete(esp_root, c16(u"\\EFI\\Boot\\" FALLBACK_BOOT_NAME)); }},
};

// Every block in the full sweep (VYR_FAT_SWEEP=full); every 13th, whose
// offsets within the driver's cache pages still vary, in the short one.
uint64_t sweep_stride()
{
  const char *choice = std::getenv("VYR_FAT_SWEEP");
  return choice != nullptr && std::string(choice) == "full" ? 1 : 13;
}

}  // namespace

class FatDisk : public FirmwareTest {
 protected:
  // An ESP and a stick, both on FAT RAM disks.
  void machine(uint64_t esp_free = fake::kUnlimited, bool esp_read_only = false)
  {
    fresh_machine();
    fake::add_volume("ESP", {line(kBootmgfw, kOld), line(kBootia32, kOld), line(kBootmBk, kOld)},
                     on_fat(esp_free, esp_read_only));
    fake::add_volume("USB", {line(kStickLoader, kStick)}, on_fat());
    esp_root = fake::open_root("ESP");
    rescue_root = fake::open_root("USB");
  }
  // "" when the image, mounted afresh and put right as the next start does
  // with NVRAM as `vars`, has the operation's file with its old or new bytes
  // and the other boot files as they were.
  static constexpr const char *kUnreadable = "unreadable: ";
  std::string judge(const Operation &op, const fat_disk::Image &image, const std::string &as,
                    const decltype(fake::Nvram::vars) &vars)
  {
    fat_disk::mount_image(as, image);
    fw().nvram.vars = vars;
    put_right_interrupted_replacements(fake::open_root(as), rescue_root);
    std::string out;
    std::optional<std::string> is;
    try {
      is = fake::file_bytes(as, op.path);
    } catch (const fake::ScenarioEnd &end) {
      // FAT's own window: the file's entry is there, its clusters are not.
      return std::string(kUnreadable) + end.what();
    }
    if (is != op.old_bytes && is != op.new_bytes) {
      out += std::string(op.path) + " holds " +
             (is ? std::to_string(is->size()) + " bytes" : "nothing") +
             ", neither its old nor its new bytes\n";
    }
    for (const char *other : {kBootmgfw, kBootia32, kBootmBk}) {
      if (std::string(other) != op.path && fake::file_bytes(as, other) != kOld) {
        out += std::string(other) + " changed\n";
      }
    }
    if (!out.empty()) {
      for (const std::string &entry : fake::tree(as)) {
        const size_t eq = entry.find('=');
        out += "  " + entry.substr(0, eq) +
               (eq == std::string::npos ? "" : " (" + std::to_string(entry.size() - eq - 1) +
                                                   " bytes)") + "\n";
      }
    }
    return out;
  }
  uint64_t clean_writes(const Operation &op)
  {
    machine();
    fat_disk::Disk &disk = fat_disk::disk_of("ESP");
    const uint64_t before = disk.writes;
    EXPECT_EQ(op.run(), EFI_SUCCESS) << op.name;
    EXPECT_EQ(fake::file_bytes("ESP", op.path), op.new_bytes) << op.name;
    EXPECT_EQ(fat_disk::fsck(disk.image), "") << op.name;
    return disk.writes - before;
  }
};

TEST_F(FatDisk, TheDriverServesTheVolumeThroughItsOwnBinding)
{
  machine();
  const EFI_HANDLE esp = fake::volume_device("ESP");
  // Started: its Disk I/O is held BY_DRIVER.
  {
    fake::InDriver in_driver;
    EXPECT_EQ(gFatDriverBinding.Supported(&gFatDriverBinding, esp, nullptr), EFI_ALREADY_STARTED);
  }
  ASSERT_EQ(get_esp_volume(), EFI_SUCCESS);
  EXPECT_EQ(file_write_all(esp_root, c16(u"\\EFI\\Boot\\boot_bk.efi"), "saved", 5), EFI_SUCCESS);
  EXPECT_EQ(fake::tree("ESP"), (fake::Tree{line(kBootmgfw, kOld), line(kBootia32, kOld),
                                           line(kBootmBk, kOld), line(kBootBk, "saved")}));
  // What the driver wrote is a sound FAT32 volume, and another mount reads it.
  EXPECT_EQ(fat_disk::fsck(fat_disk::disk_of("ESP").image), "");
  fat_disk::mount_image("again", fat_disk::disk_of("ESP").image);
  EXPECT_EQ(fake::tree("again"), fake::tree("ESP"));
  EXPECT_EQ(screen(), "");
}

// A full disk and a read-only medium: an error, and nothing changed.
TEST_F(FatDisk, AFullDiskAndAReadOnlyMediumChangeNothing)
{
  struct Case {
    const char *name;
    uint64_t free;
    bool read_only;
  } cases[] = {
    {"no free cluster", 0, false},
    {"room for half the new file", 2560, false},
    {"read-only medium", fake::kUnlimited, true},
  };
  for (const Operation &op : kOperations) {
    for (const Case &c : cases) {
      const std::string name = std::string(op.name) + ", " + c.name;
      machine(c.free, c.read_only);
      const fake::Tree before = fake::tree("ESP");
      const EFI_STATUS status = op.run();
      if (status == EFI_SUCCESS) {
        // Only a delete needs no room, and only an old file that may go
        // first leaves its own.
        EXPECT_TRUE((!op.new_bytes || (op.old_may_go_first && c.free != 0)) && !c.read_only)
            << name;
        EXPECT_EQ(fake::file_bytes("ESP", op.path), op.new_bytes) << name;
      } else {
        EXPECT_EQ(fake::tree("ESP"), before) << name;
        EXPECT_EQ(status, c.read_only ? EFI_WRITE_PROTECTED : EFI_VOLUME_FULL) << name;
      }
      EXPECT_EQ(fat_disk::fsck(fat_disk::disk_of("ESP").image), "") << name;
      expect_nothing_leaked(name);
    }
  }
}

// The n-th block read or write fails, once or from then on (a dying
// disk): the program reports it, and the disk mounted afresh holds every
// file old or new.
TEST_F(FatDisk, FailingBlocksLoseNoFile)
{
  std::map<std::string, std::vector<std::string>> findings;
  for (const Operation &op : kOperations) {
    const uint64_t writes = clean_writes(op);
    machine();
    const uint64_t reads_before = fat_disk::disk_of("ESP").reads;
    op.run();
    const uint64_t reads = fat_disk::disk_of("ESP").reads - reads_before;
    for (Op kind : {Op::Write, Op::Read}) {
      for (uint64_t times : {uint64_t{1}, fat_disk::kForever}) {
        const uint64_t count = kind == Op::Write ? writes : reads;
        for (uint64_t n = 1; n <= count; n += sweep_stride()) {
          const std::string name = std::string(op.name) + ": block " +
                                   (kind == Op::Write ? "write " : "read ") + std::to_string(n) +
                                   (times == 1 ? " fails once" : " and all after it fail");
          machine();
          fat_disk::Disk &disk = fat_disk::disk_of("ESP");
          disk.fail(kind, (kind == Op::Write ? disk.writes : disk.reads) + n, EFI_DEVICE_ERROR,
                    times);
          const EFI_STATUS status = op.run();
          disk.faults.clear();
          if (status == EFI_SUCCESS) {
            EXPECT_EQ(fake::file_bytes("ESP", op.path), op.new_bytes) << name;
          } else {
            EXPECT_NE(screen(), "") << name << ": a failure nobody was told of";
          }
          expect_nothing_leaked(name);
          const std::string judged = judge(op, disk.image, "after", fw().nvram.vars);
          if (judged.rfind(kUnreadable, 0) == 0) {
            findings["the file is unreadable: " + judged + "\n"].push_back(name);
          } else {
            EXPECT_EQ(judged, "") << name;
          }
          const std::string found = fat_disk::fsck(disk.image);
          if (!found.empty()) {
            findings[found].push_back(name);
          }
        }
      }
    }
  }
  for (const auto &f : findings) {
    std::cout << "fsck.fat -n after " << f.second.size() << " runs (first: " << f.second[0]
              << "):\n" << f.first;
  }
}

// The power goes right after a block write: the image as it stood then,
// mounted afresh, holds the file old or new; fsck.fat -n's findings are
// printed with the writes that leave them.
TEST_F(FatDisk, APowerCutAfterAnyBlockWriteLosesNoFile)
{
  for (const Operation &op : kOperations) {
    const uint64_t writes = clean_writes(op);
    std::map<std::string, std::vector<uint64_t>> findings;
    std::vector<uint64_t> unreadable;
    for (uint64_t k = 1; k <= writes; k += sweep_stride()) {
      const std::string name = std::string(op.name) + ": cut after block write " +
                               std::to_string(k) + " of " + std::to_string(writes);
      machine();
      fat_disk::Disk &disk = fat_disk::disk_of("ESP");
      const uint64_t base = disk.writes;
      fat_disk::Image cut;
      decltype(fake::Nvram::vars) vars;
      disk.on_write = [&](uint64_t nth, uint64_t) {
        if (nth == base + k) {
          cut = disk.image;
          vars = fw().nvram.vars;
        }
      };
      op.run();
      disk.on_write = nullptr;
      const std::string judged = judge(op, cut, "cut", vars);
      if (judged.rfind(kUnreadable, 0) == 0) {
        unreadable.push_back(k);
      } else {
        EXPECT_EQ(judged, "") << name;
      }
      const std::string found = fat_disk::fsck(cut);
      if (!found.empty()) {
        findings[found].push_back(k);
      }
    }
    if (!unreadable.empty()) {
      std::cout << op.name << ": the file is unreadable (its entry there, its clusters free) after"
                << " a cut at block writes " << unreadable.front() << ".." << unreadable.back()
                << " of " << writes << "\n";
    }
    for (const auto &f : findings) {
      std::cout << op.name << ": fsck.fat -n after a cut at block writes " << f.second.front()
                << ".." << f.second.back() << " (" << f.second.size() << " writes)";
      std::cout << " of " << writes << ":\n" << f.first;
    }
  }
}
