#include "esp/configuration.h"

#include "esp/esp_paths.h"
#include "esp/file_primitives.h"
#include "esp/interrupted_replacement.h"
#include "esp/volumes.h"
#include "preboot/guards.h"
#include "preboot/program_state.h"
#include "ui/epoch_time.h"
#include "ui/key_input.h"
#include "ui/line_editors.h"

// 255 UTF-16 units with the terminator.
#define BACKUP_NAME_SIZE  510
#define CONFIRM_QUESTION  STR16("Data may be lost. Are you sure? [y/n]:")

static void format_backup_name(UINT32 number, CHAR16 *name)
{
  UnicodeSPrint(name, BACKUP_NAME_SIZE, STR16("%s%08lx.cfg"), ESP_PRODUCT_BOOT_DIR_PREFIX,
                static_cast<UINT64>(number));
}

// A backup never replaces an earlier one, not even within one second or
// on a clock that stands still: a name that is taken moves on to the next
// free number.
static EFI_STATUS free_backup_name(UINT32 start, CHAR16 *name)
{
  UINT32 number = start;
  do {
    format_backup_name(number, name);
    BOOLEAN taken;
    // One that is not known to be free could be a backup that a write replaces.
    const EFI_STATUS status = file_lookup_quietly(esp_root, name, &taken);
    if (EFI_ERROR(status) || !taken) {
      return status;
    }
    number++;
  } while (number != start);
  return EFI_OUT_OF_RESOURCES;
}

// The ESP's configuration, already in memory, under a name of its own
// next to it, given back in `name`. Without a clock the numbers start at 0.
static EFI_STATUS backup_configuration(const VOID *data, UINTN size, CHAR16 *name)
{
  UINT64 seconds;
  if (EFI_ERROR(get_epoch_time(&seconds))) {
    seconds = 0;
  }
  EFI_STATUS status = free_backup_name(static_cast<UINT32>(seconds), name);
  if (EFI_ERROR(status)) {
    return status;
  }
  AsciiPrint("Backup existing config to %s\n", name);
  return file_write_all(esp_root, name, data, size);
}

EFI_STATUS configuration_recovery()
{
  EFI_STATUS status = get_esp_volume();
  if (EFI_ERROR(status)) {
    return status;
  }
  // The configuration in use may wait under another name after a cut.
  status = prepare_esp_changes(esp_root, rescue_root);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = create_product_dirs();
  if (EFI_ERROR(status)) {
    return status;
  }

  pool_ptr<VOID> medium_config;
  UINTN medium_size;
  if (EFI_ERROR(file_read_all(rescue_root, RESCUE_CONFIG, medium_config.out_void(),
                              &medium_size))) {
    AsciiPrint("Configuration file \\EFI\\Tarvex\\vyr.cfg was not found on removable device.\n");
    AsciiPrint("Configuration recovery failed.\n");
    wait_any_key();
    return EFI_SUCCESS;
  }

  // Without a backup the old file is replaced only with room for both.
  old_file_policy policy = KEEP_OLD_FILE;
  CHAR16 backup[BACKUP_NAME_SIZE / sizeof(CHAR16)];
  backup[0] = 0;
  {
    // Only a file that is not there counts as none: one that cannot be read
    // is replaced only on the user's word, and cannot be backed up.
    pool_ptr<VOID> esp_config;
    UINTN esp_size;
    status = file_read_all(esp_root, ESP_CONFIG, esp_config.out_void(), &esp_size);
    if (status != EFI_NOT_FOUND) {
      const BOOLEAN readable = EFI_ERROR(status) ? FALSE : TRUE;
      AsciiPrint("Existing VYR-config will be overwritten.\n");
      if (!readable) {
        AsciiPrint("Existing VYR-config cannot be read and is not backed up.\n");
      }
      if (!confirm_yes_no(CONFIRM_QUESTION)) {
        return EFI_ABORTED;
      }
      if (readable) {
        status = backup_configuration(esp_config.get(), esp_size, backup);
        if (EFI_ERROR(status)) {
          return status;
        }
        policy = OLD_FILE_SUPERSEDED;
      }
    }
  }

  // The backup keeps the old bytes until the new ones are in place.
  const replacement_origin origin = {RESCUE_CONFIG, TRUE, backup[0] != 0 ? backup : NULL};
  status = file_write_all(esp_root, ESP_CONFIG, medium_config.get(), medium_size, policy, &origin);
  medium_config.reset();
  if (EFI_ERROR(status)) {
    return status;
  }
  AsciiPrint("Configuration recovery has completed successfully.\n");
  wait_any_key();
  return EFI_SUCCESS;
}

EFI_STATUS configuration_remove()
{
  EFI_STATUS status = get_esp_volume();
  if (EFI_ERROR(status)) {
    return status;
  }
  status = prepare_esp_changes(esp_root, rescue_root);
  if (EFI_ERROR(status)) {
    return status;
  }

  // A file that cannot be read cannot be backed up, so it is not removed.
  pool_ptr<VOID> config;
  UINTN size;
  if (EFI_ERROR(file_read_all(esp_root, ESP_CONFIG, config.out_void(), &size))) {
    AsciiPrint("VYR-config not found.\n");
    wait_any_key();
    return EFI_SUCCESS;
  }
  AsciiPrint("Existing VYR-config will be removed.\n");
  if (!confirm_yes_no(CONFIRM_QUESTION)) {
    return EFI_ABORTED;
  }
  // The file goes only once its bytes are safe under the backup's name,
  // and what a replacement cut short left beside it goes first, so that
  // nothing can put it back as the configuration later.
  CHAR16 backup[BACKUP_NAME_SIZE / sizeof(CHAR16)];
  status = backup_configuration(config.get(), size, backup);
  config.reset();
  if (EFI_ERROR(status)) {
    return status;
  }
  status = file_delete_leftovers(esp_root, ESP_CONFIG);
  if (EFI_ERROR(status)) {
    return status;
  }

  AsciiPrint("delete %s ...\n", ESP_CONFIG);
  status = file_delete(esp_root, ESP_CONFIG);
  if (EFI_ERROR(status)) {
    return status;
  }
  AsciiPrint("Configuration removed successfully.\n");
  wait_any_key();
  return EFI_SUCCESS;
}
