// Boot#### entries in the firmware's boot menu: creating, reordering and
// removing them, and the product's own entry.
#pragma once

#include "preboot/uefi.h"

// As a position: none given.
#define NO_BOOT_POSITION 0xFFFF

// The steps of the two operations at the end, each offered on its own for
// the tests.

// Writes the option under the lowest free number and puts it first.
EFI_STATUS EfiCreateBootMenuItem(const UINT16 *boot_order, UINT32 size, const VOID *option,
                                 UINT32 option_size);
// Deletes Boot#### of the number; the last entry takes the dropped position,
// then the entry at first_position (as passed in) changes places with the first.
EFI_STATUS EfiRemoveBootMenuItem(UINT16 *boot_order, UINT16 entries, UINT16 drop_position,
                                 UINT16 number, UINT16 first_position);
// Deletes Boot#### of the number only; BootOrder still lists it.
EFI_STATUS EfiRemoveBootMenuItemSimple(UINT16 number);
EFI_STATUS EfiSwapBootEntries(UINT16 *boot_order, UINT32 size, UINT16 first, UINT16 second);

EFI_STATUS EfiRemoveBootMenuItemByDescription(const CHAR16 *description);
EFI_STATUS EfiRemoveBootMenuItemByPath(const CHAR16 *path);

// The product's entries out, the Windows Boot Manager's entry first.
EFI_STATUS EfiRemoveOwnBootEntries();
// The product's entry, built from the Windows Boot Manager's, first in BootOrder.
EFI_STATUS EfiInstallOwnBootEntry();
// At a start from the ESP: where BootOrder names no entry of the
// product's loader (entries wiped by a firmware update, a settings reset or
// a power cut), a new one on the partition of own_device, the device path
// the application was loaded from, first in BootOrder. Nothing is written
// when the entry is there or cannot be told to be missing.
EFI_STATUS EfiRestoreOwnBootEntry(const EFI_DEVICE_PATH_PROTOCOL *own_device);
