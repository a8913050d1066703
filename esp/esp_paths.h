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
// Every file of the ESP that the product writes or deletes, by its place
// here: the record of a change in NVRAM names a file by that place, so it
// stays short, and it can name no other file.
enum esp_file_id {
  FILE_WINDOWS_BOOT_MANAGER,
  FILE_WINDOWS_BOOT_MANAGER_BACKUP,
  FILE_DEFAULT_BOOT,
  FILE_DEFAULT_BOOT_BACKUP,
  FILE_LOADER,
  FILE_DRIVER,
  FILE_CONFIG,
  FILE_GUI,
  FILE_LOADER_SIG,
  FILE_DRIVER_SIG,
  FILE_GUI_SIG,
  ESP_FILE_COUNT
};
// The Windows boot manager's places and their backups go by kLoaderPairs;
// the configuration by its own recovery, and the removal keeps it. The
// product's images and signature files are copied from the stick by the
// bootloader recovery (a missing signature file only warns) and deleted
// by the removal.
enum esp_file_kind : UINT8 {
  FILE_KIND_LOADER_PLACE,
  FILE_KIND_CONFIG,
  FILE_KIND_IMAGE,
  FILE_KIND_SIGNATURE,
};
struct esp_file {
  const CHAR16 *path;
  // Where bootloader or configuration recovery takes its bytes from on the
  // rescue medium; NULL for none.
  const CHAR16 *stick_source;
  // What a start needs: the Windows boot manager's two places and their
  // backups, the boot entry's loader, the driver and its configuration.
  // A replacement of one is recorded with its bytes, and the start puts
  // it back when it is under no name.
  BOOLEAN start_needs;
  // What the bootloader recovery and removal do with it.
  esp_file_kind kind;
  // The recovery's turn for it among the files it copies after the
  // loader's own, lowest first; 0 for none.
  UINT8 recovery_turn;
  // Its old bytes wait aside until the new ones are in place: no other
  // copy of it exists (the loader's is in bootmgfw.efi).
  BOOLEAN kept_aside;
};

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
// The hand-off writes the backup's name over the file's in a boot entry.
static_assert(sizeof(ESP_WINDOWS_BOOT_MANAGER) == sizeof(ESP_WINDOWS_BOOT_MANAGER_BACKUP),
              "the backup's name is as long as the file's");
static const loader_pair kLoaderPairs[LOADER_PAIR_COUNT] = {
  {ESP_WINDOWS_BOOT_MANAGER, ESP_WINDOWS_BOOT_MANAGER_BACKUP, TRUE},
  {ESP_DEFAULT_BOOT, ESP_DEFAULT_BOOT_BACKUP, FALSE},
};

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

// The recovery's turns: the GUI before the driver, then the signature
// files; the loader's own copy comes first or last, as its place decides.
static const esp_file kEspFiles[ESP_FILE_COUNT] = {
  {ESP_WINDOWS_BOOT_MANAGER, RESCUE_LOADER, TRUE, FILE_KIND_LOADER_PLACE, 0, FALSE},
  {ESP_WINDOWS_BOOT_MANAGER_BACKUP, NULL, TRUE, FILE_KIND_LOADER_PLACE, 0, FALSE},
  {ESP_DEFAULT_BOOT, RESCUE_LOADER, TRUE, FILE_KIND_LOADER_PLACE, 0, FALSE},
  {ESP_DEFAULT_BOOT_BACKUP, NULL, TRUE, FILE_KIND_LOADER_PLACE, 0, FALSE},
  {ESP_LOADER, RESCUE_LOADER, TRUE, FILE_KIND_IMAGE, 0, FALSE},
  {ESP_DRIVER, RESCUE_DRIVER, TRUE, FILE_KIND_IMAGE, 2, TRUE},
  {ESP_CONFIG, RESCUE_CONFIG, TRUE, FILE_KIND_CONFIG, 0, FALSE},
  {ESP_GUI, RESCUE_GUI, FALSE, FILE_KIND_IMAGE, 1, FALSE},
  {ESP_LOADER_SIG, RESCUE_LOADER_SIG, FALSE, FILE_KIND_SIGNATURE, 3, FALSE},
  {ESP_DRIVER_SIG, RESCUE_DRIVER_SIG, FALSE, FILE_KIND_SIGNATURE, 5, FALSE},
  {ESP_GUI_SIG, RESCUE_GUI_SIG, FALSE, FILE_KIND_SIGNATURE, 4, FALSE},
};
#define RECOVERY_TURNS 5

// The names a replacement works with beside a file: its temporary, its
// aside copy, and a damaged file set apart.
#define TEMP_SUFFIX      ".tmp"
#define ASIDE_SUFFIX     ".old"
#define SET_APART_SUFFIX ".bad"
#define SUFFIX_CHARS     (sizeof(TEMP_SUFFIX) - 1)
static_assert(sizeof(TEMP_SUFFIX) == sizeof(ASIDE_SUFFIX), "one bound for every name");
static_assert(sizeof(TEMP_SUFFIX) == sizeof(SET_APART_SUFFIX), "one bound for every name");
#define PATH_MAX_CHARS 260

// `path` with the suffix in `out` (PATH_MAX_CHARS + 1 units); FALSE when it
// would be too long for FAT.
static inline BOOLEAN suffixed_path(const CHAR16 *path, const CHAR16 *suffix, CHAR16 *out)
{
  const UINTN length = StrnLenS(path, PATH_MAX_CHARS + 1);
  if (length > PATH_MAX_CHARS - SUFFIX_CHARS) {
    return FALSE;
  }
  CopyMem(out, path, length * sizeof(CHAR16));
  CopyMem(out + length, suffix, (SUFFIX_CHARS + 1) * sizeof(CHAR16));
  return TRUE;
}

// The place of `path` in kEspFiles; ESP_FILE_COUNT for none.
static inline UINTN esp_file_index(const CHAR16 *path)
{
  for (UINTN i = 0; i < ESP_FILE_COUNT; i++) {
    if (StrCmp(kEspFiles[i].path, path) == 0) {
      return i;
    }
  }
  return ESP_FILE_COUNT;
}

static inline BOOLEAN is_put_right_file(const CHAR16 *path)
{
  const UINTN i = esp_file_index(path);
  return i < ESP_FILE_COUNT && kEspFiles[i].start_needs ? TRUE : FALSE;
}

