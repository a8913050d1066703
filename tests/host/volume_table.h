// Volume records and the text of the volume table, for the tests of the
// list and of the operations that show it.
#pragma once

#include <cstring>
#include <string>

#include "preboot/vyr_drv_protocol.h"

const UINT64 MiB = 1024 * 1024;

// A record whose volume_id starts with hdd_id; its other bytes differ per letter.
inline RESCUE_VOLUME volume(UINT8 letter, UINT8 system, UINT8 found, UINT8 algorithm,
                            UINT32 progress, UINT16 hdd_id, UINT64 offset, UINT64 size)
{
  RESCUE_VOLUME v;
  std::memset(&v, 0, sizeof(v));
  v.letter = letter;
  v.system = system;
  v.found = found;
  v.algorithm = algorithm;
  v.progress = progress;
  v.volume_id[0] = static_cast<UINT8>(hdd_id);
  v.volume_id[1] = static_cast<UINT8>(hdd_id >> 8);
  for (int i = 2; i < VYR_VOLUME_ID_SIZE; i++) {
    v.volume_id[i] = static_cast<UINT8>(0xB0 + i + letter);
  }
  v.offset = offset;
  v.size = size;
  return v;
}

inline std::string table_top(const std::string &title)
{
  return "\r\n------------------------ " + title + " --------------------------------\r\n"
         "     letter  system  algorithm  progress  hdd_id  offset     size       found\r\n";
}

inline std::string table_end(unsigned n)
{
  return std::string(77, '-') + "\r\nType 1.." + std::to_string(n) +
         " to select option (or press ESC to cancel): ";
}

const std::string kPause = "Press any key to continue..\r\n";
