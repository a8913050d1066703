/*
 * Builds load options as raw bytes and puts them, with the boot order, into the fake firmware.
 * Little-endian writers feed text and node builders, nodes are joined with + into a path list, and
 * load_option wraps that list in its header; none of this touches the firmware. The remaining
 * functions store and read the results in the fake NVRAM under the global variable GUID, or hang a
 * device path on a new handle, so they act on whichever fake machine is current.
 */
#include "load_option_builder.h"

#include <memory>

#include "fake/fake_firmware.h"

extern "C" {
#include <Guid/GlobalVariable.h>
#include <Protocol/DevicePath.h>
}

namespace fixture {

namespace {

// Shifts rather than a memory copy, so the low byte comes first whatever the host's byte order.
void put16(Bytes &out, uint16_t value)
{
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void put32(Bytes &out, uint32_t value)
{
  put16(out, static_cast<uint16_t>(value));
  put16(out, static_cast<uint16_t>(value >> 16));
}

void put64(Bytes &out, uint64_t value)
{
  put32(out, static_cast<uint32_t>(value));
  put32(out, static_cast<uint32_t>(value >> 32));
}

}  // namespace

// Bytes is an alias of std::vector, so argument-dependent lookup does not search this namespace:
// callers elsewhere need a using declaration for this operator.
Bytes operator+(Bytes first, const Bytes &second)
{
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

Bytes utf16(const std::u16string &text, bool nul)
{
  Bytes out;
  for (char16_t c : text) {
    put16(out, c);
  }
  if (nul) {
    put16(out, 0);
  }
  return out;
}

Bytes raw_node(uint8_t type, uint8_t subtype, uint16_t length, const Bytes &body)
{
  Bytes out = {type, subtype};
  put16(out, length);
  return out + body;
}

Bytes node(uint8_t type, uint8_t subtype, const Bytes &body)
{
  // The cast keeps 16 bits, so a body over 65531 bytes would get a Length that wraps.
  return raw_node(type, subtype, static_cast<uint16_t>(4 + body.size()), body);
}

Bytes hard_drive_node(const Partition &partition)
{
  Bytes body;
  put32(body, partition.number);
  put64(body, partition.start_lba);
  put64(body, partition.size_lba);
  // The sum wraps at a byte: the default 0x5A gives 0x5A to 0x69, and a seed of 0xFF would go on
  // with 0x00.
  for (uint8_t i = 0; i < 16; i++) {
    body.push_back(static_cast<uint8_t>(partition.guid_seed + i));
  }
  body.push_back(MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
  body.push_back(SIGNATURE_TYPE_GUID);
  return node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, body);
}

Bytes file_node(const std::u16string &path)
{
  return node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, utf16(path));
}

Bytes end_node()
{
  return node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
}

Bytes load_option(uint32_t attributes, const std::u16string &description, const Bytes &path_list,
                  const Bytes &optional_data)
{
  Bytes out;
  put32(out, attributes);
  // Cut to 16 bits without complaint. A list of 65520 + 70 + 4 = 65594 bytes is recorded as 58,
  // which a test uses on purpose.
  put16(out, static_cast<uint16_t>(path_list.size()));
  return out + utf16(description) + path_list + optional_data;
}

Bytes loader_option(const std::u16string &description, const std::u16string &path,
                    const Partition &partition, const Bytes &optional_data)
{
  return load_option(LOAD_OPTION_ACTIVE, description,
                     hard_drive_node(partition) + file_node(path) + end_node(), optional_data);
}

std::u16string boot_name(uint16_t number)
{
  static const char16_t digits[] = u"0123456789ABCDEF";
  std::u16string name = u"Boot";
  // The top digit comes first, and leading zeros stay: 0x002A gives Boot002A.
  for (int shift = 12; shift >= 0; shift -= 4) {
    name.push_back(digits[(number >> shift) & 0xF]);
  }
  return name;
}

void set_boot_order(const std::vector<uint16_t> &order)
{
  // Variable services hold no empty variable: an empty order is none.
  if (order.empty()) {
    fake::fw().nvram.vars.erase(
        std::make_pair(std::u16string(u"BootOrder"),
                       std::string(reinterpret_cast<const char *>(&gEfiGlobalVariableGuid),
                                   sizeof(EFI_GUID))));
    return;
  }
  Bytes data;
  for (uint16_t number : order) {
    put16(data, number);
  }
  fake::fw().nvram.set(u"BootOrder", gEfiGlobalVariableGuid, 7, data);
}

std::vector<uint16_t> boot_order()
{
  std::vector<uint16_t> order;
  const fake::Variable *var = fake::fw().nvram.get(u"BootOrder", gEfiGlobalVariableGuid);
  if (var != nullptr) {
    // Testing i + 1 drops an odd last byte: five bytes give two numbers.
    for (size_t i = 0; i + 1 < var->data.size(); i += 2) {
      order.push_back(static_cast<uint16_t>(var->data[i] | (var->data[i + 1] << 8)));
    }
  }
  return order;
}

bool has_boot_order()
{
  return fake::fw().nvram.has(u"BootOrder", gEfiGlobalVariableGuid);
}

void set_boot_option(uint16_t number, const Bytes &option, uint32_t attributes)
{
  fake::fw().nvram.set(boot_name(number), gEfiGlobalVariableGuid, attributes, option);
}

// The pointer leads into the stored variable, so use it before that variable is rewritten or
// deleted.
const Bytes *boot_option(uint16_t number)
{
  const fake::Variable *var = fake::fw().nvram.get(boot_name(number), gEfiGlobalVariableGuid);
  return var == nullptr ? nullptr : &var->data;
}

EFI_HANDLE partition_device(const std::string &name, const Partition &partition)
{
  fake::Firmware &f = fake::fw();
  // The handle keeps a bare pointer to these bytes. Owning them through a unique_ptr in the
  // firmware keeps their address fixed when more devices are added.
  f.device_path_bytes.push_back(
      std::make_unique<Bytes>(hard_drive_node(partition) + end_node()));
  EFI_HANDLE handle = f.new_handle(name);
  f.install(handle, gEfiDevicePathProtocolGuid, f.device_path_bytes.back()->data());
  return handle;
}

}  // namespace fixture
