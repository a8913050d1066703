// NVRAM variables, kept with their attributes, as variable services do.
#include <cstring>

#include "fake/fake_services.h"

extern "C" {
#include <Guid/GlobalVariable.h>
#include <Protocol/DevicePath.h>
}

namespace fake {

namespace {

std::string guid_key(const EFI_GUID &guid)
{
  // The explicit size keeps zero bytes inside the GUID from cutting the key short.
  return std::string(reinterpret_cast<const char *>(&guid), sizeof(guid));
}

std::u16string name_of(const CHAR16 *name)
{
  std::u16string out;
  // The name must not be null; the variable services check that before they call this.
  for (const CHAR16 *p = name; *p != 0; p++) {
    out.push_back(static_cast<char16_t>(*p));
  }
  return out;
}

EFI_STATUS EFIAPI fake_get_variable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes,
                                    UINTN *size, VOID *data)
{
  EFI_STATUS status;
  if (enter_call(Call::GetVariable, &status)) {
    return status;
  }
  if (name == nullptr || guid == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const Variable *var = fw().nvram.get(name_of(name), *guid);
  if (var == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Variable services report the attributes with the needed size too.
  if (*size < var->data.size()) {
    *size = var->data.size();
    if (attributes != nullptr) {
      *attributes = var->attributes;
    }
    return EFI_BUFFER_TOO_SMALL;
  }
  // Checked after the size, so a caller may ask for the size with null data: for a 6-byte
  // variable, a size of 0 comes back as 6 with EFI_BUFFER_TOO_SMALL.
  if (data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!var->data.empty()) {
    std::memcpy(data, var->data.data(), var->data.size());
  }
  *size = var->data.size();
  if (attributes != nullptr) {
    *attributes = var->attributes;
  }
  return EFI_SUCCESS;
}

// OVMF's variable checks on the boot variables of the global namespace (as
// EDK II's VarCheckUefiLib makes them): such a write fails with
// EFI_INVALID_PARAMETER unless its attributes are exactly NV+BS+RT and its
// data holds together. Deletions are not checked.
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                           EFI_VARIABLE_RUNTIME_ACCESS;
constexpr size_t kNodeHeader = 4;

bool is_hex_digit(char16_t c)
{
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

bool is_boot_option_name(const std::u16string &name)
{
  // "Boot0001" and "Boot00af" fit. "BootNext" has the same length but fails at the N, and
  // "BootOrder" is too long.
  return name.size() == 8 && name.compare(0, 4, u"Boot") == 0 && is_hex_digit(name[4]) &&
         is_hex_digit(name[5]) && is_hex_digit(name[6]) && is_hex_digit(name[7]);
}

size_t node_length(const uint8_t *node)
{
  return node[2] | static_cast<size_t>(node[3]) << 8;
}

// EDK II's IsDevicePathValid: nodes up to the end-of-entire node, each at
// least a header long and within max_size, file path texts ending in NUL.
bool device_path_valid(const uint8_t *path, size_t max_size)
{
  // Keeps the subtraction in the loop from wrapping.
  if (max_size < kNodeHeader) {
    return false;
  }
  size_t size = 0;
  while (!(path[size] == 0x7F && path[size + 1] == 0xFF)) {
    const uint8_t *node = path + size;
    const size_t length = node_length(node);
    // Leaves room for an end node after this one, so the next header can be read within max_size.
    // With max_size 30, a first node of 26 bytes passes and one of 27 fails.
    if (length < kNodeHeader || length > max_size - kNodeHeader - size) {
      return false;
    }
    // A file node of a bare header fails too, because the bytes tested are then its own length
    // field, 4 and 0.
    if (node[0] == MEDIA_DEVICE_PATH && node[1] == MEDIA_FILEPATH_DP &&
        (node[length - 2] != 0 || node[length - 1] != 0)) {
      return false;
    }
    size += length;
  }
  // Bytes between the end node and max_size are accepted.
  return node_length(path + size) == kNodeHeader;
}

bool load_option_valid(const uint8_t *data, size_t size)
{
  // The fixed start is 4 bytes of attributes and 2 of list length; the description begins at
  // offset 6.
  if (size < sizeof(UINT32) + sizeof(UINT16)) {
    return false;
  }
  const size_t list_length = data[4] | static_cast<size_t>(data[5]) << 8;
  size_t at = 6;
  // at never passes size, so the subtraction cannot wrap, and two bytes are known to remain before
  // they are read.
  while (size - at >= sizeof(CHAR16) && (data[at] != 0 || data[at + 1] != 0)) {
    at += sizeof(CHAR16);
  }
  if (size - at < sizeof(CHAR16)) {
    return false;   // the description runs to the end
  }
  at += sizeof(CHAR16);
  // The length is compared with what is left before the path is walked. With size 50 and the
  // description "Win", the list starts at 6 + 8 = 14 and may take up to 36 bytes; anything after
  // it is optional data and is not checked.
  return list_length <= size - at && list_length >= kNodeHeader &&
         device_path_valid(data + at, list_length);
}

EFI_STATUS check_global_variable(const std::u16string &name, UINT32 attributes, UINTN size,
                                 const uint8_t *data)
{
  const bool order = name == u"BootOrder";
  const bool next = name == u"BootNext";
  const bool option = is_boot_option_name(name);
  if (!order && !next && !option) {
    return EFI_SUCCESS;
  }
  if (attributes != kNvBsRt) {
    return EFI_INVALID_PARAMETER;
  }
  // A BootOrder of 6 bytes passes as three entries and one of 5 fails; BootNext must be exactly
  // one entry. Size 0 does not arrive here, as the caller has treated it as a deletion.
  if ((order && size % sizeof(UINT16) != 0) || (next && size != sizeof(UINT16)) ||
      (option && !load_option_valid(data, size))) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_set_variable(CHAR16 *name, EFI_GUID *guid, UINT32 attributes, UINTN size,
                                    VOID *data)
{
  EFI_STATUS status;
  if (enter_call(Call::SetVariable, &status)) {
    return status;
  }
  if (name == nullptr || name[0] == 0 || guid == nullptr || (size != 0 && data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 &&
      (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  Nvram &nvram = fw().nvram;
  auto key = std::make_pair(name_of(name), guid_key(*guid));
  if (nvram.refuse) {
    status = nvram.refuse(key.first, attributes, size);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  // A write the flash driver cannot program in place: it erases the
  // store's block first. A cut then leaves nothing of the store.
  if (nvram.in_place_limit != 0 && size != 0 &&
      (key.first.size() + 1) * sizeof(CHAR16) + size > nvram.in_place_limit) {
    Faults &faults = fw().faults;
    const uint64_t change = faults.changes + 1;
    nvram.long_writes.push_back(change);
    if (faults.wipe_at == change) {
      nvram.vars.clear();
      faults.dead = true;
      return EFI_DEVICE_ERROR;
    }
  }
  auto it = nvram.vars.find(key);
  // An existing variable keeps its attributes: a write or a deletion that
  // names others fails; only attributes 0 delete whatever it has.
  if (it != nvram.vars.end() && attributes != 0 && it->second.attributes != attributes) {
    return EFI_INVALID_PARAMETER;
  }
  const bool deleting =
      size == 0 ||
      (attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0;
  if (deleting) {
    if (it == nvram.vars.end()) {
      return EFI_NOT_FOUND;
    }
    nvram.vars.erase(it);
    nvram.changes.push_back(key.first);
    note_change();
    return EFI_SUCCESS;
  }
  const auto *bytes = static_cast<const uint8_t *>(data);
  const EFI_GUID global = EFI_GLOBAL_VARIABLE;
  if (std::memcmp(guid, &global, sizeof(global)) == 0) {
    status = check_global_variable(key.first, attributes, size, bytes);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  const size_t name_bytes = (key.first.size() + 1) * sizeof(char16_t);
  const bool boot_entry = key.first.size() == 8 && key.first.compare(0, 4, u"Boot") == 0 &&
                          key.first != u"BootNext";
  if (!boot_entry && name_bytes + size > Nvram::kInPlaceBytes) {
    nvram.oversized_writes.push_back(std::string(key.first.begin(), key.first.end()) + ": " +
                                std::to_string(name_bytes) + " + " + std::to_string(size) +
                                " bytes");
  }
  nvram.vars[key] = {attributes, std::vector<uint8_t>(bytes, bytes + size)};
  nvram.changes.push_back(key.first);
  note_change();
  return EFI_SUCCESS;
}

}  // namespace

void Nvram::set(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                const std::vector<uint8_t> &data)
{
  // Stores directly, without the checks of SetVariable and without an entry in changes, so a test
  // can also set up values that the service would reject.
  vars[std::make_pair(name, guid_key(guid))] = {attributes, data};
}

bool Nvram::has(const std::u16string &name, const EFI_GUID &guid) const
{
  return get(name, guid) != nullptr;
}

const Variable *Nvram::get(const std::u16string &name, const EFI_GUID &guid) const
{
  auto it = vars.find(std::make_pair(name, guid_key(guid)));
  // Points at the stored variable and not at a copy, so the pointer must not be used after the
  // variable is erased.
  return it == vars.end() ? nullptr : &it->second;
}

void install_variable_services(Firmware &f)
{
  f.runtime_services.GetVariable = fake_get_variable;
  f.runtime_services.SetVariable = fake_set_variable;
}

}  // namespace fake
