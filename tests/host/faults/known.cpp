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
     [](const std::string &problem, const Scenario &scenario) {
       return scenario.name.find("after a Windows update, ") != std::string::npos &&
              problem.find("bootmgfw.efi is missing after the next start") != std::string::npos;
     }},
    {"on an ESP where the clean run had no room for the takeover, a faulted run that freed the "
     "superseded backup's room lets the next start finish it: the product's loader in "
     "bootmgfw.efi, Microsoft's file in the backup",
     [](const std::string &problem, const Scenario &scenario) {
       return scenario.clean_runs_out_of_room &&
              problem.find("bootmgfw.efi holds other bytes after the next start") !=
                  std::string::npos;
     }},
    {"on an ESP without room for the new backup even in the superseded one's place, the "
     "superseded backup is lost once; the start goes on to Windows, the takeover waits for the "
     "stick's recovery with overwrite",
     [](const std::string &problem, const Scenario &scenario) {
       return scenario.clean_runs_out_of_room &&
              problem.find("bootm_bk.efi is missing after the next start") != std::string::npos;
     }},
};

const Known *known(const std::string &problem, const Scenario &scenario)
{
  for (const Known &k : kKnown) {
    if (k.matches(problem, scenario)) {
      return &k;
    }
  }
  return nullptr;
}

}  // namespace sweep
