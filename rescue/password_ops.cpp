/*
 * Walks the user through changing or resetting the driver's password, and asks for it before work
 * that requires it. password_change and password_reset first learn whether a password exists, then
 * collect the typed entries, hand them to the driver and cache the new password once the driver
 * has accepted it. Guards wipe the typed entries on return. Failures in password_change and
 * ensure_password raise one shared counter, and the program halts when it reaches the bound each
 * of them sets. A refusal that was already explained on screen in a change or reset comes back as
 * EFI_SUCCESS.
 */
#include "rescue/password_ops.h"

#include "preboot/driver_binding.h"
#include "preboot/program_state.h"
#include "preboot/secrets.h"
#include "ui/line_editors.h"

// An existing password may be as short as one, so one that is below the minimum for new passwords
// can still be entered and replaced.
#define MIN_PASSWORD_LEN     1
#define MIN_NEW_PASSWORD_LEN 6

// The program ends here; the entries still held are wiped first, since
// halt never returns to the guards.
[[noreturn]] static void halt_attempts_exceeded(password_entry *a = NULL,
                                               password_entry *b = NULL)
{
  AsciiPrint("Error: maximum number of password attempts was exceeded.\n");
  if (a != NULL) {
    wipe_entry(a);
  }
  if (b != NULL) {
    wipe_entry(b);
  }
  halt();
}

// The driver's interface, when a password is set at all.
static EFI_STATUS get_driver_with_password(VYR_DRV_PROTOCOL **drv_prot, BOOLEAN *exists)
{
  EFI_STATUS status = get_drv_protocol(drv_prot);
  if (EFI_ERROR(status)) {
    return status;
  }
  *exists = FALSE;
  status = (*drv_prot)->is_password_exist(exists);
  if (EFI_ERROR(status)) {
    return report_status("Error: is_password_exist() 0x%lx\n", status);
  }
  // A missing password is no failure: the status stays EFI_SUCCESS, so callers must test *exists
  // as well before they ask for anything.
  if (!*exists) {
    AsciiPrint("VYR-encrypted partitions not found => password not set.\n");
  }
  return EFI_SUCCESS;
}

// The new password, typed twice alike; the repetition is wiped at once.
static EFI_STATUS read_new_password(password_entry *new_entry, password_entry *repeat)
{
  for (;;) {
    EFI_STATUS status = read_entry("Enter new password (ESC - exit, F5 - unhide): ", FALSE,
                                   MIN_NEW_PASSWORD_LEN, new_entry);
    // Whatever was typed so far stays in the two entries here; wiping it is left to the guards of
    // the caller.
    if (EFI_ERROR(status)) {
      return status;
    }
    status = read_entry("Enter new password again (ESC - exit, F5 - unhide): ", FALSE,
                        MIN_NEW_PASSWORD_LEN, repeat);
    if (EFI_ERROR(status)) {
      return status;
    }
    if (!entries_equal(new_entry, repeat)) {
      AsciiPrint("Error: new passwords do not match\n");
      continue;
    }
    wipe_entry(repeat);
    return EFI_SUCCESS;
  }
}

EFI_STATUS password_change()
{
  VYR_DRV_PROTOCOL *drv_prot;
  BOOLEAN exists;
  EFI_STATUS status = get_driver_with_password(&drv_prot, &exists);
  if (EFI_ERROR(status) || !exists) {
    return status;
  }

  // The guards are declared after the entries they cover, so they run first and wipe storage that
  // is still alive.
  password_entry old_entry;
  password_entry new_entry;
  password_entry repeat;
  secret_wipe_guard old_guard(&old_entry, sizeof(old_entry));
  secret_wipe_guard new_guard(&new_entry, sizeof(new_entry));
  secret_wipe_guard repeat_guard(&repeat, sizeof(repeat));

  status = read_entry("Enter current password (ESC - exit, F5 - unhide): ", FALSE,
                      MIN_PASSWORD_LEN, &old_entry);
  if (EFI_ERROR(status)) {
    return status;
  }
  // The old entry is kept while the new one is asked for again. It has not been checked yet: a
  // wrong current password comes to light only in change_password, after the new one was typed
  // twice.
  for (;;) {
    status = read_new_password(&new_entry, &repeat);
    if (EFI_ERROR(status)) {
      return status;
    }
    if (entries_equal(&new_entry, &old_entry)) {
      AsciiPrint("Error: old and new passwords must be different\n");
      continue;
    }
    break;
  }

  status = drv_prot->change_password(old_entry.bytes, old_entry.length, new_entry.bytes,
                                     new_entry.length);
  if (EFI_ERROR(status)) {
    if (status == EFI_ACCESS_DENIED) {
      AsciiPrint("Invalid password\n");
    } else {
      report_status("Error: change_password() 0x%lx\n", status);
    }
    // One more try than at the prompt: the stop comes above the limit.
    password_attempts++;
    // The counter is shared with ensure_password, so a failure here, whatever its status, also
    // uses up one of the tries there.
    if (password_attempts > PASSWORD_ATTEMPT_LIMIT) {
      halt_attempts_exceeded(&old_entry, &new_entry);
    }
    return EFI_SUCCESS;
  }

  // Cached only after the driver took the change; a failed change leaves the cache as it was.
  cache_password(&new_entry);
  wipe_entry(&new_entry);
  wipe_entry(&old_entry);
  AsciiPrint("Password changed successfully.\n");
  return EFI_SUCCESS;
}

EFI_STATUS password_reset()
{
  VYR_DRV_PROTOCOL *drv_prot;
  BOOLEAN exists;
  EFI_STATUS status = get_driver_with_password(&drv_prot, &exists);
  if (EFI_ERROR(status) || !exists) {
    return status;
  }

  // One byte more than the driver fills, so the text always ends.
  CHAR8 object_id[VYR_OBJECT_ID_SIZE + 1];
  ZeroMem(object_id, sizeof(object_id));
  status = drv_prot->get_object_id(object_id, VYR_OBJECT_ID_SIZE);
  if (EFI_ERROR(status)) {
    return report_status("Error: get_object_id() 0x%lx\n", status);
  }
  object_id[VYR_OBJECT_ID_SIZE] = '\0';
  AsciiPrint("Object ID: %a\n", object_id);

  // The code stays for the run, so a second try can finish what was typed.
  AsciiPrint("Enter the recovery code (ESC - exit): ");
  status = read_recovery_code(recovery_code, RECOVERY_CODE_SIZE, &recovery_code_len);
  if (EFI_ERROR(status)) {
    return status;
  }
  // The driver calls below pass a fixed size and not recovery_code_len, so a partly typed code has
  // to stop here.
  if (recovery_code_len != RECOVERY_CODE_SIZE) {
    AsciiPrint("Error: invalid recovery code length\n");
    return EFI_SUCCESS;
  }

  password_entry recovery_password;
  password_entry new_entry;
  password_entry repeat;
  secret_wipe_guard recovery_guard(&recovery_password, sizeof(recovery_password));
  secret_wipe_guard new_guard(&new_entry, sizeof(new_entry));
  secret_wipe_guard repeat_guard(&repeat, sizeof(repeat));

  // TRUE starts with the text visible, which is why this prompt offers F5 to hide it while the
  // others offer to unhide.
  status = read_entry("Enter password for recovery code (ESC - exit, F5 - hide): ", TRUE,
                      MIN_PASSWORD_LEN, &recovery_password);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Not counted as a failed attempt: the code itself is the proof.
  status = drv_prot->check_recovery_code(recovery_code, VYR_RECOVERY_CODE_SIZE,
                                         recovery_password.bytes, recovery_password.length);
  if (EFI_ERROR(status)) {
    AsciiPrint("Error: invalid recovery code or password.\n");
    return EFI_SUCCESS;
  }
  AsciiPrint("Recovery code checked successfully.\n");

  // Asked for only once the code and its password have passed, so nobody picks a new password in
  // vain.
  status = read_new_password(&new_entry, &repeat);
  if (EFI_ERROR(status)) {
    return status;
  }
  // The recovery code and its password are sent again, because this call takes the proof together
  // with the new password.
  status = drv_prot->reset_password(recovery_code, VYR_RECOVERY_CODE_SIZE,
                                    recovery_password.bytes, recovery_password.length,
                                    new_entry.bytes, new_entry.length);
  if (EFI_ERROR(status)) {
    report_status("Error: reset_password() 0x%lx\n", status);
    return EFI_SUCCESS;
  }

  cache_password(&new_entry);
  wipe_entry(&new_entry);
  AsciiPrint("Password reset successfully.\n");
  return EFI_SUCCESS;
}

// Returns EFI_SUCCESS when no password is needed, when one is already cached, or when the typed
// one passes the driver's check. An error from read_entry goes to the caller, and decrypt_volume
// takes EFI_ABORTED as a return to its list.
EFI_STATUS ensure_password(VYR_DRV_PROTOCOL *drv_prot)
{
  BOOLEAN required = FALSE;
  EFI_STATUS status = drv_prot->is_password_required(&required);
  if (EFI_ERROR(status)) {
    return report_status("Error: is_password_required() 0x%lx\n", status);
  }
  if (!required || cached_password_len != 0) {
    return EFI_SUCCESS;
  }

  // password_change may leave the counter exactly at the limit without halting, so it is tested
  // before the prompt too. Nothing has been typed yet, hence no entry to wipe.
  if (password_attempts >= PASSWORD_ATTEMPT_LIMIT) {
    halt_attempts_exceeded();
  }
  password_entry entry;
  secret_wipe_guard entry_guard(&entry, sizeof(entry));
  for (;;) {
    status = read_entry("Enter password (ESC - exit, F5 - unhide): ", FALSE, MIN_PASSWORD_LEN,
                        &entry);
    if (EFI_ERROR(status)) {
      return status;
    }
    status = drv_prot->check_password(entry.bytes, entry.length);
    if (!EFI_ERROR(status)) {
      cache_password(&entry);
      return EFI_SUCCESS;
    }
    if (status == EFI_ACCESS_DENIED) {
      AsciiPrint("Invalid password.\n");
    } else {
      report_status("Error entering password 0x%lx\n", status);
    }
    password_attempts++;
    // With a limit of 3, for example, the third failure halts. Errors other than a wrong password
    // count as well.
    if (password_attempts >= PASSWORD_ATTEMPT_LIMIT) {
      halt_attempts_exceeded(&entry);
    }
  }
}
