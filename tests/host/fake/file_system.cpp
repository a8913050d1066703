// Simple file systems on fake volumes, and their files.
#include "fake/fake_services.h"

namespace fake {

void install_file_services(Firmware &f)
{
  (void)f;
}

}  // namespace fake
