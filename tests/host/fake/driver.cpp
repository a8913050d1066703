// A scriptable encryption driver.
#include "fake/fake_services.h"

namespace fake {

void install_driver_services(Firmware &f)
{
  (void)f;
}

}  // namespace fake
