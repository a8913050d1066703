// The fault sweep: every entry point, in a few starting states, run once
// clean and then once per firmware call with that call failing (once, for
// good, or with a second fault in its handling), each time with every
// status it can really return, and once per change to a volume or NVRAM
// with the power gone after it (and on FAT after each block write). After
// each run: no crash, no hang, nothing leaked, every file and variable
// either as it was or as the clean run left it, a failure the user must
// know of shown on screen, and for a whole machine, the next start (as the
// firmware walks BootOrder) reaching Windows, the files judged as that
// start left them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fake/fake_firmware.h"
#include "fake/file_system.h"

namespace sweep {

struct Scenario {
  std::string name;
  // The volumes it looks at, for the file checks.
  std::vector<std::string> volumes;
  // The machine before the run: volumes, NVRAM, driver, images, keys.
  std::function<void()> set_up;
  // The entry point; its status when it returns.
  std::function<EFI_STATUS()> run;
  // What the operation is for, summed up after the run, when less than
  // everything the clean run changed must be done (best-effort steps
  // beside the main one); unset: all of it.
  std::function<std::string()> purpose = nullptr;
  // What the clean run returns, when it returns (ESC ends some loops).
  EFI_STATUS clean_status = EFI_SUCCESS;
  // The user at the keyboard: each step's keys are typed once the screen
  // ends with its prompt, in order. Where a failure led elsewhere the user
  // backs out: ESC, Reboot at the main menu, the password at the pre-boot
  // prompt. Keys typed by set_up come first.
  struct Step {
    std::string prompt;
    std::string keys;
  };
  std::vector<Step> dialogue = {};
  // A whole machine (an ESP with the boot files, boot entries, the driver
  // on the ESP): after each run it is started again as the firmware would.
  bool next_start = false;
  // A file primitive on its own: what every start does first, the put-right
  // of a replacement cut short, is run over what it left, and its files are
  // judged as that left them.
  bool put_right_after = false;
  // The clean run itself lacks room to do it all: it must say so.
  bool clean_runs_out_of_room = false;
  // Swept on this file system only (a state only it can be in); "": all.
  std::string only_on = "";
  // The rescue stick, for a whole machine: puts its volume in and starts
  // the program from it. Where a run left a file that only the stick's
  // bootloader recovery puts right, that recovery is run and judged.
  std::function<void()> stick = nullptr;
};

// A boot entry the firmware itself holds the file of (its shell, as OVMF
// lists after the disks' entries): it always starts, and is not Windows.
extern const char kUefiShell[];

// The file system under the scenarios' volumes: each scenario is swept on
// each one registered. A volume is set up from fake::add_volume's lines,
// read back as such lines, and outlives the machine (for the next start)
// as whatever keep gives, which bring_back mounts in a fresh machine.
struct FileSystem {
  std::string name;
  EFI_HANDLE (*add_volume)(const std::string &volume, const std::vector<std::string> &lines,
                           const fake::VolumeOptions &options);
  fake::Tree (*tree)(const std::string &volume);
  std::string (*keep)(const std::string &volume);
  void (*bring_back)(const std::string &volume, const std::string &kept);
  // What a checker of the file system finds on the volume as it stands
  // ("" for nothing); none where the file system has no such checker.
  std::string (*judge)(const std::string &volume) = nullptr;
  // The damage a kept volume holds, one finding a line ("" for none): two
  // names over one cluster, a name over a free one; the clusters that no
  // name reaches in *lost. None where the file system cannot be damaged so.
  std::string (*integrity)(const std::string &kept, uint64_t *lost) = nullptr;
};
void register_file_system(const FileSystem &file_system);

// For scenarios: a volume on the file system being swept.
EFI_HANDLE add_volume(const std::string &volume, const std::vector<std::string> &lines,
                      const fake::VolumeOptions &options = {});

// Adds scenarios at start-up, one object per scenario file.
struct Register {
  explicit Register(std::vector<Scenario> (*make)());
};

// For scenarios: a Windows boot manager stand-in at this path that records
// the machine at the moment of the hand-off and then never returns.
void register_windows_boot_manager(const std::string &path);

}  // namespace sweep
