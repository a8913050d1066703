// The driver simulator's whole state, as kept in its text file vyr.cfg.
//
//   password_exist 1               flags: 0 or 1
//   password_required 1
//   change_password_required 0
//   hibernation 0
//   salt 5a17c3...                 hex, 1 to 32 bytes; digests are SHA-256(salt || secret)
//   password_digest 9f86d0...      hex, 32 bytes, or - when none
//   object_id OBJ-0001             up to 16 characters
//   recovery_code_digest ...       hex, 32 bytes, or -
//   recovery_password_digest ...
//   volume letter=C system=1 found=1 algorithm=1 progress=0 decrypted=0
//          volume_id=<16 bytes hex> offset=1048576 size=67108864   (one line)
//   notify_os_boot_count 0         counts the calls, so a test sees the hand-off
// Test controls:
//   revision 6                     the revision the protocol reports
//   install_protocol 1             0: start without installing the protocol
//   decrypt_delay_ms 0             a pause in each decryption step
//   bench 0                        1: decryption steps do no work of their own (the state
//                                  reaches vyr.cfg when the volume is done or at the next
//                                  other call) and each finished volume prints its timing
//   fail OPERATION 0x8000000F [after N]   the operation fails from its N+1st call
//                                         (OPERATION: a protocol field name, or entry)
#pragma once

#include "preboot/uefi.h"
#include "preboot/vyr_drv_protocol.h"
#include "tests/firmware/fw_support.h"
#include "tests/firmware/sha256.h"

#define DRV_MAX_VOLUMES 32
#define DRV_MAX_FAILS   8
#define DRV_SALT_MAX    32
#define DRV_OP_NAME_MAX 40

struct drv_volume {
  RESCUE_VOLUME record;   // progress is kept up to date from decrypted
  UINT64        decrypted;
};

struct drv_fail {
  CHAR8      operation[DRV_OP_NAME_MAX];
  EFI_STATUS status;
  UINT32     after;
};

struct drv_state {
  BOOLEAN password_exist;
  BOOLEAN password_required;
  BOOLEAN change_password_required;
  BOOLEAN hibernation;
  UINT8   salt[DRV_SALT_MAX];
  UINTN   salt_len;
  BOOLEAN has_password;
  UINT8   password_digest[SHA256_DIGEST_SIZE];
  CHAR8   object_id[VYR_OBJECT_ID_SIZE + 1];
  BOOLEAN has_recovery;
  UINT8   recovery_code_digest[SHA256_DIGEST_SIZE];
  UINT8   recovery_password_digest[SHA256_DIGEST_SIZE];
  UINT32  notify_count;
  UINT32  revision;
  BOOLEAN install_protocol;
  UINT32  decrypt_delay_ms;
  BOOLEAN bench;
  UINT32  volume_count;
  drv_volume volumes[DRV_MAX_VOLUMES];
  UINT32  fail_count;
  drv_fail fails[DRV_MAX_FAILS];
};

// The state of a missing file: no password, no volumes, revision 6.
void drv_state_defaults(drv_state *state);
// Parses text (NUL-terminated, changed in place). On failure the number of
// the offending line is set and the state is not to be used.
EFI_STATUS drv_state_parse(CHAR8 *text, drv_state *state, UINTN *bad_line);
// Formats the state; the caller frees text->data.
void drv_state_format(const drv_state *state, fw_text *text);

void drv_digest(const drv_state *state, const CHAR8 *secret, UINTN length,
                UINT8 digest[SHA256_DIGEST_SIZE]);
// Progress in hundredths of a percent of a volume decrypted so far.
UINT32 drv_progress(const drv_volume *volume);
