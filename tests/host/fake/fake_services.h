// Internal to the fake: each area installs its services into the tables.
#pragma once

#include "fake/fake_firmware.h"

namespace fake {

void install_console_services(Firmware &f);
void install_clock_services(Firmware &f);
void install_variable_services(Firmware &f);
void install_file_services(Firmware &f);
void install_image_services(Firmware &f);
// The application's own EFI_LOADED_IMAGE_PROTOCOL, once f.image_handle exists.
void install_own_loaded_image(Firmware &f);
void install_driver_services(Firmware &f);

}  // namespace fake
