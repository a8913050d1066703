#include "bootmenu/boot_entries.h"
#include "esp/interrupted_replacement.h"
#include "esp/volumes.h"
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

static EFI_STATUS rescue_is_loaded_from_flash(EFI_HANDLE image, BOOLEAN *removable)
{
  image_handle = image;

  EFI_STATUS status = find_own_image();
  if (EFI_ERROR(status)) {
    return status;
  }
  status = open_own_volume();
  if (EFI_ERROR(status)) {
    return report_status("Error: cannot get volume handle %llu\n", status);
  }
  EFI_FILE_PROTOCOL *root = own_root;
  // The Windows boot manager's file marks the ESP; an ESP in the middle of
  // its replacement is known by its backup or temporary, and is put right
  // before anything else. The root stays open.
  const BOOLEAN esp = is_esp_root(root) || is_esp_in_replacement(root);
  if (esp) {
    put_right_interrupted_replacements(root, NULL);
  }
  if (esp) {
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

// Until the driver accepts a password, or none is needed.
static void password_loop(VYR_DRV_PROTOCOL *drv)
{
  password_entry entry;
  secret_wipe_guard entry_guard(&entry, sizeof(entry));

  for (;;) {
    if (password_attempts >= PASSWORD_ATTEMPT_LIMIT) {
      AsciiPrint("Error: maximum number of password attempts was exceeded.\n");
      halt();
    }
    BOOLEAN required;
    EFI_STATUS status = drv->is_password_required(&required);
    if (EFI_ERROR(status)) {
      report_status("Error: is_password_required() 0x%lx\n", status);
      halt();
    }
    // A password cached earlier in this run, in the service menu, skips the prompt.
    if (!required || cached_password_len != 0) {
      return;
    }
    status = read_entry("\nEnter password (or press ESC to enter menu): ", FALSE, 1, &entry);
    if (EFI_ERROR(status)) {
      // What was typed before ESC does not wait here while the service
      // menu runs, which may end in a halt or a reset.
      wipe_entry(&entry);
      if (status == EFI_ABORTED) {
        service_menu();
      }
      continue;
    }
    status = drv->check_password(entry.bytes, entry.length);
    if (!EFI_ERROR(status)) {
      cache_password(&entry);
      wipe_entry(&entry);
      return;
    }
    wipe_entry(&entry);
    if (status == EFI_ACCESS_DENIED) {
      AsciiPrint("Invalid password\n");
    } else {
      report_status("Error entering password 0x%lx\n", status);
    }
    password_attempts++;
  }
}

// The change the driver demands before boot; ESC only restarts it.
static void forced_password_change(VYR_DRV_PROTOCOL *drv)
{
  password_entry new_entry;
  password_entry repeat;
  secret_wipe_guard new_guard(&new_entry, sizeof(new_entry));
  secret_wipe_guard repeat_guard(&repeat, sizeof(repeat));

  for (;;) {
    wipe_entry(&new_entry);
    wipe_entry(&repeat);

    if (EFI_ERROR(read_entry("Enter new password (F5 - unhide): ", FALSE, 6, &new_entry))) {
      continue;
    }
    if (EFI_ERROR(read_entry("Enter new password again (F5 - unhide): ", FALSE, 6, &repeat))) {
      continue;
    }
    if (!entries_equal(&new_entry, &repeat)) {
      AsciiPrint("Error: new passwords do not match\n");
      continue;
    }
    wipe_entry(&repeat);
    if (entry_is_cached_password(&new_entry)) {
      AsciiPrint("Error: old and new passwords must be different\n");
      continue;
    }
    EFI_STATUS status = drv->change_password(cached_password, cached_password_len,
                                             new_entry.bytes, new_entry.length);
    if (EFI_ERROR(status)) {
      report_status("Error: change_password() 0x%lx\n", status);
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
    report_status("Error: rescue_is_loaded_from_flash() 0x%llx\n", status);
    halt();
  }
  if (removable) {
    main_menu();
  }

  AsciiPrint("\n");
  AsciiPrint("Korvane Full Disk Encryption: pre-boot authentication\n");

  VYR_DRV_PROTOCOL *drv;
  if (EFI_ERROR(bind_driver_at_boot(image, &drv))) {
    halt();
  }
  password_loop(drv);

  BOOLEAN change_required;
  status = drv->is_change_password_required(&change_required);
  if (EFI_ERROR(status)) {
    report_status("Error: is_change_password_required() 0x%lx\n", status);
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
  forget_secrets();

  status = windows_init(image);
  if (EFI_ERROR(status)) {
    report_status("Error: windows_init() 0x%lx\n", status);
    halt();
  }
  // Entries wiped from NVRAM: the next start goes through the product's
  // loader again, not only by the fallback boot file. Not fatal: Windows
  // starts all the same.
  EfiRestoreOwnBootEntry(own_device_path);
  drv->notify_os_boot();
  status = start_windows_loader();
  report_status("Error: cannot find Windows loader 0x%lx\n", status);
  halt();
}
