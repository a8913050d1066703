// The product's configuration file on the ESP: put back from the rescue
// medium, or removed; the file it replaces is first kept as a backup.
#pragma once

#include "preboot/uefi.h"

EFI_STATUS configuration_recovery();
EFI_STATUS configuration_remove();
