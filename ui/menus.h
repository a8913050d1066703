// The rescue main menu, with its advanced settings, and the pre-boot
// service menu.
#pragma once

#include "preboot/uefi.h"

[[noreturn]] void main_menu();
EFI_STATUS service_menu();
