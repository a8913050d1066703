// Loading and starting images, and device paths on handles.
#include "fake/fake_services.h"

namespace fake {

void install_image_services(Firmware &f)
{
  (void)f;
}

}  // namespace fake
