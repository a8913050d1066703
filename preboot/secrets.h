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

// Copies a secret one byte at a time: a copy that moves several bytes at
// once may pass them through a register spilled to the stack, which
// nobody wipes (EDK II's CopyMem moves 8 bytes at a time).
inline void copy_secret(void *destination, const void *source, UINTN size)
{
  volatile UINT8 *to = static_cast<volatile UINT8 *>(destination);
  const volatile UINT8 *from = static_cast<const volatile UINT8 *>(source);
  while (size-- != 0) {
    *to++ = *from++;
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
