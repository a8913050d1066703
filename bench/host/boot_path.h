// The boot path's firmware calls and file bytes, measured in the host test bed.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

struct Cost {
  uint64_t calls = 0;          // firmware services and protocols
  uint64_t driver_calls = 0;   // the encryption driver's operations
  uint64_t read = 0;           // file data through the file protocol
  uint64_t loaded = 0;         // file data that LoadImage read
  uint64_t written = 0;
  std::string by_call;         // "File.Open:5,File.Read:2,..."
};

// Loading and starting the Windows boot manager's file, nothing else.
Cost boot_path_floor();
// The whole program on an installed ESP, from the end of the five-second
// wait to the hand-off; windows_update: Microsoft's boot manager is back.
Cost boot_path(bool windows_update);

}  // namespace bench
