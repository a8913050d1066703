// BootOrder and Boot#### of arbitrary contents, as anyone with access to the
// variables can leave them: the product's entry installed and removed, the
// Windows boot manager's entry found for the hand-off, two entries swapped.
// Whatever the contents: nothing read outside a variable, nothing leaked,
// every walk ends, and no entry but the product's own leaves BootOrder.
//
// Input: the operation, then chunks of a 16-bit length and that many bytes:
// the first is BootOrder, each further one a Boot#### whose number is its
// first two bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "bootmenu/boot_entries.h"
#include "bootmenu/load_option.h"
#include "fuzz/fuzz_support.h"
#include "load_option_builder.h"
#include "preboot/windows_loader.h"

extern "C" {
#include <Guid/GlobalVariable.h>
}

namespace {

const UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                           EFI_VARIABLE_RUNTIME_ACCESS;

std::u16string boot_name(uint16_t number)
{
  static const char digits[] = "0123456789ABCDEF";
  std::u16string name = u"Boot";
  for (int shift = 12; shift >= 0; shift -= 4) {
    name.push_back(static_cast<char16_t>(digits[(number >> shift) & 0xF]));
  }
  return name;
}

std::vector<uint16_t> boot_order()
{
  std::vector<uint16_t> order;
  const fake::Variable *v = fake::fw().nvram.get(u"BootOrder", gEfiGlobalVariableGuid);
  for (size_t i = 0; v != nullptr && i + 1 < v->data.size(); i += 2) {
    order.push_back(static_cast<uint16_t>(v->data[i] | (v->data[i + 1] << 8)));
  }
  return order;
}

// A Boot#### that the product may remove or rewrite: its loader's path or
// one of its descriptions, as the product's own readers see them.
bool ours(uint16_t number)
{
  const fake::Variable *v = fake::fw().nvram.get(boot_name(number), gEfiGlobalVariableGuid);
  if (v == nullptr) {
    return true;   // a number without its variable counts for nothing
  }
  const UINT32 size = static_cast<UINT32>(v->data.size());
  const VOID *option = v->data.data();
  if (HwVarIsLoadOptionDescription(option, size, STR16("Tarvex Disk Encryption loader")) ||
      HwVarIsLoadOptionDescription(option, size, STR16("Tarvex GRV loader"))) {
    return true;
  }
  CHAR16 path[LOAD_OPTION_TEXT_BUFFER_SIZE / sizeof(CHAR16)];
  ZeroMem(path, sizeof(path));
  if (EFI_ERROR(HwVarGetLoadOptionFilePath(option, size, path, sizeof(path)))) {
    return false;
  }
  return HwStriCmp(path, STR16("\\EFI\\Tarvex\\Boot\\vyrldr.efi")) == 0 ||
         HwStriCmp(path, STR16("\\EFI\\Tarvex\\Boot\\grv.efi")) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1) {
    return 0;
  }
  fuzz::Machine machine;
  fake::Firmware &f = fake::fw();
  fake::assertions_enabled = false;
  // A walk that does not end is a hang, and a finding.
  f.hang_limit = 200000;
  const uint8_t operation = data[0] % 4;
  size_t at = 1;
  bool first = true;
  while (at + 2 <= size) {
    const size_t length = data[at] | (data[at + 1] << 8);
    at += 2;
    if (length > size - at) {
      break;
    }
    const std::vector<uint8_t> bytes(data + at, data + at + length);
    at += length;
    if (first) {
      f.nvram.set(u"BootOrder", gEfiGlobalVariableGuid, kAttributes, bytes);
      first = false;
    } else if (bytes.size() >= 2) {
      f.nvram.set(boot_name(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8))),
                  gEfiGlobalVariableGuid, kAttributes,
                  std::vector<uint8_t>(bytes.begin() + 2, bytes.end()));
    }
  }
  std::set<uint16_t> others;
  for (uint16_t number : boot_order()) {
    if (!ours(number)) {
      others.insert(number);
    }
  }
  const bool had_order = f.nvram.has(u"BootOrder", gEfiGlobalVariableGuid);

  EFI_STATUS status = EFI_SUCCESS;
  try {
    switch (operation) {
      case 0:
        status = EfiInstallOwnBootEntry();
        break;
      case 1:
        status = EfiRemoveOwnBootEntries();
        break;
      case 2: {
        windows_entry entry;
        if (!EFI_ERROR(find_windows_entry(UNREADABLE_PASSED_BY, &entry))) {
          fuzz::check(is_windows_entry(entry.option, entry.size, NULL),
                      "the option found is not the Windows boot manager's");
          FreePool(entry.option);
        }
        break;
      }
      case 3: {
        std::vector<uint16_t> order = boot_order();
        const UINT32 bytes = static_cast<UINT32>(order.size() * 2);
        if (!order.empty()) {
          status = EfiSwapBootEntries(order.data(), bytes, static_cast<UINT16>(order.size() - 1), 0);
        }
        break;
      }
    }
  } catch (const fake::ScenarioEnd &end) {
    fuzz::finding(end.what());
  }
  (void)status;
  const std::vector<uint16_t> after = boot_order();
  if (had_order) {
    for (uint16_t number : others) {
      fuzz::check(std::find(after.begin(), after.end(), number) != after.end(),
                  "an entry that is not the product's left BootOrder");
    }
  }
  if (operation == 0 && !EFI_ERROR(status)) {
    fuzz::check(!after.empty(), "installed, and BootOrder is empty");
    const fake::Variable *v = f.nvram.get(boot_name(after[0]), gEfiGlobalVariableGuid);
    fuzz::check(v != nullptr, "installed, and the first entry has no variable");
    CHAR16 path[LOAD_OPTION_TEXT_BUFFER_SIZE / sizeof(CHAR16)];
    ZeroMem(path, sizeof(path));
    fuzz::check(!EFI_ERROR(HwVarGetLoadOptionFilePath(v->data.data(),
                                                       static_cast<UINT32>(v->data.size()), path,
                                                       sizeof(path))) &&
                    HwStriCmp(path, STR16("\\EFI\\Tarvex\\Boot\\vyrldr.efi")) == 0,
                "installed, and the first entry does not start the product's loader");
  }
  return 0;
}
