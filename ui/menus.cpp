#include "ui/menus.h"

#include "esp/bootloader.h"
#include "esp/configuration.h"
#include "esp/interrupted_replacement.h"
#include "esp/volumes.h"
#include "preboot/program_state.h"
#include "rescue/password_ops.h"
#include "rescue/system_information.h"
#include "rescue/volume_ops.h"
#include "ui/key_input.h"
#include "ui/line_editors.h"

#define SEPARATOR_LINE "--------------------------------------------------------------------\n"

namespace {

// How a menu reports what an operation returned.
enum report_kind {
  REPORT_NONE,
  REPORT_CANCEL_OR_ERROR,
  REPORT_ERROR_UNLESS_ABORTED,
  REPORT_ERROR_ALWAYS,
};

void report(EFI_STATUS status, report_kind kind, BOOLEAN pause)
{
  switch (kind) {
  case REPORT_CANCEL_OR_ERROR:
    if (status == EFI_ABORTED) {
      AsciiPrint("Canceled\n");
    } else if (EFI_ERROR(status)) {
      report_status("Error: %x\n", status);
    }
    break;
  case REPORT_ERROR_UNLESS_ABORTED:
    if (EFI_ERROR(status) && status != EFI_ABORTED) {
      report_status("Error: %x\n", status);
    }
    break;
  case REPORT_ERROR_ALWAYS:
    if (EFI_ERROR(status)) {
      report_status("Error: %x\n", status);
    }
    break;
  case REPORT_NONE:
    break;
  }
  if (pause) {
    wait_any_key();
  }
}

// Reads a one-digit choice. TRUE with the choice when it is 1..items;
// *status is what the editor returned.
BOOLEAN read_choice(UINT64 items, UINT64 *choice, EFI_STATUS *status)
{
  *status = read_number(1, choice);
  return !EFI_ERROR(*status) && *choice - 1 <= items - 1;
}

// Each line its own print, as the menus have always been drawn; no line
// holds a '%', so each is its own format.
void print_lines(const CHAR8 *const *lines)
{
  for (; *lines != NULL; lines++) {
    AsciiPrint(*lines);
  }
}

const CHAR8 *const main_menu_lines[] = {
  "\n",
  "---------------------------- Main menu -----------------------------\n",
  "[1] Password change\n",
  "[2] Password reset with recovery-code\n",
  "[3] Volume decryption\n",
  "[4] Bootloader recovery\n",
  "[5] Bootloader remove\n",
  "[6] Advanced settings\n",
  "[7] Reboot\n",
  SEPARATOR_LINE,
  "Type 1..7 to select option: ",
  NULL,
};

const CHAR8 *const service_menu_lines[] = {
  "\n",
  SEPARATOR_LINE,
  "[1] Change password\n",
  "[2] Reset password with recovery-code\n",
  "[3] Volume decryption\n",
  "[4] System information\n",
  "[5] Reboot\n",
  SEPARATOR_LINE,
  "Type 1..5 to select option (or press ESC to exit): ",
  NULL,
};

const CHAR8 *const advanced_menu_lines[] = {
  "\n",
  "--------------------- Advanced settings menu -----------------------\n",
  "[1] Remove encrypted volume from configuration\n",
  "[2] Configuration recovery\n",
  "[3] Configuration remove\n",
  "[4] Bootloader recovery with windows-loader overwrite\n",
  "[5] System information\n",
  SEPARATOR_LINE,
  "Type 1..5 to select option (or press ESC to return): ",
  NULL,
};

// A sub-menu drawn and its choice read until one is valid: ESC leaves the
// menu (FALSE), other failures draw it again.
BOOLEAN submenu_choice(const CHAR8 *const *lines, UINT64 items, UINT64 *choice)
{
  for (;;) {
    print_lines(lines);
    EFI_STATUS status;
    if (read_choice(items, choice, &status)) {
      return TRUE;
    }
    if (status == EFI_ABORTED) {
      return FALSE;
    }
  }
}

// A replacement on the ESP that a power cut left half done is finished or
// undone before an operation of the driver's reads what it touched (the
// operations on the ESP's files do so themselves). Without an ESP there is
// nothing to put right; the operation says so itself.
void put_right_esp()
{
  if (!EFI_ERROR(get_esp_volume())) {
    put_right_interrupted_replacements(esp_root, rescue_root);
  }
}

// Items 4 of the main and the advanced settings menu.
void confirmed_bootloader_recovery(BOOLEAN overwrite)
{
  if (!confirm_yes_no(STR16("Are you sure you want to restore Bootloader? [y/n]:"))) {
    return;
  }
  AsciiPrint(overwrite ? "Starting Bootloader recovery (with windows-loader overwrite).. \n"
                       : "Starting Bootloader recovery.. \n");
  report(bootloader_recovery(overwrite), REPORT_ERROR_ALWAYS, TRUE);
}

// Item 6 of the main menu.
EFI_STATUS advanced_settings_menu()
{
  UINT64 choice;
  while (submenu_choice(advanced_menu_lines, 5, &choice)) {
    switch (choice) {
    case 1:
      put_right_esp();
      report(remove_volume_record(), REPORT_ERROR_UNLESS_ABORTED, FALSE);
      break;
    case 2:
      report(configuration_recovery(), REPORT_CANCEL_OR_ERROR, FALSE);
      break;
    case 3:
      report(configuration_remove(), REPORT_ERROR_UNLESS_ABORTED, FALSE);
      break;
    case 4:
      confirmed_bootloader_recovery(TRUE);
      break;
    case 5:
      report(system_information(), REPORT_ERROR_ALWAYS, FALSE);
      break;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

void main_menu()
{
  AsciiPrint("                Korvane Full Disk Encryption             \n");
  for (;;) {
    print_lines(main_menu_lines);

    UINT64 choice;
    EFI_STATUS status;
    // Nothing leaves the main menu, ESC included.
    if (!read_choice(7, &choice, &status)) {
      continue;
    }
    switch (choice) {
    case 1:
      put_right_esp();
      report(password_change(), REPORT_CANCEL_OR_ERROR, TRUE);
      break;
    case 2:
      put_right_esp();
      report(password_reset(), REPORT_CANCEL_OR_ERROR, TRUE);
      break;
    case 3:
      put_right_esp();
      report(decrypt_volume(), REPORT_ERROR_UNLESS_ABORTED, FALSE);
      break;
    case 4:
      confirmed_bootloader_recovery(FALSE);
      break;
    case 5:
      if (confirm_yes_no(STR16("Are you sure you want to remove Bootloader? [y/n]:"))) {
        AsciiPrint("Starting Bootloader removal.. \n");
        report(bootloader_remove(), REPORT_ERROR_ALWAYS, TRUE);
      }
      break;
    case 6:
      advanced_settings_menu();
      break;
    case 7:
      warm_reset();
      break;
    }
  }
}

EFI_STATUS service_menu()
{
  UINT64 choice;
  while (submenu_choice(service_menu_lines, 5, &choice)) {
    switch (choice) {
    case 1:
      report(password_change(), REPORT_CANCEL_OR_ERROR, TRUE);
      break;
    case 2:
      report(password_reset(), REPORT_CANCEL_OR_ERROR, TRUE);
      break;
    case 3:
      report(decrypt_volume(), REPORT_ERROR_UNLESS_ABORTED, FALSE);
      break;
    case 4:
      report(system_information(), REPORT_ERROR_ALWAYS, FALSE);
      break;
    case 5:
      warm_reset();
      break;
    }
  }
  return EFI_SUCCESS;
}
