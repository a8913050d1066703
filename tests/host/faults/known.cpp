// Violations left on purpose, each with its reason: a mend under way on
// another branch (remove the entry once it is merged), or a finding
// reported and not mended here. Listed with -v, counted apart, not failed
// on. The list alone is here, so that it is edited alone.
#include "faults/sweep_parts.h"

namespace sweep {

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

}  // namespace sweep
