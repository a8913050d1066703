// Every path the program uses, relative to the root of its volume.
#pragma once

#include "preboot/uefi.h"

// The firmware's fallback boot file, and the suffix of the rescue medium's
// components, are those of the processor the image is built for.
#if defined(MDE_CPU_X64)
#define ARCH_DEFAULT_BOOT_NAME "bootx64.efi"
#define ARCH_RESCUE_SUFFIX     "_x64"
#elif defined(MDE_CPU_AARCH64)
#define ARCH_DEFAULT_BOOT_NAME "bootaa64.efi"
#define ARCH_RESCUE_SUFFIX     "_aa64"
#else
#define ARCH_DEFAULT_BOOT_NAME "bootia32.efi"
#define ARCH_RESCUE_SUFFIX     "_x86"
#endif

// On the ESP. The Windows boot manager's file also marks a volume as the ESP.
#define ESP_WINDOWS_BOOT_MANAGER        STR16("\\EFI\\Microsoft\\Boot\\bootmgfw.efi")
#define ESP_WINDOWS_BOOT_MANAGER_BACKUP STR16("\\EFI\\Microsoft\\Boot\\bootm_bk.efi")
#define ESP_DEFAULT_BOOT                STR16("\\EFI\\Boot\\" ARCH_DEFAULT_BOOT_NAME)
#define ESP_DEFAULT_BOOT_BACKUP         STR16("\\EFI\\Boot\\boot_bk.efi")
#define ESP_PRODUCT_DIR                 STR16("\\EFI\\Tarvex")
#define ESP_PRODUCT_BOOT_DIR            STR16("\\EFI\\Tarvex\\Boot")
// Configuration backups are this prefix, 8 hexadecimal digits and ".cfg".
#define ESP_PRODUCT_BOOT_DIR_PREFIX     STR16("\\EFI\\Tarvex\\Boot\\")
#define ESP_LOADER                      STR16("\\EFI\\Tarvex\\Boot\\vyrldr.efi")
#define ESP_DRIVER                      STR16("\\EFI\\Tarvex\\Boot\\vyrdrv.efi")
#define ESP_GUI                         STR16("\\EFI\\Tarvex\\Boot\\vyrgui.efi")
#define ESP_GRV                         STR16("\\EFI\\Tarvex\\Boot\\grv.efi")
#define ESP_LOADER_SIG                  STR16("\\EFI\\Tarvex\\Boot\\vyrldr.sig")
#define ESP_DRIVER_SIG                  STR16("\\EFI\\Tarvex\\Boot\\vyrdrv.sig")
#define ESP_GUI_SIG                     STR16("\\EFI\\Tarvex\\Boot\\vyrgui.sig")
#define ESP_CONFIG                      STR16("\\EFI\\Tarvex\\Boot\\vyr.cfg")
// What a start needs on the ESP: the Windows boot manager's two places and
// their backups, the boot entry's loader, the driver and its configuration.
// A replacement of one of them is recorded before it begins, and at every
// start one that was cut short is finished or undone before anything else.
#define ESP_PUT_RIGHT_FILES                                                           \
  { ESP_WINDOWS_BOOT_MANAGER, ESP_WINDOWS_BOOT_MANAGER_BACKUP, ESP_DEFAULT_BOOT,     \
    ESP_DEFAULT_BOOT_BACKUP,  ESP_LOADER,                      ESP_DRIVER, ESP_CONFIG }
// The product's other files, whose leftovers are cleared all the same.
#define ESP_OTHER_PRODUCT_FILES \
  { ESP_GUI, ESP_LOADER_SIG, ESP_DRIVER_SIG, ESP_GUI_SIG }

// The loader places the product takes over, each with the name Microsoft's
// file is kept under while the product's loader stands there: the Windows
// boot manager's first, then the firmware's fallback boot file.
struct loader_pair {
  const CHAR16 *loader;
  const CHAR16 *backup;
  BOOLEAN windows;   // the Windows boot manager's place
};
#define WINDOWS_LOADER_PAIR  0
#define DEFAULT_BOOT_PAIR    1
#define LOADER_PAIR_COUNT    2
static const loader_pair kLoaderPairs[LOADER_PAIR_COUNT] = {
  {ESP_WINDOWS_BOOT_MANAGER, ESP_WINDOWS_BOOT_MANAGER_BACKUP, TRUE},
  {ESP_DEFAULT_BOOT, ESP_DEFAULT_BOOT_BACKUP, FALSE},
};

static inline BOOLEAN is_put_right_file(const CHAR16 *path)
{
  const CHAR16 *const files[] = ESP_PUT_RIGHT_FILES;
  for (const CHAR16 *file : files) {
    if (StrCmp(file, path) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// On the rescue medium: the sources of the ESP's product files.
#define RESCUE_LOADER                   STR16("\\EFI\\Tarvex\\vyrldr" ARCH_RESCUE_SUFFIX ".efi")
#define RESCUE_DRIVER                   STR16("\\EFI\\Tarvex\\vyrdrv" ARCH_RESCUE_SUFFIX ".efi")
#define RESCUE_GUI                      STR16("\\EFI\\Tarvex\\vyrgui" ARCH_RESCUE_SUFFIX ".efi")
#define RESCUE_LOADER_SIG               STR16("\\EFI\\Tarvex\\vyrldr" ARCH_RESCUE_SUFFIX ".sig")
#define RESCUE_DRIVER_SIG               STR16("\\EFI\\Tarvex\\vyrdrv" ARCH_RESCUE_SUFFIX ".sig")
#define RESCUE_GUI_SIG                  STR16("\\EFI\\Tarvex\\vyrgui" ARCH_RESCUE_SUFFIX ".sig")
#define RESCUE_CONFIG                   STR16("\\EFI\\Tarvex\\vyr.cfg")
// The medium's default boot file: this application itself.
#define RESCUE_DEFAULT_BOOT             STR16("\\EFI\\Boot\\" ARCH_DEFAULT_BOOT_NAME)
