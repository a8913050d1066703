// A scriptable encryption driver.
#include "fake/driver.h"

#include <cstring>
#include <memory>

#include "fake/fake_services.h"

namespace fake {

namespace {

// Null until install_driver_services runs; each run replaces the driver, and with it the log, the
// passwords and the volumes. References and pointers taken from the old one end there.
std::unique_ptr<FakeDriver> current_driver;

// Logged before the fault check, so a failed call shows its arguments too.
// The bytes go straight into the log's heap storage: no copy is left on
// the stack, where tests look for secrets the program forgot.
DrvCall &log_call(Call call)
{
  FakeDriver &d = driver();
  // The entry is created empty and returned by reference, so that callers fill in their arguments
  // in place.
  d.calls.emplace_back();
  d.calls.back().call = call;
  return d.calls.back();
}

// The length is compared first, so memcmp stays within both buffers and the bytes need no
// terminating zero. An empty expected value matches length 0 and nothing else.
bool bytes_equal(const CHAR8 *bytes, UINTN length, const std::string &expected)
{
  return length == expected.size() && std::memcmp(bytes, expected.data(), length) == 0;
}

// Shared by the four yes/no questions. The order is log, fault check, pointer check, answer, so a
// failed call leaves *value untouched.
EFI_STATUS answer_flag(Call call, BOOLEAN *value, BOOLEAN answer)
{
  log_call(call);
  EFI_STATUS status;
  if (enter_call(call, &status)) {
    return status;
  }
  if (value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *value = answer;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI drv_is_password_required(BOOLEAN *value)
{
  return answer_flag(Call::DrvIsPasswordRequired, value, driver().password_required);
}

EFI_STATUS EFIAPI drv_is_password_exist(BOOLEAN *value)
{
  return answer_flag(Call::DrvIsPasswordExist, value, driver().password_exist);
}

EFI_STATUS EFIAPI drv_is_change_password_required(BOOLEAN *value)
{
  return answer_flag(Call::DrvIsChangePasswordRequired, value,
                     driver().change_password_required);
}

EFI_STATUS EFIAPI drv_rescue_is_hibernation(BOOLEAN *value)
{
  return answer_flag(Call::DrvRescueIsHibernation, value, driver().hibernation);
}

EFI_STATUS EFIAPI drv_check_password(const CHAR8 *password, UINTN password_len)
{
  DrvCall &c = log_call(Call::DrvCheckPassword);
  c.password.assign(password, password_len);
  c.password_len = password_len;
  // The address is kept beside the copy, so that the program's own buffer can be found again after
  // the call.
  c.password_at = password;
  EFI_STATUS status;
  if (enter_call(Call::DrvCheckPassword, &status)) {
    return status;
  }
  return bytes_equal(password, password_len, driver().password) ? EFI_SUCCESS
                                                                : EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI drv_change_password(const CHAR8 *old_password, UINTN old_len,
                                      const CHAR8 *new_password, UINTN new_len)
{
  DrvCall &c = log_call(Call::DrvChangePassword);
  c.password.assign(old_password, old_len);
  c.password_len = old_len;
  c.password_at = old_password;
  c.new_password.assign(new_password, new_len);
  c.new_len = new_len;
  c.new_password_at = new_password;
  EFI_STATUS status;
  if (enter_call(Call::DrvChangePassword, &status)) {
    return status;
  }
  FakeDriver &d = driver();
  if (!bytes_equal(old_password, old_len, d.password)) {
    return EFI_ACCESS_DENIED;
  }
  // From here on check_password accepts the new password and refuses the old one. The flags
  // password_exist and change_password_required do not follow; they stay as the test set them.
  d.password.assign(new_password, new_len);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI drv_get_object_id(CHAR8 *buffer, UINTN size)
{
  log_call(Call::DrvGetObjectId).size = size;
  EFI_STATUS status;
  if (enter_call(Call::DrvGetObjectId, &status)) {
    return status;
  }
  const std::string &id = driver().object_id;
  // A null buffer gets the same status as a short one. The size asked for is already in the log by
  // then.
  if (buffer == nullptr || size < VYR_OBJECT_ID_SIZE) {
    return EFI_BUFFER_TOO_SMALL;
  }
  // A short id is padded with zeros to the full size. One that fills or exceeds the size is cut
  // there and has no terminating zero, so callers must go by the length.
  std::memset(buffer, 0, VYR_OBJECT_ID_SIZE);
  std::memcpy(buffer, id.data(), id.size() < VYR_OBJECT_ID_SIZE ? id.size() : VYR_OBJECT_ID_SIZE);
  return EFI_SUCCESS;
}

// Code and recovery password must both match. The driver's ordinary password plays no part, so a
// reset works without knowing it.
bool recovery_matches(const CHAR8 *code, UINTN code_len, const CHAR8 *password,
                      UINTN password_len)
{
  const FakeDriver &d = driver();
  return bytes_equal(code, code_len, d.recovery_code) &&
         bytes_equal(password, password_len, d.recovery_password);
}

EFI_STATUS EFIAPI drv_check_recovery_code(const CHAR8 *code, UINTN code_len,
                                          const CHAR8 *password, UINTN password_len)
{
  DrvCall &c = log_call(Call::DrvCheckRecoveryCode);
  c.code.assign(code, code_len);
  c.code_len = code_len;
  c.password.assign(password, password_len);
  c.password_len = password_len;
  c.password_at = password;
  EFI_STATUS status;
  if (enter_call(Call::DrvCheckRecoveryCode, &status)) {
    return status;
  }
  return recovery_matches(code, code_len, password, password_len) ? EFI_SUCCESS
                                                                  : EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI drv_reset_password(const CHAR8 *code, UINTN code_len, const CHAR8 *password,
                                     UINTN password_len, const CHAR8 *new_password,
                                     UINTN new_len)
{
  DrvCall &c = log_call(Call::DrvResetPassword);
  c.code.assign(code, code_len);
  c.code_len = code_len;
  c.password.assign(password, password_len);
  c.password_len = password_len;
  c.password_at = password;
  c.new_password.assign(new_password, new_len);
  c.new_len = new_len;
  c.new_password_at = new_password;
  EFI_STATUS status;
  if (enter_call(Call::DrvResetPassword, &status)) {
    return status;
  }
  if (!recovery_matches(code, code_len, password, password_len)) {
    return EFI_ACCESS_DENIED;
  }
  // Replaces the ordinary password alone; the recovery code and its password stay valid for
  // another reset.
  driver().password.assign(new_password, new_len);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI drv_notify_os_boot()
{
  // The log entry is the whole effect: it shows that the call was made, and where it stood among
  // the others.
  log_call(Call::DrvNotifyOsBoot);
  EFI_STATUS status;
  if (enter_call(Call::DrvNotifyOsBoot, &status)) {
    return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI drv_rescue_volume_get_list(RESCUE_VOLUME **list, UINT32 *count)
{
  log_call(Call::DrvRescueVolumeGetList);
  // On a fault or an empty volume list, a test can have *list filled with a pointer of its choice
  // while *count stays as it was. That shows whether the program uses or frees the list in spite
  // of the error. With list_on_failure null, *list is not touched.
  auto failed = [list](EFI_STATUS status) {
    if (list != nullptr && driver().list_on_failure != nullptr) {
      *list = driver().list_on_failure;
    }
    return status;
  };
  EFI_STATUS status;
  if (enter_call(Call::DrvRescueVolumeGetList, &status)) {
    return failed(status);
  }
  if (list == nullptr || count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const std::vector<RESCUE_VOLUME> &volumes = driver().volumes;
  if (volumes.empty()) {
    return failed(EFI_NOT_FOUND);
  }
  VOID *memory;
  // Allocated through the boot services, as a real driver would do it. The driver keeps no pointer
  // to the block, so freeing it falls to the caller.
  status = fw().boot_services.AllocatePool(EfiBootServicesData,
                                           volumes.size() * sizeof(RESCUE_VOLUME), &memory);
  if (EFI_ERROR(status)) {
    return status;
  }
  // A copy: later progress or removals change the driver's volumes but not a list already handed
  // out.
  std::memcpy(memory, volumes.data(), volumes.size() * sizeof(RESCUE_VOLUME));
  *list = static_cast<RESCUE_VOLUME *>(memory);
  *count = static_cast<UINT32>(volumes.size());
  return EFI_SUCCESS;
}

// A volume is known by its id and offset together, so two entries with one id at different offsets
// are two volumes. The result points into the vector and does not outlive a change to its size.
RESCUE_VOLUME *find_volume(const UINT8 *volume_id, UINT64 offset)
{
  for (RESCUE_VOLUME &v : driver().volumes) {
    if (std::memcmp(v.volume_id, volume_id, VYR_VOLUME_ID_SIZE) == 0 && v.offset == offset) {
      return &v;
    }
  }
  return nullptr;
}

DrvCall &log_volume_call(Call call, const UINT8 *volume_id, UINT64 offset)
{
  DrvCall &c = log_call(call);
  // A null id is logged as the entry's initial volume_id, so that the call is still recorded
  // before it is refused.
  if (volume_id != nullptr) {
    std::memcpy(c.volume_id.data(), volume_id, VYR_VOLUME_ID_SIZE);
  }
  c.offset = offset;
  return c;
}

EFI_STATUS EFIAPI drv_rescue_volume_set(const UINT8 *volume_id, UINT64 offset)
{
  log_volume_call(Call::DrvRescueVolumeSet, volume_id, offset);
  EFI_STATUS status;
  if (enter_call(Call::DrvRescueVolumeSet, &status)) {
    return status;
  }
  if (volume_id == nullptr || find_volume(volume_id, offset) == nullptr) {
    return EFI_NOT_FOUND;
  }
  FakeDriver &d = driver();
  d.volume_is_set = true;
  // The id and offset are copied instead of a pointer to the entry, so the choice survives changes
  // to the volume list. A refused call leaves the earlier choice in force.
  std::memcpy(d.set_volume_id.data(), volume_id, VYR_VOLUME_ID_SIZE);
  d.set_offset = offset;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI drv_rescue_volume_decrypt_next_mb(UINT32 *progress, BOOLEAN *done)
{
  log_call(Call::DrvRescueVolumeDecryptNextMb);
  EFI_STATUS status;
  if (enter_call(Call::DrvRescueVolumeDecryptNextMb, &status)) {
    return status;
  }
  FakeDriver &d = driver();
  if (progress == nullptr || done == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The checks stand before the step is taken, so a call that fails uses up none of the scripted
  // steps.
  if (!d.volume_is_set) {
    return EFI_NOT_READY;
  }
  // The script must cover as many calls as the program makes. A program that goes on after the
  // last step ends the scenario here.
  if (d.steps.empty()) {
    end_scenario(ScenarioEnd::BadCall, "the driver's decryption steps ran out");
  }
  const DecryptStep step = d.steps.front();
  d.steps.pop_front();
  // Writes the progress back to the volume too, so that the next list shows it. If the volume has
  // been removed since it was set, the step is still reported.
  if (RESCUE_VOLUME *v = find_volume(d.set_volume_id.data(), d.set_offset)) {
    v->progress = step.progress;
  }
  *progress = step.progress;
  *done = step.done;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI drv_rescue_volume_remove(const UINT8 *volume_id, UINT64 offset)
{
  log_volume_call(Call::DrvRescueVolumeRemove, volume_id, offset);
  EFI_STATUS status;
  if (enter_call(Call::DrvRescueVolumeRemove, &status)) {
    return status;
  }
  RESCUE_VOLUME *v = volume_id != nullptr ? find_volume(volume_id, offset) : nullptr;
  if (v == nullptr) {
    return EFI_NOT_FOUND;
  }
  std::vector<RESCUE_VOLUME> &volumes = driver().volumes;
  // The pointer's distance from the start of the vector is the index: the third volume gives 2.
  // Whether the volume was decrypted is not asked, and the volume chosen by drv_rescue_volume_set
  // stays chosen.
  volumes.erase(volumes.begin() + (v - volumes.data()));
  return EFI_SUCCESS;
}

}  // namespace

// Keeps the order of the calls. The pointers lead into the driver's own log, so they must not be
// used after a firmware reset.
std::vector<const DrvCall *> FakeDriver::calls_of(Call call) const
{
  std::vector<const DrvCall *> found;
  for (const DrvCall &c : calls) {
    if (c.call == call) {
      found.push_back(&c);
    }
  }
  return found;
}

FakeDriver &driver()
{
  if (!current_driver) {
    // Does not return, so the null pointer below is not reached.
    end_scenario(ScenarioEnd::BadCall, "the fake driver is used before a firmware reset");
  }
  return *current_driver;
}

EFI_STATUS driver_entry_point(EFI_HANDLE image)
{
  FakeDriver &d = driver();
  // Plays a driver that starts without error but offers no protocol. The program has to look for
  // the protocol itself and cannot go by the status.
  if (!d.installs_protocol) {
    return EFI_SUCCESS;
  }
  // The handle is passed by address because the service can create one; with an existing handle it
  // adds the protocol to that. It is remembered in d.handle only on success.
  EFI_STATUS status = fw().boot_services.InstallProtocolInterface(
      &image, &gVyrDrvProtocolGuid, EFI_NATIVE_INTERFACE, &d.protocol);
  if (!EFI_ERROR(status)) {
    d.handle = image;
  }
  return status;
}

// Puts the driver in place for tests that do not have the program load it. With installs_protocol
// off this succeeds as well, and the handle then carries no protocol.
EFI_HANDLE start_driver()
{
  EFI_HANDLE image = fw().new_handle("vyrdrv.efi");
  if (EFI_ERROR(driver_entry_point(image))) {
    end_scenario(ScenarioEnd::BadCall, "the fake driver could not be started");
  }
  return image;
}

void install_driver_services(Firmware &f)
{
  (void)f;
  // The table is filled in here but not yet installed on a handle; that waits for
  // driver_entry_point, so after a reset the program finds no driver until one is started.
  current_driver = std::make_unique<FakeDriver>();
  VYR_DRV_PROTOCOL &p = current_driver->protocol;
  p.revision = VYR_DRV_PROTOCOL_REVISION;
  p.is_password_required = drv_is_password_required;
  p.is_password_exist = drv_is_password_exist;
  p.is_change_password_required = drv_is_change_password_required;
  p.check_password = drv_check_password;
  p.change_password = drv_change_password;
  p.get_object_id = drv_get_object_id;
  p.check_recovery_code = drv_check_recovery_code;
  p.reset_password = drv_reset_password;
  p.notify_os_boot = drv_notify_os_boot;
  p.rescue_is_hibernation = drv_rescue_is_hibernation;
  p.rescue_volume_get_list = drv_rescue_volume_get_list;
  p.rescue_volume_set = drv_rescue_volume_set;
  p.rescue_volume_decrypt_next_mb = drv_rescue_volume_decrypt_next_mb;
  p.rescue_volume_remove = drv_rescue_volume_remove;
}

}  // namespace fake
