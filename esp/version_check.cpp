#include "esp/version_check.h"

#include "esp/esp_paths.h"
#include "esp/file_primitives.h"
#include "esp/pe_version.h"
#include "preboot/guards.h"
#include "preboot/program_state.h"
#include "ui/line_editors.h"

// At most this many characters of a ProductVersion value are read; a NUL
// ends it earlier.
#define VERSION_UNITS 32
#define VERSION_PARTS 4

// "1.2.3.4": up to four decimal parts; anything else is no version.
static BOOLEAN parse_version(const CHAR16 *text, UINT64 parts[VERSION_PARTS])
{
  for (UINTN i = 0; i < VERSION_PARTS; i++) {
    parts[i] = 0;
  }
  UINTN part = 0;
  BOOLEAN digits = FALSE;
  for (const CHAR16 *c = text; *c != 0; c++) {
    if (*c >= '0' && *c <= '9') {
      // A part beyond any real version's is no version either.
      if (parts[part] > 0xFFFFFFFFull) {
        return FALSE;
      }
      parts[part] = parts[part] * 10 + (*c - '0');
      digits = TRUE;
    } else if (*c == '.' && digits && part + 1 < VERSION_PARTS) {
      part++;
      digits = FALSE;
    } else {
      return FALSE;
    }
  }
  return digits;
}

BOOLEAN compare_product_versions(const CHAR16 *first, const CHAR16 *second, INTN *order)
{
  UINT64 a[VERSION_PARTS];
  UINT64 b[VERSION_PARTS];
  if (!parse_version(first, a) || !parse_version(second, b)) {
    return FALSE;
  }
  *order = 0;
  for (UINTN i = 0; i < VERSION_PARTS; i++) {
    if (a[i] != b[i]) {
      *order = a[i] < b[i] ? -1 : 1;
      break;
    }
  }
  return TRUE;
}

// The file's ProductVersion into a terminated buffer of VERSION_UNITS + 1
// units; *found FALSE when the file is not there or has none. A value near
// the end of the resources is read as far as it goes. A file that is there
// but cannot be read is a failure: the comparison is not skipped by a fault.
static EFI_STATUS read_version(EFI_FILE_PROTOCOL *root, const CHAR16 *path, CHAR16 *version,
                               BOOLEAN *found)
{
  *found = FALSE;
  pool_ptr<VOID> file;
  UINTN size;
  const EFI_STATUS status = file_read_quietly(root, path, file.out(), &size);
  if (status == EFI_NOT_FOUND) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(status)) {
    return status;
  }
  for (UINTN units = VERSION_UNITS; units > 0; units--) {
    ZeroMem(version, (VERSION_UNITS + 1) * sizeof(CHAR16));
    if (!EFI_ERROR(pe_get_product_version(file.get(), size, version, units * sizeof(CHAR16)))) {
      *found = TRUE;
      return EFI_SUCCESS;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS check_medium_versions(BOOLEAN *go_on)
{
  *go_on = TRUE;
  const CHAR16 *const images[][2] = {
    {RESCUE_LOADER, ESP_LOADER},
    {RESCUE_DRIVER, ESP_DRIVER},
    {RESCUE_GUI, ESP_GUI},
  };
  BOOLEAN older = FALSE;
  for (const auto &image : images) {
    CHAR16 medium[VERSION_UNITS + 1];
    CHAR16 installed[VERSION_UNITS + 1];
    BOOLEAN on_medium;
    BOOLEAN on_esp = FALSE;
    EFI_STATUS status = read_version(rescue_root, image[0], medium, &on_medium);
    if (!EFI_ERROR(status) && on_medium) {
      status = read_version(esp_root, image[1], installed, &on_esp);
    }
    if (EFI_ERROR(status)) {
      return status;
    }
    if (!on_medium || !on_esp) {
      continue;
    }
    INTN order;
    if (compare_product_versions(medium, installed, &order) && order < 0) {
      AsciiPrint("Warning: %s version %s is older than %s version %s\n", image[0], medium,
                 image[1], installed);
      older = TRUE;
    }
  }
  // An old medium would bring back what a newer version mended; with
  // signed images, that is how a downgrade gets past Secure Boot.
  if (older) {
    *go_on = confirm_yes_no(STR16("Install the older version? [y/n]:"));
  }
  return EFI_SUCCESS;
}
