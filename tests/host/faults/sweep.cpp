// The fault sweep's runner and checks; the scenarios are in scenarios_*.cpp.
//
//   fault_sweep [-k TEXT] [-f FILE_SYSTEM] [-j JOBS] [-v] [-s] [--short]
//     TEXT picks scenarios by name, FILE_SYSTEM the file system to sweep
//     them on (all: each registered); JOBS parts of the sweep run at a
//     time, each in a process of its own; -v lists every run (and the
//     known violations); -s shows the screen of each run with a violation;
//     -c runs only the clean runs (with -v: what each left); --short fails
//     fewer calls of each failure's handling and cuts the power after one
//     block write in 64, from an offset taken from the clock or from
//     FAULTS_OFFSET, and printed
//
// Each run: one call failing once, or every call of a kind failing from
// one on, or a call failing and then one of the calls its handling makes,
// or the power gone right after a change to a volume or NVRAM or a block
// write to a FAT disk; each followed by the next start of the machine where
// the scenario has one (and a second where the first changed it).
// Prints a row per scenario and file system, then the runs, faults, power
// cuts and violations; exits 1 on any violation.
#include "faults/sweep.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "fake/driver.h"
#include "fake/file_system.h"
#include "fake/images.h"
#include "fresh_program_state.h"
#include "load_option_builder.h"
#include "preboot/program_state.h"
#include "preboot/windows_loader.h"
#include "esp/file_primitives.h"
#include "esp/interrupted_replacement.h"
#include "esp/pe_version.h"
#include "esp_layout.h"
#include "fat/fat_volume.h"

extern "C" {
#include <Library/UefiApplicationEntryPoint.h>
}

using fake::Call;

namespace sweep {

namespace {

// The file system being swept.
const FileSystem *current_fs = nullptr;

std::vector<Scenario> &all_scenarios()
{
  static std::vector<Scenario> list;
  return list;
}

// Every status each call can really return, as the UEFI specification
// lists them; calls that cannot fail, or whose "failure" is normal flow
// (CheckEvent's EFI_NOT_READY), are not swept.
std::vector<EFI_STATUS> statuses_of(Call call)
{
  switch (call) {
    case Call::AllocatePool:
      return {EFI_OUT_OF_RESOURCES};
    case Call::HandleProtocol:
      return {EFI_UNSUPPORTED};
    case Call::OpenProtocol:
      return {EFI_UNSUPPORTED, EFI_ACCESS_DENIED};
    case Call::LocateHandleBuffer:
      return {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES};
    case Call::LocateProtocol:
      return {EFI_NOT_FOUND};
    case Call::SetWatchdogTimer:
      return {EFI_UNSUPPORTED, EFI_DEVICE_ERROR};
    case Call::WaitForEvent:
      return {EFI_UNSUPPORTED};
    case Call::GetTime:
      return {EFI_DEVICE_ERROR, EFI_UNSUPPORTED};
    case Call::GetVariable:
      return {EFI_NOT_FOUND, EFI_DEVICE_ERROR};
    case Call::SetVariable:
      return {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR, EFI_WRITE_PROTECTED};
    case Call::ConOutOutputString:
    case Call::ConOutReset:
    case Call::ConOutClearScreen:
    case Call::ConOutSetAttribute:
    case Call::ConOutSetCursorPosition:
    case Call::ConOutEnableCursor:
    case Call::ConInReset:
    case Call::ConInReadKeyStroke:
    case Call::ConInExReadKeyStrokeEx:
      return {EFI_DEVICE_ERROR};
    case Call::ConOutSetMode:
      return {EFI_DEVICE_ERROR, EFI_UNSUPPORTED};
    case Call::OpenVolume:
      return {EFI_DEVICE_ERROR, EFI_VOLUME_CORRUPTED, EFI_ACCESS_DENIED, EFI_OUT_OF_RESOURCES};
    case Call::FileOpen:
      return {EFI_NOT_FOUND,       EFI_DEVICE_ERROR,     EFI_WRITE_PROTECTED,
              EFI_ACCESS_DENIED,   EFI_OUT_OF_RESOURCES, EFI_VOLUME_FULL};
    case Call::FileDelete:
      return {EFI_WARN_DELETE_FAILURE};
    case Call::FileRead:
      return {EFI_DEVICE_ERROR, EFI_VOLUME_CORRUPTED, fake::kShortRead};
    case Call::FileWrite:
    case Call::FileSetInfo:
    case Call::FileFlush:
      return {EFI_DEVICE_ERROR, EFI_VOLUME_FULL, EFI_WRITE_PROTECTED, EFI_ACCESS_DENIED};
    case Call::FileGetPosition:
    case Call::FileSetPosition:
      return {EFI_DEVICE_ERROR};
    case Call::FileGetInfo:
      return {EFI_DEVICE_ERROR, EFI_VOLUME_CORRUPTED};
    case Call::LoadImage:
      return {EFI_NOT_FOUND,     EFI_OUT_OF_RESOURCES, EFI_LOAD_ERROR,
              EFI_DEVICE_ERROR,  EFI_ACCESS_DENIED,    EFI_SECURITY_VIOLATION};
    case Call::StartImage:
      return {EFI_SECURITY_VIOLATION, EFI_LOAD_ERROR};
    case Call::DrvRescueVolumeGetList:
      return {EFI_NOT_FOUND, EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES};
    case Call::DrvCheckPassword:
    case Call::DrvChangePassword:
    case Call::DrvCheckRecoveryCode:
    case Call::DrvResetPassword:
      return {EFI_ACCESS_DENIED, EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES};
    case Call::DrvIsPasswordRequired:
    case Call::DrvIsPasswordExist:
    case Call::DrvIsChangePasswordRequired:
    case Call::DrvGetObjectId:
    case Call::DrvNotifyOsBoot:
    case Call::DrvRescueIsHibernation:
    case Call::DrvRescueVolumeSet:
    case Call::DrvRescueVolumeDecryptNextMb:
    case Call::DrvRescueVolumeRemove:
      return {EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES};
    default:
      return {};
  }
}

bool is_input_call(Call call)
{
  return call == Call::WaitForEvent || call == Call::CheckEvent ||
         call == Call::ConInReset || call == Call::ConInReadKeyStroke ||
         call == Call::ConInExReadKeyStrokeEx;
}

bool is_output_call(Call call)
{
  return call == Call::ConOutOutputString || call == Call::ConOutSetMode ||
         call == Call::ConOutReset || call == Call::ConOutClearScreen ||
         call == Call::ConOutSetAttribute || call == Call::ConOutSetCursorPosition ||
         call == Call::ConOutEnableCursor;
}

std::string status_name(EFI_STATUS status)
{
  struct Name {
    EFI_STATUS status;
    const char *name;
  };
  static const Name names[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION"},
    {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
    {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
    {fake::kShortRead, "a short read"},
  };
  for (const Name &n : names) {
    if (n.status == status) {
      return n.name;
    }
  }
  char text[24];
  std::snprintf(text, sizeof(text), "0x%X", static_cast<unsigned>(status));
  return text;
}

std::string lower(std::string text)
{
  for (char &c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

std::string hex_bytes(const void *p, size_t size)
{
  std::string text;
  char two[3];
  for (size_t i = 0; i < size; i++) {
    std::snprintf(two, sizeof(two), "%02X", static_cast<const uint8_t *>(p)[i]);
    text += two;
  }
  return text;
}

// "description -> path" of Boot####, read as a boot manager would; "" when
// there is no such entry.
std::string entry_of(uint16_t number)
{
  const fixture::Bytes *option = fixture::boot_option(number);
  if (option == nullptr) {
    return "";
  }
  const fixture::Bytes &o = *option;
  auto unit = [&](size_t at) { return static_cast<char16_t>(o[at] | (o[at + 1] << 8)); };
  std::u16string description;
  size_t at = 6;
  for (; at + 1 < o.size() && unit(at) != 0; at += 2) {
    description.push_back(unit(at));
  }
  at += 2;
  std::u16string path;
  while (at + 4 <= o.size()) {
    const size_t length = o[at + 2] | (o[at + 3] << 8);
    if (length < 4 || length > o.size() - at || o[at] == 0x7F) {
      break;
    }
    if (o[at] == 4 && o[at + 1] == 4) {
      for (size_t c = at + 4; c + 1 < at + length && unit(c) != 0; c += 2) {
        path.push_back(unit(c));
      }
    }
    at += length;
  }
  return fake::to_utf8(description) + " -> " + lower(fake::to_utf8(path));
}

// What the boot menu does: the entry booted first, and the distinct entries
// listed that start Windows' boot manager or the product's loader. A second
// copy of an entry, a number listed without its variable, and the product's
// other entries (which go on a best-effort basis) change nothing of it.
std::string boot_menu_seen()
{
  const std::vector<uint16_t> order = fixture::boot_order();
  std::string text = "first: " + (order.empty() ? std::string("none") : entry_of(order[0]));
  std::set<std::string> listed;
  for (uint16_t number : order) {
    const std::string entry = entry_of(number);
    if (entry.find("\\efi\\microsoft\\boot\\bootmgfw.efi") != std::string::npos ||
        entry.find("\\efi\\tarvex\\boot\\vyrldr.efi") != std::string::npos) {
      listed.insert(entry);
    }
  }
  for (const std::string &entry : listed) {
    text += "; " + entry;
  }
  return text;
}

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

// A configuration backup is named after the clock, which a failure may
// have read more or fewer times: for "was it done" only that one exists.
std::string without_backup_time(const std::string &line)
{
  const std::string dir = "\\efi\\tarvex\\boot\\";
  const std::string l = lower(line);
  if (l.compare(0, dir.size(), dir) != 0 || l.size() < dir.size() + 12 ||
      l.compare(dir.size() + 8, 4, ".cfg") != 0) {
    return line;
  }
  for (size_t i = dir.size(); i < dir.size() + 8; i++) {
    if (!std::isxdigit(static_cast<unsigned char>(l[i]))) {
      return line;
    }
  }
  return line.substr(0, dir.size()) + "########" + line.substr(dir.size() + 8);
}

World snapshot(const Scenario &scenario)
{
  World w;
  for (const std::string &volume : scenario.volumes) {
    for (const std::string &line : current_fs->tree(volume)) {
      w.tree_lines.push_back(volume + ":" + without_backup_time(line));
      w.trees += w.tree_lines.back() + "\n";
      const size_t eq = line.find('=');
      if (eq != std::string::npos) {
        w.files[volume + ":" + lower(line.substr(0, eq))] = line.substr(eq + 1);
      }
    }
  }
  for (const auto &entry : fake::fw().nvram.vars) {
    const fake::Variable &v = entry.second;
    EFI_GUID guid;
    std::memcpy(&guid, entry.first.second.data(), sizeof(guid));
    const std::string name = fake::to_utf8(entry.first.first);
    w.nvram[name + " " + fake::guid_text(guid)] =
        std::to_string(v.attributes) + ":" + hex_bytes(v.data.data(), v.data.size());
    if (name == "BootOrder" && CompareGuid(&guid, &gEfiGlobalVariableGuid)) {
      w.has_boot_order = true;
      for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
        w.boot_order.push_back(static_cast<uint16_t>(v.data[i] | (v.data[i + 1] << 8)));
      }
    }
  }
  w.boot_menu = boot_menu_seen();
  if (scenario.purpose) {
    w.purpose = scenario.purpose();
  }
  const fake::FakeDriver &d = fake::driver();
  w.driver = "password " + d.password + "; volumes";
  for (const RESCUE_VOLUME &v : d.volumes) {
    w.driver += " " + hex_bytes(&v, sizeof(v));
  }
  w.driver += "; set " + std::to_string(d.volume_is_set) + " " +
              hex_bytes(d.set_volume_id.data(), d.set_volume_id.size()) + " " +
              std::to_string(d.set_offset) + "; steps left " + std::to_string(d.steps.size()) +
              "; notified " + std::to_string(d.count(Call::DrvNotifyOsBoot));
  w.program = "cached " + hex_bytes(cached_password, cached_password_len) + "; attempts " +
              std::to_string(password_attempts);
  return w;
}

struct Leaks {
  std::string pool;    // one line per block
  std::string files;
};

// Pool and files still held beyond what the program keeps on purpose: the
// device path kept for the hand-off, the load options given to an image.
Leaks leaks(const std::set<void *> &before)
{
  Leaks l;
  std::vector<const void *> kept = fake::given_load_options();
  kept.push_back(own_device_path);
  for (const auto &entry : fake::fw().pool.live) {
    if (before.count(entry.first) != 0 ||
        std::find(kept.begin(), kept.end(), entry.first) != kept.end()) {
      continue;
    }
    l.pool += "  pool block #" + std::to_string(entry.second.serial) + " of " +
              std::to_string(entry.second.size) + " bytes\n";
  }
  l.files = fake::leaked_files({esp_root, rescue_root, own_root});
  return l;
}

std::set<void *> pool_at_start;
bool handed_off = false;
Leaks at_hand_off;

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

Kept keep_machine(const Scenario &scenario)
{
  Kept k;
  if (std::find(scenario.volumes.begin(), scenario.volumes.end(), "ESP") !=
      scenario.volumes.end()) {
    k.has_esp = true;
    k.esp = current_fs->keep("ESP");
  }
  k.vars = fake::fw().nvram.vars;
  const fake::FakeDriver &d = fake::driver();
  k.password = d.password;
  k.password_required = d.password_required;
  k.change_password_required = d.change_password_required;
  k.volumes = d.volumes;
  return k;
}

// The same variables and driver state (the ESP is compared by its files:
// a start that only reads may still write the FAT driver's bookkeeping).
bool same_but_esp(const Kept &a, const Kept &b)
{
  auto same_vars = [](const Kept &x, const Kept &y) {
    return std::equal(x.vars.begin(), x.vars.end(), y.vars.begin(), y.vars.end(),
                      [](const auto &v, const auto &w) {
                        return v.first == w.first && v.second.attributes == w.second.attributes &&
                               v.second.data == w.second.data;
                      });
  };
  return same_vars(a, b) &&
         a.password == b.password && a.change_password_required == b.change_password_required;
}

// The machine with its ESP as it stands now.
Kept keep_machine_now()
{
  Scenario esp_only;
  esp_only.volumes = {"ESP"};
  return keep_machine(esp_only);
}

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
  std::vector<Call> trace;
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

const char *end_name(Outcome::End end)
{
  static const char *const names[] = {"returned",        "halted", "reset",
                                      "handed off",      "ran out of keys",
                                      "hung",            "made a bad call",
                                      "threw",           "lost its power"};
  return names[end];
}

bool ends_with(const std::string &text, const std::string &end)
{
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The keys of the dialogue's next step when its prompt is on the screen;
// else the user backs out. A run that keeps asking beyond that hangs.
struct User {
  const std::vector<Scenario::Step> *dialogue = nullptr;
  size_t step = 0;
  int backing_out = 0;

  void answer()
  {
    fake::Firmware &f = fake::fw();
    const std::string screen = f.console.ascii();
    if (step < dialogue->size() && ends_with(screen, (*dialogue)[step].prompt)) {
      f.keys.type((*dialogue)[step++].keys);
      return;
    }
    if (++backing_out > 64) {
      return;
    }
    if (ends_with(screen, "Type 1..7 to select option: ")) {
      f.keys.type("7<ENTER>");
    } else if (ends_with(screen, "Enter password (or press ESC to enter menu): ")) {
      f.keys.type(fake::driver().password + "<ENTER>");
    } else if (ends_with(screen, "(F5 - unhide): ")) {
      // The forced change, which ESC only restarts, to a password that is
      // not the current one.
      f.keys.type(fake::driver().password == "Another-pw3" ? "Another-pw4<ENTER>"
                                                           : "Another-pw3<ENTER>");
    } else {
      f.keys.type("<ESC>");
    }
  }
};
User user;

// What crashes in a run is named before the process dies.
std::string current_run;

void name_the_crash(int signal_number)
{
  const char text[] = "\nfault sweep: crashed in ";
  ssize_t ignored = write(2, text, sizeof(text) - 1);
  ignored = write(2, current_run.data(), current_run.size());
  ignored = write(2, "\n", 1);
  (void)ignored;
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}


// The print library's own buffer (EDK II's UefiLib, PcdUefiLibMaxPrintBufferSize
// of 320 characters and the terminator): used unchecked, so never failed.
const size_t kPrintBufferBytes = (320 + 1) * sizeof(CHAR16);

// The faults of one run.
struct Fault {
  enum Mode { None, Once, Persistent, Double, Cut, BlockCut, Wipe } mode = None;
  uint64_t at = 0;               // Once, Double: the failing call among all calls, 1-based
  Call call = Call::Count;       // Persistent: every call of this kind ...
  uint64_t nth = 0;              //   ... from its nth on
  EFI_STATUS status = EFI_SUCCESS;
  Call second_call = Call::Count;   // Double: the nth call of this kind, made by the
  uint64_t second_nth = 0;          //   first fault's handling, fails too
  EFI_STATUS second_status = EFI_SUCCESS;
  uint64_t cut_after = 0;        // Cut: the last change the machine makes
  uint64_t block_cut_after = 0;  // BlockCut: the last block written to a FAT disk
  uint64_t wipe_at = 0;          // Wipe: the change, a long variable write, whose erase
                                 //   of the store the power cut short
};

// The most of name and data that flash drivers program in place (EDK II's
// VirtNorFlashDxe: two 128-byte buffers); a longer write erases the block,
// on QEMU's virt machine the whole store.
const size_t kInPlaceVariableBytes = 128;

Outcome run_once(const Scenario &scenario, World *before, Kept *before_kept, const Fault &fault,
                 uint64_t hang_limit)
{
  fake::reset_firmware();
  fresh_program_state();
  handed_off = false;
  at_hand_off = {};
  fake::Firmware &f = fake::fw();
  fake::assertions_enabled = false;
  // Seconds pass quickly: the five-second wait is a handful of polls.
  f.clock.advance_per_read_us = 250000;
  scenario.set_up();
  user = User{&scenario.dialogue};
  f.keys.on_dry = [] { user.answer(); };
  if (before != nullptr) {
    *before = snapshot(scenario);
  }
  if (before_kept != nullptr) {
    *before_kept = keep_machine(scenario);
  }
  pool_at_start.clear();
  for (const auto &entry : f.pool.live) {
    pool_at_start.insert(entry.first);
  }
  // Calls made by the set-up do not count.
  f.faults.total = 0;
  std::fill(std::begin(f.faults.counts), std::end(f.faults.counts), 0);
  f.faults.tracing = true;
  f.faults.trace.clear();
  f.faults.details.clear();
  f.faults.change_pending = false;
  f.faults.changes = 0;
  f.faults.spared_pool_size = kPrintBufferBytes;
  switch (fault.mode) {
    case Fault::None:
      break;
    case Fault::Once:
      f.faults.fail_nth_call(fault.at, fault.status);
      break;
    case Fault::Persistent:
      f.faults.fail(fault.call, fault.nth, fault.status, UINT64_MAX);
      break;
    case Fault::Double:
      f.faults.fail_nth_call(fault.at, fault.status);
      f.faults.fail(fault.second_call, fault.second_nth, fault.second_status);
      break;
    case Fault::Cut:
      f.faults.cut_after = fault.cut_after;
      break;
    case Fault::BlockCut:
      f.faults.block_cut_after = fault.block_cut_after;
      break;
    case Fault::Wipe:
      f.faults.wipe_at = fault.wipe_at;
      break;
  }
  f.nvram.in_place_limit = kInPlaceVariableBytes;
  f.faults.block_writes = 0;
  f.hang_limit = hang_limit;

  Outcome out;
  out.end = Outcome::Returned;
  try {
    out.status = scenario.run();
  } catch (const fake::ScenarioEnd &end) {
    out.end_text = end.message;
    switch (end.kind) {
      case fake::ScenarioEnd::Halted:
        out.end = Outcome::Halted;
        break;
      case fake::ScenarioEnd::Reset:
        out.end = Outcome::Reset;
        break;
      case fake::ScenarioEnd::KeysRanDry:
        out.end = Outcome::KeysRanDry;
        break;
      case fake::ScenarioEnd::Hang:
        out.end = Outcome::Hang;
        break;
      case fake::ScenarioEnd::HandedOff:
        out.end = Outcome::HandedOff;
        break;
      case fake::ScenarioEnd::BadCall:
        out.end = Outcome::BadCall;
        break;
      case fake::ScenarioEnd::PowerCut:
        out.end = Outcome::PowerCut;
        break;
    }
  } catch (const std::exception &e) {
    out.end = Outcome::Threw;
    out.end_text = e.what();
  }
  // The last change of a run may be its last call: the machine stands as
  // the cut would have left it.
  out.changes = f.faults.changes + (f.faults.change_pending ? 1 : 0);
  if (fault.mode == Fault::Cut && (f.faults.dead || out.changes == fault.cut_after)) {
    out.end = Outcome::PowerCut;
  }
  out.block_writes = f.faults.block_writes;
  if (fault.mode == Fault::BlockCut && f.faults.dead) {
    out.end = Outcome::PowerCut;
  }
  out.long_writes = f.nvram.long_writes;
  if (fault.mode == Fault::Wipe && f.faults.dead) {
    out.end = Outcome::PowerCut;
    out.nvram_lost = true;
  }
  if (fault.mode == Fault::BlockCut && current_fs->judge != nullptr) {
    out.fsck = current_fs->judge("ESP");
  }
  f.faults.fail_nth_call(0, EFI_SUCCESS);
  f.faults.rules.clear();
  f.faults.dead = false;
  f.faults.cut_after = 0;
  f.faults.block_cut_after = 0;
  f.faults.wipe_at = 0;
  out.world = snapshot(scenario);
  out.screen = f.console.ascii();
  out.pool_errors = f.pool.errors;
  out.bare_line_feeds = f.console.bare_line_feeds;
  out.leaks = out.end == Outcome::HandedOff && handed_off ? at_hand_off : leaks(pool_at_start);
  out.trace = f.faults.trace;
  out.details = f.faults.details;
  if (scenario.next_start || scenario.put_right_after) {
    out.kept = keep_machine(scenario);
  }
  fake::destroy_firmware();
  return out;
}

std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string last_line(const std::string &screen)
{
  const std::vector<std::string> lines = lines_of(screen);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find_first_not_of(' ') != std::string::npos) {
      return *it;
    }
  }
  return "";
}

// The file a boot entry starts, in lower case; "" when it names none.
std::string entry_path(uint16_t number)
{
  const std::string entry = entry_of(number);
  const size_t arrow = entry.find(" -> ");
  return arrow == std::string::npos ? "" : entry.substr(arrow + 4);
}

const char kPrebootPrompt[] = "Enter password (or press ESC to enter menu): ";
const char kMainMenu[] = "---------------------------- Main menu -----------------------------";
const std::vector<Scenario::Step> kCleanUser;

// What the firmware's loader asks of a file before it starts it: a PE
// image whose section table and sections lie within the file.
bool loads_as_image(const std::string &b)
{
  auto u16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
  };
  auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') {
    return false;
  }
  const size_t pe = u32(0x3C);
  if (pe > b.size() || b.size() - pe < 24 || b.compare(pe, 4, std::string("PE\0\0", 4)) != 0) {
    return false;
  }
  const size_t table = pe + 24 + u16(pe + 20);
  const size_t sections = u16(pe + 6);
  if (table > b.size() || (b.size() - table) / 40 < sections) {
    return false;
  }
  for (size_t i = 0; i < sections; i++) {
    const size_t raw_size = u32(table + 40 * i + 16);
    const size_t raw_at = u32(table + 40 * i + 20);
    if (raw_size != 0 && (raw_at > b.size() || b.size() - raw_at < raw_size)) {
      return false;
    }
  }
  return true;
}

// The machine as it was kept, in a fresh firmware: ESP, NVRAM, the driver's
// own state, the driver's file and Windows' boot manager as stand-ins.
void bring_back_machine(const Kept &k)
{
  fake::reset_firmware();
  fresh_program_state();
  fake::Firmware &f = fake::fw();
  fake::assertions_enabled = false;
  f.clock.advance_per_read_us = 250000;
  current_fs->bring_back("ESP", k.esp);
  f.nvram.vars = k.vars;
  fake::FakeDriver &d = fake::driver();
  d.password = k.password;
  d.password_required = k.password_required;
  d.change_password_required = k.change_password_required;
  d.volumes = k.volumes;
  fake::register_image_by_path(
      kVyrdrv, [](const fake::RunningImage &img) { return fake::driver_entry_point(img.handle); },
      fake::ImageType::Driver);
  for (const char *path : {kBootmgfw, kBootmBk}) {
    fake::register_image_by_path(path, [](const fake::RunningImage &img) -> EFI_STATUS {
      if (is_microsoft_file(img.bytes.data(), img.bytes.size())) {
        fake::hand_off("Windows");
      }
      fake::hand_off("started " + img.path + ", which is not the Windows boot manager");
    });
  }
}

// The files of the ESP as they stand: lower path -> path, bytes.
std::map<std::string, std::pair<std::string, std::string>> esp_files()
{
  std::map<std::string, std::pair<std::string, std::string>> files;
  for (const std::string &line : current_fs->tree("ESP")) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
      files[lower(line.substr(0, eq))] = {line.substr(0, eq), line.substr(eq + 1)};
    }
  }
  return files;
}

// The machine as a start left it, before the firmware goes.
void keep_after(Start *start)
{
  try {
    for (const auto &file : esp_files()) {
      start->files["ESP:" + file.first] = file.second.second;
    }
    start->after = keep_machine_now();
  } catch (const fake::ScenarioEnd &end) {
    start->text += "; the ESP could not be read after it: " + end.message;
    start->reached = Start::Nowhere;
  }
}

// Runs the program as the image at `path` on the ESP, with the user who
// types the password and backs out of anything else; how it ended.
std::string run_product(const std::string &path, const std::vector<Scenario::Step> &dialogue,
                        Start *start)
{
  fake::Firmware &f = fake::fw();
  fake::set_loaded_from("ESP", path);
  user = User{&dialogue};
  f.keys.on_dry = [] { user.answer(); };
  f.hang_limit = 5000000;
  std::string ended;
  try {
    _ModuleEntryPoint(f.image_handle, &f.system_table);
    ended = "the product returned to the firmware";
  } catch (const fake::ScenarioEnd &end) {
    start->screen = f.console.ascii();
    const bool prompted = start->screen.find(kPrebootPrompt) != std::string::npos;
    if (end.kind == fake::ScenarioEnd::HandedOff && end.message == "Windows" && prompted) {
      start->reached = Start::ProductThenWindows;
      ended = "the pre-boot prompt, then Windows";
    } else if (end.kind == fake::ScenarioEnd::HandedOff) {
      ended = end.message + (prompted ? "" : ", without the pre-boot prompt");
    } else if (start->screen.find(kMainMenu) != std::string::npos) {
      ended = "the rescue menu from its own disk";
    } else if (end.kind == fake::ScenarioEnd::Halted) {
      ended = "a halt at \"" + last_line(start->screen) + "\"";
    } else {
      ended = end.message;
    }
  } catch (const std::exception &e) {
    ended = std::string("a throw: ") + e.what();
  }
  if (start->screen.empty()) {
    start->screen = f.console.ascii();
  }
  return ended;
}

// The machine switched on again over what a run left, as the firmware's
// boot manager does it: BootOrder in order, an entry whose file is missing,
// cannot be read or is no image skipped, the first that loads started
// (whatever it is), with nobody at the keyboard but the user who types the
// password at the pre-boot prompt (and backs out of anything else). The
// default boot file runs only through an entry that names it. With
// cut_after_block, the power goes after that block write of the start.
Start next_start(const Kept &k, uint64_t cut_after_block = 0)
{
  Start start;
  if (!k.has_esp) {
    start.text = "no ESP";
    return start;
  }
  bring_back_machine(k);
  start.ran = true;
  fake::fw().faults.block_writes = 0;
  fake::fw().faults.block_cut_after = cut_after_block;
  std::string skipped;
  std::map<std::string, std::pair<std::string, std::string>> files;
  try {
    files = esp_files();
  } catch (const fake::ScenarioEnd &end) {
    skipped = "the ESP cannot be read (" + end.message + "), ";
  }
  start.text = skipped + "no boot entry loads";
  // No BootOrder at all (a store that was wiped): the firmware starts the
  // disk's fallback boot file.
  std::vector<uint16_t> order = fixture::boot_order();
  const bool fallback = !fake::fw().nvram.has(u"BootOrder", gEfiGlobalVariableGuid);
  if (fallback) {
    order = {0xFFFF};
  }
  for (uint16_t number : order) {
    char name[40];
    std::snprintf(name, sizeof(name), "Boot%04X", number);
    const std::string path = fallback ? lower(kBootia32) : entry_path(number);
    if (fallback) {
      std::snprintf(name, sizeof(name), "no BootOrder: the fallback boot file");
    }
    if (path == lower(kUefiShell)) {
      start.text = skipped + name + " starts the UEFI Shell";
      break;
    }
    auto it = files.find(path);
    if (it == files.end()) {
      skipped += std::string(name) + " has no file, ";
      continue;
    }
    const std::string &bytes = it->second.second;
    if (bytes.rfind(fake::fat::kUnreadable, 0) == 0) {
      skipped += std::string(name) + "'s file cannot be read, ";
      continue;
    }
    if (!loads_as_image(bytes)) {
      skipped += std::string(name) + "'s file is no image (" + std::to_string(bytes.size()) +
                 " bytes), ";
      continue;
    }
    if (is_microsoft_file(bytes.data(), bytes.size())) {
      start.reached = Start::MicrosoftDirectly;
      start.text = skipped + name + " starts Microsoft's boot manager directly";
      break;
    }
    if (!is_vendor_file(bytes.data(), bytes.size())) {
      start.text = skipped + name + " starts " + it->second.first + ", which is neither loader";
      break;
    }
    start.text = skipped + name + " starts " + it->second.first + ": " +
                 run_product(it->second.first, kCleanUser, &start);
    break;
  }
  start.block_writes = fake::fw().faults.block_writes;
  if (cut_after_block != 0 && fake::fw().faults.dead) {
    // The disk as the cut left it, read from its image, not through the
    // driver, whose cache would write on.
    start.cut = true;
    start.after = keep_machine_now();
    fake::destroy_firmware();
    return start;
  }
  keep_after(&start);
  std::map<std::string, std::string> files_before;
  for (const auto &file : files) {
    files_before["ESP:" + file.first] = file.second.second;
  }
  start.changed = files_before != start.files || !same_but_esp(k, start.after);
  fake::destroy_firmware();
  return start;
}

const char kRescueMain[] = "Type 1..7 to select option: ";
const std::vector<Scenario::Step> kBootloaderRecovery = {
    {kRescueMain, "4<ENTER>"},
    {"Are you sure you want to restore Bootloader? [y/n]: ", "y<ENTER>"},
    {"Press any key to continue..\r\n", "x"},
    {kRescueMain, "7<ENTER>"}};

// The rescue stick's bootloader recovery over a kept machine; the files
// and the machine it left (its screen and end in text and screen).
Start repair_from_stick(const Scenario &scenario, const Kept &k)
{
  Start repair;
  bring_back_machine(k);
  repair.ran = true;
  scenario.stick();
  fake::Firmware &f = fake::fw();
  user = User{&kBootloaderRecovery};
  f.keys.on_dry = [] { user.answer(); };
  f.hang_limit = 5000000;
  try {
    _ModuleEntryPoint(f.image_handle, &f.system_table);
    repair.text = "the stick's program returned";
  } catch (const fake::ScenarioEnd &end) {
    repair.text = end.message;
  } catch (const std::exception &e) {
    repair.text = std::string("a throw: ") + e.what();
  }
  repair.screen = f.console.ascii();
  keep_after(&repair);
  fake::destroy_firmware();
  return repair;
}

// Words that tell the user something did not happen.
bool tells_failure(const std::string &line)
{
  static const char *const words[] = {"rror", "Invalid", "invalid", "not found", "failed",
                                      "Can't", "can't", "cannot", "Interrupted",
                                      "not enough"};
  for (const char *w : words) {
    if (line.find(w) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The line that concludes an operation as done (a step's own success line,
// such as the boot entry's, says nothing of the rest).
bool tells_success(const std::string &line)
{
  static const char *const done[] = {
    "Password changed successfully",       "Password reset successfully.",
    "Decryption completed successfully.",  "Bootloader recovery has completed successfully.",
    "Bootloader removed successfully.",    "Configuration recovery has completed successfully.",
    "Configuration removed successfully.",
  };
  for (const char *d : done) {
    if (line.find(d) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The lines of the run's screen that the clean run did not show.
std::vector<std::string> new_lines(const std::string &screen, const std::string &clean)
{
  std::multiset<std::string> clean_lines;
  for (const std::string &l : lines_of(clean)) {
    clean_lines.insert(l);
  }
  std::vector<std::string> lines;
  for (const std::string &l : lines_of(screen)) {
    auto it = clean_lines.find(l);
    if (it != clean_lines.end()) {
      clean_lines.erase(it);
    } else {
      lines.push_back(l);
    }
  }
  return lines;
}

// A line of the run's screen that the clean run did not show, telling of a
// failure; or the rescue main menu where the clean run never came to it.
bool screen_tells_failure(const std::string &screen, const std::string &clean,
                          bool other_road = true)
{
  if (other_road && screen.find(kMainMenu) != std::string::npos &&
      clean.find(kMainMenu) == std::string::npos) {
    return true;
  }
  for (const std::string &l : new_lines(screen, clean)) {
    if (tells_failure(l)) {
      return true;
    }
  }
  return false;
}

// A failure line about a file of the ESP, "File <path> ...", whose file
// (the temporary's or aside copy's own file for those) the run left as the
// clean run does: a step that the program made good, as when a temporary
// that would not take its name was written under the name itself.
bool made_good(const std::string &line, const World &run, const World &clean)
{
  if (line.rfind("File \\", 0) != 0) {
    return false;
  }
  std::string path = line.substr(5, line.find(' ', 5) - 5);
  for (const char *suffix : {TEMP_SUFFIX, ASIDE_SUFFIX}) {
    const std::string tail(suffix);
    if (path.size() > tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0) {
      path.resize(path.size() - tail.size());
    }
  }
  const std::string key = "ESP:" + lower(path);
  const auto is = run.files.find(key);
  const auto meant = clean.files.find(key);
  return is != run.files.end() && meant != clean.files.end() && is->second == meant->second;
}

// A failure line the clean run did not show, and after it, before the
// next menu, a success line: the operation claims both. A step made good
// (made_good) is no such failure.
std::string failure_then_success(const std::string &screen, const std::string &clean,
                                 const World &run_world, const World &clean_world)
{
  std::multiset<std::string> clean_lines;
  for (const std::string &l : lines_of(clean)) {
    clean_lines.insert(l);
  }
  std::string failure;
  for (const std::string &l : lines_of(screen)) {
    // A new menu, or the user asked again: what failed before is behind.
    // So it is once the user, told of it, answers a question to go on.
    if (l.find("select option") != std::string::npos || l.find("Enter ") != std::string::npos ||
        l.find("[y/n]:") != std::string::npos) {
      failure.clear();
      continue;
    }
    auto it = clean_lines.find(l);
    const bool seen_in_clean = it != clean_lines.end();
    if (seen_in_clean) {
      clean_lines.erase(it);
    }
    // A warning says that the failure before it is let pass on purpose.
    if (l.rfind("Warning", 0) == 0) {
      failure.clear();
    } else if (!seen_in_clean && tells_failure(l) && !made_good(l, run_world, clean_world)) {
      failure = l;
    } else if (!failure.empty() && tells_success(l)) {
      return "\"" + failure + "\", then \"" + l + "\"";
    }
  }
  return "";
}

std::string describe_bytes(const std::string *bytes)
{
  if (bytes == nullptr) {
    return "missing";
  }
  return std::to_string(bytes->size()) + " bytes";
}

// Where the clean run lacked the room and stopped, a run that met the
// purpose and handed off went further than it could: that is done too.
// The trees without what the user need not be told of: the files that the
// screen told were set apart as damaged (nothing deletes or writes them),
// and a temporary or aside copy left beside its file that the next start
// cleared.
std::string trees_as_done(const Outcome &run, bool started)
{
  const std::string told_as = " set apart as ";
  std::set<std::string> told;
  for (const std::string &l : lines_of(run.screen)) {
    const size_t at = l.find(told_as);
    if (at != std::string::npos) {
      told.insert(lower(l.substr(at + told_as.size())));
    }
  }
  auto cleared = [&](const std::string &volume, const std::string &path) {
    auto ends_with = [&](const char *suffix) {
      const size_t n = std::strlen(suffix);
      return path.size() > n && path.compare(path.size() - n, n, suffix) == 0;
    };
    return started && volume == "ESP" && (ends_with(".tmp") || ends_with(".old")) &&
           run.start.files.count("ESP:" + path) == 0;
  };
  std::string out;
  for (const std::string &l : run.world.tree_lines) {
    const size_t colon = l.find(':');
    const size_t eq = l.find('=');
    if (colon != std::string::npos && eq != std::string::npos) {
      const std::string path = lower(l.substr(colon + 1, eq - colon - 1));
      if (told.count(path) != 0 || cleared(l.substr(0, colon), path)) {
        continue;
      }
    }
    out += l + "\n";
  }
  return out;
}

bool complete_run(const Scenario &scenario, const Outcome &clean, const Outcome &run)
{
  const bool further = scenario.clean_runs_out_of_room && run.end == Outcome::HandedOff;
  World seen = run.world;
  seen.trees =
      trees_as_done(run, (scenario.next_start || scenario.put_right_after) && run.start.ran);
  return (run.end == clean.end || further) &&
         (scenario.purpose ? run.world.purpose == clean.world.purpose : seen == clean.world);
}

// The stick's bootloader recovery over the machine before the run, once
// started: what a recovery that the run did not disturb leaves.
Start before_repair;

// The files as a start left them: the ESP's from it, the others as they were.
std::map<std::string, std::string> with_esp_of(const std::map<std::string, std::string> &files,
                                               const Start &start)
{
  if (!start.ran) {
    return files;
  }
  std::map<std::string, std::string> out = start.files;
  for (const auto &entry : files) {
    if (entry.first.rfind("ESP:", 0) != 0) {
      out.insert(entry);
    }
  }
  return out;
}

// For a file primitive on its own: the put-right that the next start runs
// before anything else, over the ESP as it was kept.
Start put_right_start(const Kept &k)
{
  Start start;
  bring_back_machine(k);
  start.ran = true;
  start.text = "the put-right of the next start";
  try {
    esp_root = fake::open_root("ESP");
    put_right_interrupted_replacements(esp_root, nullptr);
    esp_root->Close(esp_root);
    esp_root = nullptr;
  } catch (const fake::ScenarioEnd &end) {
    start.text += " ended: " + end.message;
  }
  keep_after(&start);
  fake::destroy_firmware();
  return start;
}

// The next start, and the start after it where the first changed the machine.
void start_twice(Outcome *o)
{
  o->start = next_start(o->kept);
  if (o->start.ran && o->start.changed) {
    o->second = next_start(o->start.after);
  }
}

// Every check of one run; the problems found, one line each. For a whole
// machine the files are judged as its next start left them, against the
// states that the run undone or done, each followed by such a start, give.
std::vector<std::string> check(const Scenario &scenario, const World &before,
                               const Start &before_start, const Outcome &clean,
                               Outcome &run, bool unseen, bool lied = false)
{
  std::vector<std::string> problems;
  const bool cut = run.end == Outcome::PowerCut;
  switch (run.end) {
    case Outcome::Hang:
    case Outcome::BadCall:
    case Outcome::Threw:
      problems.push_back(std::string("the program ") + end_name(run.end) + ": " + run.end_text);
      break;
    case Outcome::KeysRanDry:
      problems.push_back("still asking for keys after the dialogue and 64 keys backing out");
      break;
    default:
      break;
  }
  for (const std::string &e : run.pool_errors) {
    problems.push_back("pool misuse: " + e);
  }
  for (const std::string &before : run.bare_line_feeds) {
    problems.push_back("a line feed without its carriage return after: " + before);
  }
  // A halt or a power cut leaves what the reset frees; everywhere else all
  // must be back.
  if (run.end != Outcome::Halted && !cut) {
    if (!run.leaks.pool.empty()) {
      problems.push_back("pool leaked:\n" + run.leaks.pool);
    }
    if (!run.leaks.files.empty()) {
      problems.push_back("file handles left open:\n" + run.leaks.files);
    }
  }

  // Each file either as it was or as the clean run left it.
  const bool started = (scenario.next_start || scenario.put_right_after) && run.start.ran;
  const std::map<std::string, std::string> now =
      started ? with_esp_of(run.world.files, run.start) : run.world.files;
  const std::map<std::string, std::string> was_started = with_esp_of(before.files, before_start);
  const std::map<std::string, std::string> meant_started =
      with_esp_of(clean.world.files, clean.start);
  std::set<std::string> paths;
  // Files the run made beside them (a copy left by a failure) lose nothing.
  for (const auto *files : {&before.files, &clean.world.files, &was_started, &meant_started}) {
    for (const auto &entry : *files) {
      paths.insert(entry.first);
    }
  }
  auto find = [](const std::map<std::string, std::string> &m,
                 const std::string &key) -> const std::string * {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
  };
  auto same = [](const std::string *a, const std::string *b) {
    return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && *a == *b);
  };
  // Bytes that some other file of what the run left holds.
  auto kept_elsewhere = [&](const std::string &path, const std::string &bytes) {
    for (const auto &entry : now) {
      if (entry.first != path && entry.second == bytes) {
        return true;
      }
    }
    return false;
  };
  for (const std::string &path : paths) {
    const std::string *was = find(before.files, path);
    const std::string *meant = find(clean.world.files, path);
    const std::string *is = find(now, path);
    if (same(is, was) || same(is, meant) || same(is, find(was_started, path)) ||
        same(is, find(meant_started, path))) {
      continue;
    }
    // An overwrite in place, allowed only where the old bytes are kept
    // elsewhere, whose cut to size failed: the new bytes whole at the
    // start, the old tail behind them. Only the stick's bootloader
    // recovery puts that right: it is run, and what it leaves there must
    // be what it leaves over the run undone or done.
    if (started && scenario.stick && is != nullptr && was != nullptr && meant != nullptr &&
        was->size() > meant->size() && *is == *meant + was->substr(meant->size()) &&
        kept_elsewhere(path, *was)) {
      if (!run.repair.ran) {
        run.repair = repair_from_stick(scenario, run.start.after);
      }
      const std::string *repaired = find(run.repair.files, path);
      if (same(repaired, find(clean.repair.files, path)) ||
          same(repaired, find(before_repair.files, path))) {
        continue;
      }
      problems.push_back(path + " holds the new bytes and the old tail behind them, and the "
                         "stick's bootloader recovery left it " + describe_bytes(repaired) +
                         " (" + run.repair.text + ")");
      continue;
    }
    // Where the clean run lacked the room, a run that found more (a
    // failure freed some) may have written what a roomy run writes: a
    // whole copy of the stick's file.
    if (scenario.clean_runs_out_of_room && is != nullptr && path.rfind("ESP:", 0) == 0) {
      bool from_stick = false;
      for (const auto &entry : now) {
        from_stick = from_stick || (entry.first.rfind("USB:", 0) == 0 && entry.second == *is);
      }
      if (from_stick) {
        continue;
      }
    }
    // A lookup that said "not there" of a file that is: the program wrote
    // it as it writes a missing one, a copy of another file. No program can
    // tell such a firmware's "not there" from the truth.
    if (lied && is != nullptr && kept_elsewhere(path, *is)) {
      continue;
    }
    std::string what = is == nullptr ? "is missing"
                       : (was != nullptr && is->size() < was->size()) ||
                               (meant != nullptr && is->size() < meant->size())
                           ? "is truncated"
                           : "holds other bytes";
    problems.push_back(path + " " + what + (started ? " after the next start" : "") + " (" +
                       describe_bytes(is) + "; it held " + describe_bytes(was) +
                       ", the clean run left " + describe_bytes(meant) + ")");
  }
  std::set<std::string> names;
  for (const auto *w : {&before, &clean.world}) {
    for (const auto &entry : w->nvram) {
      names.insert(entry.first);
    }
  }
  // BootOrder may be written more than once in a run: what counts is that
  // every entry meant to stay is still listed.
  if (before.has_boot_order && clean.world.has_boot_order && !run.nvram_lost) {
    if (!run.world.has_boot_order) {
      problems.push_back("BootOrder is missing");
    } else {
      for (uint16_t number : before.boot_order) {
        const auto &meant = clean.world.boot_order;
        const auto &is = run.world.boot_order;
        if (std::find(meant.begin(), meant.end(), number) != meant.end() &&
            std::find(is.begin(), is.end(), number) == is.end()) {
          char text[64];
          std::snprintf(text, sizeof(text), "BootOrder lost Boot%04X", number);
          problems.push_back(text);
        }
      }
    }
  }
  for (const std::string &name : names) {
    if (name.rfind("BootOrder ", 0) == 0 || run.nvram_lost) {
      continue;
    }
    const std::string *was = find(before.nvram, name);
    const std::string *meant = find(clean.world.nvram, name);
    const std::string *is = find(run.world.nvram, name);
    if (!same(is, was) && !same(is, meant)) {
      problems.push_back("variable " + name + (is == nullptr ? " is missing" : " holds other data"));
    }
  }

  const bool complete = complete_run(scenario, clean, run);
  if (!cut) {
    // Not all done: the user must be told, by a message or by the status
    // that the menu shows. What was told is enough; a success line for the
    // part that did work may stand beside it.
    if (!complete && !unseen) {
      const bool status_shown =
          run.end == Outcome::Returned && EFI_ERROR(run.status) && run.status != EFI_ABORTED;
      // Where the clean run itself ran out of room, its failure lines are
      // no baseline: any failure shown tells the user.
      const std::string &baseline = scenario.clean_runs_out_of_room ? std::string() : clean.screen;
      if (!status_shown && !screen_tells_failure(run.screen, baseline)) {
        problems.push_back(std::string("did not do all it should, and said nothing (") +
                           end_name(run.end) + ", " + status_name(run.status) + ")");
      }
    }
    // A halt comes after the message that says why.
    if (run.end == Outcome::Halted && !tells_failure(last_line(run.screen))) {
      problems.push_back("halted after \"" + last_line(run.screen) + "\", which tells of no failure");
    }
    // ... but not a failure and then a success for an operation not done.
    if (!unseen && !complete) {
      const std::string both =
          failure_then_success(run.screen, clean.screen, run.world, clean.world);
      if (!both.empty()) {
        problems.push_back("told of a failure and then of success: " + both);
      }
    }
  }

  // The machine must still start: through the product to Windows, or to
  // Microsoft's boot manager where the run started there or removed the
  // product. Not judged after a lookup that said "not there" of a file or
  // variable that is there: the program acted on a world that the next
  // start does not see.
  if (scenario.next_start && !lied) {
    // A removal cut short that already gave Microsoft's boot manager its
    // place starts Windows as the whole removal does; what it left undone
    // the user was told of (checked above).
    const bool microsoft_ok = before_start.reached == Start::MicrosoftDirectly ||
                              clean.start.reached == Start::MicrosoftDirectly;
    // Where the room is not there for it, the start ends as it did before.
    auto reaches_windows = [&](const Start &s) {
      return s.reached == Start::ProductThenWindows ||
             (s.reached == Start::MicrosoftDirectly && microsoft_ok) ||
             (scenario.clean_runs_out_of_room && s.text == before_start.text);
    };
    const std::string lost = run.nvram_lost ? " (NVRAM lost)" : "";
    if (!reaches_windows(run.start)) {
      problems.push_back("the next start" + lost + ": " + run.start.text);
    } else if (run.second.ran && !reaches_windows(run.second)) {
      problems.push_back("the start after the next" + lost + ": " + run.second.text);
    }
    if (run.repair.ran) {
      Kept repaired = run.repair.after;
      const Start after_repair = next_start(repaired);
      if (!reaches_windows(after_repair)) {
        problems.push_back("the start after the stick's bootloader recovery: " + after_repair.text);
      }
    }
  }

  // The volume as each start left it: no two names over one cluster (the
  // next Delete or rewrite of either destroys the other), no name over a
  // free cluster (the next write takes it). Clusters that no name reaches
  // are room lost, nothing more: counted.
  if (current_fs->integrity != nullptr) {
    const std::pair<const char *, const Start *> starts[] = {{"the next start", &run.start},
                                                              {"the start after it", &run.second}};
    for (const auto &s : starts) {
      if (!s.second->ran || !s.second->after.has_esp) {
        continue;
      }
      uint64_t lost = 0;
      const std::string found = current_fs->integrity(s.second->after.esp, &lost);
      run.lost_clusters = std::max(run.lost_clusters, lost);
      for (const std::string &line : lines_of(found)) {
        problems.push_back("the ESP after " + std::string(s.first) + ": " + line);
      }
    }
  }
  return problems;
}

// Violations left on purpose, each with its reason: a mend under way on
// another branch (remove the entry once it is merged), or a finding
// reported and not mended here. Listed with -v, counted apart, not failed on.
struct Known {
  const char *why;
  // The problem, the scenario, and whether a lookup in it said "not there"
  // of something that is.
  bool (*matches)(const std::string &problem, const Scenario &scenario, bool lied);
};

// Reported with the crash-safe replacements and not mended in that stop;
// the closing note names them.
const std::vector<Known> kKnown = {
    {"on a nearly full ESP, cuts inside the takeover or the recovery after a Windows update "
     "and inside the start that repairs it can leave clusters that no name reaches (torn "
     "creates and renames), and then no room to put bootmgfw.efi back; the start goes on to "
     "Windows from bootm_bk.efi, and the stick's recovery puts bootmgfw.efi back once there "
     "is room (reported, not mended)",
     [](const std::string &problem, const Scenario &scenario, bool) {
       return scenario.name.find("after a Windows update, ") != std::string::npos &&
              problem.find("bootmgfw.efi is missing after the next start") != std::string::npos;
     }},
    {"a lookup that said \"not there\" of a file that is: the next start acts on a world the "
     "run did not see, and may finish what the run left as it saw it; the run itself may write "
     "a file it was told is not there over the one that is",
     [](const std::string &problem, const Scenario &, bool lied) {
       return lied && (problem.find("after the next start") != std::string::npos ||
                       problem.find(" holds other bytes (") != std::string::npos ||
                       problem.find(" holds the new bytes and the old tail") != std::string::npos);
     }},
    {"on an ESP where the clean run had no room for the takeover, a faulted run that freed the "
     "superseded backup's room lets the next start finish it: the product's loader in "
     "bootmgfw.efi, Microsoft's file in the backup",
     [](const std::string &problem, const Scenario &scenario, bool) {
       return scenario.clean_runs_out_of_room &&
              problem.find("bootmgfw.efi holds other bytes after the next start") !=
                  std::string::npos;
     }},
    {"on an ESP without room for the new backup even in the superseded one's place, the "
     "superseded backup is lost once; the start goes on to Windows, the takeover waits for the "
     "stick's recovery with overwrite",
     [](const std::string &problem, const Scenario &scenario, bool) {
       return scenario.clean_runs_out_of_room &&
              problem.find("bootm_bk.efi is missing after the next start") != std::string::npos;
     }},
};

const Known *known(const std::string &problem, const Scenario &scenario, bool lied)
{
  for (const Known &k : kKnown) {
    if (k.matches(problem, scenario, lied)) {
      return &k;
    }
  }
  return nullptr;
}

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

const size_t kShownViolations = 400;
const size_t kShownFsckFindings = 5;

bool show_screens = false;
bool short_form = false;
bool clean_only = false;
// -p: a line on stderr as each part ends, for the long full sweep.
bool show_progress = false;
// The short form's samples, from an offset that changes from run to run:
// one block cut in short_block_step, of the whole-machine scenarios (each
// run followed by one or two starts) one failing call in short_call_step,
// of the others one in short_file_call_step (every one on 8 cores or
// more). On fewer than 8 cores the samples thin out in step, so that the
// short form takes about as long on a small machine.
const uint64_t kShortBlockStep = 64;
const uint64_t kShortCallStep = 4;
const unsigned kShortFullCores = 8;
uint64_t short_block_step = kShortBlockStep;
uint64_t short_call_step = kShortCallStep;
uint64_t short_file_call_step = 1;
uint64_t short_offset = 0;
// The short form's second cuts: after one first block cut in this many.
const uint64_t kShortSecondCutStep = 4;
uint64_t short_second_cut_step = kShortSecondCutStep;
// The whole sweep's: every block write of the repairing start, after one
// first cut in this many (FAULTS_SECOND_CUT_STEP sets another; every one
// would square the sweep's length).
uint64_t full_second_cut_step = 256;

// Faults after which nobody can be told, or the program cannot tell that
// anything failed, so that only the checks that hold whatever it then does
// apply: a failed key read is a key the user never typed (the keyboard's
// protocol is looked up right before each wait); a failed output is a line
// the user never saw, and answered otherwise; EFI_NOT_FOUND from a lookup
// says that the thing looked for is not there.
// EFI_NOT_FOUND from a lookup: the thing looked for is not there.
bool absent(const std::vector<Call> &trace, const std::vector<uint64_t> &details, uint64_t n,
            EFI_STATUS status)
{
  const Call call = trace[n - 1];
  return status == EFI_NOT_FOUND &&
         (call == Call::GetVariable || call == Call::LocateHandleBuffer ||
          call == Call::LocateProtocol || call == Call::DrvRescueVolumeGetList ||
          (call == Call::FileOpen && (details[n - 1] & EFI_FILE_MODE_CREATE) == 0));
}

bool fault_unseen(const std::vector<Call> &trace, const std::vector<uint64_t> &details,
                  uint64_t n, EFI_STATUS status)
{
  const Call call = trace[n - 1];
  if (is_input_call(call) || is_output_call(call) || absent(trace, details, n, status)) {
    return true;
  }
  return call == Call::HandleProtocol && n < trace.size() && is_input_call(trace[n]);
}

// The print library's buffer: an allocation right before an output.
bool print_buffer(const std::vector<Call> &trace, uint64_t n)
{
  return trace[n - 1] == Call::AllocatePool && n < trace.size() &&
         trace[n] == Call::ConOutOutputString;
}

bool changes_or_reads_the_disk(Call call)
{
  switch (call) {
    case Call::FileOpen:
    case Call::FileClose:
    case Call::FileDelete:
    case Call::FileRead:
    case Call::FileWrite:
    case Call::FileGetInfo:
    case Call::FileSetInfo:
    case Call::FileFlush:
    case Call::GetVariable:
    case Call::SetVariable:
      return true;
    default:
      return false;
  }
}

bool wears_out(Call call)
{
  return changes_or_reads_the_disk(call) || call == Call::OpenVolume ||
         call == Call::AllocatePool || call == Call::LoadImage ||
         (call >= Call::DrvIsPasswordRequired && call < Call::Count);
}

// A part of one scenario's sweep on one file system: the faults whose
// first call has this remainder, and the power cuts likewise.
struct Unit {
  const Scenario *scenario;
  const FileSystem *fs;
  unsigned part;
  unsigned parts;
};

void sweep_unit(const Unit &unit, bool verbose, Totals *totals)
{
  const Scenario &scenario = *unit.scenario;
  current_fs = unit.fs;
  const std::string row = scenario.name + " [" + unit.fs->name + "]";
  World before;
  Kept before_kept;
  current_run = row + ", clean run";
  Outcome clean = run_once(scenario, &before, &before_kept, Fault{}, 5000000);
  Start before_start;
  before_repair = Start{};
  if (scenario.next_start) {
    start_twice(&clean);
    before_start = next_start(before_kept);
    if (scenario.stick) {
      clean.repair = repair_from_stick(scenario, clean.start.after);
      before_repair = repair_from_stick(scenario, before_start.after);
    }
  } else if (scenario.put_right_after) {
    clean.start = put_right_start(clean.kept);
    before_start = put_right_start(before_kept);
  }
  auto report = [&](const std::string &run_name, const std::vector<std::string> &problems,
                    const Outcome *run, bool lied) {
    bool shown = false;
    for (const std::string &p : problems) {
      const Known *k = run != nullptr ? known(p, scenario, lied) : nullptr;
      if (k != nullptr) {
        totals->known++;
        if (verbose) {
          std::printf("KNOWN (%s) %s: %s\n", k->why, run_name.c_str(), p.c_str());
        }
        continue;
      }
      if (totals->violations < kShownViolations) {
        std::printf("VIOLATION %s: %s\n", run_name.c_str(), p.c_str());
        shown = true;
      }
      totals->violations++;
    }
    if (show_screens && shown && run != nullptr) {
      std::printf("--- screen of %s:\n%s\n--- end of screen\n", run_name.c_str(),
                  run->screen.c_str());
      std::printf("--- files it left:\n");
      for (const auto &entry : run->world.files) {
        std::printf("  %s (%zu bytes)\n", entry.first.c_str(), entry.second.size());
      }
      std::printf("  boot menu: %s\n", run->world.boot_menu.c_str());
      const std::pair<const char *, const Start *> later[] = {
          {"its next start", &run->start},
          {"the stick's bootloader recovery over it", &run->repair},
          {"that recovery over the clean run", &clean.repair},
          {"that recovery over the machine before", &before_repair}};
      for (const auto &l : later) {
        if (!l.second->ran || (l.second != &run->start && !run->repair.ran)) {
          continue;
        }
        std::printf("--- files after %s (%s):\n", l.first, l.second->text.c_str());
        for (const auto &entry : l.second->files) {
          std::printf("  %s (%zu bytes%s)\n", entry.first.c_str(), entry.second.size(),
                      is_microsoft_file(entry.second.data(), entry.second.size()) ? ", Microsoft's"
                      : is_vendor_file(entry.second.data(), entry.second.size()) ? ", ours"
                                                                                  : "");
        }
      }
      if (!run->start.screen.empty()) {
        std::printf("--- screen of its next start:\n%s\n--- end of screen\n",
                    run->start.screen.c_str());
      }
    }
  };
  if (unit.part == 0) {
    totals->runs++;
    std::vector<std::string> problems =
        check(scenario, before, before_start, clean, clean, false);
    if (clean.end != Outcome::Returned && clean.end != Outcome::HandedOff &&
        clean.end != Outcome::Reset &&
        !(clean.end == Outcome::Halted && scenario.clean_runs_out_of_room)) {
      problems.push_back(std::string("the clean run ") + end_name(clean.end) + ": " +
                         clean.end_text);
    }
    if (clean.end == Outcome::Returned && clean.status != scenario.clean_status) {
      problems.push_back("the clean run returned " + status_name(clean.status) + ", not " +
                         status_name(scenario.clean_status));
    }
    if (scenario.clean_runs_out_of_room) {
      if (!screen_tells_failure(clean.screen, "", false)) {
        problems.push_back("the clean run had not the room, and said nothing");
      }
    } else if (screen_tells_failure(clean.screen, "", false)) {
      problems.push_back("the clean run tells of a failure");
    }
    if (show_screens) {
      std::printf("--- screen of %s:\n%s\n--- end of screen\n", current_run.c_str(),
                  clean.screen.c_str());
    }
    if (verbose) {
      std::printf("  %s: %s, %s%s\n", current_run.c_str(), end_name(clean.end),
                  status_name(clean.status).c_str(),
                  scenario.next_start ? ("; next start: " + clean.start.text).c_str() : "");
      for (const auto &entry : clean.world.files) {
        std::printf("    %s (%zu bytes)\n", entry.first.c_str(), entry.second.size());
      }
    }
    report(current_run, problems, &clean, false);
  }
  if (clean_only) {
    return;
  }
  const uint64_t hang_limit = clean.trace.size() * 4 + 20000;
  auto one = [&](const Fault &fault, bool unseen, bool lied) -> Outcome {
    Outcome run = run_once(scenario, nullptr, nullptr, fault, hang_limit);
    if (scenario.next_start) {
      start_twice(&run);
    } else if (scenario.put_right_after) {
      run.start = put_right_start(run.kept);
    }
    totals->runs++;
    const bool power_cut = fault.mode == Fault::Cut || fault.mode == Fault::BlockCut ||
                           fault.mode == Fault::Wipe;
    totals->faults += fault.mode == Fault::Double ? 2 : power_cut ? 0 : 1;
    totals->cuts += power_cut ? 1 : 0;
    if (verbose) {
      std::printf("  %s: %s, %s%s\n", current_run.c_str(), end_name(run.end),
                  status_name(run.status).c_str(),
                  scenario.next_start ? ("; next start: " + run.start.text).c_str() : "");
    }
    report(current_run, check(scenario, before, before_start, clean, run, unseen, lied), &run,
           lied);
    totals->lost_images += run.lost_clusters > 0 ? 1 : 0;
    totals->lost_most = std::max(totals->lost_most, run.lost_clusters);
    // Reported, not failed on: FAT itself cannot keep every image clean.
    if (!run.fsck.empty()) {
      if (totals->fsck_findings < kShownFsckFindings) {
        // Its findings in a line, without its banner and its closing count.
        std::string findings;
        size_t at = 0;
        while (at < run.fsck.size()) {
          size_t end = run.fsck.find('\n', at);
          end = end == std::string::npos ? run.fsck.size() : end;
          const std::string line = run.fsck.substr(at, end - at);
          if (!line.empty() && line.rfind("fsck.fat ", 0) != 0 && line.rfind("image:", 0) != 0) {
            findings += (findings.empty() ? "" : " / ") + line;
          }
          at = end + 1;
        }
        std::printf("FSCK %s: %s\n", current_run.c_str(), findings.c_str());
      }
      totals->fsck_findings++;
    }
    // A second cut: at each block write of the start that puts the first
    // cut right, after one first cut in full_second_cut_step, then the
    // machine started again and judged as after the first. The short form
    // makes one, at a block write picked from the offset, after one first
    // cut in short_second_cut_step.
    if (fault.mode == Fault::BlockCut && scenario.next_start && current_fs->integrity != nullptr &&
        run.start.ran && run.start.block_writes > 0 &&
        (short_form ? (fault.block_cut_after / short_block_step) % short_second_cut_step == 0
                    : fault.block_cut_after % full_second_cut_step == 0)) {
      const uint64_t writes = run.start.block_writes;
      const uint64_t first_j =
          short_form ? 1 + (short_offset + fault.block_cut_after * 2654435761u) % writes : 1;
      const uint64_t last_j = short_form ? first_j : writes;
      const std::string first_run = current_run;
      for (uint64_t j = first_j; j <= last_j; j++) {
        current_run = first_run + ", its next start cut after block write " + std::to_string(j) +
                      " of " + std::to_string(run.start.block_writes);
        const Start cut_start = next_start(run.kept, j);
        if (!cut_start.cut) {
          continue;
        }
        Outcome again = run;
        again.repair = Start{};
        again.second = Start{};
        again.start = next_start(cut_start.after);
        if (again.start.ran && again.start.changed) {
          again.second = next_start(again.start.after);
        }
        totals->runs++;
        totals->cuts++;
        report(current_run, check(scenario, before, before_start, clean, again, false, false),
               &again, false);
        totals->lost_images += again.lost_clusters > 0 ? 1 : 0;
        totals->lost_most = std::max(totals->lost_most, again.lost_clusters);
      }
      current_run = first_run;
    }
    return run;
  };
  const std::vector<Call> &trace = clean.trace;
  // Calls each fault's handling makes, each failing in turn.
  const size_t handling_calls = short_form ? 2 : 40;
  std::vector<uint64_t> of_kind(static_cast<unsigned>(Call::Count), 0);
  const uint64_t call_step = !short_form          ? 1
                             : scenario.next_start ? short_call_step
                                                   : short_file_call_step;
  const uint64_t call_first = 1 + short_offset % call_step;
  for (uint64_t n = 1; n <= trace.size(); n++) {
    const Call call = trace[n - 1];
    const uint64_t nth = ++of_kind[static_cast<unsigned>(call)];
    if (n < call_first || (n - call_first) % call_step != 0 ||
        ((n - call_first) / call_step) % unit.parts != unit.part || print_buffer(trace, n)) {
      continue;
    }
    const std::string where = std::string(fake::call_name(call)) + " (call " + std::to_string(n) +
                              " of " + std::to_string(trace.size()) + ")";
    for (EFI_STATUS status : statuses_of(call)) {
      Fault once;
      once.mode = Fault::Once;
      once.at = n;
      once.status = status;
      current_run = row + ", " + where + " failing with " + status_name(status);
      const bool unseen = fault_unseen(trace, clean.details, n, status);
      const bool lied = absent(trace, clean.details, n, status);
      const Outcome first = one(once, unseen, lied);
      // The failure path: from where the faulted run leaves the clean one.
      if (short_form && !changes_or_reads_the_disk(call)) {
        continue;
      }
      size_t i = n;
      while (i < first.trace.size() && i < trace.size() && first.trace[i] == trace[i]) {
        i++;
      }
      std::vector<uint64_t> first_of_kind(static_cast<unsigned>(Call::Count), 0);
      for (size_t j = 0; j < i && j < first.trace.size(); j++) {
        first_of_kind[static_cast<unsigned>(first.trace[j])]++;
      }
      size_t seconds = 0;
      for (; i < first.trace.size() && seconds < handling_calls; i++) {
        const Call second = first.trace[i];
        const uint64_t second_nth = ++first_of_kind[static_cast<unsigned>(second)];
        if (is_input_call(second) || is_output_call(second) || print_buffer(first.trace, i + 1) ||
            statuses_of(second).empty()) {
          continue;
        }
        seconds++;
        Fault twice = once;
        twice.mode = Fault::Double;
        twice.second_call = second;
        twice.second_nth = second_nth;
        twice.second_status = statuses_of(second)[0];
        current_run = row + ", " + where + " failing with " + status_name(status) + ", then " +
                      fake::call_name(second) + " (call " + std::to_string(i + 1) +
                      " of the failure's run) with " + status_name(twice.second_status);
        one(twice,
            unseen || fault_unseen(first.trace, first.details, i + 1, twice.second_status),
            lied || absent(first.trace, first.details, i + 1, twice.second_status));
      }
    }
    // A device that keeps failing from this call of its kind on: a dying
    // disk, a full NVRAM store, a firmware out of pool, a driver gone bad.
    if (wears_out(call)) {
      for (EFI_STATUS status : statuses_of(call)) {
        Fault persistent;
        persistent.mode = Fault::Persistent;
        persistent.call = call;
        persistent.nth = nth;
        persistent.status = status;
        current_run = row + ", every " + fake::call_name(call) + " from call " + std::to_string(n) +
                      " on failing with " + status_name(status);
        one(persistent, fault_unseen(trace, clean.details, n, status),
            absent(trace, clean.details, n, status));
      }
    }
  }
  for (uint64_t k = 1; k <= clean.changes; k++) {
    if (k % unit.parts != unit.part) {
      continue;
    }
    Fault cut;
    cut.mode = Fault::Cut;
    cut.cut_after = k;
    current_run = row + ", the power gone after change " + std::to_string(k) + " of " +
                  std::to_string(clean.changes);
    one(cut, false, false);
  }
  // A cut inside a variable write too long to program in place, once its
  // erase took the whole store: the next start finds NVRAM empty.
  for (uint64_t k : clean.long_writes) {
    if (k % unit.parts != unit.part) {
      continue;
    }
    Fault wipe;
    wipe.mode = Fault::Wipe;
    wipe.wipe_at = k;
    current_run = row + ", the power gone inside change " + std::to_string(k) + " of " +
                  std::to_string(clean.changes) + ", a variable write that erased the store";
    one(wipe, false, false);
  }
  // On FAT also between the blocks of one change (a directory entry and the
  // FAT sectors are written apart): every block write; in the short form
  // every short_block_step-th.
  const uint64_t block_step = short_form ? short_block_step : 1;
  const uint64_t first = short_form ? 1 + short_offset % short_block_step : 1;
  for (uint64_t k = first; k <= clean.block_writes; k += block_step) {
    if (((k - first) / block_step) % unit.parts != unit.part) {
      continue;
    }
    Fault cut;
    cut.mode = Fault::BlockCut;
    cut.block_cut_after = k;
    current_run = row + ", the power gone after block write " + std::to_string(k) + " of " +
                  std::to_string(clean.block_writes);
    one(cut, false, false);
  }
}

}  // namespace

Register::Register(std::vector<Scenario> (*make)())
{
  for (Scenario &s : make()) {
    all_scenarios().push_back(std::move(s));
  }
}

const char kUefiShell[] = "\\EFI\\Firmware\\Shell.efi";

void register_windows_boot_manager(const std::string &path)
{
  fake::register_image_by_path(path, [](const fake::RunningImage &) -> EFI_STATUS {
    handed_off = true;
    at_hand_off = leaks(pool_at_start);
    fake::hand_off("Windows");
  });
}

namespace {

std::vector<FileSystem> &file_systems()
{
  static std::vector<FileSystem> list;
  return list;
}

// The fake file system keeps a volume as its cluster size and free room,
// then its lines, each after its length.
std::string keep_fake(const std::string &volume)
{
  std::string kept = std::to_string(fake::cluster_size(volume)) + " " +
                     std::to_string(fake::free_bytes(volume)) + ";";
  for (const std::string &line : fake::tree(volume)) {
    kept += std::to_string(line.size()) + ":" + line;
  }
  return kept;
}

void bring_back_fake(const std::string &volume, const std::string &kept)
{
  std::vector<std::string> lines;
  fake::VolumeOptions options;
  options.fat = false;
  size_t at = kept.find(';');
  std::sscanf(kept.c_str(), "%llu %llu",
              reinterpret_cast<unsigned long long *>(&options.cluster_size),
              reinterpret_cast<unsigned long long *>(&options.free_bytes));
  at++;
  while (at < kept.size()) {
    const size_t colon = kept.find(':', at);
    const size_t size = std::stoul(kept.substr(at, colon - at));
    lines.push_back(kept.substr(colon + 1, size));
    at = colon + 1 + size;
  }
  fake::add_volume(volume, lines, options);
}

EFI_HANDLE add_fake_volume(const std::string &volume, const std::vector<std::string> &lines,
                           const fake::VolumeOptions &options)
{
  return fake::add_volume(volume, lines, options);
}

void register_fake_file_system()
{
  file_systems().insert(file_systems().begin(),
                        FileSystem{"fake", add_fake_volume, fake::tree, keep_fake, bring_back_fake});
}

}  // namespace

void register_file_system(const FileSystem &file_system)
{
  file_systems().push_back(file_system);
}

EFI_HANDLE add_volume(const std::string &volume, const std::vector<std::string> &lines,
                      const fake::VolumeOptions &options)
{
  return current_fs->add_volume(volume, lines, options);
}

}  // namespace sweep

namespace sweep {
namespace {

struct Row {
  std::string name;
  Totals totals;
};

// Each unit in a process of its own, so many at a time: the output goes
// to a file of its own, read back in order.
void sweep_in_parallel(const std::vector<Unit> &units, bool verbose, unsigned jobs,
                       std::vector<Row> *rows, std::vector<size_t> *row_of, Totals *totals)
{
  struct Child {
    pid_t pid = 0;
    FILE *out = nullptr;
    int status = 0;
    bool ended = false;
  };
  std::vector<Child> children(units.size());
  size_t started = 0;
  size_t running = 0;
  size_t reaped = 0;
  auto reap_one = [&] {
    int status;
    const pid_t pid = ::wait(&status);
    // Only the part still running: an ended one's pid may have come again.
    for (size_t i = 0; i < started; i++) {
      if (children[i].pid == pid && !children[i].ended) {
        children[i].ended = true;
        children[i].status = status;
        if (show_progress) {
          std::fprintf(stderr, "%zu of %zu parts done: %s\n", ++reaped, units.size(),
                       (*rows)[(*row_of)[i]].name.c_str());
        }
      }
    }
    running--;
  };
  while (started < units.size()) {
    if (running == jobs) {
      reap_one();
    }
    Child &c = children[started];
    c.out = std::tmpfile();
    std::fflush(stdout);
    c.pid = ::fork();
    if (c.pid == 0) {
      ::dup2(fileno(c.out), 1);
      Totals own;
      sweep_unit(units[started], verbose, &own);
      std::printf("@@ %llu %llu %llu %llu %llu %llu %llu %llu\n",
                  static_cast<unsigned long long>(own.runs),
                  static_cast<unsigned long long>(own.faults),
                  static_cast<unsigned long long>(own.cuts),
                  static_cast<unsigned long long>(own.violations),
                  static_cast<unsigned long long>(own.known),
                  static_cast<unsigned long long>(own.fsck_findings),
                  static_cast<unsigned long long>(own.lost_images),
                  static_cast<unsigned long long>(own.lost_most));
      std::fflush(stdout);
      ::_exit(0);
    }
    started++;
    running++;
  }
  while (running > 0) {
    reap_one();
  }
  for (size_t i = 0; i < units.size(); i++) {
    Child &c = children[i];
    Totals &row = (*rows)[(*row_of)[i]].totals;
    std::rewind(c.out);
    char line[8192];
    bool counted = false;
    while (std::fgets(line, sizeof(line), c.out) != nullptr) {
      unsigned long long runs, faults, cuts, violations, known_ones, fsck_findings, lost_images,
          lost_most;
      if (std::sscanf(line, "@@ %llu %llu %llu %llu %llu %llu %llu %llu", &runs, &faults, &cuts,
                      &violations, &known_ones, &fsck_findings, &lost_images, &lost_most) == 8) {
        row.lost_images += lost_images;
        row.lost_most = std::max<uint64_t>(row.lost_most, lost_most);
        row.fsck_findings += fsck_findings;
        row.runs += runs;
        row.faults += faults;
        row.cuts += cuts;
        row.violations += violations;
        row.known += known_ones;
        counted = true;
      } else {
        std::fputs(line, stdout);
      }
    }
    std::fclose(c.out);
    if (!counted || !WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0) {
      std::printf("VIOLATION %s [%s]: the sweep of this part died (status 0x%x)\n",
                  units[i].scenario->name.c_str(), units[i].fs->name.c_str(), c.status);
      row.violations++;
    }
  }
  for (const Row &r : *rows) {
    totals->runs += r.totals.runs;
    totals->faults += r.totals.faults;
    totals->cuts += r.totals.cuts;
    totals->violations += r.totals.violations;
    totals->known += r.totals.known;
    totals->fsck_findings += r.totals.fsck_findings;
    totals->lost_images += r.totals.lost_images;
    totals->lost_most = std::max(totals->lost_most, r.totals.lost_most);
  }
}

}  // namespace
}  // namespace sweep

int main(int argc, char **argv)
{
  std::string filter;
  std::string fs_filter;
  bool verbose = false;
  unsigned jobs = 1;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-k") == 0 && i + 1 < argc) {
      filter = argv[++i];
    } else if (std::strcmp(argv[i], "-f") == 0 && i + 1 < argc) {
      fs_filter = argv[++i];
    } else if (std::strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else if (std::strcmp(argv[i], "-s") == 0) {
      sweep::show_screens = true;
    } else if (std::strcmp(argv[i], "-c") == 0) {
      sweep::clean_only = true;
    } else if (std::strcmp(argv[i], "-p") == 0) {
      sweep::show_progress = true;
    } else if (std::strcmp(argv[i], "--short") == 0) {
      sweep::short_form = true;
    } else if (std::strcmp(argv[i], "-j") == 0 && i + 1 < argc) {
      jobs = static_cast<unsigned>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: %s [-k TEXT] [-f FILE_SYSTEM] [-j JOBS] [-v] [-s] [-c] [-p] [--short]\n",
                   argv[0]);
      return 2;
    }
  }
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    ::signal(s, sweep::name_the_crash);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  sweep::register_fake_file_system();
  std::printf("fault sweep%s: every firmware call of each entry point failing, once, for good "
              "and twice; the power cut after every change and every block write; the next start "
              "after each run\n",
              sweep::short_form ? " (short)" : "");
  if (const char *step = std::getenv("FAULTS_SECOND_CUT_STEP")) {
    sweep::full_second_cut_step = std::max<uint64_t>(1, std::strtoull(step, nullptr, 10));
  }
  if (sweep::short_form) {
    const uint64_t thin = std::max(1u, sweep::kShortFullCores / std::max(1u, jobs));
    sweep::short_block_step = sweep::kShortBlockStep * thin;
    sweep::short_call_step = sweep::kShortCallStep * thin;
    sweep::short_file_call_step = thin;
    sweep::short_second_cut_step = sweep::kShortSecondCutStep * thin;
    // FAULTS_OFFSET repeats a run's choice of block cuts (with as many jobs).
    const char *offset = std::getenv("FAULTS_OFFSET");
    sweep::short_offset = offset != nullptr ? std::strtoull(offset, nullptr, 10)
                                            : static_cast<uint64_t>(::time(nullptr));
    sweep::short_offset %= sweep::short_block_step * sweep::short_call_step;
    std::printf("samples: one block cut in %llu, one failing call in %llu of the whole machines "
                "and in %llu of the others, from offset %llu (FAULTS_OFFSET=%llu with -j %u "
                "repeats them)\n",
                static_cast<unsigned long long>(sweep::short_block_step),
                static_cast<unsigned long long>(sweep::short_call_step),
                static_cast<unsigned long long>(sweep::short_file_call_step),
                static_cast<unsigned long long>(sweep::short_offset),
                static_cast<unsigned long long>(sweep::short_offset), jobs);
  }
  std::vector<sweep::Unit> units;
  std::vector<sweep::Row> rows;
  std::vector<size_t> row_of;
  // Big scenarios in parts, so that all jobs stay busy.
  const unsigned parts = std::max(1u, jobs);
  for (const sweep::FileSystem &fs : sweep::file_systems()) {
    if (!fs_filter.empty() && fs.name != fs_filter) {
      continue;
    }
    for (const sweep::Scenario &s : sweep::all_scenarios()) {
      if ((!filter.empty() && s.name.find(filter) == std::string::npos) ||
          (!s.only_on.empty() && s.only_on != fs.name)) {
        continue;
      }
      rows.push_back({s.name + " [" + fs.name + "]", {}});
      for (unsigned p = 0; p < parts; p++) {
        units.push_back({&s, &fs, p, parts});
        row_of.push_back(rows.size() - 1);
      }
    }
  }
  // The whole machines on FAT take longest: started first, the others fill
  // the gaps at the end.
  std::vector<size_t> order(units.size());
  for (size_t i = 0; i < order.size(); i++) {
    order[i] = i;
  }
  auto weight = [&](size_t i) {
    return (units[i].scenario->next_start ? 2 : 0) + (units[i].fs->name == "fat" ? 1 : 0);
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return weight(a) > weight(b); });
  std::vector<sweep::Unit> sorted_units;
  std::vector<size_t> sorted_rows;
  for (size_t i : order) {
    sorted_units.push_back(units[i]);
    sorted_rows.push_back(row_of[i]);
  }
  sweep::Totals totals;
  sweep::sweep_in_parallel(sorted_units, verbose, std::max(1u, jobs), &rows, &sorted_rows,
                           &totals);
  size_t name_width = 72;
  for (const sweep::Row &r : rows) {
    name_width = std::max(name_width, r.name.size());
  }
  for (const sweep::Row &r : rows) {
    std::printf("  %-*s %7llu runs %7llu faults %5llu power cuts %4llu violations\n",
                static_cast<int>(name_width), r.name.c_str(), static_cast<unsigned long long>(r.totals.runs),
                static_cast<unsigned long long>(r.totals.faults),
                static_cast<unsigned long long>(r.totals.cuts),
                static_cast<unsigned long long>(r.totals.violations));
  }
  if (totals.violations > sweep::kShownViolations) {
    std::printf("(%llu more violations not shown)\n",
                static_cast<unsigned long long>(totals.violations - sweep::kShownViolations));
  }
  if (totals.fsck_findings > 0) {
    std::printf("%llu images left by a power cut between block writes have fsck.fat findings "
                "(FSCK lines show some)\n",
                static_cast<unsigned long long>(totals.fsck_findings));
  }
  if (totals.lost_images > 0) {
    std::printf("%llu runs left clusters that no name reaches after their starts (at most %llu "
                "in one): room lost, allowed\n",
                static_cast<unsigned long long>(totals.lost_images),
                static_cast<unsigned long long>(totals.lost_most));
  }
  if (totals.known > 0) {
    std::printf("%llu known violations, left to mends under way or reported (-v lists them)\n",
                static_cast<unsigned long long>(totals.known));
  }
  std::printf("%llu runs, %llu faults, %llu power cuts, %llu violations\n",
              static_cast<unsigned long long>(totals.runs),
              static_cast<unsigned long long>(totals.faults),
              static_cast<unsigned long long>(totals.cuts),
              static_cast<unsigned long long>(totals.violations));
  return totals.violations == 0 && !rows.empty() ? 0 : 1;
}
