// Byte-exact fixtures for the firmware boot menu: device path nodes and
// EFI_LOAD_OPTION records built byte by byte, BootOrder and Boot#### in the
// fake NVRAM, and device handles carrying a GPT partition's device path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <Uefi.h>
}

namespace fixture {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes first, const Bytes &second);

// UTF-16 text, little-endian, with its NUL unless told otherwise.
Bytes utf16(const std::u16string &text, bool nul = true);

// A node whose header Length is 4 + the body; raw_node takes any Length.
Bytes node(uint8_t type, uint8_t subtype, const Bytes &body);
Bytes raw_node(uint8_t type, uint8_t subtype, uint16_t length, const Bytes &body = {});

// A GPT partition as a hard drive node shows it.
struct Partition {
  uint32_t number = 1;
  uint64_t start_lba = 2048;
  uint64_t size_lba = 204800;
  uint8_t guid_seed = 0x5A;   // the partition GUID is this byte, then +1, +2...
};
Bytes hard_drive_node(const Partition &partition = {});   // 42 bytes
Bytes file_node(const std::u16string &path);               // the path with its NUL
Bytes end_node();

// Attributes, FilePathListLength (the list's size), description with its
// NUL, the list, the optional data.
Bytes load_option(uint32_t attributes, const std::u16string &description, const Bytes &path_list,
                  const Bytes &optional_data = {});
// A loader option: hard drive node, file node, end node; active.
Bytes loader_option(const std::u16string &description, const std::u16string &path,
                    const Partition &partition = {}, const Bytes &optional_data = {});

// NVRAM of the global namespace, attributes 7 unless told otherwise.
std::u16string boot_name(uint16_t number);   // u"Boot000A"
void set_boot_order(const std::vector<uint16_t> &order);   // none when empty
std::vector<uint16_t> boot_order();           // empty when there is none
bool has_boot_order();
void set_boot_option(uint16_t number, const Bytes &option, uint32_t attributes = 7);
const Bytes *boot_option(uint16_t number);    // null when there is none

// A new device handle with the partition's device path (hard drive node,
// end node) under gEfiDevicePathProtocolGuid, as a volume's handle has.
EFI_HANDLE partition_device(const std::string &name, const Partition &partition = {});

}  // namespace fixture
