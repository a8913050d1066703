#include "tests/firmware/sha256.h"

static const UINT32 round_constants[64] = {
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

static UINT32 rotr(UINT32 x, unsigned n) { return (x >> n) | (x << (32 - n)); }

static void compress(sha256_ctx *ctx, const UINT8 *block)
{
  UINT32 w[64];
  for (unsigned i = 0; i < 16; i++) {
    w[i] = ((UINT32)block[4 * i] << 24) | ((UINT32)block[4 * i + 1] << 16) |
           ((UINT32)block[4 * i + 2] << 8) | (UINT32)block[4 * i + 3];
  }
  for (unsigned i = 16; i < 64; i++) {
    UINT32 s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    UINT32 s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  UINT32 a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
  UINT32 e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
  for (unsigned i = 0; i < 64; i++) {
    UINT32 t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                round_constants[i] + w[i];
    UINT32 t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  ctx->state[0] += a;
  ctx->state[1] += b;
  ctx->state[2] += c;
  ctx->state[3] += d;
  ctx->state[4] += e;
  ctx->state[5] += f;
  ctx->state[6] += g;
  ctx->state[7] += h;
}

void sha256_init(sha256_ctx *ctx)
{
  static const UINT32 initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  CopyMem(ctx->state, initial, sizeof(initial));
  ctx->length = 0;
  ctx->used = 0;
}

void sha256_update(sha256_ctx *ctx, const VOID *data, UINTN size)
{
  const UINT8 *bytes = static_cast<const UINT8 *>(data);
  ctx->length += size;
  while (size > 0) {
    UINTN take = 64 - ctx->used;
    if (take > size) {
      take = size;
    }
    CopyMem(ctx->block + ctx->used, bytes, take);
    ctx->used += take;
    bytes += take;
    size -= take;
    if (ctx->used == 64) {
      compress(ctx, ctx->block);
      ctx->used = 0;
    }
  }
}

void sha256_final(sha256_ctx *ctx, UINT8 digest[SHA256_DIGEST_SIZE])
{
  UINT64 bits = LShiftU64(ctx->length, 3);
  UINT8 pad = 0x80;
  sha256_update(ctx, &pad, 1);
  pad = 0;
  while (ctx->used != 56) {
    sha256_update(ctx, &pad, 1);
  }
  UINT8 tail[8];
  for (unsigned i = 0; i < 8; i++) {
    tail[i] = (UINT8)RShiftU64(bits, 56 - 8 * i);
  }
  sha256_update(ctx, tail, 8);
  for (unsigned i = 0; i < 8; i++) {
    digest[4 * i] = (UINT8)(ctx->state[i] >> 24);
    digest[4 * i + 1] = (UINT8)(ctx->state[i] >> 16);
    digest[4 * i + 2] = (UINT8)(ctx->state[i] >> 8);
    digest[4 * i + 3] = (UINT8)ctx->state[i];
  }
  SetMem(ctx, sizeof(*ctx), 0);
}
