// Putting the product's loader back in the Windows boot manager's place,
// and starting the Windows boot manager through its boot option.
#pragma once

#include "bootmenu/windows_entry.h"
#include "preboot/uefi.h"

// Sets own_device_path and windows_loader_moved of the program state for
// the hand-off; takes own_image and own_root as the start left them.
EFI_STATUS windows_init(EFI_HANDLE image);
EFI_STATUS start_windows_loader();

// The hand-off's path on the volume's device path, offered on its own for
// the tests and the fuzz target: the entry's file node, with the backup
// name written into the record when moved, and its end node.
EFI_DEVICE_PATH_PROTOCOL *build_windows_loader_path(EFI_DEVICE_PATH_PROTOCOL *volume_path,
                                                    const windows_entry &entry, BOOLEAN moved);
