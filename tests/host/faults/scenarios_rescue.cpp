// Sweep scenarios: the password operations, decryption, volume-record
// removal and the system information screen, started from the rescue stick.
#include "faults/sweep.h"

#include "esp_layout.h"
#include "fake/driver.h"
#include "fake/file_system.h"
#include "fake/images.h"
#include "pe_fixtures.h"
#include "preboot/program_state.h"
#include "rescue/password_ops.h"
#include "rescue/system_information.h"
#include "rescue/volume_ops.h"
#include "volume_table.h"

extern "C" {
#include <Guid/GlobalVariable.h>
}

namespace {

// Each scenario pairs a set-up, which builds volumes, driver state and queued keys in a fresh fake
// firmware, with one program operation called directly. The runner repeats both for every fault
// and compares what is left with a clean run. Calls made during set-up are not counted, so only
// the operation's own calls fail.
const char kRescueBoot[] = "\\EFI\\Boot\\" FALLBACK_BOOT_NAME;
const char kCode[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";

// Started from the stick; the driver already runs, or is loaded from the ESP.
void stick(bool driver_running)
{
  sweep::add_volume("USB", {line(kRescueBoot, pe_fixture("pe32_vendor"))});
  sweep::add_volume("ESP", {line(kBootmgfw, pe_fixture("pe32_vendor")),
                           line(kVyrdrv, pe_fixture("pe32_vendor")),
                           line(kVyrldr, pe_fixture("pe32_vendor"))});
  fake::set_loaded_from("USB", kRescueBoot);
  // The operations are called without the program's entry point, so the set-up fills in these
  // globals itself.
  image_handle = fake::fw().image_handle;
  rescue_root = fake::open_root("USB");
  if (driver_running) {
    fake::start_driver();
  } else {
    // Only registered here: the load and start happen inside the run, so they are swept too.
    fake::register_image_by_path(
        kVyrdrv,
        [](const fake::RunningImage &image) { return fake::driver_entry_point(image.handle); },
        fake::ImageType::Driver);
  }
}

const RESCUE_VOLUME kDiskC = volume('C', 1, 1, 1, 0, 0x0001, 1 * MiB, 100 * MiB);
const RESCUE_VOLUME kGone = volume(0, 0, 0, 3, 507, 0x1A2B, 2048 * MiB, 5000 * MiB);

std::vector<sweep::Scenario> scenarios()
{
  const std::vector<std::string> volumes = {"USB", "ESP"};
  return {
    {"password change, driver running", volumes,
     [] {
       stick(true);
       // If a fault uses up these keys early, the runner's user answers by the prompt on the
       // screen, mostly with ESC.
       fake::fw().keys.type("Current7<ENTER>Brand-new9<ENTER>Brand-new9<ENTER>");
     },
     [] { return password_change(); }},
    {"password change, driver loaded from the ESP", volumes,
     [] {
       stick(false);
       fake::fw().keys.type("Current7<ENTER>Brand-new9<ENTER>Brand-new9<ENTER>");
     },
     [] { return password_change(); }},
    {"password reset with the recovery code", volumes,
     [] {
       stick(true);
       fake::fw().keys.type(std::string(kCode) +
                            "<ENTER>Rescue-pw<ENTER>Brand-new9<ENTER>Brand-new9<ENTER>");
     },
     [] { return password_reset(); }},
    {"volume decryption to the end", volumes,
     [] {
       stick(true);
       fake::driver().volumes = {kDiskC, kGone};
       // The clean run takes both steps. A run stopped after 5000 leaves one, which the snapshot's
       // "steps left" shows as a difference.
       fake::driver().steps = {{5000, FALSE}, {10000, TRUE}};
       fake::fw().keys.type("1<ENTER>Current7<ENTER>");
     },
     [] { return decrypt_volume(); }, nullptr, EFI_ABORTED},
    {"volume record removal", volumes,
     [] {
       stick(true);
       fake::driver().volumes = {kDiskC, kGone};
       fake::fw().keys.type("2<ENTER>y<ENTER>");
     },
     [] { return remove_volume_record(); }, nullptr, EFI_ABORTED},
    {"system information", volumes,
     [] {
       stick(true);
       // A data byte of 1 means Secure Boot is on.
       fake::fw().nvram.set(u"SecureBoot", gEfiGlobalVariableGuid,
                            EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {1});
       fake::fw().keys.type("x");
     },
     [] { return system_information(); }},
  };
}

// Constructed before main, which then finds the scenarios already listed.
sweep::Register registered(scenarios);

}  // namespace
