// The four line editors every typed answer goes through.
#pragma once

#include "preboot/uefi.h"

// Password buffers and the most characters a password may have.
#define PASSWORD_BUFFER_SIZE 64

EFI_STATUS read_password(const CHAR8 *prompt, BOOLEAN start_visible, CHAR8 *buffer,
                         UINT32 min_len, UINT32 max_len, UINT32 *length);
BOOLEAN confirm_yes_no(const CHAR16 *question);
EFI_STATUS read_recovery_code(CHAR8 *buffer, UINT32 capacity, UINT32 *length);
EFI_STATUS read_number(UINT32 max_digits, UINT64 *value);
