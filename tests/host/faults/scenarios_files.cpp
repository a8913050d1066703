// Sweep scenarios: the whole-file primitives on an ESP full of boot files.
#include "faults/sweep.h"

#include "esp/esp_paths.h"
#include "esp/file_primitives.h"
#include "esp_layout.h"
#include "fake/file_system.h"
#include "preboot/program_state.h"

namespace {

// The fallback boot file is the architecture's own: it is one a start needs.
const std::vector<std::string> kEsp = {
  "\\EFI\\Microsoft\\Boot\\bootmgfw.efi=the product's loader",
  "\\EFI\\Microsoft\\Boot\\bootm_bk.efi=Microsoft's boot manager",
  line(kBootia32, "the fallback loader"),
};

void esp()
{
  sweep::add_volume("ESP", kEsp);
  // The scenarios hand this root to the primitives. create_product_dirs takes no argument, so
  // esp_root has to be set before it runs.
  esp_root = fake::open_root("ESP");
}

// The ESP comes first, then the stick as the source of a copy, with rescue_root on it. The
// scenario that uses this lists only the ESP among its volumes.
void esp_and_stick()
{
  esp();
  sweep::add_volume("USB", {"\\EFI\\Tarvex\\vyrldr_x86.efi=a newer product loader"});
  rescue_root = fake::open_root("USB");
}

std::vector<sweep::Scenario> scenarios()
{
  std::vector<sweep::Scenario> all = {
    {"file_write_all over a boot file", {"ESP"}, esp,
     [] {
       // 37 is the length of the text without its closing zero; the file held 20 bytes before, so
       // this write makes it longer.
       return file_write_all(esp_root, STR16("\\EFI\\Microsoft\\Boot\\bootmgfw.efi"),
                             "a longer copy of the product's loader", 37);
     }},
    {"file_write_all of a new file", {"ESP"}, esp,
     [] { return file_write_all(esp_root, STR16("\\EFI\\Boot\\boot_bk.efi"), "saved", 5); }},
    {"file_copy from the stick over a boot file", {"ESP"}, esp_and_stick,
     [] {
       return file_copy(rescue_root, STR16("\\EFI\\Tarvex\\vyrldr_x86.efi"), esp_root,
                        ESP_DEFAULT_BOOT);
     }},
    {"file_copy within the ESP", {"ESP"}, esp,
     [] {
       return file_copy(esp_root, STR16("\\EFI\\Microsoft\\Boot\\bootm_bk.efi"), esp_root,
                        STR16("\\EFI\\Microsoft\\Boot\\bootmgfw.efi"));
     }},
    {"file_delete of a boot file", {"ESP"}, esp,
     [] { return file_delete(esp_root, ESP_DEFAULT_BOOT); }},
    {"create_product_dirs", {"ESP"}, esp, [] { return create_product_dirs(); }},
  };
  // These scenarios call a primitive directly and never go through the program's entry point, so
  // the put-right has to be asked for separately, to run over whatever files the primitive left.
  for (sweep::Scenario &s : all) {
    s.put_right_after = true;
  }
  return all;
}

sweep::Register registered(scenarios);

}  // namespace
