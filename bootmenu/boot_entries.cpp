#include "bootmenu/boot_entries.h"

#include "bootmenu/load_option.h"
#include "bootmenu/windows_entry.h"
#include "esp/esp_paths.h"
#include "preboot/guards.h"

#define BOOT_ORDER_NAME           STR16("BootOrder")
#define OWN_LOADER_DESCRIPTION    STR16("Tarvex Disk Encryption loader")
#define GRV_LOADER_DESCRIPTION    STR16("Tarvex GRV loader")

// Both the option and BootOrder writes go through here, with the same GUID and attributes. The
// casts are there because SetVariable declares its inputs without const.
static EFI_STATUS write_variable(const CHAR16 *name, UINT32 size, const VOID *data)
{
  return gRT->SetVariable(const_cast<CHAR16 *>(name), &gEfiGlobalVariableGuid,
                          BOOT_VARIABLE_ATTRIBUTES, size, const_cast<VOID *>(data));
}

static EFI_STATUS delete_variable(const CHAR16 *name)
{
  // In UEFI, setting a variable with a data size of zero deletes it.
  return write_variable(name, 0, NULL);
}

// Positions are 16-bit; a longer BootOrder is walked on its first 0xFFFF.
static UINT16 boot_order_entries(UINT32 size)
{
  // An odd trailing byte is dropped: 7 bytes are 3 entries. A size of 0x20000 bytes would be 65536
  // entries, which the next line limits to 65535.
  const UINT32 entries = size / sizeof(UINT16);
  return entries > MAX_UINT16 ? static_cast<UINT16>(MAX_UINT16) : static_cast<UINT16>(entries);
}

static EFI_STATUS read_boot_order(pool_ptr<UINT16> *boot_order, UINT32 *size)
{
  EFI_STATUS status = HwVarGetGlobalUEFIVariable(BOOT_ORDER_NAME, boot_order->out_void(), size);
  if (EFI_ERROR(status)) {
    report_status("Error: HwVarGetGlobalUEFIVariable() 0x%x\n", status);
  }
  return status;
}

// BootOrder and the Windows Boot Manager's entry in it: the product's
// entries are placed against that entry and take its attributes and
// partition.
struct boot_menu {
  pool_ptr<UINT16> order;
  // The full size in bytes, as read. It can cover more than `entries` when the order is longer
  // than a 16-bit count allows.
  UINT32 size;
  UINT16 entries;
  pool_ptr<VOID> windows;
  UINT32 windows_size;
  // An index into `order`, not the number in the entry's Boot#### name.
  UINT16 windows_position;
};

static EFI_STATUS read_boot_menu(boot_menu *menu)
{
  EFI_STATUS status = read_boot_order(&menu->order, &menu->size);
  if (EFI_ERROR(status)) {
    return status;
  }
  menu->entries = boot_order_entries(menu->size);
  // Only an entry of the Windows entry's exact shape is its anchor.
  boot_order_match match;
  status = find_in_boot_order(menu->order.get(), menu->entries, is_windows_entry, NULL,
                              UNREADABLE_ENDS_WALK, &match);
  if (!EFI_ERROR(status)) {
    menu->windows.reset(match.option);
    menu->windows_size = match.size;
    menu->windows_position = static_cast<UINT16>(match.position);
  } else {
    report_status("Error: HwVarGetLoaderVariable() %s not found 0x%x\n",
                  ESP_WINDOWS_BOOT_MANAGER, status);
  }
  return status;
}

// The option under this number, then the number first in BootOrder.
static EFI_STATUS create_boot_menu_item(UINT16 number, const UINT16 *boot_order, UINT32 size,
                                        const VOID *option, UINT32 option_size)
{
  EFI_STATUS status;
  pool_ptr<UINT16> order(static_cast<UINT16 *>(AllocateZeroPool(size + sizeof(UINT16))));
  if (order.get() == NULL) {
    AsciiPrint("Error: EfiCreateBootMenuItem error: No memory, can't alloc %d bytes\n",
               size + sizeof(UINT16));
    return EFI_OUT_OF_RESOURCES;
  }
  order.get()[0] = number;
  CopyMem(order.get() + 1, boot_order, size);

  // The option first: a failure then leaves BootOrder naming no missing entry.
  CHAR16 name[BOOT_VARIABLE_NAME_SIZE / sizeof(CHAR16)];
  boot_variable_name(number, name);
  status = write_variable(name, option_size, option);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = write_variable(BOOT_ORDER_NAME, size + sizeof(UINT16), order.get());
  if (EFI_ERROR(status)) {
    report_status("Error: EfiCreateBootMenuItem() can't set BootMenu item 0x%x\n", status);
  }
  return status;
}

EFI_STATUS EfiCreateBootMenuItem(const UINT16 *boot_order, UINT32 size, const VOID *option,
                                 UINT32 option_size)
{
  UINT16 number;
  const EFI_STATUS status = HwVarFindFreeBootNumber(boot_order, size / sizeof(UINT16), &number);
  if (EFI_ERROR(status)) {
    return status;
  }
  return create_boot_menu_item(number, boot_order, size, option, option_size);
}

EFI_STATUS EfiRemoveBootMenuItem(UINT16 *boot_order, UINT16 entries, UINT16 drop_position,
                                 UINT16 number, UINT16 first_position)
{
  // A position past the array would be written outside it.
  if ((drop_position != NO_BOOT_POSITION && drop_position >= entries) ||
      (first_position != NO_BOOT_POSITION && first_position >= entries)) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 name[BOOT_VARIABLE_NAME_SIZE / sizeof(CHAR16)];
  boot_variable_name(number, name);
  // The variable goes first. If it cannot be deleted, the function ends with both the caller's
  // array and BootOrder unchanged.
  EFI_STATUS status = delete_variable(name);
  if (EFI_ERROR(status)) {
    return report_status("Error: EfiRemoveBootMenuItem() can't remove item %s from BootMenu 0x%x\n",
                         name, status);
  }

  UINT16 count = entries;
  if (drop_position != NO_BOOT_POSITION) {
    // The range check has shown that there is at least one entry, so this cannot go below zero.
    // Dropping position 1 from 5, 2, 7, 1 moves the 1 into the gap and gives 5, 1, 7. With
    // first_position 3, the wanted entry has just moved to position 1, and the exchange below
    // gives 1, 5, 7. The two positions passed in must name different entries.
    count--;
    boot_order[drop_position] = boot_order[count];
    // The entry to bring first may have been the last one, moved just now.
    if (first_position == count) {
      first_position = drop_position;
    }
  }
  if (first_position != NO_BOOT_POSITION) {
    // An exchange, not a shift: the former first entry takes the other's place. With position 0 it
    // changes nothing.
    const UINT16 first = boot_order[0];
    boot_order[0] = boot_order[first_position];
    boot_order[first_position] = first;
  }

  // If the only entry was dropped, count is 0, and this write then deletes BootOrder itself.
  status = write_variable(BOOT_ORDER_NAME, count * sizeof(UINT16), boot_order);
  if (EFI_ERROR(status)) {
    report_status("Error: EfiRemoveBootMenuItem() can't write new boot order 0x%x\n", status);
  }
  return status;
}

EFI_STATUS EfiSwapBootEntries(UINT16 *boot_order, UINT32 size, UINT16 first, UINT16 second)
{
  const UINT32 entries = size / sizeof(UINT16);
  // Both positions are checked against the full 32-bit count before the array is touched.
  // NO_BOOT_POSITION has no special meaning here and is checked like any other position.
  if (first >= entries || second >= entries) {
    return EFI_INVALID_PARAMETER;
  }
  // The exchange is made in the caller's array, which therefore keeps the new order even if the
  // write fails.
  const UINT16 kept = boot_order[first];
  boot_order[first] = boot_order[second];
  boot_order[second] = kept;
  return write_variable(BOOT_ORDER_NAME, size, boot_order);
}

EFI_STATUS EfiRemoveBootMenuItemSimple(UINT16 number)
{
  CHAR16 name[BOOT_VARIABLE_NAME_SIZE / sizeof(CHAR16)];
  boot_variable_name(number, name);
  // The number left behind in BootOrder does not disturb later lookups, because
  // find_in_boot_order() passes over numbers whose variable does not exist.
  const EFI_STATUS status = delete_variable(name);
  if (EFI_ERROR(status)) {
    report_status("Error: EfiRemoveBootMenuItemSimple() can't remove item %s from BootMenu 0x%x\n",
                  name, status);
  }
  return status;
}

// One removal by description; `entries` says how long BootOrder was.
static EFI_STATUS remove_by_description(const CHAR16 *description, UINT16 *entries)
{
  pool_ptr<UINT16> boot_order;
  UINT32 size;
  // BootOrder is read anew for each removal, so the walk works on what the firmware holds now.
  EFI_STATUS status = read_boot_order(&boot_order, &size);
  if (EFI_ERROR(status)) {
    return status;
  }
  *entries = boot_order_entries(size);
  pool_ptr<VOID> option;
  UINT32 option_size;
  UINT16 number;
  UINT16 position;
  status = HwVarGetDescriptionVariable(boot_order.get(), *entries, option.out(), &option_size,
                                       &number, &position, description);
  // An unreadable entry and a plain miss both come back as EFI_NOT_FOUND, and either one ends the
  // loop in remove_all_by_description().
  if (EFI_ERROR(status)) {
    return EFI_NOT_FOUND;
  }
  status = EfiRemoveBootMenuItemSimple(number);
  if (EFI_ERROR(status)) {
    report_status("Error: EfiRemoveBootMenuItemSimple() 0x%x.\n", status);
  }
  return status;
}

EFI_STATUS EfiRemoveBootMenuItemByDescription(const CHAR16 *description)
{
  UINT16 entries;
  return remove_by_description(description, &entries);
}

// Each success deletes one variable, which the next walk cannot read. A
// firmware whose delete succeeds without deleting would find the same
// entry for ever: no more passes than BootOrder had entries.
static void remove_all_by_description(const CHAR16 *description)
{
  UINT16 entries = 0;
  if (remove_by_description(description, &entries) != EFI_SUCCESS) {
    return;
  }
  // Counting starts at 1 because the call above was the first pass: with 3 entries there are at
  // most 3 attempts in all.
  for (UINT16 pass = 1; pass < entries; pass++) {
    // Filled by the call but not used, since the limit stays the one from the first pass.
    UINT16 now;
    if (remove_by_description(description, &now) != EFI_SUCCESS) {
      return;
    }
  }
}

EFI_STATUS EfiRemoveBootMenuItemByPath(const CHAR16 *path)
{
  // Nothing is removed unless the Windows Boot Manager can be put first.
  boot_menu menu;
  EFI_STATUS status = read_boot_menu(&menu);
  if (EFI_ERROR(status)) {
    return status;
  }

  pool_ptr<VOID> option;
  UINT32 option_size;
  UINT16 number;
  UINT16 position;
  status = HwVarGetLoaderVariable(menu.order.get(), menu.entries, option.out(), &option_size,
                                  &number, &position, path);
  // Returned without a message: a missing entry is an ordinary result, and
  // EfiRemoveOwnBootEntries() words it for the user.
  if (EFI_ERROR(status)) {
    return status;
  }
  status = EfiRemoveBootMenuItem(menu.order.get(), menu.entries, position, number,
                                 menu.windows_position);
  if (EFI_ERROR(status)) {
    report_status("Error: EfiRemoveBootMenuItem() 0x%x.\n", status);
  }
  return status;
}

EFI_STATUS EfiRemoveOwnBootEntries()
{
  // The results for this loader are not kept. Only the removal by ESP_LOADER decides the status
  // returned.
  EfiRemoveBootMenuItemByPath(ESP_GRV);
  remove_all_by_description(GRV_LOADER_DESCRIPTION);

  EFI_STATUS status = EfiRemoveBootMenuItemByPath(ESP_LOADER);
  // Nothing to remove counts as success, so running the removal a second time does not fail.
  if (status == EFI_NOT_FOUND) {
    AsciiPrint("Bootloader not found in BootMenu\n");
    status = EFI_SUCCESS;
  } else if (!EFI_ERROR(status)) {
    AsciiPrint("Bootloader entry removed from BootMenu successfully\n");
  }

  // Looks for the product's description whatever path the entry holds, which catches entries the
  // path search did not match.
  remove_all_by_description(OWN_LOADER_DESCRIPTION);
  return status;
}

EFI_STATUS EfiInstallOwnBootEntry()
{
  boot_menu menu;
  EFI_STATUS status = read_boot_menu(&menu);
  if (EFI_ERROR(status)) {
    return status;
  }

  pool_ptr<VOID> own;
  UINT32 own_size;
  UINT16 own_number = 0;
  UINT16 wCustomBootOrder = NO_BOOT_POSITION;
  status = HwVarGetLoaderVariable(menu.order.get(), menu.entries, own.out(), &own_size,
                                  &own_number, &wCustomBootOrder, ESP_LOADER);
  // An entry that could not be read may be ours: a second one is no answer.
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND) {
    return status;
  }
  // Kept in its own variable because status is reused before the two cases part.
  const BOOLEAN own_found = !EFI_ERROR(status);

  // Same attributes and partition as the Windows Boot Manager's entry.
  pool_ptr<VOID> fresh;
  UINT32 fresh_size;
  // Built before anything is written, so a failure here leaves the boot menu as it was.
  status = HwVarPrepareLoadOption(menu.windows.get(), menu.windows_size, fresh.out(),
                                  &fresh_size, ESP_LOADER, OWN_LOADER_DESCRIPTION);
  if (EFI_ERROR(status)) {
    return report_status("Error: HwVarPrepareLoadOption() %x\n", status);
  }

  if (!own_found) {
    // Creation already puts the new number first, so this branch needs no exchange afterwards.
    status = EfiCreateBootMenuItem(menu.order.get(), menu.size, fresh.get(), fresh_size);
    if (EFI_ERROR(status)) {
      report_status("Error: EfiCreateBootMenuItem() %x\n", status);
    } else {
      // The product's own text, its spelling included.
      AsciiPrint("Booloader entry in BootMenu created successfully.\n");
    }
    return status;
  }

  // Rewritten whatever it held, so it follows the current partition.
  CHAR16 name[BOOT_VARIABLE_NAME_SIZE / sizeof(CHAR16)];
  boot_variable_name(own_number, name);
  // The entry keeps its number, so BootOrder needs no change for the new contents.
  status = write_variable(name, fresh_size, fresh.get());
  if (EFI_ERROR(status)) {
    return status;
  }
  if (wCustomBootOrder != 0) {
    // Only the two places change: with 3, 0, 7 and the own entry at position 2, the result is 7,
    // 0, 3.
    status = EfiSwapBootEntries(menu.order.get(), menu.size, wCustomBootOrder, 0);
    if (EFI_ERROR(status)) {
      report_status("Error: EfiSwapBootEntries() 0x%x.\n", status);
    } else {
      AsciiPrint("Bootloader already exist in BootMenu. Bootorder changed successfully from %d "
                 "to 0.\n",
                 static_cast<UINTN>(wCustomBootOrder));
    }
  } else {
    AsciiPrint("Bootloader already exist and first in BootMenu.\n");
  }
  return status;
}

// The device path's last hard-drive node: the partition the application
// was loaded from.
static const EFI_DEVICE_PATH_PROTOCOL *partition_node(const EFI_DEVICE_PATH_PROTOCOL *path)
{
  const EFI_DEVICE_PATH_PROTOCOL *found = NULL;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = path; node != NULL && !IsDevicePathEnd(node);
       node = NextDevicePathNode(node)) {
    if (DevicePathNodeLength(node) < DEVICE_PATH_HEADER_SIZE) {
      return NULL;
    }
    if (DevicePathType(node) == MEDIA_DEVICE_PATH &&
        DevicePathSubType(node) == MEDIA_HARDDRIVE_DP) {
      found = node;
    }
  }
  return found;
}

// The boot menu's variables as the firmware's list of names has them: a
// second opinion where a read says that BootOrder or an entry is not
// there, before anything is written on that word.
struct boot_variable_names {
  BOOLEAN boot_order;
  UINT8 numbers[0x10000 / 8];   // one bit per Boot#### present
};

static BOOLEAN has_number(const boot_variable_names &names, UINT16 number)
{
  return (names.numbers[number >> 3] & (1u << (number & 7))) != 0;
}

static BOOLEAN boot_number_of(const CHAR16 *name, UINT16 *number)
{
  if (StrnCmp(name, STR16("Boot"), 4) != 0 || StrLen(name) != 8) {
    return FALSE;
  }
  UINT16 value = 0;
  for (UINTN i = 4; i < 8; i++) {
    const CHAR16 c = name[i];
    const UINT16 digit = (c >= '0' && c <= '9') ? static_cast<UINT16>(c - '0')
                         : (c >= 'A' && c <= 'F') ? static_cast<UINT16>(c - 'A' + 10)
                                                  : 0xFF;
    if (digit == 0xFF) {
      return FALSE;
    }
    value = static_cast<UINT16>((value << 4) | digit);
  }
  *number = value;
  return TRUE;
}

// Longer names are no names of the boot menu; one of them ends the list
// here, and nothing is written.
#define VARIABLE_NAME_UNITS 512

static EFI_STATUS list_boot_variables(boot_variable_names *names)
{
  ZeroMem(names, sizeof(*names));
  CHAR16 name[VARIABLE_NAME_UNITS];
  ZeroMem(name, sizeof(name));
  EFI_GUID guid;
  ZeroMem(&guid, sizeof(guid));
  // A firmware whose list never ends is not followed for ever.
  for (UINTN count = 0; count < 0x20000; count++) {
    UINTN size = sizeof(name);
    const EFI_STATUS status = gRT->GetNextVariableName(&size, name, &guid);
    if (status == EFI_NOT_FOUND) {
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(status)) {
      return status;
    }
    if (!CompareGuid(&guid, &gEfiGlobalVariableGuid)) {
      continue;
    }
    UINT16 number;
    if (StrCmp(name, BOOT_ORDER_NAME) == 0) {
      names->boot_order = TRUE;
    } else if (boot_number_of(name, &number)) {
      names->numbers[number >> 3] |= static_cast<UINT8>(1u << (number & 7));
    }
  }
  return EFI_ABORTED;
}

// Whether the reads and the list of names agree that the product's entry
// is missing: no BootOrder where the list has one, and every listed entry
// that the list has reads again, and is not the product's.
static BOOLEAN reads_agree(const boot_variable_names &names, BOOLEAN order_read,
                           const UINT16 *order, UINT16 entries)
{
  if (!order_read && names.boot_order) {
    return FALSE;
  }
  for (UINT16 i = 0; i < entries; i++) {
    if (!has_number(names, order[i])) {
      continue;
    }
    CHAR16 name[BOOT_VARIABLE_NAME_SIZE / sizeof(CHAR16)];
    boot_variable_name(order[i], name);
    pool_ptr<VOID> option;
    UINT32 size;
    if (EFI_ERROR(HwVarGetGlobalUEFIVariable(name, option.out(), &size)) ||
        load_option_has_path(option.get(), size, ESP_LOADER)) {
      return FALSE;
    }
  }
  return TRUE;
}

EFI_STATUS EfiRestoreOwnBootEntry(const EFI_DEVICE_PATH_PROTOCOL *own_device)
{
  pool_ptr<UINT16> order;
  UINT32 size = 0;
  EFI_STATUS status = HwVarGetGlobalUEFIVariable(BOOT_ORDER_NAME, order.out_void(), &size);
  const BOOLEAN order_read = status != EFI_NOT_FOUND;
  if (!order_read) {
    size = 0;
  } else if (EFI_ERROR(status)) {
    return status;
  }
  const UINT16 entries = boot_order_entries(size);
  pool_ptr<VOID> own;
  UINT32 own_size;
  UINT16 number;
  UINT16 position;
  status = HwVarGetLoaderVariable(order.get(), entries, own.out(), &own_size, &number, &position,
                                  ESP_LOADER);
  // There, or perhaps there behind an entry that cannot be read.
  if (status != EFI_NOT_FOUND) {
    return status;
  }
  const EFI_DEVICE_PATH_PROTOCOL *partition = partition_node(own_device);
  if (partition == NULL) {
    return EFI_NOT_FOUND;
  }
  pool_ptr<VOID> fresh;
  UINT32 fresh_size;
  status = build_loader_option(LOAD_OPTION_ACTIVE, partition, ESP_LOADER,
                               OWN_LOADER_DESCRIPTION, fresh.out(), &fresh_size);
  if (EFI_ERROR(status)) {
    return report_status("Error: HwVarPrepareLoadOption() %x\n", status);
  }
  // A number neither BootOrder nor the list of names has: no entry that a
  // read failed to show is written over.
  boot_variable_names names;
  if (EFI_ERROR(list_boot_variables(&names)) ||
      !reads_agree(names, order_read, order.get(), entries)) {
    return EFI_NOT_FOUND;
  }
  for (UINT16 i = 0; i < entries; i++) {
    names.numbers[order.get()[i] >> 3] |= static_cast<UINT8>(1u << (order.get()[i] & 7));
  }
  UINT32 free_number = 0;
  while (free_number < 0xFFFF && has_number(names, static_cast<UINT16>(free_number))) {
    free_number++;
  }
  if (free_number == 0xFFFF) {
    return EFI_NOT_FOUND;
  }
  status = create_boot_menu_item(static_cast<UINT16>(free_number), order.get(),
                                 static_cast<UINT32>(entries) * sizeof(UINT16), fresh.get(),
                                 fresh_size);
  if (EFI_ERROR(status)) {
    report_status("Error: EfiCreateBootMenuItem() %x\n", status);
  } else {
    AsciiPrint("Booloader entry in BootMenu created successfully.\n");
  }
  return status;
}
