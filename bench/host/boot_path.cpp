// The boot path's cost from the end of the five-second wait to the hand-off,
// and the floor: the firmware loading and starting the Windows boot manager
// and nothing else.
#include "bench/host/boot_path.h"

#include <string>
#include <vector>

#include "bench/host/bench_machine.h"
#include "fake/driver.h"
#include "fake/file_system.h"
#include "fake/images.h"

extern "C" {
#include <Library/UefiApplicationEntryPoint.h>
}

namespace bench {

namespace {

// Overwritten at each traced call, so after the wait it holds the counters as its last clock or
// event call left them. These are globals because the firmware's function pointers carry no
// context argument.
Snapshot wait_end;
Snapshot at_hand_off;
std::string started_path;

// The services the hooks forward to. trace_the_wait() must fill both before either hook can run.
EFI_GET_TIME real_get_time;
EFI_CHECK_EVENT real_check_event;

// The wait reads the clock and looks for a key until its time is up; its
// last such call marks its end. Nothing after it on the boot path does either.
EFI_STATUS EFIAPI traced_get_time(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities)
{
  const EFI_STATUS status = real_get_time(time, capabilities);
  // Taken after the forwarded call, so whatever that call counts falls to the wait and not to the
  // boot path.
  wait_end = snapshot();
  return status;
}

EFI_STATUS EFIAPI traced_check_event(EFI_EVENT event)
{
  const EFI_STATUS status = real_check_event(event);
  wait_end = snapshot();
  return status;
}

void trace_the_wait()
{
  fake::Firmware &f = fake::fw();
  // Run this once per firmware table. A second run would save the hooks as the real services, and
  // they would then call themselves without end.
  real_get_time = f.runtime_services.GetTime;
  real_check_event = f.boot_services.CheckEvent;
  f.runtime_services.GetTime = traced_get_time;
  f.boot_services.CheckEvent = traced_check_event;
}

void windows_stand_in()
{
  // Cleared so that a path left by an earlier run cannot satisfy the check in boot_path().
  started_path.clear();
  fake::register_image_by_path(kBootmBk, [](const fake::RunningImage &image) -> EFI_STATUS {
    // The counters are taken before anything else here. hand_off() leaves by throwing ScenarioEnd,
    // which is why the lambda has no return statement.
    at_hand_off = snapshot();
    started_path = image.path;
    fake::hand_off("Windows");
  });
}

bool is_driver_call(unsigned call)
{
  // This relies on the driver operations standing together in the Call enumeration. One placed
  // outside these two ends would be counted as a firmware call.
  return call >= static_cast<unsigned>(fake::Call::DrvIsPasswordRequired) &&
         call <= static_cast<unsigned>(fake::Call::DrvRescueVolumeRemove);
}

Cost cost_between(const Snapshot &from, const Snapshot &to)
{
  Cost cost;
  for (unsigned i = 0; i < static_cast<unsigned>(fake::Call::Count); i++) {
    // The counters are unsigned and only grow during a run, so the later snapshot has to be passed
    // as `to`; the other way round the difference would wrap.
    const uint64_t n = to.counts[i] - from.counts[i];
    if (n == 0) {
      continue;
    }
    (is_driver_call(i) ? cost.driver_calls : cost.calls) += n;
    cost.by_call += (cost.by_call.empty() ? "" : ",") +
                    std::string(fake::call_name(static_cast<fake::Call>(i))) + ":" +
                    std::to_string(n);
  }
  cost.read = to.read - from.read;
  cost.loaded = to.loaded - from.loaded;
  cost.written = to.written - from.written;
  return cost;
}

}  // namespace

Cost boot_path_floor()
{
  fresh_machine();
  installed_esp(false);
  windows_stand_in();
  std::vector<uint8_t> path = fake::volume_file_path("ESP", kBootmBk);
  const Snapshot before = snapshot();
  try {
    EFI_HANDLE image = nullptr;
    EFI_STATUS status =
        gBS->LoadImage(FALSE, fake::fw().image_handle,
                       reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), nullptr, 0,
                       &image);
    if (EFI_ERROR(status)) {
      fail("floor: LoadImage failed");
    }
    gBS->StartImage(image, nullptr, nullptr);
    fail("floor: the Windows stand-in returned");
  } catch (const fake::ScenarioEnd &end) {
    if (end.kind != fake::ScenarioEnd::HandedOff) {
      fail("floor: " + end.message);
    }
  }
  return cost_between(before, at_hand_off);
}

Cost boot_path(bool windows_update)
{
  fresh_machine();
  installed_esp(windows_update);
  fake::set_loaded_from("ESP", kBootmgfw);
  windows_boot_entry();
  windows_stand_in();
  fake::start_driver();
  fake::driver().password_required = FALSE;
  // The hooks go in last, on the table the program is about to be started with.
  trace_the_wait();
  const char *state = windows_update ? "Windows-update state" : "steady state";
  try {
    _ModuleEntryPoint(fake::fw().image_handle, &fake::fw().system_table);
    fail(std::string(state) + ": the program returned");
  } catch (const fake::ScenarioEnd &end) {
    if (end.kind != fake::ScenarioEnd::HandedOff) {
      fail(std::string(state) + ": " + end.message + "\n" + fake::fw().console.ascii());
    }
  }
  const std::string screen = fake::fw().console.ascii();
  // "rror" matches both "Error" and "error". The wait's text shows that the wait ran in this run,
  // and so that wait_end belongs to it.
  if (screen.find("Wait 5 seconds...") == std::string::npos ||
      screen.find("rror") != std::string::npos || started_path != kBootmBk) {
    fail(std::string(state) + ": not the boot path measured\n" + screen);
  }
  // The run began with Microsoft's new file in bootmgfw and the old one in the backup. Without
  // this check, a run that skipped the repair would be reported as a cheap one.
  if (windows_update && (fake::file_bytes("ESP", kBootmgfw) != loaders().product ||
                         fake::file_bytes("ESP", kBootmBk) != loaders().microsoft)) {
    fail("Windows-update state: the product's loader was not put back");
  }
  return cost_between(wait_end, at_hand_off);
}

}  // namespace bench
