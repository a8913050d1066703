// Wiping secrets so that the compiler cannot drop the stores as dead.
#pragma once

#include "preboot/uefi.h"

inline void wipe_secret(void *buffer, UINTN size)
{
  volatile UINT8 *p = static_cast<volatile UINT8 *>(buffer);
  while (size-- != 0) {
    *p++ = 0;
  }
}

// Wipes a buffer when the scope ends, on every path out of it.
struct secret_wipe_guard {
  void  *buffer;
  UINTN size;
  secret_wipe_guard(void *b, UINTN s) : buffer(b), size(s) {}
  ~secret_wipe_guard() { wipe_secret(buffer, size); }
  secret_wipe_guard(const secret_wipe_guard &) = delete;
  secret_wipe_guard &operator=(const secret_wipe_guard &) = delete;
};
