// SHA-256 (FIPS 180-4), enough for the driver simulator's salted digests.
#pragma once

#include "preboot/uefi.h"

#define SHA256_DIGEST_SIZE 32

struct sha256_ctx {
  UINT32 state[8];
  UINT64 length;      // bytes hashed so far
  UINT8  block[64];
  UINTN  used;        // bytes waiting in block
};

void sha256_init(sha256_ctx *ctx);
void sha256_update(sha256_ctx *ctx, const VOID *data, UINTN size);
void sha256_final(sha256_ctx *ctx, UINT8 digest[SHA256_DIGEST_SIZE]);
