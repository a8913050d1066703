// The rescue main menu, the pre-boot service menu and the advanced settings.
#pragma once

#include "preboot/uefi.h"

[[noreturn]] void main_menu();
EFI_STATUS service_menu();
EFI_STATUS advanced_settings_menu();
