// Where the boot files and the product's files lie on the ESP, and the
// "path=bytes" line that sets one up on a fake volume.
#pragma once

#include <string>

const char kBootmgfw[] = "\\EFI\\Microsoft\\Boot\\bootmgfw.efi";
const char kBootmBk[] = "\\EFI\\Microsoft\\Boot\\bootm_bk.efi";
const char kBootia32[] = "\\EFI\\Boot\\bootia32.efi";
const char kBootBk[] = "\\EFI\\Boot\\boot_bk.efi";
const char kVyrldr[] = "\\EFI\\Tarvex\\Boot\\vyrldr.efi";
const char kVyrgui[] = "\\EFI\\Tarvex\\Boot\\vyrgui.efi";
const char kVyrdrv[] = "\\EFI\\Tarvex\\Boot\\vyrdrv.efi";

inline std::string line(const char *path, const std::string &bytes)
{
  return std::string(path) + "=" + bytes;
}
