// The firmware and product component report.
#pragma once

#include "preboot/uefi.h"

EFI_STATUS system_information();
