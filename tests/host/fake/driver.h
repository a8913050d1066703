// A scriptable encryption driver: VYR_DRV_PROTOCOL with answers a test sets,
// and a log of every call with its arguments. Failures come through the
// firmware's fault injection (Call::Drv...), like every other service.
#pragma once

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "fake/fake_firmware.h"
#include "preboot/vyr_drv_protocol.h"

namespace fake {

// One call, with the arguments as the driver received them.
struct DrvCall {
  Call call;
  std::string password;        // check_password, change_password (old), check_recovery_code,
  UINTN password_len = 0;      //   reset_password: the password_len bytes given
  const void *password_at = nullptr;
  std::string new_password;    // change_password, reset_password
  UINTN new_len = 0;
  const void *new_password_at = nullptr;
  std::string code;            // check_recovery_code, reset_password: the code_len bytes given
  UINTN code_len = 0;
  UINTN size = 0;              // get_object_id
  std::array<UINT8, VYR_VOLUME_ID_SIZE> volume_id{};   // rescue_volume_set, _remove
  UINT64 offset = 0;
};

// One answer of rescue_volume_decrypt_next_mb.
struct DecryptStep {
  UINT32 progress;
  BOOLEAN done;
};

struct FakeDriver {
  VYR_DRV_PROTOCOL protocol;      // what gets installed; a test may change any field
  bool installs_protocol = true;  // false: the entry point installs nothing
  EFI_HANDLE handle = nullptr;    // where the entry point installed the protocol

  // What the operations answer. A wrong password or code gives EFI_ACCESS_DENIED.
  BOOLEAN password_required = TRUE;
  BOOLEAN password_exist = TRUE;
  BOOLEAN change_password_required = FALSE;
  BOOLEAN hibernation = FALSE;
  std::string password = "Current7";
  std::string recovery_code = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";
  std::string recovery_password = "Rescue-pw";
  std::string object_id = "OBJ-0042";        // at most 16 bytes, zero-filled to 16
  // Handed out as a pool array (the caller must free it); EFI_NOT_FOUND when
  // empty. rescue_volume_remove erases a record; decryption steps update the
  // set volume's progress.
  std::vector<RESCUE_VOLUME> volumes;
  // An odd driver: when rescue_volume_get_list fails it still writes this
  // into the caller's list pointer (null: it leaves the pointer alone).
  RESCUE_VOLUME *list_on_failure = nullptr;
  // Consumed one per rescue_volume_decrypt_next_mb; running out ends the test.
  std::deque<DecryptStep> steps;

  // Set by rescue_volume_set.
  bool volume_is_set = false;
  std::array<UINT8, VYR_VOLUME_ID_SIZE> set_volume_id{};
  UINT64 set_offset = 0;

  std::vector<DrvCall> calls;
  std::vector<const DrvCall *> calls_of(Call call) const;
  size_t count(Call call) const { return calls_of(call).size(); }
};

// The driver of the running test; a fresh one comes with each firmware reset.
FakeDriver &driver();

// The driver image's entry point: installs the protocol on its image handle.
EFI_STATUS driver_entry_point(EFI_HANDLE image);

// The driver already running: an image handle of its own with the protocol.
EFI_HANDLE start_driver();

}  // namespace fake
