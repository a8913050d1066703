// Whether a bootloader recovery would put older images of the product on
// the ESP than those it holds, by their product versions.
#pragma once

#include "preboot/uefi.h"

// The medium's loader, driver and GUI against the ESP's: for each that is
// older, one line names both versions; then the user is asked once.
// *go_on TRUE when nothing is older or the user said yes. A file missing
// on either side, or without a version the comparison can read, is not
// compared; one that is there but cannot be read is the failure returned.
// Needs get_esp_volume first; writes nothing.
EFI_STATUS check_medium_versions(BOOLEAN *go_on);

// The comparison, offered on its own for the tests: dotted decimal
// numbers, missing parts counting as 0. FALSE when either text is no
// such version; else *order is -1, 0 or 1 as first is older, equal or newer.
BOOLEAN compare_product_versions(const CHAR16 *first, const CHAR16 *second, INTN *order);
