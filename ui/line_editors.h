// The four line editors every typed answer goes through.
#pragma once

#include "preboot/secrets.h"
#include "preboot/uefi.h"

// The password editor over any buffer: read_entry's, offered on its own for
// the tests and the fuzz target.
EFI_STATUS read_password(const CHAR8 *prompt, BOOLEAN start_visible, CHAR8 *buffer,
                         UINT32 min_len, UINT32 max_len, UINT32 *length);
// read_password into a whole entry.
EFI_STATUS read_entry(const CHAR8 *prompt, BOOLEAN start_visible, UINT32 min_len,
                      password_entry *entry);
BOOLEAN confirm_yes_no(const CHAR16 *question);
EFI_STATUS read_recovery_code(CHAR8 *buffer, UINT32 capacity, UINT32 *length);
EFI_STATUS read_number(UINT32 max_digits, UINT64 *value);
