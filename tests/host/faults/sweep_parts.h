// What the fault sweep's own parts share (README.md of this folder lists
// them); the scenarios see only sweep.h.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fake/fake_firmware.h"
#include "faults/sweep.h"
#include "preboot/vyr_drv_protocol.h"

namespace sweep {

// --- world.cpp: what a run leaves, and what outlives the machine.

// What a run leaves that the user or the next boot would see.
struct World {
  // "volume:path" in lower case (FAT matches names so) -> bytes; files only.
  std::map<std::string, std::string> files;
  std::string trees;                          // whole trees, directories and case included
  std::vector<std::string> tree_lines;        // the same, "volume:line" each
  std::map<std::string, std::string> nvram;   // name and GUID -> attributes and data
  bool has_boot_order = false;
  std::vector<uint16_t> boot_order;
  std::string boot_menu;                      // as the firmware's boot manager sees it
  std::string purpose;                        // the scenario's own summary, when it has one
  std::string driver;                         // the driver's state
  std::string program;                        // cached password, attempt count

  bool operator==(const World &o) const
  {
    return trees == o.trees && boot_menu == o.boot_menu && driver == o.driver &&
           program == o.program && purpose == o.purpose;
  }
};

struct Leaks {
  std::string pool;    // one line per block
  std::string files;
};

// What outlives the machine when it goes off: the ESP, NVRAM and the
// driver's own state (which the real driver keeps in its configuration).
struct Kept {
  bool has_esp = false;
  std::string esp;
  std::map<std::pair<std::u16string, std::string>, fake::Variable> vars;
  std::string password;
  BOOLEAN password_required = TRUE;
  BOOLEAN change_password_required = FALSE;
  std::vector<RESCUE_VOLUME> volumes;
};

std::string lower(std::string text);
std::vector<std::string> lines_of(const std::string &text);
std::string last_line(const std::string &screen);
bool ends_with(const std::string &text, const std::string &end);
// The file a boot entry starts, in lower case; "" when it names none.
std::string entry_path(uint16_t number);
World snapshot(const Scenario &scenario);
// Pool and files still held beyond what the program keeps on purpose.
Leaks leaks(const std::set<void *> &before);
Kept keep_machine(const Scenario &scenario);
// The machine with its ESP as it stands now.
Kept keep_machine_now();
// The same variables and driver state (the ESP is compared by its files).
bool same_but_esp(const Kept &a, const Kept &b);
// The files of the ESP as they stand: lower path -> path, bytes.
std::map<std::string, std::pair<std::string, std::string>> esp_files();

// --- runner.cpp: the runs, the faults, and the sweep of one part.

// The file system being swept.
extern const FileSystem *current_fs;
std::vector<Scenario> &all_scenarios();
std::vector<FileSystem> &file_systems();
// fake_file_system.cpp: the fake file system, the first one swept.
void register_fake_file_system();

// Where the next start of the machine got to, and what it left.
struct Start {
  enum Reached { Nowhere, ProductThenWindows, MicrosoftDirectly } reached = Nowhere;
  std::string text;
  std::string screen;
  bool ran = false;                            // the machine was started at all
  bool changed = false;                        // it changed a file or a variable
  uint64_t block_writes = 0;                   // blocks it wrote to FAT RAM disks
  bool cut = false;                            // the power went after one of them
  Kept after;                                  // the machine as the start left it
  std::map<std::string, std::string> files;    // its ESP's files, keyed as World's
};

struct Outcome {
  enum End { Returned, Halted, Reset, HandedOff, KeysRanDry, Hang, BadCall, Threw, PowerCut } end;
  std::string end_text;
  EFI_STATUS status = EFI_SUCCESS;
  World world;
  std::string screen;
  std::vector<std::string> pool_errors;
  std::vector<std::string> bare_line_feeds;
  Leaks leaks;
  std::vector<fake::Call> trace;
  std::vector<uint64_t> details;
  uint64_t changes = 0;   // calls that changed a volume or NVRAM
  uint64_t block_writes = 0;   // blocks written to FAT RAM disks
  std::string fsck;            // after a block cut: what fsck.fat -n finds on the ESP
  uint64_t lost_clusters = 0;  // the most that a start left reached from no name
  std::vector<uint64_t> long_writes;   // changes that were variable writes beyond kInPlace...
  bool nvram_lost = false;             // a cut inside such a write took the whole store
  Kept kept;
  Start start;
  Start second;    // the start after that one, where the first changed the machine
  Start repair;    // the stick's bootloader recovery over what the start left, if run
};

const char *end_name(Outcome::End end);
std::string status_name(EFI_STATUS status);
bool is_input_call(fake::Call call);
bool is_output_call(fake::Call call);

// The keys of the dialogue's next step when its prompt is on the screen;
// else the user backs out. A run that keeps asking beyond that hangs.
struct User {
  const std::vector<Scenario::Step> *dialogue = nullptr;
  size_t step = 0;
  int backing_out = 0;

  void answer();
};
extern User user;

// The stick's bootloader recovery over the machine before the run, once
// started: what a recovery that the run did not disturb leaves.
extern Start before_repair;

// The rescue main menu's title: a screen with it came to that menu.
extern const char kMainMenu[];

struct Totals {
  uint64_t runs = 0;
  uint64_t faults = 0;
  uint64_t cuts = 0;
  uint64_t violations = 0;
  uint64_t known = 0;
  uint64_t fsck_findings = 0;   // images left by a block cut that fsck.fat faults
  uint64_t lost_images = 0;     // runs whose starts left clusters that no name reaches
  uint64_t lost_most = 0;       // the most such clusters of one run
};

// A part of one scenario's sweep on one file system: the faults whose
// first call has this remainder, and the power cuts likewise.
struct Unit {
  const Scenario *scenario;
  const FileSystem *fs;
  unsigned part;
  unsigned parts;
};

void sweep_unit(const Unit &unit, bool verbose, Totals *totals);

// What crashes in a run is named before the process dies.
void name_the_crash(int signal_number);

const size_t kShownViolations = 400;

// The command line's choices and the samples (main.cpp says what each is).
extern bool show_screens;
extern bool short_form;
extern bool clean_only;
extern uint64_t short_block_step;
extern uint64_t short_call_step;
extern uint64_t short_file_call_step;
extern uint64_t short_offset;
extern uint64_t short_second_cut_step;
extern uint64_t full_second_cut_step;

// --- next_start.cpp: the models of the next start.

// The machine switched on again over what a run left, as the firmware's
// boot manager does it; with cut_after_block, the power goes after that
// block write of the start.
Start next_start(const Kept &k, uint64_t cut_after_block = 0);
// The next start, and the start after it where the first changed the machine.
void start_twice(Outcome *o);
// The rescue stick's bootloader recovery over a kept machine.
Start repair_from_stick(const Scenario &scenario, const Kept &k);
// For a file primitive on its own: the put-right of the next start over
// the ESP as it was kept.
Start put_right_start(const Kept &k);

// --- oracle.cpp: the checks of one run.

// The problems found in one run, one line each. lied: a lookup in it said
// "not there" of something that is.
std::vector<std::string> check(const Scenario &scenario, const World &before,
                               const Start &before_start, const Outcome &clean,
                               Outcome &run, bool unseen, bool lied = false);
// Whether the failure of call n of the trace with this status leaves the
// program unable to tell anything failed, or nobody to tell.
bool fault_unseen(const std::vector<fake::Call> &trace, const std::vector<uint64_t> &details,
                  uint64_t n, EFI_STATUS status);
// Whether it is a lookup that said "not there".
bool absent(const std::vector<fake::Call> &trace, const std::vector<uint64_t> &details,
            uint64_t n, EFI_STATUS status);
bool screen_tells_failure(const std::string &screen, const std::string &clean,
                          bool other_road = true);

// --- known.cpp: violations left on purpose, each with why, and the
// problems of which scenario it matches; known() gives the first that does.

struct Known {
  const char *why;
  bool (*matches)(const std::string &problem, const Scenario &scenario);
};
const Known *known(const std::string &problem, const Scenario &scenario);

}  // namespace sweep
