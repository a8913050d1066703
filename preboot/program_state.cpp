#include "preboot/program_state.h"

#include "preboot/secrets.h"

EFI_HANDLE image_handle;
EFI_LOADED_IMAGE_PROTOCOL *own_image;
EFI_FILE_PROTOCOL *own_root;
EFI_FILE_PROTOCOL *esp_root;
EFI_HANDLE esp_device;
EFI_FILE_PROTOCOL *rescue_root;
CHAR8 cached_password[CACHED_PASSWORD_SIZE];
UINT32 cached_password_len;
INT32 password_attempts;
CHAR8 recovery_code[RECOVERY_CODE_SIZE];
UINT32 recovery_code_len;
EFI_DEVICE_PATH_PROTOCOL *own_device_path;
BOOLEAN windows_loader_moved;

// Nothing the user typed stays in memory while the machine waits at the
// message, or for whatever runs after the reset.
void halt()
{
  forget_secrets();
  for (;;) {
    CpuDeadLoop();
  }
}

void warm_reset()
{
  forget_secrets();
  gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, NULL);
}
