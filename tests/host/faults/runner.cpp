// The runs of one scenario: the clean run, then each fault and power cut in
// turn, each followed by the next start where the scenario has one; what
// each left is handed to the oracle (oracle.cpp) and its problems reported.
#include <algorithm>
#include <cstdio>

#include <signal.h>
#include <unistd.h>

#include "fake/driver.h"
#include "fake/file_system.h"
#include "fake/images.h"
#include "faults/sweep_parts.h"
#include "fresh_program_state.h"
#include "esp/pe_version.h"

using fake::Call;

namespace sweep {

// The file system being swept.
const FileSystem *current_fs = nullptr;

// The list is a static inside the function, so it is built on the first call. A Register object in
// another source file can therefore add to it during static initialisation, whatever order the
// files are initialised in. Adding may move the elements, so take pointers into it only once the
// adding is over.
std::vector<Scenario> &all_scenarios()
{
  static std::vector<Scenario> list;
  return list;
}

// The search for second faults in sweep_unit passes over these calls, so a failing keyboard call
// is tried as a first fault but not on top of another.
bool is_input_call(Call call)
{
  return call == Call::WaitForEvent || call == Call::CheckEvent ||
         call == Call::ConInReset || call == Call::ConInReadKeyStroke ||
         call == Call::ConInExReadKeyStrokeEx;
}

// Passed over as second faults, like the input calls. ConOutOutputString also marks, in
// print_buffer, the allocation before it as the print library's.
bool is_output_call(Call call)
{
  return call == Call::ConOutOutputString || call == Call::ConOutSetMode ||
         call == Call::ConOutReset || call == Call::ConOutClearScreen ||
         call == Call::ConOutSetAttribute || call == Call::ConOutSetCursorPosition ||
         call == Call::ConOutEnableCursor;
}

// A status that is not in the table comes back as the hexadecimal of its low 32 bits, at most ten
// characters, which text has room for.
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

// The names are found by the enum's value, so their order must follow Outcome::End. A value added
// there needs its name at the same place here.
const char *end_name(Outcome::End end)
{
  static const char *const names[] = {"returned",        "halted", "reset",
                                      "handed off",      "ran out of keys",
                                      "hung",            "made a bad call",
                                      "threw",           "lost its power"};
  return names[end];
}

// Called through on_dry when the program wants a key and none is left. The next line of the
// dialogue is typed only if the screen ends with its prompt; otherwise the step stays where it is,
// so the script can resume later if a fault led the program through other prompts first.
void User::answer()
{
  fake::Firmware &f = fake::fw();
  const std::string screen = f.console.ascii();
  if (step < dialogue->size() && ends_with(screen, (*dialogue)[step].prompt)) {
    f.keys.type((*dialogue)[step++].keys);
    return;
  }
  // Improvised answers are limited to 64 in a run, because a program that keeps asking would
  // otherwise be answered for ever. After that nothing is typed. The count starts afresh with the
  // new User that run_once makes.
  if (++backing_out > 64) {
    return;
  }
  if (ends_with(screen, "Type 1..7 to select option: ")) {
    f.keys.type("7<ENTER>");
  } else if (ends_with(screen, "Enter password (or press ESC to enter menu): ")) {
    // The password is read from the driver at this moment, so one that was changed earlier in the
    // run is answered correctly.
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
// Global because the on_dry callback captures nothing and reaches it by name. It holds a pointer
// to the scenario's dialogue, so the scenario must outlive the run.
User user;

// The stick's bootloader recovery over the machine before the run, once
// started: what a recovery that the run did not disturb leaves.
Start before_repair;

namespace {

// Every status each call can really return, as the UEFI specification
// lists them; calls that cannot fail, or whose "failure" is normal flow
// (CheckEvent's EFI_NOT_READY), are not swept.
std::vector<EFI_STATUS> statuses_of(Call call)
{
  // The order within a list matters: a double fault uses only the first status of its second call,
  // while first faults and persistent ones go through the whole list.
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
      // A warning, not an error: EFI_ERROR() is false for it, so a caller testing only with that
      // macro takes the delete for a success.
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
    // An empty list keeps a call out of the sweep altogether: the loop over its statuses does
    // nothing, and the search for second faults skips it.
    default:
      return {};
  }
}

// The allocations alive once the set-up is done. Leaks are measured against them, so what the
// scenario itself allocated is not blamed on the program.
std::set<void *> pool_at_start;
// Set by the boot manager's image and cleared at the start of a run. It tells run_once that
// at_hand_off was really filled in.
bool handed_off = false;
// The leaks as they stood when the next image got control. Taken later, after the exception has
// unwound the program, the count could differ.
Leaks at_hand_off;

// What crashes in a run is named before the process dies.
std::string current_run;

// The print library's own buffer (EDK II's UefiLib, PcdUefiLibMaxPrintBufferSize
// of 320 characters and the terminator): used unchecked, so never failed.
const size_t kPrintBufferBytes = (320 + 1) * sizeof(CHAR16);

// The faults of one run.
struct Fault {
  // The default, None, makes Fault{} the clean run. Cut, BlockCut and Wipe are power cuts, and
  // sweep_unit counts them as cuts and not as faults.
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

// Builds a machine, arms the fault, runs the program and copies what is left into the Outcome
// before the machine is destroyed. before and before_kept may be null; when given, they receive
// the machine as it stood after the set-up and before the program's first call.
Outcome run_once(const Scenario &scenario, World *before, Kept *before_kept, const Fault &fault,
                 uint64_t hang_limit)
{
  // All runs share one process, so both the fake firmware and the program's own globals must go
  // back to their first state. Otherwise one run's leftovers would change the next, and call
  // numbers from the clean run would no longer fit.
  fake::reset_firmware();
  fresh_program_state();
  handed_off = false;
  at_hand_off = {};
  fake::Firmware &f = fake::fw();
  fake::assertions_enabled = false;
  // Seconds pass quickly: the five-second wait is a handful of polls.
  f.clock.advance_per_read_us = 250000;
  // The set-up comes before any fault is armed, so it cannot be hit by one.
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
  // The total, the counts by kind and the trace start from zero together. That is what makes
  // trace[n - 1] the call with number n, the number a fault is later aimed with.
  std::fill(std::begin(f.faults.counts), std::end(f.faults.counts), 0);
  f.faults.tracing = true;
  f.faults.trace.clear();
  f.faults.details.clear();
  f.faults.change_pending = false;
  f.faults.changes = 0;
  // With the two-byte CHAR16 this is 321 * 2 = 642 bytes. The size is how the fake can tell this
  // buffer's allocation from others.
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
      // Two separate rules: the first fault goes by its number among all calls, the second by its
      // number among calls of its own kind. The second is thus aimed from the trace of the run
      // that had only the first.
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
  // An end other than a plain return arrives as an exception: a ScenarioEnd for those the fake
  // raises, anything else derived from std::exception as Threw. out.status keeps a meaning only
  // for Returned.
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
  // With five changes and a cut after the fifth, no later call may find the machine dead and the
  // program may even return. Comparing the counts, 5 == 5, still makes it a power cut.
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
    // Tells the later judging that the whole variable store went, not just the variable being
    // written.
    out.nvram_lost = true;
  }
  // The file system's own check runs only after a cut between blocks, and only where there is one.
  // It must come while the fake disk still exists.
  if (fault.mode == Fault::BlockCut && current_fs->judge != nullptr) {
    out.fsck = current_fs->judge("ESP");
  }
  // Everything is disarmed before the snapshot, or reading the machine back could itself fail or
  // find it dead. Calls are numbered from 1, so number 0 matches none.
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
  // A run that handed off is judged by the leaks at that moment; any other end by what is still
  // allocated now.
  out.leaks = out.end == Outcome::HandedOff && handed_off ? at_hand_off : leaks(pool_at_start);
  out.trace = f.faults.trace;
  out.details = f.faults.details;
  // The machine is kept only where a later start will be made from it.
  if (scenario.next_start || scenario.put_right_after) {
    out.kept = keep_machine(scenario);
  }
  // f refers to this firmware and must not be used from here on; what the caller needs is already
  // in out.
  fake::destroy_firmware();
  return out;
}

const size_t kShownFsckFindings = 5;

// The print library's buffer: an allocation right before an output.
bool print_buffer(const std::vector<Call> &trace, uint64_t n)
{
  return trace[n - 1] == Call::AllocatePool && n < trace.size() &&
         trace[n] == Call::ConOutOutputString;
}

// In the short form only a first fault in one of these calls is followed by second faults, as the
// failures most likely to leave the disk half changed.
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
  // The last test relies on the order of the enum: the driver's calls must stand together from
  // DrvIsPasswordRequired up to Count. A call of another sort added in that range would be swept
  // as persistent too.
  return changes_or_reads_the_disk(call) || call == Call::OpenVolume ||
         call == Call::AllocatePool || call == Call::LoadImage ||
         (call >= Call::DrvIsPasswordRequired && call < Call::Count);
}

}  // namespace

// The signal may come in the middle of malloc or printf, so only write() is used and nothing is
// allocated. The default action is then restored and the signal raised again, so the process still
// dies of it and its parent sees the true cause.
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

// The clean run comes first because it supplies the lists to sweep: its calls, changes, long
// variable writes and block writes. Each unit takes the share of them that its part number
// selects, so the units of a scenario must have the same parts and differ in part, from 0 to parts
// - 1.
void sweep_unit(const Unit &unit, bool verbose, Totals *totals)
{
  const Scenario &scenario = *unit.scenario;
  current_fs = unit.fs;
  const std::string row = scenario.name + " [" + unit.fs->name + "]";
  World before;
  Kept before_kept;
  current_run = row + ", clean run";
  // There is no trace yet to derive a limit from, so the clean run gets a large fixed one.
  Outcome clean = run_once(scenario, &before, &before_kept, Fault{}, 5000000);
  Start before_start;
  before_repair = Start{};
  if (scenario.next_start) {
    start_twice(&clean);
    before_start = next_start(before_kept);
    if (scenario.stick) {
      // The recovery works on the files the next start left, so start_twice must have filled in
      // clean.start before this.
      clean.repair = repair_from_stick(scenario, clean.start.after);
      before_repair = repair_from_stick(scenario, before_start.after);
    }
  } else if (scenario.put_right_after) {
    clean.start = put_right_start(clean.kept);
    before_start = put_right_start(before_kept);
  }
  // Splits the problems into known ones, which are counted and shown only when verbose, and
  // violations. The screen and the files are printed once after the list, and only if at least one
  // violation was printed.
  auto report = [&](const std::string &run_name, const std::vector<std::string> &problems,
                    const Outcome *run) {
    bool shown = false;
    for (const std::string &p : problems) {
      // Without a run nothing is excused as known.
      const Known *k = run != nullptr ? known(p, scenario) : nullptr;
      if (k != nullptr) {
        totals->known++;
        if (verbose) {
          std::printf("KNOWN (%s) %s: %s\n", k->why, run_name.c_str(), p.c_str());
        }
        continue;
      }
      // Printing stops at the limit but counting goes on, so the total stays true.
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
        // The run's own next start is shown whenever it took place. The three recoveries are for
        // comparing with each other, so they are left out unless this run had one.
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
  // Every part needs the clean run for its lists, but only part 0 counts and judges it; otherwise
  // its problems would be reported once per part.
  if (unit.part == 0) {
    totals->runs++;
    // The clean run is compared with itself here; its end, status and screen are tested separately
    // below.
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
    // For a scenario without enough room the expectation turns round: the clean run must tell of a
    // failure, and silence is the problem.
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
    report(current_run, problems, &clean);
  }
  if (clean_only) {
    return;
  }
  // A faulted run may take longer than the clean one, through retries and menus, but not without
  // end. A clean run of 1000 calls allows 1000 * 4 + 20000 = 24000.
  const uint64_t hang_limit = clean.trace.size() * 4 + 20000;
  // Makes one faulted run with its next start, counts it and reports it. current_run must be set
  // before the call, as both the report and the crash message use it. The Outcome is returned so
  // that the caller can look for second faults in its trace.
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
    // A double fault counts as two, a power cut as none here and as one cut below.
    totals->faults += fault.mode == Fault::Double ? 2 : power_cut ? 0 : 1;
    totals->cuts += power_cut ? 1 : 0;
    if (verbose) {
      std::printf("  %s: %s, %s%s\n", current_run.c_str(), end_name(run.end),
                  status_name(run.status).c_str(),
                  scenario.next_start ? ("; next start: " + run.start.text).c_str() : "");
    }
    report(current_run, check(scenario, before, before_start, clean, run, unseen, lied), &run);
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
          // A last line without a line feed ends at the end of the text; at then moves past it and
          // the loop stops.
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
      // The product scatters the chosen write over the range, and the 1 + keeps it within 1 to
      // writes. With an offset of 0, a first cut after block write 1 and 10 writes in the start,
      // it is 1 + 2654435761 % 10 = 2.
      const uint64_t first_j =
          short_form ? 1 + (short_offset + fault.block_cut_after * 2654435761u) % writes : 1;
      const uint64_t last_j = short_form ? first_j : writes;
      const std::string first_run = current_run;
      for (uint64_t j = first_j; j <= last_j; j++) {
        current_run = first_run + ", its next start cut after block write " + std::to_string(j) +
                      " of " + std::to_string(run.start.block_writes);
        // Starts again from what the first cut left for each j, so one second cut does not build
        // on another.
        const Start cut_start = next_start(run.kept, j);
        // If the power did not go at that write, there is no second cut to judge.
        if (!cut_start.cut) {
          continue;
        }
        // The copy keeps what the first cut left. The recovery and the second start are cleared
        // because they belong to the start that was not interrupted.
        Outcome again = run;
        again.repair = Start{};
        again.second = Start{};
        again.start = next_start(cut_start.after);
        // Another start is needed only if this one changed something, to see what it makes of
        // those changes.
        if (again.start.ran && again.start.changed) {
          again.second = next_start(again.start.after);
        }
        totals->runs++;
        totals->cuts++;
        report(current_run, check(scenario, before, before_start, clean, again, false, false),
               &again);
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
  // The offset moves the sample, so different offsets reach different calls. With a step of 7 and
  // an offset of 10 the first is 1 + 10 % 7 = 4, followed by 11, 18 and so on.
  const uint64_t call_first = 1 + short_offset % call_step;
  for (uint64_t n = 1; n <= trace.size(); n++) {
    const Call call = trace[n - 1];
    // Counted before the call may be skipped: a persistent fault is aimed by the number among all
    // calls of its kind, not among the sampled ones.
    const uint64_t nth = ++of_kind[static_cast<unsigned>(call)];
    // The parts share out the sampled calls, not the raw numbers. With first 4, step 7 and three
    // parts, call 4 goes to part 0, 11 to part 1, 18 to part 2 and 25 to part 0 again. Testing n <
    // call_first first also keeps the unsigned subtraction from wrapping.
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
      // Both answers can be read from the clean trace, since the faulted run makes the same calls
      // up to number n.
      const bool unseen = fault_unseen(trace, clean.details, n, status);
      const bool lied = absent(trace, clean.details, n, status);
      const Outcome first = one(once, unseen, lied);
      // The failure path: from where the faulted run leaves the clean one.
      if (short_form && !changes_or_reads_the_disk(call)) {
        continue;
      }
      // Index n is the call after the faulted one. If the clean run is A B C D and failing call 2
      // gives A B C X, i goes from 2 to 3 and X is the first candidate. Calls the two runs still
      // share are left to their own turn as first faults.
      size_t i = n;
      while (i < first.trace.size() && i < trace.size() && first.trace[i] == trace[i]) {
        i++;
      }
      // Counts each kind up to the point where the runs part, so that second_nth is a number from
      // the start of the run, as the rule in the fake counts it.
      std::vector<uint64_t> first_of_kind(static_cast<unsigned>(Call::Count), 0);
      for (size_t j = 0; j < i && j < first.trace.size(); j++) {
        first_of_kind[static_cast<unsigned>(first.trace[j])]++;
      }
      size_t seconds = 0;
      // Only calls that are really failed use up the allowance; skipped ones do not, so a long
      // stretch of output does not hide the handling behind it.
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
        // One status for each second call, the first listed, keeps the number of pairs down.
        twice.second_status = statuses_of(second)[0];
        current_run = row + ", " + where + " failing with " + status_name(status) + ", then " +
                      fake::call_name(second) + " (call " + std::to_string(i + 1) +
                      " of the failure's run) with " + status_name(twice.second_status);
        // The second fault is looked up in the first fault's trace, because that is the run it
        // happens in. One fault that is unseen, or lied about, marks the pair.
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
  // The last change is included: the power then goes when all the changes are made but the program
  // may not have finished. With three parts, part 1 takes changes 1, 4, 7 and part 0 takes 3, 6,
  // 9.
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
  // The sample starts within the first step, shifted by the offset as for the calls. The full form
  // starts at 1 and takes each write.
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

// A static object of this type adds a file's scenarios before main runs. The vector that make
// returns lives until the loop ends, so its elements can be moved out.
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

// Built on first use for the same reason as the list of scenarios: registrations may come from
// static objects in other files.
std::vector<FileSystem> &file_systems()
{
  static std::vector<FileSystem> list;
  return list;
}

// Adding may move the elements, so a FileSystem pointer such as current_fs must be taken after the
// last registration.
void register_file_system(const FileSystem &file_system)
{
  file_systems().push_back(file_system);
}

// Lets a scenario's set-up be written once and run on each file system. sweep_unit must have set
// current_fs before this; until then it is null.
EFI_HANDLE add_volume(const std::string &volume, const std::vector<std::string> &lines,
                      const fake::VolumeOptions &options)
{
  return current_fs->add_volume(volume, lines, options);
}

}  // namespace sweep
