// The volume list over arbitrary driver records, through the operations
// that show it: decryption and the removal of volume records. Whatever the
// records and keys, only a volume that was listed is set or removed, a
// volume whose record alone is left is never decrypted, and the driver's
// list is freed. With flag 8, select_volume on its own, with a count that
// need not be the list's (above 255 too, of which the table shows the
// count modulo 256): only a volume among the rows shown is chosen.
//
// Input: flags, the number of records, the records, then keys; with flag
// 8: flags, the number of records (16 bits), the count (32 bits), the
// records, then keys.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fake/driver.h"
#include "fuzz/fuzz_support.h"
#include "preboot/program_state.h"
#include "rescue/volume_list.h"
#include "rescue/volume_ops.h"

namespace {

// Whether a listed record has the call's address (and, for found_only,
// is there on the disk).
bool listed(const std::vector<RESCUE_VOLUME> &list, const fake::DrvCall &c, bool found_only)
{
  for (const RESCUE_VOLUME &v : list) {
    if (std::memcmp(v.volume_id, c.volume_id.data(), VYR_VOLUME_ID_SIZE) == 0 &&
        v.offset == c.offset && (!found_only || v.found != 0)) {
      return true;
    }
  }
  return false;
}

// select_volume itself; the list holds at least the rows the count shows.
int select_alone(const uint8_t *data, size_t size)
{
  if (size < 7) {
    return 0;
  }
  const size_t records = data[1] | (data[2] << 8);
  UINT32 count;
  std::memcpy(&count, data + 3, sizeof(count));
  if (records > 1024 || size - 7 < records * sizeof(RESCUE_VOLUME) || (count & 0xFF) > records) {
    return 0;
  }
  fuzz::Machine machine;
  std::vector<RESCUE_VOLUME> list(records);
  if (records != 0) {
    std::memcpy(list.data(), data + 7, records * sizeof(RESCUE_VOLUME));
  }
  const size_t keys_at = 7 + records * sizeof(RESCUE_VOLUME);
  fuzz::type_keys(data + keys_at, size - keys_at);
  UINT8 volume_id[VYR_VOLUME_ID_SIZE];
  UINT64 offset = 0;
  BOOLEAN found = FALSE;
  EFI_STATUS status = EFI_ABORTED;
  try {
    status = select_volume(STR16("Select a volume"), list.data(), count, volume_id, &offset,
                           &found);
  } catch (const fake::ScenarioEnd &end) {
    fuzz::expect_end(end, fake::ScenarioEnd::KeysRanDry);
  }
  if (!EFI_ERROR(status)) {
    bool shown = false;
    for (size_t i = 0; i < (count & 0xFF); i++) {
      shown = shown || (std::memcmp(list[i].volume_id, volume_id, VYR_VOLUME_ID_SIZE) == 0 &&
                        list[i].offset == offset && (list[i].found != 0) == (found != FALSE));
    }
    fuzz::check(shown, "a volume chosen that is not among the rows shown");
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 2) {
    return 0;
  }
  const uint8_t flags = data[0];
  if ((flags & 8) != 0) {
    return select_alone(data, size);
  }
  const size_t records = data[1];
  if (size - 2 < records * sizeof(RESCUE_VOLUME)) {
    return 0;
  }
  fuzz::Machine machine;
  fake::start_driver();
  fake::FakeDriver &d = fake::driver();
  d.hibernation = (flags & 1) != 0 ? TRUE : FALSE;
  d.volumes.resize(records);
  if (records != 0) {
    std::memcpy(d.volumes.data(), data + 2, records * sizeof(RESCUE_VOLUME));
  }
  const std::vector<RESCUE_VOLUME> list = d.volumes;
  // Eight steps a decryption, enough for one per key typed.
  const size_t keys_at = 2 + records * sizeof(RESCUE_VOLUME);
  for (size_t i = 0; i < 8 * ((size - keys_at) / 3 + 1); i++) {
    d.steps.push_back({static_cast<UINT32>(i % 8 * 1250), i % 8 == 7 ? TRUE : FALSE});
  }
  // Started from the stick; the password already given.
  int medium;
  rescue_root = (flags & 2) != 0 ? reinterpret_cast<EFI_FILE_PROTOCOL *>(&medium) : NULL;
  std::memcpy(cached_password, "Current7", 8);
  cached_password_len = 8;
  fuzz::type_keys(data + keys_at, size - keys_at);

  try {
    if ((flags & 4) != 0) {
      decrypt_volume();
    } else {
      remove_volume_record();
    }
  } catch (const fake::ScenarioEnd &end) {
    fuzz::expect_end(end, fake::ScenarioEnd::KeysRanDry);
  }
  for (const fake::DrvCall &c : d.calls) {
    if (c.call == fake::Call::DrvRescueVolumeSet) {
      fuzz::check(listed(list, c, true), "a volume set for decryption that is not listed as there");
    }
    if (c.call == fake::Call::DrvRescueVolumeRemove) {
      fuzz::check(listed(list, c, false), "a volume removed that was not listed");
    }
  }
  rescue_root = NULL;
  ZeroMem(cached_password, sizeof(cached_password));
  cached_password_len = 0;
  return 0;
}
