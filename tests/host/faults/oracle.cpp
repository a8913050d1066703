// The oracle: every check of one run, against the machine before it and
// what the clean run left (README.md of this folder lists the rules).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "faults/sweep_parts.h"
#include "esp/file_primitives.h"

using fake::Call;

namespace sweep {

namespace {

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

}  // namespace

// A line of the run's screen that the clean run did not show, telling of a
// failure; or the rescue main menu where the clean run never came to it.
bool screen_tells_failure(const std::string &screen, const std::string &clean,
                          bool other_road)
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

namespace {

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

}  // namespace

// What a finding is about, where a lie may excuse it (excused_by_lie).
enum class Judged {
  FileAfterStart,           // a file as the next start left it
  FileChanged,              // a file, with no start after the run: there, but other
                            //   bytes or another file's
  FileLost,                 // a file, with no start after the run: missing, or cut
                            //   short and no other file's copy
  Start,                    // where a start after the run got to
  VolumeAfterStart,         // the ESP as the next start left it
  VolumeAfterSecondStart,   // the ESP as the start after it left it
};

// The one excuse of a run in which a lookup said "not there" of a file or
// variable that is there (lied): no program can tell that answer from the
// truth. The program may write a file it was told is not there over the
// one that is, or as a copy of another; the next start acts on a world
// that the run did not see, and may finish what the run left as it saw
// it. A file lost without a start, the second start's volume and all else
// are judged as in any run.
bool excused_by_lie(Judged judged)
{
  switch (judged) {
    case Judged::FileAfterStart:
    case Judged::FileChanged:
    case Judged::Start:
    case Judged::VolumeAfterStart:
      return true;
    case Judged::FileLost:
    case Judged::VolumeAfterSecondStart:
      return false;
  }
  return false;
}

// Every check of one run; the problems found, one line each. For a whole
// machine the files are judged as its next start left them, against the
// states that the run undone or done, each followed by such a start, give.
std::vector<std::string> check(const Scenario &scenario, const World &before,
                               const Start &before_start, const Outcome &clean,
                               Outcome &run, bool unseen, bool lied)
{
  std::vector<std::string> problems;
  // The findings that a lie may excuse come through here.
  auto add = [&](Judged judged, const std::string &problem) {
    if (!(lied && excused_by_lie(judged))) {
      problems.push_back(problem);
    }
  };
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
      add(Judged::FileAfterStart,
          path + " holds the new bytes and the old tail behind them, and the stick's "
                 "bootloader recovery left it " + describe_bytes(repaired) + " (" +
                 run.repair.text + ")");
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
    const bool shorter = is != nullptr && ((was != nullptr && is->size() < was->size()) ||
                                           (meant != nullptr && is->size() < meant->size()));
    const std::string what = is == nullptr ? "is missing"
                             : shorter     ? "is truncated"
                                           : "holds other bytes";
    const Judged judged = started ? Judged::FileAfterStart
                          : is != nullptr && (!shorter || kept_elsewhere(path, *is))
                              ? Judged::FileChanged
                              : Judged::FileLost;
    add(judged, path + " " + what + (started ? " after the next start" : "") + " (" +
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
  // product.
  if (scenario.next_start) {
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
      add(Judged::Start, "the next start" + lost + ": " + run.start.text);
    } else if (run.second.ran && !reaches_windows(run.second)) {
      add(Judged::Start, "the start after the next" + lost + ": " + run.second.text);
    }
    if (run.repair.ran) {
      Kept repaired = run.repair.after;
      const Start after_repair = next_start(repaired);
      if (!reaches_windows(after_repair)) {
        add(Judged::Start, "the start after the stick's bootloader recovery: " + after_repair.text);
      }
    }
  }

  // The volume as each start left it: no two names over one cluster (the
  // next Delete or rewrite of either destroys the other), no name over a
  // free cluster (the next write takes it). Clusters that no name reaches
  // are room lost, nothing more: counted.
  if (current_fs->integrity != nullptr) {
    const struct {
      const char *name;
      const Start *start;
      Judged judged;
    } starts[] = {{"the next start", &run.start, Judged::VolumeAfterStart},
                  {"the start after it", &run.second, Judged::VolumeAfterSecondStart}};
    for (const auto &s : starts) {
      if (!s.start->ran || !s.start->after.has_esp) {
        continue;
      }
      uint64_t lost = 0;
      const std::string found = current_fs->integrity(s.start->after.esp, &lost);
      run.lost_clusters = std::max(run.lost_clusters, lost);
      for (const std::string &line : lines_of(found)) {
        add(s.judged, "the ESP after " + std::string(s.name) + ": " + line);
      }
    }
  }
  return problems;
}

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

// Faults after which nobody can be told, or the program cannot tell that
// anything failed, so that only the checks that hold whatever it then does
// apply: a failed key read is a key the user never typed (the keyboard's
// protocol is looked up right before each wait); a failed output is a line
// the user never saw, and answered otherwise; EFI_NOT_FOUND from a lookup
// says that the thing looked for is not there.
bool fault_unseen(const std::vector<Call> &trace, const std::vector<uint64_t> &details,
                  uint64_t n, EFI_STATUS status)
{
  const Call call = trace[n - 1];
  if (is_input_call(call) || is_output_call(call) || absent(trace, details, n, status)) {
    return true;
  }
  return call == Call::HandleProtocol && n < trace.size() && is_input_call(trace[n]);
}

}  // namespace sweep
