// NVRAM variables, kept with their attributes, as variable services do.
#include <cstring>

#include "fake/fake_services.h"

namespace fake {

namespace {

std::string guid_key(const EFI_GUID &guid)
{
  return std::string(reinterpret_cast<const char *>(&guid), sizeof(guid));
}

std::u16string name_of(const CHAR16 *name)
{
  std::u16string out;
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
  if (data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!var->data.empty()) {
    std::memcpy(data, var->data.data(), var->data.size());
  }
  *size = var->data.size();
  if (attributes != nullptr) {
    *attributes = var->attributes;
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
    return EFI_SUCCESS;
  }
  const auto *bytes = static_cast<const uint8_t *>(data);
  nvram.vars[key] = {attributes, std::vector<uint8_t>(bytes, bytes + size)};
  nvram.changes.push_back(key.first);
  return EFI_SUCCESS;
}

}  // namespace

void Nvram::set(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                const std::vector<uint8_t> &data)
{
  vars[std::make_pair(name, guid_key(guid))] = {attributes, data};
}

bool Nvram::has(const std::u16string &name, const EFI_GUID &guid) const
{
  return get(name, guid) != nullptr;
}

const Variable *Nvram::get(const std::u16string &name, const EFI_GUID &guid) const
{
  auto it = vars.find(std::make_pair(name, guid_key(guid)));
  return it == vars.end() ? nullptr : &it->second;
}

void install_variable_services(Firmware &f)
{
  f.runtime_services.GetVariable = fake_get_variable;
  f.runtime_services.SetVariable = fake_set_variable;
}

}  // namespace fake
