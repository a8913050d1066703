// The program-wide state: zero at load, alive for the whole run, never freed.
#pragma once

#include "preboot/uefi.h"

extern "C" {
#include <Protocol/LoadedImage.h>
}

#define PASSWORD_ATTEMPT_LIMIT 5
#define CACHED_PASSWORD_SIZE   64
#define RECOVERY_CODE_SIZE     44   // 43 characters and the terminator

extern EFI_HANDLE image_handle;
// The application's own loaded image and the root of the volume it was
// loaded from (the ESP's or the stick's root as well): looked up and
// opened once, on the way from the entry point to the hand-off.
extern EFI_LOADED_IMAGE_PROTOCOL *own_image;
extern EFI_FILE_PROTOCOL *own_root;
extern EFI_FILE_PROTOCOL *esp_root;
extern EFI_HANDLE esp_device;
extern EFI_FILE_PROTOCOL *rescue_root;
extern CHAR8 cached_password[CACHED_PASSWORD_SIZE];
extern UINT32 cached_password_len;
extern INT32 password_attempts;
extern CHAR8 recovery_code[RECOVERY_CODE_SIZE];
extern UINT32 recovery_code_len;
// Set by windows_init for the hand-off: a pool copy of the device path of
// the application's own device, and whether the Windows boot manager is
// started from its backup name.
extern EFI_DEVICE_PATH_PROTOCOL *own_device_path;
extern BOOLEAN windows_loader_moved;

// Ends the program after a fatal message; the machine stays at the message.
// The cached password and the recovery code are wiped first.
[[noreturn]] void halt();
// The Reboot of the menus: a warm reset, with the same wipe first.
void warm_reset();
