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

EFI_STATUS load_windows_loader(EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *volume_path,
                               EFI_HANDLE *loaded, BOOLEAN moved);
EFI_STATUS find_windows_boot_option(VOID **option, UINTN *option_size);
BOOLEAN is_windows_boot_option(const VOID *option, UINTN option_size);
EFI_DEVICE_PATH_PROTOCOL *build_windows_loader_path(EFI_DEVICE_PATH_PROTOCOL *volume_path,
                                                    VOID *option, UINTN option_size,
                                                    BOOLEAN moved);
EFI_STATUS load_image_with_options(EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path,
                                   VOID *option, UINTN option_size, EFI_HANDLE *loaded);
