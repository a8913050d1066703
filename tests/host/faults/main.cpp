// The fault sweep's command line, and its parts run in parallel (README.md
// of this folder says what the runs are, the oracle's rules and which file
// holds what).
//
//   fault_sweep [-k TEXT] [-f FILE_SYSTEM] [-j JOBS] [-v] [-s] [-c] [-p] [--short]
//     TEXT picks scenarios by name, FILE_SYSTEM the file system to sweep
//     them on (all: each registered); JOBS parts of the sweep run at a
//     time, each in a process of its own; -v lists every run (and the
//     known violations); -s shows the screen of each run with a violation;
//     -c runs only the clean runs (with -v: what each left); -p prints a
//     line on stderr as each part ends; --short fails fewer calls of each
//     failure's handling and cuts the power after one block write in 64,
//     from an offset taken from the clock or from FAULTS_OFFSET, and printed
//
// Each run: one call failing once, or every call of a kind failing from
// one on, or a call failing and then one of the calls its handling makes,
// or the power gone right after a change to a volume or NVRAM or a block
// write to a FAT disk; each followed by the next start of the machine where
// the scenario has one (and a second where the first changed it).
// Prints a row per scenario and file system, then the runs, faults, power
// cuts and violations; exits 1 on any violation.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "faults/sweep_parts.h"

namespace sweep {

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
