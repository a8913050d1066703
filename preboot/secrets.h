// The user's secrets: wiping them so that the compiler cannot drop the
// stores as dead, the password entry, and the program-wide secrets. Every
// buffer that holds a password or the recovery code is handled here.
#pragma once

#include "preboot/uefi.h"

// Password buffers and the most characters a password may have.
#define PASSWORD_BUFFER_SIZE 64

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

// One password typed by the user. Its holder puts a secret_wipe_guard on
// it, which wipes the bytes and the length together on every way out.
struct password_entry {
  CHAR8  bytes[PASSWORD_BUFFER_SIZE];
  UINT32 length;
};

void wipe_entry(password_entry *entry);
BOOLEAN entries_equal(const password_entry *a, const password_entry *b);
// Whether the entry is the password cached in this run.
BOOLEAN entry_is_cached_password(const password_entry *entry);
// The entry becomes the cached password; no tail of a longer one cached
// before is left behind.
void cache_password(const password_entry *entry);
// Wipes the cached password and the recovery code, before the hand-off,
// a halt or a reset.
void forget_secrets();
