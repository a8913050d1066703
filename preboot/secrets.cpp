#include "preboot/secrets.h"

#include "preboot/program_state.h"

// Copies a secret one byte at a time: a copy that moves several bytes at
// once may pass them through a register spilled to the stack, which
// nobody wipes (EDK II's CopyMem moves 8 bytes at a time).
static void copy_secret(void *destination, const void *source, UINTN size)
{
  volatile UINT8 *to = static_cast<volatile UINT8 *>(destination);
  const volatile UINT8 *from = static_cast<const volatile UINT8 *>(source);
  while (size-- != 0) {
    *to++ = *from++;
  }
}

void wipe_entry(password_entry *entry)
{
  wipe_secret(entry, sizeof(*entry));
}

BOOLEAN entries_equal(const password_entry *a, const password_entry *b)
{
  return a->length == b->length && CompareMem(a->bytes, b->bytes, a->length) == 0;
}

BOOLEAN entry_is_cached_password(const password_entry *entry)
{
  return entry->length == cached_password_len &&
         CompareMem(entry->bytes, cached_password, entry->length) == 0;
}

void cache_password(const password_entry *entry)
{
  static_assert(sizeof(cached_password) == sizeof(entry->bytes), "a whole entry fits the cache");
  wipe_secret(cached_password, sizeof(cached_password));
  copy_secret(cached_password, entry->bytes, entry->length);
  cached_password_len = entry->length;
}

void forget_secrets()
{
  wipe_secret(cached_password, sizeof(cached_password));
  cached_password_len = 0;
  wipe_secret(recovery_code, sizeof(recovery_code));
  recovery_code_len = 0;
}
