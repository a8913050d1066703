// The fault sweep's runner and checks; the scenarios are in scenarios_*.cpp.
//
//   fault_sweep [-k TEXT] [-j JOBS] [-v] [-s]
//     TEXT picks scenarios by name; JOBS scenarios run at a time, each in a
//     process of its own; -v lists every run; -s shows the screen of each
//     run with a violation
//
// Prints the number of runs, of injected faults and of violations; exits 1
// on any violation.
#include "faults/sweep.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "fake/driver.h"
#include "fake/file_system.h"
#include "fake/images.h"
#include "fresh_program_state.h"
#include "load_option_builder.h"
#include "preboot/program_state.h"
#include "preboot/windows_loader.h"

using fake::Call;

namespace sweep {

namespace {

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

// Faults after which nobody can be told, or the program cannot tell that
// anything failed, so that only the checks that hold whatever it then does
// apply: a failed key read is a key the user never typed (the keyboard's
// protocol is looked up right before each wait); a failed output is a line
// the user never saw, and answered otherwise; EFI_NOT_FOUND says that the
// thing looked for is not there.
bool fault_unseen(const std::vector<Call> &trace, uint64_t n, EFI_STATUS status)
{
  const Call call = trace[n - 1];
  if (is_input_call(call) || is_output_call(call) || status == EFI_NOT_FOUND) {
    return true;
  }
  return call == Call::HandleProtocol && n < trace.size() && is_input_call(trace[n]);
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
    for (const std::string &line : fake::tree(volume)) {
      w.trees += volume + ":" + without_backup_time(line) + "\n";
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
  l.files = fake::leaked_files({esp_root, rescue_root});
  return l;
}

std::set<void *> pool_at_start;
bool handed_off = false;
Leaks at_hand_off;

struct Outcome {
  enum End { Returned, Halted, Reset, HandedOff, KeysRanDry, Hang, BadCall, Threw } end;
  std::string end_text;
  EFI_STATUS status = EFI_SUCCESS;
  World world;
  std::string screen;
  std::vector<std::string> pool_errors;
  std::vector<std::string> bare_line_feeds;
  Leaks leaks;
  std::vector<Call> trace;
};

const char *end_name(Outcome::End end)
{
  static const char *const names[] = {"returned", "halted", "reset", "handed off",
                                      "ran out of keys", "hung", "made a bad call", "threw"};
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
      // The forced change, which ESC only restarts.
      f.keys.type("Another-pw3<ENTER>");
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

Outcome run_once(const Scenario &scenario, World *before, uint64_t fail_at, EFI_STATUS status,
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
  pool_at_start.clear();
  for (const auto &entry : f.pool.live) {
    pool_at_start.insert(entry.first);
  }
  // Calls made by the set-up do not count.
  f.faults.total = 0;
  std::fill(std::begin(f.faults.counts), std::end(f.faults.counts), 0);
  f.faults.tracing = fail_at == 0;
  f.faults.fail_nth_call(fail_at, status);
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
    }
  } catch (const std::exception &e) {
    out.end = Outcome::Threw;
    out.end_text = e.what();
  }
  f.faults.fail_nth_call(0, EFI_SUCCESS);
  out.world = snapshot(scenario);
  out.screen = f.console.ascii();
  out.pool_errors = f.pool.errors;
  out.bare_line_feeds = f.console.bare_line_feeds;
  out.leaks = out.end == Outcome::HandedOff && handed_off ? at_hand_off : leaks(pool_at_start);
  out.trace = f.faults.trace;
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
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Words that tell the user something did not happen.
bool tells_failure(const std::string &line)
{
  static const char *const words[] = {"rror", "Invalid", "invalid", "not found", "failed",
                                      "Can't", "can't", "cannot", "Interrupted"};
  for (const char *w : words) {
    if (line.find(w) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A line of the run's screen that the clean run did not show, telling of a
// failure; or the rescue main menu where the clean run never came to it.
bool screen_tells_failure(const std::string &screen, const std::string &clean,
                          bool other_road = true)
{
  const char main_menu[] = "---------------------------- Main menu -----------------------------";
  if (other_road && screen.find(main_menu) != std::string::npos &&
      clean.find(main_menu) == std::string::npos) {
    return true;
  }
  std::multiset<std::string> clean_lines;
  for (const std::string &l : lines_of(clean)) {
    clean_lines.insert(l);
  }
  for (const std::string &l : lines_of(screen)) {
    auto it = clean_lines.find(l);
    if (it != clean_lines.end()) {
      clean_lines.erase(it);
    } else if (tells_failure(l)) {
      return true;
    }
  }
  return false;
}


std::string describe_bytes(const std::string *bytes)
{
  if (bytes == nullptr) {
    return "missing";
  }
  return std::to_string(bytes->size()) + " bytes";
}

// Every check of one run; the problems found, one line each.
std::vector<std::string> check(const Scenario &scenario, const World &before,
                               const Outcome &clean, const Outcome &run, bool unseen)
{
  std::vector<std::string> problems;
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
  // A halted program never frees anything; everywhere else all must be back.
  if (run.end != Outcome::Halted) {
    if (!run.leaks.pool.empty()) {
      problems.push_back("pool leaked:\n" + run.leaks.pool);
    }
    if (!run.leaks.files.empty()) {
      problems.push_back("file handles left open:\n" + run.leaks.files);
    }
  }

  // Each file either as it was or as the clean run left it.
  std::set<std::string> paths;
  // Files the run made beside them (a copy left by a failure) lose nothing.
  for (const auto *w : {&before, &clean.world}) {
    for (const auto &entry : w->files) {
      paths.insert(entry.first);
    }
  }
  auto find = [](const std::map<std::string, std::string> &m,
                 const std::string &key) -> const std::string * {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
  };
  for (const std::string &path : paths) {
    const std::string *was = find(before.files, path);
    const std::string *meant = find(clean.world.files, path);
    const std::string *is = find(run.world.files, path);
    auto same = [](const std::string *a, const std::string *b) {
      return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && *a == *b);
    };
    if (same(is, was) || same(is, meant)) {
      continue;
    }
    std::string what = is == nullptr ? "is missing"
                       : (was != nullptr && is->size() < was->size()) ||
                               (meant != nullptr && is->size() < meant->size())
                           ? "is truncated"
                           : "holds other bytes";
    problems.push_back(path + " " + what + " (" + describe_bytes(is) + "; it held " +
                       describe_bytes(was) + ", the clean run left " + describe_bytes(meant) +
                       ")");
  }
  std::set<std::string> names;
  for (const auto *w : {&before, &clean.world}) {
    for (const auto &entry : w->nvram) {
      names.insert(entry.first);
    }
  }
  // BootOrder may be written more than once in a run: what counts is that
  // every entry meant to stay is still listed.
  if (before.has_boot_order && clean.world.has_boot_order) {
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
    if (name.rfind("BootOrder ", 0) == 0) {
      continue;
    }
    const std::string *was = find(before.nvram, name);
    const std::string *meant = find(clean.world.nvram, name);
    const std::string *is = find(run.world.nvram, name);
    auto same = [](const std::string *a, const std::string *b) {
      return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && *a == *b);
    };
    if (!same(is, was) && !same(is, meant)) {
      problems.push_back("variable " + name + (is == nullptr ? " is missing" : " holds other data"));
    }
  }

  // Not all done: the user must be told, by a message or by the status
  // that the menu shows. What was told is enough; a success line for the
  // part that did work may stand beside it.
  const bool complete = run.end == clean.end && (scenario.purpose
                                                    ? run.world.purpose == clean.world.purpose
                                                    : run.world == clean.world);
  if (!complete && !unseen) {
    const bool status_shown =
        run.end == Outcome::Returned && EFI_ERROR(run.status) && run.status != EFI_ABORTED;
    if (!status_shown && run.end != Outcome::Halted &&
        !screen_tells_failure(run.screen, clean.screen)) {
      problems.push_back(std::string("did not do all it should, and said nothing (") +
                         end_name(run.end) + ", " + status_name(run.status) + ")");
    }
  }
  return problems;
}

struct Totals {
  uint64_t runs = 0;
  uint64_t faults = 0;
  uint64_t violations = 0;
  uint64_t violating_runs = 0;
};

const size_t kShownViolations = 400;

bool show_screens = false;

void sweep_scenario(const Scenario &scenario, bool verbose, Totals *totals)
{
  World before;
  current_run = scenario.name + ", clean run";
  const Outcome clean = run_once(scenario, &before, 0, EFI_SUCCESS, 5000000);
  totals->runs++;
  uint64_t runs = 1;
  uint64_t violations = 0;
  auto report = [&](const std::string &run_name, const std::vector<std::string> &problems) {
    if (problems.empty()) {
      return;
    }
    totals->violating_runs++;
    for (const std::string &p : problems) {
      if (totals->violations < kShownViolations) {
        std::printf("VIOLATION %s: %s\n", run_name.c_str(), p.c_str());
      }
      totals->violations++;
      violations++;
    }
  };
  // The clean run must already be sound.
  {
    std::vector<std::string> problems = check(scenario, before, clean, clean, false);
    if (clean.end != Outcome::Returned && clean.end != Outcome::HandedOff &&
        clean.end != Outcome::Reset) {
      problems.push_back(std::string("the clean run ") + end_name(clean.end) + ": " +
                         clean.end_text);
    }
    if (clean.end == Outcome::Returned && clean.status != scenario.clean_status) {
      problems.push_back("the clean run returned " + status_name(clean.status) + ", not " +
                         status_name(scenario.clean_status));
    }
    if (screen_tells_failure(clean.screen, "", false)) {
      problems.push_back("the clean run tells of a failure");
    }
    if (show_screens) {
      std::printf("--- screen of %s:\n%s\n--- end of screen\n", current_run.c_str(),
                  clean.screen.c_str());
    }
    report(current_run, problems);
  }
  const uint64_t hang_limit = clean.trace.size() * 4 + 20000;
  for (uint64_t n = 1; n <= clean.trace.size(); n++) {
    const Call call = clean.trace[n - 1];
    // AsciiPrint's own buffer (EDK II's UefiLib) is not the program's to
    // check: the library asserts on it and, built without assertions,
    // prints through a null pointer.
    if (call == Call::AllocatePool && n < clean.trace.size() &&
        clean.trace[n] == Call::ConOutOutputString) {
      continue;
    }
    for (EFI_STATUS status : statuses_of(call)) {
      current_run = scenario.name + ", " + fake::call_name(call) + " (call " +
                    std::to_string(n) + " of " + std::to_string(clean.trace.size()) +
                    ") failing with " + status_name(status);
      const Outcome run = run_once(scenario, nullptr, n, status, hang_limit);
      totals->runs++;
      totals->faults++;
      runs++;
      if (verbose) {
        std::printf("  %s: %s, %s\n", current_run.c_str(), end_name(run.end),
                    status_name(run.status).c_str());
      }
      const std::vector<std::string> problems =
          check(scenario, before, clean, run, fault_unseen(clean.trace, n, status));
      if (show_screens && !problems.empty() && totals->violations < kShownViolations) {
        std::printf("--- screen of %s:\n%s\n--- end of screen\n", current_run.c_str(),
                    run.screen.c_str());
      }
      report(current_run, problems);
    }
  }
  std::printf("  %-62s %6llu runs, %llu violations\n", scenario.name.c_str(),
              static_cast<unsigned long long>(runs), static_cast<unsigned long long>(violations));
}

}  // namespace

Register::Register(std::vector<Scenario> (*make)())
{
  for (Scenario &s : make()) {
    all_scenarios().push_back(std::move(s));
  }
}

void register_windows_boot_manager(const std::string &path)
{
  fake::register_image_by_path(path, [](const fake::RunningImage &) -> EFI_STATUS {
    handed_off = true;
    at_hand_off = leaks(pool_at_start);
    fake::hand_off("Windows");
  });
}

}  // namespace sweep

namespace sweep {
namespace {

// Each scenario in a process of its own, so many at a time: the output
// goes to a file of its own, read back in the scenarios' order.
void sweep_in_parallel(const std::vector<const Scenario *> &list, bool verbose, unsigned jobs,
                       Totals *totals)
{
  struct Child {
    pid_t pid = 0;
    FILE *out = nullptr;
    int status = 0;
  };
  std::vector<Child> children(list.size());
  size_t started = 0;
  size_t running = 0;
  auto reap_one = [&] {
    int status;
    const pid_t pid = ::wait(&status);
    for (Child &c : children) {
      if (c.pid == pid) {
        c.status = status;
      }
    }
    running--;
  };
  while (started < list.size()) {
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
      sweep_scenario(*list[started], verbose, &own);
      std::printf("@@ %llu %llu %llu\n", static_cast<unsigned long long>(own.runs),
                  static_cast<unsigned long long>(own.faults),
                  static_cast<unsigned long long>(own.violations));
      std::fflush(stdout);
      ::_exit(0);
    }
    started++;
    running++;
  }
  while (running > 0) {
    reap_one();
  }
  for (size_t i = 0; i < list.size(); i++) {
    Child &c = children[i];
    std::rewind(c.out);
    char line[4096];
    bool counted = false;
    while (std::fgets(line, sizeof(line), c.out) != nullptr) {
      unsigned long long runs, faults, violations;
      if (std::sscanf(line, "@@ %llu %llu %llu", &runs, &faults, &violations) == 3) {
        totals->runs += runs;
        totals->faults += faults;
        totals->violations += violations;
        counted = true;
      } else {
        std::fputs(line, stdout);
      }
    }
    std::fclose(c.out);
    if (!counted || !WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0) {
      std::printf("VIOLATION %s: the sweep of this scenario died (status 0x%x)\n",
                  list[i]->name.c_str(), c.status);
      totals->violations++;
    }
  }
}

}  // namespace
}  // namespace sweep

int main(int argc, char **argv)
{
  std::string filter;
  bool verbose = false;
  unsigned jobs = 1;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-k") == 0 && i + 1 < argc) {
      filter = argv[++i];
    } else if (std::strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else if (std::strcmp(argv[i], "-s") == 0) {
      sweep::show_screens = true;
    } else if (std::strcmp(argv[i], "-j") == 0 && i + 1 < argc) {
      jobs = static_cast<unsigned>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [-k TEXT] [-j JOBS] [-v] [-s]\n", argv[0]);
      return 2;
    }
  }
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    ::signal(s, sweep::name_the_crash);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("fault sweep: every firmware call of each entry point failing in turn\n");
  sweep::Totals totals;
  std::vector<const sweep::Scenario *> picked;
  for (const sweep::Scenario &s : sweep::all_scenarios()) {
    if (filter.empty() || s.name.find(filter) != std::string::npos) {
      picked.push_back(&s);
    }
  }
  const size_t scenarios = picked.size();
  if (jobs > 1) {
    sweep::sweep_in_parallel(picked, verbose, jobs, &totals);
  } else {
    for (const sweep::Scenario *s : picked) {
      sweep::sweep_scenario(*s, verbose, &totals);
    }
  }
  if (totals.violations > sweep::kShownViolations) {
    std::printf("(%llu more violations not shown)\n",
                static_cast<unsigned long long>(totals.violations - sweep::kShownViolations));
  }
  std::printf("fault sweep: %zu scenarios, %llu runs, %llu injected faults, %llu violations\n",
              scenarios, static_cast<unsigned long long>(totals.runs),
              static_cast<unsigned long long>(totals.faults),
              static_cast<unsigned long long>(totals.violations));
  return totals.violations == 0 && scenarios > 0 ? 0 : 1;
}
