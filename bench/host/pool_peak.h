// Pool in use while the bootloader is recovered or removed.
#pragma once

#include <cstddef>

namespace bench {

struct PoolUse {
  size_t peak = 0;          // above what was in use before the operation
  size_t largest_file = 0;  // the largest file the operation wrote
  size_t left_bytes = 0;    // still allocated afterwards
  size_t left_blocks = 0;
};

PoolUse recovery_pool();
PoolUse removal_pool();

}  // namespace bench
