/*
 * Runs the two volume jobs of the rescue program: decrypting a volume step by step, and dropping a
 * volume's record from the configuration. Both get the driver's interface, check for a hibernated
 * Windows, and then loop over choose_volume, which fetches the list anew for each pass. Decryption
 * also needs a password the driver accepts and a volume selected in the driver before the first
 * step. The loops end when the list is empty, when the user backs out, or on an error.
 */
#include "rescue/volume_ops.h"

#include "preboot/driver_binding.h"
#include "preboot/guards.h"
#include "preboot/program_state.h"
#include "rescue/password_ops.h"
#include "rescue/volume_list.h"
#include "ui/key_input.h"
#include "ui/line_editors.h"

// The volume the user picked, as the driver addresses it.
struct chosen_volume {
  UINT8   volume_id[VYR_VOLUME_ID_SIZE];
  UINT64  offset;
  // FALSE when there is a record of the volume but the volume itself is not there.
  BOOLEAN found;
};

// A failure is printed here, so callers just pass the status on. They do not go ahead when the
// hibernation state is unknown.
static EFI_STATUS get_hibernation(VYR_DRV_PROTOCOL *drv_prot, BOOLEAN *hibernated)
{
  *hibernated = FALSE;
  EFI_STATUS status = drv_prot->rescue_is_hibernation(hibernated);
  if (EFI_ERROR(status)) {
    report_status("\nError: drv_prot->rescue_is_hibernation() 0x%lx\n", status);
  }
  return status;
}

// A fresh list from the driver, the user's choice, and the list freed again.
// *none tells that the driver has no volumes; the user was told so.
static EFI_STATUS choose_volume(VYR_DRV_PROTOCOL *drv_prot, const CHAR16 *title,
                                chosen_volume *chosen, BOOLEAN *none)
{
  *none = FALSE;
  pool_ptr<RESCUE_VOLUME> list;
  UINT32 count = 0;
  EFI_STATUS status = drv_prot->rescue_volume_get_list(list.out(), &count);
  if (EFI_ERROR(status)) {
    // Only a list handed over on success is ours to free.
    list.release();
    // An empty list becomes EFI_SUCCESS with *none set, so callers have to test *none before they
    // use *chosen.
    if (status == EFI_NOT_FOUND) {
      AsciiPrint("Encrypted partitions not found.\n");
      wait_any_key();
      *none = TRUE;
      return EFI_SUCCESS;
    }
    return report_status("\nError: drv_prot->rescue_volume_get_list() 0x%lx\n", status);
  }
  // The id, offset and found flag are copied out before the list is freed on return, so *chosen
  // holds no pointer into it.
  return select_volume(title, list.get(), count, chosen->volume_id, &chosen->offset,
                       &chosen->found);
}

EFI_STATUS decrypt_volume()
{
  VYR_DRV_PROTOCOL *drv_prot;
  EFI_STATUS status = get_drv_protocol(&drv_prot);
  if (EFI_ERROR(status)) {
    return status;
  }
  BOOLEAN hibernated;
  status = get_hibernation(drv_prot, &hibernated);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (hibernated) {
    // From the ESP the disk is about to be booted: no way round it there.
    if (rescue_root == NULL) {
      AsciiPrint("Windows hibernation detected: can't decrypt partitions now.\n");
      return EFI_SUCCESS;
    }
    AsciiPrint("Windows hibernation detected, decrypting partitions now is not recommended.\n");
    AsciiPrint("Reboot windows properly, and then try again with recovery.\n");
    if (!confirm_yes_no(STR16("Are you sure you want to continue? [y/n]:"))) {
      return EFI_SUCCESS;
    }
  }

  // After a finished or interrupted decryption the list comes up again with fresh progress.
  // Leaving the list with ESC comes back as an error status and ends the loop.
  for (;;) {
    chosen_volume chosen;
    BOOLEAN none;
    status = choose_volume(drv_prot, STR16("Decrypt volume menu"), &chosen, &none);
    if (EFI_ERROR(status) || none) {
      return status;
    }
    // Tested before the password prompt, so the user does not type a password for a volume that
    // cannot be decrypted.
    if (!chosen.found) {
      AsciiPrint("Can't decrypt volume: record about volume exists in vyr.cfg,\n");
      AsciiPrint("but volume doesn't physically exists.\n");
      AsciiPrint("You can remove volume record from vyr.cfg with rescue-loader via \n");
      AsciiPrint("\"Main menu\\Advanced settings\\Remove encrypted volume\"\n");
      wait_any_key();
      continue;
    }

    status = ensure_password(drv_prot);
    // Backing out of the password prompt returns to the list, while other errors leave the
    // operation.
    if (status == EFI_ABORTED) {
      continue;
    }
    if (EFI_ERROR(status)) {
      return status;
    }
    // The decryption steps take no volume argument, so the driver must be told beforehand which
    // volume they work on.
    status = drv_prot->rescue_volume_set(chosen.volume_id, chosen.offset);
    if (EFI_ERROR(status)) {
      return report_status("\nError: drv_prot->rescue_volume_set() 0x%lx\n", status);
    }
    status = rescue_volume_decrypt_ext(drv_prot);
    if (EFI_ERROR(status)) {
      return report_status("Error: rescue_volume_decrypt_ext() 0x%lx\n", status);
    }
  }
}

EFI_STATUS rescue_volume_decrypt_ext(VYR_DRV_PROTOCOL *drv_prot)
{
  // Eight blanks: each percentage overwrites the last seven characters.
  AsciiPrint("Starting decryption (press ESC to stop)...        ");
  UINT32 progress = 0;
  BOOLEAN done = FALSE;
  EFI_STATUS status = drv_prot->rescue_volume_decrypt_next_mb(&progress, &done);
  while (!EFI_ERROR(status)) {
    // Seven backspaces match the seven characters printed for a value below 100 percent: 4205
    // gives a blank and 42.05%.
    AsciiPrint("\b\b\b\b\b\b\b %02d.%02d%%", progress / 100, progress % 100);
    // Tested before the keyboard, so ESC pressed during the last step does not report a finished
    // volume as interrupted.
    if (done) {
      AsciiPrint("\nDecryption completed successfully.\n");
      return EFI_SUCCESS;
    }
    // Only between two steps: a step once started is finished and shown.
    EFI_INPUT_KEY key;
    // An error from poll_key means there is no key to handle. Keys other than ESC are read and
    // dropped.
    if (!EFI_ERROR(poll_key(&key)) && key.ScanCode == KEY_SCAN_ESC) {
      AsciiPrint("\nInterrupted\n");
      // Stopping on request counts as success, which lets decrypt_volume show its list again.
      return EFI_SUCCESS;
    }
    status = drv_prot->rescue_volume_decrypt_next_mb(&progress, &done);
  }
  // Reached only when a step fails, since completion and ESC return from inside the loop.
  return report_status("\nError: drv->rescue_volume_decrypt_next_mb() 0x%lx\n", status);
}

EFI_STATUS remove_volume_record()
{
  VYR_DRV_PROTOCOL *drv_prot;
  EFI_STATUS status = get_drv_protocol(&drv_prot);
  if (EFI_ERROR(status)) {
    return status;
  }
  BOOLEAN hibernated;
  status = get_hibernation(drv_prot, &hibernated);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Unlike decrypt_volume, this asks for confirmation wherever the program was started from, and
  // it does not ask for a password.
  if (hibernated) {
    AsciiPrint("Windows hibernation detected, it is not recommended to remove volumes for now.\n");
    AsciiPrint("Reboot windows properly, and then try again with recovery.\n");
    if (!confirm_yes_no(STR16("Are you sure you want to continue? [y/n]:"))) {
      return EFI_SUCCESS;
    }
  }

  for (;;) {
    chosen_volume chosen;
    BOOLEAN none;
    status = choose_volume(drv_prot, STR16("Remove volume menu "), &chosen, &none);
    if (EFI_ERROR(status) || none) {
      return status;
    }
    // Only a warning: the record of an existing volume can still be removed after the confirmation
    // below.
    if (chosen.found) {
      AsciiPrint("Warning: you have selected volume that really exist and encrypted.\n");
    }
    if (!confirm_yes_no(
            STR16("Are you sure you want to remove encrypted volume from configuration? [y/n]:"))) {
      // A refusal leaves the operation altogether and does not go back to the list.
      return EFI_SUCCESS;
    }
    status = drv_prot->rescue_volume_remove(chosen.volume_id, chosen.offset);
    if (EFI_ERROR(status)) {
      return report_status("\nError: drv_prot->rescue_volume_remove() 0x%lx\n", status);
    }
  }
}
