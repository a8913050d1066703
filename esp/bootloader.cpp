#include "esp/bootloader.h"

#include "bootmenu/boot_entries.h"
#include "esp/esp_paths.h"
#include "esp/file_primitives.h"
#include "esp/image_check.h"
#include "esp/interrupted_replacement.h"
#include "esp/pe_version.h"
#include "esp/replacement_record.h"
#include "esp/version_check.h"
#include "preboot/guards.h"
#include "esp/volumes.h"
#include "preboot/program_state.h"
#include "ui/line_editors.h"

// The question for a foreign bootmgfw.efi names the file in its own text;
// the one for bootia32.efi is printed with the path and asked empty.
#define FOREIGN_WINDOWS_LOADER_QUESTION                                               \
  STR16("\nFile \\EFI\\Microsoft\\Boot\\bootmgfw.efi is a third party bootloader\n" \
        "and it will be overwritten. Are you sure you want to continue? [y/n]:")
#define FOREIGN_LOADER_TEXT                             \
  "\nFile %s is a third party bootloader\nand it will " \
  "be overwritten. Are you sure you want to continue? [y/n]:"

// Both tests on one read of the file; the buffer goes before any copy.
static EFI_STATUS classify_loader(const CHAR16 *path, BOOLEAN *microsoft, BOOLEAN *vendor)
{
  pool_ptr<VOID> data;
  UINTN size;
  EFI_STATUS status = file_read_all(esp_root, path, data.out(), &size);
  if (EFI_ERROR(status)) {
    return status;
  }
  *microsoft = is_microsoft_file(data.get(), size);
  *vendor = is_vendor_file(data.get(), size);
  return EFI_SUCCESS;
}

static BOOLEAN confirm_foreign_loader(const loader_pair &pair)
{
  if (pair.windows) {
    return confirm_yes_no(FOREIGN_WINDOWS_LOADER_QUESTION);
  }
  AsciiPrint(FOREIGN_LOADER_TEXT, pair.loader);
  return confirm_yes_no(STR16(""));
}

static EFI_STATUS put_product_loader(const loader_pair &pair, old_file_policy policy,
                                     const CHAR16 *kept = NULL)
{
  AsciiPrint("overwrite %s ...\n", pair.loader);
  return file_copy(rescue_root, RESCUE_LOADER, esp_root, pair.loader, policy, kept);
}

// One product file copied from the rescue medium; an image's failure ends
// the copy, a signature file's only warns.
static EFI_STATUS restore_file(const esp_file &file)
{
  AsciiPrint("restore %s ...\n", file.path);
  const EFI_STATUS status = file_copy(rescue_root, file.stick_source, esp_root, file.path,
                                      file.kept_aside ? KEEP_OLD_ASIDE : KEEP_OLD_FILE);
  if (EFI_ERROR(status)) {
    if (file.kind != FILE_KIND_SIGNATURE) {
      return status;
    }
    AsciiPrint("Warning: file %s not found\n", file.stick_source);
  }
  return EFI_SUCCESS;
}

// The recovery's own turns for the product's files.
static EFI_STATUS restore_files()
{
  for (UINT8 turn = 1; turn <= RECOVERY_TURNS; turn++) {
    for (const esp_file &file : kEspFiles) {
      if (file.recovery_turn != turn) {
        continue;
      }
      const EFI_STATUS status = restore_file(file);
      if (EFI_ERROR(status)) {
        return status;
      }
    }
  }
  return EFI_SUCCESS;
}

// The product's images and signature files onto the ESP, then its boot
// entry. A loader's own file that is there already is left pending, to be
// replaced last, after the takeover: while it is replaced its boot entry
// names no file, and the firmware then starts bootmgfw.efi, which must by
// then lead to the product's loader and not to Microsoft's boot manager on
// an encrypted disk. One that is not there yet goes first, as nothing
// starts it yet and the start-up's own takeover copies it.
static EFI_STATUS restore_product_files(BOOLEAN *loader_pending)
{
  *loader_pending = FALSE;
  EFI_STATUS status = get_esp_volume();
  if (EFI_ERROR(status)) {
    return status;
  }
  // What a power cut left half done is finished before it is judged.
  status = prepare_esp_changes(esp_root, rescue_root);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = create_product_dirs();
  if (EFI_ERROR(status)) {
    return status;
  }

  const esp_file &loader = kEspFiles[FILE_LOADER];
  BOOLEAN present;
  status = file_lookup(esp_root, loader.path, &present);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (!present) {
    status = restore_file(loader);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  status = restore_files();
  if (EFI_ERROR(status)) {
    return status;
  }
  status = EfiInstallOwnBootEntry();
  if (!EFI_ERROR(status)) {
    *loader_pending = present;
  }
  return status;
}

// One pair of the takeover. Pair 2 is the last, so "the operation ends"
// and "the pair is done" differ only for a failure, which ends both.
static EFI_STATUS replace_loader(const loader_pair &pair, BOOLEAN overwrite)
{
  // The plain recovery only renews a layout that was installed before. A
  // backup that cannot be looked for stops it: skipping would leave
  // Microsoft's file in place under a success.
  EFI_STATUS status;
  if (!overwrite) {
    BOOLEAN installed;
    status = file_lookup(esp_root, pair.backup, &installed);
    if (EFI_ERROR(status) || !installed) {
      return status;
    }
  }

  BOOLEAN microsoft;
  BOOLEAN vendor;
  status = classify_loader(pair.loader, &microsoft, &vendor);
  if (EFI_ERROR(status)) {
    return status;
  }

  if (microsoft) {
    // Microsoft's file goes to the backup before the product's loader
    // takes its place; a failed backup leaves the loader untouched.
    // On a nearly full ESP the old backup, which the new one supersedes,
    // may go first, and then Microsoft's file in the loader's place, which
    // the backup now keeps.
    AsciiPrint("backup %s ...\n", pair.loader);
    status = file_copy(esp_root, pair.loader, esp_root, pair.backup, OLD_FILE_SUPERSEDED);
    if (EFI_ERROR(status)) {
      if (pair.windows) {
        AsciiPrint("Error: file %s not found\n", pair.loader);
      }
      return status;
    }
    return put_product_loader(pair, OLD_FILE_SUPERSEDED, pair.backup);
  }

  // The maker's loader and a third party's are kept nowhere else: they are
  // replaced only with room for both copies.
  if (vendor) {
    status = put_product_loader(pair, KEEP_OLD_FILE);
    if (EFI_ERROR(status)) {
      return status;
    }
    // The gate's own test: a read-only backup is there. One that cannot be
    // looked for has been reported by the lookup.
    BOOLEAN backed_up;
    if (!EFI_ERROR(file_lookup(esp_root, pair.backup, &backed_up)) && !backed_up) {
      AsciiPrint("Warning: file %s - from Tarvex, but %s not found.\n", pair.loader,
                 pair.backup);
    }
    return EFI_SUCCESS;
  }

  // A third party's loader: replaced only on the user's word, never backed up.
  if (!confirm_foreign_loader(pair)) {
    return EFI_SUCCESS;
  }
  return put_product_loader(pair, KEEP_OLD_FILE);
}

// The product's loader over bootmgfw.efi and bootia32.efi, by whose they are.
static EFI_STATUS replace_boot_loaders(BOOLEAN overwrite)
{
  for (const loader_pair &pair : kLoaderPairs) {
    EFI_STATUS status = replace_loader(pair, overwrite);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS bootloader_recovery(BOOLEAN overwrite)
{
  // With Secure Boot on, a loader or driver that this PC's firmware would
  // refuse, once over the Windows boot manager's files, starts nothing:
  // asked before anything on the ESP changes.
  EFI_STATUS status = get_esp_volume();
  if (EFI_ERROR(status)) {
    return status;
  }
  status = check_medium_images();
  if (EFI_ERROR(status)) {
    return status;
  }
  // No older image over a newer one without the user's word; "n" leaves
  // the ESP as it was.
  BOOLEAN go_on;
  status = check_medium_versions(&go_on);
  if (EFI_ERROR(status) || !go_on) {
    return status;
  }
  BOOLEAN loader_pending;
  status = restore_product_files(&loader_pending);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = replace_boot_loaders(overwrite);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (loader_pending) {
    status = restore_file(kEspFiles[FILE_LOADER]);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  AsciiPrint("Bootloader recovery has completed successfully.\n");
  return EFI_SUCCESS;
}

// Microsoft's file back in its place; the backup goes only once the
// place holds its bytes. The product's loader that stood there is kept as
// vyrldr.efi, so on a nearly full ESP it may go first.
static EFI_STATUS restore_microsoft_loader(const loader_pair &pair)
{
  AsciiPrint("restore %s ...\n", pair.loader);
  EFI_STATUS status = file_copy(esp_root, pair.backup, esp_root, pair.loader,
                                OLD_FILE_SUPERSEDED, ESP_LOADER);
  if (EFI_ERROR(status)) {
    return report_status("Error: file %s copy error 0x%x\n", pair.backup, status);
  }
  return file_delete(esp_root, pair.backup);
}

static EFI_STATUS give_back_loader(const loader_pair &pair)
{
  // A backup that cannot be looked for stops the removal before the
  // product's files go: a copy of the product's loader left in the place
  // cannot start without them.
  BOOLEAN backed_up;
  EFI_STATUS status = file_lookup(esp_root, pair.backup, &backed_up);
  if (EFI_ERROR(status) || !backed_up) {
    return status;
  }
  BOOLEAN microsoft;
  BOOLEAN vendor;
  status = classify_loader(pair.loader, &microsoft, &vendor);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (vendor) {
    return restore_microsoft_loader(pair);
  }
  if (microsoft) {
    AsciiPrint("Warning: file %s is already from microsoft, do not recover it.\n", pair.loader);
    return EFI_SUCCESS;
  }
  if (confirm_foreign_loader(pair)) {
    return restore_microsoft_loader(pair);
  }
  return EFI_SUCCESS;
}

// The product's files that the removal deletes, those a start needs or
// those it does not, and what replacements cut short left beside them.
static EFI_STATUS delete_product_files(BOOLEAN start_needs, UINT8 flags)
{
  for (const esp_file &file : kEspFiles) {
    if ((file.kind != FILE_KIND_IMAGE && file.kind != FILE_KIND_SIGNATURE) ||
        file.start_needs != start_needs) {
      continue;
    }
    BOOLEAN present;
    EFI_STATUS status = file_lookup(esp_root, file.path, &present);
    if (EFI_ERROR(status)) {
      return status;
    }
    if (present) {
      AsciiPrint("delete %s ...\n", file.path);
      status = file_delete(esp_root, file.path, flags);
      if (EFI_ERROR(status)) {
        return status;
      }
    }
    status = file_delete_leftovers(esp_root, file.path, flags);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  return EFI_SUCCESS;
}

// Microsoft's files go back while the product's boot entry still leads to
// the product's loader, which boots through to Windows whatever a power
// cut leaves of them, and so do the product's files that no start needs;
// then the entry goes, and Microsoft's boot manager starts directly; only
// then the loader and the driver, which nothing starts any more.
EFI_STATUS bootloader_remove()
{
  EFI_STATUS status = get_esp_volume();
  if (EFI_ERROR(status)) {
    return status;
  }
  status = prepare_esp_changes(esp_root, rescue_root);
  if (EFI_ERROR(status)) {
    return status;
  }

  for (const loader_pair &pair : kLoaderPairs) {
    status = give_back_loader(pair);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  // What no start needs goes while a start of the product still follows
  // each Delete and finishes one a cut tore; the loader and the driver
  // that start needs go last, after the entry.
  status = delete_product_files(FALSE, 0);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = EfiRemoveOwnBootEntries();
  if (EFI_ERROR(status)) {
    return status;
  }
  // No start of the product follows these Deletes.
  status = delete_product_files(TRUE, RECORD_NO_PRODUCT_START);
  if (EFI_ERROR(status)) {
    return status;
  }

  AsciiPrint("Bootloader removed successfully.\n");
  return EFI_SUCCESS;
}
