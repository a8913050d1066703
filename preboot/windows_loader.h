// Putting the product's loader back in the Windows boot manager's place,
// and starting the Windows boot manager through its boot option.
#pragma once

#include "preboot/uefi.h"

// Set once by windows_init for start_windows_loader; zero at load.
extern EFI_HANDLE windows_parent_image;
extern EFI_DEVICE_PATH_PROTOCOL *own_device_path;
extern BOOLEAN windows_loader_moved;

EFI_STATUS windows_init(EFI_HANDLE image);
EFI_STATUS start_windows_loader();

// The hand-off's steps, offered on their own for the tests and the fuzz
// targets, which give them records that no firmware would.
EFI_STATUS find_windows_boot_option(VOID **option, UINTN *option_size);
BOOLEAN is_windows_boot_option(const VOID *option, UINTN option_size);
EFI_DEVICE_PATH_PROTOCOL *build_windows_loader_path(EFI_DEVICE_PATH_PROTOCOL *volume_path,
                                                    VOID *option, UINTN option_size,
                                                    BOOLEAN moved);
