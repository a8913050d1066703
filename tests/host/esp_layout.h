// Where the boot files and the product's files lie on the ESP, and the
// "path=bytes" line that sets one up on a fake volume.
#pragma once

#include <string>

const char kBootmgfw[] = "\\EFI\\Microsoft\\Boot\\bootmgfw.efi";
const char kBootmBk[] = "\\EFI\\Microsoft\\Boot\\bootm_bk.efi";
// The firmware's fallback boot file and the rescue medium's component
// suffix are those of the architecture the tests are built for.
#if defined(__x86_64__)
#define FALLBACK_BOOT_NAME "bootx64.efi"
#define MEDIUM_SUFFIX      "_x64"
#else
#define FALLBACK_BOOT_NAME "bootia32.efi"
#define MEDIUM_SUFFIX      "_x86"
#endif
const char kBootia32[] = "\\EFI\\Boot\\" FALLBACK_BOOT_NAME;
const char kBootBk[] = "\\EFI\\Boot\\boot_bk.efi";
const char kVyrldr[] = "\\EFI\\Tarvex\\Boot\\vyrldr.efi";
const char kVyrgui[] = "\\EFI\\Tarvex\\Boot\\vyrgui.efi";
const char kVyrdrv[] = "\\EFI\\Tarvex\\Boot\\vyrdrv.efi";

inline std::string line(const char *path, const std::string &bytes)
{
  return std::string(path) + "=" + bytes;
}
