#include "esp/esp_paths.h"
#include "esp/file_primitives.h"
#include "preboot/driver_binding.h"
#include "preboot/program_state.h"
#include "preboot/secrets.h"
#include "preboot/uefi.h"
#include "preboot/vyr_drv_protocol.h"
#include "preboot/windows_loader.h"
#include "ui/key_input.h"
#include "ui/line_editors.h"
#include "ui/menus.h"

extern "C" {
#include <Protocol/LoadedImage.h>
}

EFI_STATUS rescue_is_loaded_from_flash(EFI_HANDLE image, BOOLEAN *removable);

EFI_STATUS rescue_is_loaded_from_flash(EFI_HANDLE image, BOOLEAN *removable)
{
  image_handle = image;

  EFI_LOADED_IMAGE_PROTOCOL *loaded_image;
  EFI_STATUS status = gBS->HandleProtocol(image, &gEfiLoadedImageProtocolGuid,
                                          reinterpret_cast<VOID **>(&loaded_image));
  if (EFI_ERROR(status)) {
    return status;
  }
  EFI_FILE_PROTOCOL *root;
  status = open_volume(loaded_image, &root);
  if (EFI_ERROR(status)) {
    AsciiPrint("Error: cannot get volume handle %llu\n", static_cast<UINT64>(shown_status(status)));
    return status;
  }
  // The Windows boot manager's file marks the ESP. The root stays open.
  EFI_FILE_PROTOCOL *marker;
  if (!EFI_ERROR(root->Open(root, &marker, const_cast<CHAR16 *>(ESP_WINDOWS_BOOT_MANAGER),
                            EFI_FILE_MODE_READ, 0))) {
    marker->Close(marker);
    esp_root = root;
    rescue_root = NULL;
    *removable = FALSE;
  } else {
    rescue_root = root;
    esp_root = NULL;
    *removable = TRUE;
  }
  return EFI_SUCCESS;
}

static VYR_DRV_PROTOCOL *bind_driver(EFI_HANDLE image)
{
  EFI_HANDLE driver = NULL;
  if (!find_drv_protocol_handle(&driver)) {
    EFI_STATUS status = load_and_start_image(image, ESP_DRIVER, &driver);
    if (EFI_ERROR(status)) {
      AsciiPrint("Error: cannot load block driver 0x%llx\n",
                 static_cast<UINT64>(shown_status(status)));
      halt();
    }
  }
  VYR_DRV_PROTOCOL *drv;
  EFI_STATUS status = gBS->HandleProtocol(driver, &gVyrDrvProtocolGuid,
                                          reinterpret_cast<VOID **>(&drv));
  if (EFI_ERROR(status)) {
    AsciiPrint("Error: cannot get driver interface 0x%lx\n",
               static_cast<UINT64>(shown_status(status)));
    halt();
  }
  if (drv->revision != VYR_DRV_PROTOCOL_REVISION) {
    AsciiPrint("Error: wrong vyrdrv.efi revision (%d). Expected %d\n", drv->revision,
               VYR_DRV_PROTOCOL_REVISION);
    halt();
  }
  return drv;
}

// Until the driver accepts a password, or none is needed.
static void password_loop(VYR_DRV_PROTOCOL *drv)
{
  CHAR8 entry[PASSWORD_BUFFER_SIZE];
  UINT32 entry_len = 0;
  secret_wipe_guard entry_wipe(entry, sizeof(entry));

  for (;;) {
    if (password_attempts >= PASSWORD_ATTEMPT_LIMIT) {
      AsciiPrint("Error: maximum number of password attempts was exceeded.\n");
      halt();
    }
    BOOLEAN required;
    EFI_STATUS status = drv->is_password_required(&required);
    if (EFI_ERROR(status)) {
      AsciiPrint("Error: is_password_required() 0x%lx\n",
                 static_cast<UINT64>(shown_status(status)));
      halt();
    }
    // A password cached earlier in this run, in the service menu, skips the prompt.
    if (!required || cached_password_len != 0) {
      return;
    }
    status = read_password("\nEnter password (or press ESC to enter menu): ", FALSE, entry, 1,
                           PASSWORD_BUFFER_SIZE, &entry_len);
    if (status == EFI_ABORTED) {
      service_menu();
      continue;
    }
    if (EFI_ERROR(status)) {
      continue;
    }
    status = drv->check_password(entry, entry_len);
    if (!EFI_ERROR(status)) {
      copy_secret(cached_password, entry, entry_len);
      cached_password_len = entry_len;
      wipe_secret(entry, sizeof(entry));
      entry_len = 0;
      return;
    }
    wipe_secret(entry, sizeof(entry));
    entry_len = 0;
    if (status == EFI_ACCESS_DENIED) {
      AsciiPrint("Invalid password\n");
    } else {
      AsciiPrint("Error entering password 0x%lx\n", static_cast<UINT64>(shown_status(status)));
    }
    password_attempts++;
  }
}

// The change the driver demands before boot; ESC only restarts it.
static void forced_password_change(VYR_DRV_PROTOCOL *drv)
{
  CHAR8 new_password[PASSWORD_BUFFER_SIZE];
  CHAR8 confirmation[PASSWORD_BUFFER_SIZE];
  UINT32 new_len = 0;
  UINT32 confirmation_len = 0;
  secret_wipe_guard new_wipe(new_password, sizeof(new_password));
  secret_wipe_guard confirmation_wipe(confirmation, sizeof(confirmation));

  for (;;) {
    wipe_secret(new_password, sizeof(new_password));
    wipe_secret(confirmation, sizeof(confirmation));
    new_len = confirmation_len = 0;

    if (EFI_ERROR(read_password("Enter new password (F5 - unhide): ", FALSE, new_password, 6,
                                PASSWORD_BUFFER_SIZE, &new_len))) {
      continue;
    }
    if (EFI_ERROR(read_password("Enter new password again (F5 - unhide): ", FALSE,
                                confirmation, 6, PASSWORD_BUFFER_SIZE, &confirmation_len))) {
      continue;
    }
    if (new_len != confirmation_len || CompareMem(new_password, confirmation, new_len) != 0) {
      AsciiPrint("Error: new passwords do not match\n");
      continue;
    }
    wipe_secret(confirmation, sizeof(confirmation));
    confirmation_len = 0;
    if (new_len == cached_password_len && CompareMem(new_password, cached_password, new_len) == 0) {
      AsciiPrint("Error: old and new passwords must be different\n");
      continue;
    }
    EFI_STATUS status = drv->change_password(cached_password, cached_password_len, new_password,
                                             new_len);
    if (EFI_ERROR(status)) {
      AsciiPrint("Error: change_password() 0x%lx\n", static_cast<UINT64>(shown_status(status)));
    } else {
      AsciiPrint("Password changed successfully\n");
    }
    return;
  }
}

extern "C" EFI_STATUS EFIAPI loader_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table)
{
  // The prompts wait for the user without limit.
  gBS->SetWatchdogTimer(0, 0, 0, NULL);
  system_table->ConOut->SetMode(system_table->ConOut, 0);
  system_table->ConOut->Reset(system_table->ConOut, TRUE);

  BOOLEAN removable = FALSE;
  EFI_STATUS status = rescue_is_loaded_from_flash(image, &removable);
  if (EFI_ERROR(status)) {
    AsciiPrint("Error: rescue_is_loaded_from_flash() 0x%llx\n",
               static_cast<UINT64>(shown_status(status)));
    halt();
  }
  if (removable) {
    main_menu();
  }

  AsciiPrint("\n");
  AsciiPrint("Korvane Full Disk Encryption: pre-boot authentication\n");

  VYR_DRV_PROTOCOL *drv = bind_driver(image);
  password_loop(drv);

  BOOLEAN change_required;
  status = drv->is_change_password_required(&change_required);
  if (EFI_ERROR(status)) {
    AsciiPrint("Error: is_change_password_required() 0x%lx\n",
               static_cast<UINT64>(shown_status(status)));
    halt();
  }
  if (change_required) {
    forced_password_change(drv);
  }

  AsciiPrint("Wait 5 seconds...\n");
  EFI_INPUT_KEY key;
  wait_seconds_or_key(5, &key);

  // No secret of the user's stays in memory while the ESP is touched and
  // Windows runs.
  wipe_secret(cached_password, sizeof(cached_password));
  cached_password_len = 0;
  wipe_secret(recovery_code, sizeof(recovery_code));
  recovery_code_len = 0;

  status = windows_init(image);
  if (EFI_ERROR(status)) {
    AsciiPrint("Error: windows_init() 0x%lx\n", static_cast<UINT64>(shown_status(status)));
    halt();
  }
  drv->notify_os_boot();
  status = start_windows_loader();
  AsciiPrint("Error: cannot find Windows loader 0x%lx\n",
             static_cast<UINT64>(shown_status(status)));
  halt();
}
