// The models of the next start: the machine switched on again over what a
// run left, as the firmware's boot manager does it; the put-right that a
// start runs first, on its own; and the rescue stick's bootloader recovery.
#include <cstdio>
#include <string>

#include "fake/driver.h"
#include "fake/file_system.h"
#include "fake/images.h"
#include "faults/sweep_parts.h"
#include "fresh_program_state.h"
#include "load_option_builder.h"
#include "preboot/program_state.h"
#include "esp/interrupted_replacement.h"
#include "esp/pe_version.h"
#include "esp_layout.h"
#include "fat/fat_volume.h"

extern "C" {
#include <Library/UefiApplicationEntryPoint.h>
}

namespace sweep {

const char kMainMenu[] = "---------------------------- Main menu -----------------------------";

namespace {

const char kPrebootPrompt[] = "Enter password (or press ESC to enter menu): ";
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

}  // namespace

// The machine switched on again over what a run left, as the firmware's
// boot manager does it: BootOrder in order, an entry whose file is missing,
// cannot be read or is no image skipped, the first that loads started
// (whatever it is), with nobody at the keyboard but the user who types the
// password at the pre-boot prompt (and backs out of anything else). The
// default boot file runs only through an entry that names it. With
// cut_after_block, the power goes after that block write of the start.
Start next_start(const Kept &k, uint64_t cut_after_block)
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

namespace {

const char kRescueMain[] = "Type 1..7 to select option: ";
const std::vector<Scenario::Step> kBootloaderRecovery = {
    {kRescueMain, "4<ENTER>"},
    {"Are you sure you want to restore Bootloader? [y/n]: ", "y<ENTER>"},
    {"Press any key to continue..\r\n", "x"},
    {kRescueMain, "7<ENTER>"}};

}  // namespace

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

}  // namespace sweep
