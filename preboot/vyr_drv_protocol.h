// The encryption driver's interface, installed by vyrdrv.efi on its own
// image handle. The layout is a wire contract with the driver.
#pragma once

#include "preboot/uefi.h"

#define VYR_DRV_PROTOCOL_GUID \
  { 0x5d2d2283, 0x5b6f, 0x44e7, { 0xa1, 0x4d, 0xf7, 0x8f, 0xa0, 0x0a, 0xf1, 0xaa } }

// One number stands for the whole layout and meaning of the function table below, so a change to
// the order, the signatures or the meaning of its members needs a new value here and in the driver
// together.
#define VYR_DRV_PROTOCOL_REVISION 6

// Sizes of the byte strings the driver takes.
#define VYR_VOLUME_ID_SIZE      16
#define VYR_OBJECT_ID_SIZE      16
// Counts characters only; RECOVERY_CODE_SIZE in program_state.h is 44 because that buffer adds a
// terminator, which is not part of the length the driver is given.
#define VYR_RECOVERY_CODE_SIZE  43

#pragma pack(1)
// One encrypted volume as the driver reports it.
typedef struct {
  UINT8  letter;       // ASCII drive letter, 0 when none
  UINT8  system;
  UINT8  found;        // 0: only the configuration record is left
  UINT8  algorithm;    // 1 VYR-AES, 2 VYR-GOST, else GRV
  // 1234 reads as 12.34 percent, and 10000 is the whole volume.
  UINT32 progress;     // hundredths of a percent
  UINT8  volume_id[VYR_VOLUME_ID_SIZE];
  UINT64 offset;
  UINT64 size;
} RESCUE_VOLUME;
#pragma pack()

extern "C" {

// Passwords and codes are 8-bit text, pointer and byte length, no terminator.
typedef EFI_STATUS(EFIAPI *VYR_DRV_GET_FLAG)(BOOLEAN *value);
// The length is needed because a password of 64 characters fills password_entry.bytes and leaves
// no room for a terminator. password_loop reads EFI_ACCESS_DENIED as a wrong password and prints
// other errors by their status; either way the attempt counts towards the limit.
typedef EFI_STATUS(EFIAPI *VYR_DRV_CHECK_PASSWORD)(const CHAR8 *password, UINTN password_len);
// forced_password_change passes the cached password as the old one, so old_len is 0 when the
// driver asked for no password and nothing was cached.
typedef EFI_STATUS(EFIAPI *VYR_DRV_CHANGE_PASSWORD)(const CHAR8 *old_password, UINTN old_len,
                                                    const CHAR8 *new_password, UINTN new_len);
typedef EFI_STATUS(EFIAPI *VYR_DRV_GET_OBJECT_ID)(CHAR8 *buffer, UINTN size);
typedef EFI_STATUS(EFIAPI *VYR_DRV_CHECK_RECOVERY_CODE)(const CHAR8 *code, UINTN code_len,
                                                        const CHAR8 *password, UINTN password_len);
typedef EFI_STATUS(EFIAPI *VYR_DRV_RESET_PASSWORD)(const CHAR8 *code, UINTN code_len,
                                                   const CHAR8 *password, UINTN password_len,
                                                   const CHAR8 *new_password, UINTN new_len);
typedef EFI_STATUS(EFIAPI *VYR_DRV_NOTIFY)(void);
// Hands back a pointer to consecutive records of 40 bytes each, so the record at index 2 starts at
// byte 80; a different record size on either side would garble every record after the first.
typedef EFI_STATUS(EFIAPI *VYR_DRV_VOLUME_GET_LIST)(RESCUE_VOLUME **list, UINT32 *count);
// The identifier comes without a length, so the pointer must lead to VYR_VOLUME_ID_SIZE readable
// bytes.
typedef EFI_STATUS(EFIAPI *VYR_DRV_VOLUME_ADDRESS)(const UINT8 *volume_id, UINT64 offset);
typedef EFI_STATUS(EFIAPI *VYR_DRV_DECRYPT_NEXT_MB)(UINT32 *progress, BOOLEAN *done);

// The operations take no pointer to this table, so whatever they remember between calls is kept by
// the driver itself. Callers reach each one by its offset: a member inserted or moved shifts those
// after it and sends calls to the wrong function. The packing of RESCUE_VOLUME has ended above, so
// natural alignment applies here.
typedef struct {
  // Being first, it sits at offset 0 for every pointer width and can be read before any other
  // offset is relied on.
  UINT32                      revision;
  // password_loop asks again on each pass, so a change made in the service menu is noticed before
  // the next prompt.
  VYR_DRV_GET_FLAG            is_password_required;
  VYR_DRV_GET_FLAG            is_password_exist;
  // Asked once password_loop has returned; TRUE leads to forced_password_change before the
  // hand-off.
  VYR_DRV_GET_FLAG            is_change_password_required;
  VYR_DRV_CHECK_PASSWORD      check_password;
  VYR_DRV_CHANGE_PASSWORD     change_password;
  VYR_DRV_GET_OBJECT_ID       get_object_id;
  VYR_DRV_CHECK_RECOVERY_CODE check_recovery_code;
  VYR_DRV_RESET_PASSWORD      reset_password;
  // loader_main calls it after windows_init has succeeded and just before start_windows_loader,
  // and does not look at its result.
  VYR_DRV_NOTIFY              notify_os_boot;
  VYR_DRV_GET_FLAG            rescue_is_hibernation;
  VYR_DRV_VOLUME_GET_LIST     rescue_volume_get_list;
  VYR_DRV_VOLUME_ADDRESS      rescue_volume_set;
  VYR_DRV_DECRYPT_NEXT_MB     rescue_volume_decrypt_next_mb;
  VYR_DRV_VOLUME_ADDRESS      rescue_volume_remove;
} VYR_DRV_PROTOCOL;

extern EFI_GUID gVyrDrvProtocolGuid;

}  // extern "C"

// Four single bytes, 4 of progress, 16 of identifier and two 8-byte numbers: 4 + 4 + 16 + 8 + 8 =
// 40.
static_assert(sizeof(RESCUE_VOLUME) == 40, "RESCUE_VOLUME is 40 bytes");
static_assert(OFFSET_OF(RESCUE_VOLUME, letter) == 0, "letter");
static_assert(OFFSET_OF(RESCUE_VOLUME, system) == 1, "system");
static_assert(OFFSET_OF(RESCUE_VOLUME, found) == 2, "found");
static_assert(OFFSET_OF(RESCUE_VOLUME, algorithm) == 3, "algorithm");
static_assert(OFFSET_OF(RESCUE_VOLUME, progress) == 4, "progress");
static_assert(OFFSET_OF(RESCUE_VOLUME, volume_id) == 8, "volume_id");
static_assert(OFFSET_OF(RESCUE_VOLUME, offset) == 24, "offset");
static_assert(OFFSET_OF(RESCUE_VOLUME, size) == 32, "size");

#if defined(MDE_CPU_IA32)
// 4 bytes of revision and 14 pointers of 4 bytes: 4 + 56 = 60, which is 0x3C.
static_assert(sizeof(VYR_DRV_PROTOCOL) == 0x3C, "revision and 14 operations");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, revision) == 0x00, "revision");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, is_password_required) == 0x04, "is_password_required");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, is_password_exist) == 0x08, "is_password_exist");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, is_change_password_required) == 0x0C, "is_change_password_required");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, check_password) == 0x10, "check_password");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, change_password) == 0x14, "change_password");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, get_object_id) == 0x18, "get_object_id");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, check_recovery_code) == 0x1C, "check_recovery_code");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, reset_password) == 0x20, "reset_password");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, notify_os_boot) == 0x24, "notify_os_boot");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, rescue_is_hibernation) == 0x28, "rescue_is_hibernation");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, rescue_volume_get_list) == 0x2C, "rescue_volume_get_list");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, rescue_volume_set) == 0x30, "rescue_volume_set");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, rescue_volume_decrypt_next_mb) == 0x34, "rescue_volume_decrypt_next_mb");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, rescue_volume_remove) == 0x38, "rescue_volume_remove");
#elif defined(MDE_CPU_X64) || defined(MDE_CPU_AARCH64)
// The same interface with 8-byte pointers: the revision padded to 8 bytes
// (AAPCS64 lays out a structure as the X64 ABI does).
static_assert(sizeof(VYR_DRV_PROTOCOL) == 0x78, "revision and 14 operations");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, revision) == 0x00, "revision");
// The 4-byte revision is followed by 4 bytes of padding, since a pointer must start at a multiple
// of 8; under pack(1) this would be 0x04 and the build would stop.
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, is_password_required) == 0x08, "is_password_required");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, is_password_exist) == 0x10, "is_password_exist");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, is_change_password_required) == 0x18, "is_change_password_required");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, check_password) == 0x20, "check_password");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, change_password) == 0x28, "change_password");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, get_object_id) == 0x30, "get_object_id");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, check_recovery_code) == 0x38, "check_recovery_code");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, reset_password) == 0x40, "reset_password");
// The ninth operation, so eight pointers precede it: 8 + 8 * 8 = 72, which is 0x48.
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, notify_os_boot) == 0x48, "notify_os_boot");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, rescue_is_hibernation) == 0x50, "rescue_is_hibernation");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, rescue_volume_get_list) == 0x58, "rescue_volume_get_list");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, rescue_volume_set) == 0x60, "rescue_volume_set");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, rescue_volume_decrypt_next_mb) == 0x68, "rescue_volume_decrypt_next_mb");
static_assert(OFFSET_OF(VYR_DRV_PROTOCOL, rescue_volume_remove) == 0x70, "rescue_volume_remove");
#else
#error "the driver protocol's layout is pinned for IA32, X64 and AArch64 only"
#endif
