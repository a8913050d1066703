// The file protocol the program holds on both kinds of fake volume: the
// fake's own (fake/file_system.cpp) and those on FAT RAM disks
// (fat/fat_volume.cpp). Here: the handles, the check that each call comes
// on an open one, the fault injected into each call, and the asynchronous
// calls refused. What a call then does on its volume is the kind's own:
//
//   struct Kind {
//     using File = ...;   // an open handle: protocol (first), open, written,
//                         // writable, test_owned, serial, volume->name
//     static FileHandles<File> &handles();
//     static std::u16string path(const File &file);   // from the root
//     static EFI_STATUS close(File *);   // also when Close or Delete is failed
//     static EFI_STATUS remove(File *);  // Delete
//     static EFI_STATUS read(File *, UINTN *size, VOID *buffer, bool short_read);
//     // open, write, get_position, set_position, get_info, set_info and
//     // flush: as the protocol's calls, on File * in place of the handle.
//   };
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include "fake/fake_firmware.h"
#include "fake/file_system.h"

namespace fake {

template <typename File>
struct FileHandles {
  // Every handle of the run, closed ones too, so that a stale pointer is
  // recognised rather than reused.
  std::map<const EFI_FILE_PROTOCOL *, std::unique_ptr<File>> files;
  uint64_t opens = 0;
};

template <typename Kind>
struct FileProtocol {
  using File = typename Kind::File;

  // A new handle on `file`, numbered in the order of the run's opens.
  static EFI_FILE_PROTOCOL *add(std::unique_ptr<File> file)
  {
    EFI_FILE_PROTOCOL &p = file->protocol;
    p.Revision = EFI_FILE_PROTOCOL_REVISION;
    p.Open = open;
    p.Close = close;
    p.Delete = remove;
    p.Read = read;
    p.Write = write;
    p.GetPosition = get_position;
    p.SetPosition = set_position;
    p.GetInfo = get_info;
    p.SetInfo = set_info;
    p.Flush = flush;
    p.OpenEx = open_ex;
    p.ReadEx = io_ex;
    p.WriteEx = io_ex;
    p.FlushEx = io_ex;
    file->serial = ++Kind::handles().opens;
    EFI_FILE_PROTOCOL *handle = &file->protocol;
    Kind::handles().files[handle] = std::move(file);
    return handle;
  }

  static size_t open_count()
  {
    size_t count = 0;
    for (const auto &entry : Kind::handles().files) {
      count += entry.second->open ? 1 : 0;
    }
    return count;
  }

  // One line per open handle that is neither the test's own nor in `kept`.
  static std::string leaked(std::initializer_list<const void *> kept)
  {
    std::string text;
    for (const auto &entry : Kind::handles().files) {
      const File &file = *entry.second;
      if (!file.open || file.test_owned ||
          std::find(kept.begin(), kept.end(), entry.first) != kept.end()) {
        continue;
      }
      const std::string path = to_utf8(Kind::path(file));
      text += "  " + file.volume->name + ":" + (path.empty() ? "\\" : path) + " (open #" +
              std::to_string(file.serial) + (file.writable ? ", read-write)\n" : ", read-only)\n");
    }
    return text;
  }

 private:
  static File *of(EFI_FILE_PROTOCOL *self, const char *call)
  {
    auto it = Kind::handles().files.find(self);
    if (it == Kind::handles().files.end()) {
      end_scenario(ScenarioEnd::BadCall,
                   std::string(call) + " on something that is not a file handle");
    }
    if (!it->second->open) {
      end_scenario(ScenarioEnd::BadCall, std::string(call) +
                                             " on a file handle that was closed (" +
                                             to_utf8(Kind::path(*it->second)) + ")");
    }
    return it->second.get();
  }

  static EFI_STATUS EFIAPI open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **new_file,
                                CHAR16 *name, UINT64 mode, UINT64 attributes)
  {
    File *file = of(self, "File.Open");
    EFI_STATUS status;
    fw().faults.detail = mode;   // the sweep tells a look-up from a creation by it
    if (enter_call(Call::FileOpen, &status)) {
      return status;
    }
    return Kind::open(file, new_file, name, mode, attributes);
  }

  static EFI_STATUS EFIAPI close(EFI_FILE_PROTOCOL *self)
  {
    File *file = of(self, "File.Close");
    file->open = false;   // closed whatever the answer
    // A guard closing its file while a scenario unwinds must not throw again.
    const bool unwinding = std::uncaught_exceptions() > 0;
    EFI_STATUS injected = EFI_SUCCESS;
    const bool faulted = !unwinding && enter_call(Call::FileClose, &injected);
    const EFI_STATUS status = Kind::close(file);
    if (unwinding) {
      return EFI_SUCCESS;
    }
    if (faulted) {
      return injected;
    }
    if (file->written) {
      note_change();
    }
    return status;
  }

  static EFI_STATUS EFIAPI remove(EFI_FILE_PROTOCOL *self)
  {
    File *file = of(self, "File.Delete");
    file->open = false;   // Delete always closes the handle
    EFI_STATUS status;
    if (enter_call(Call::FileDelete, &status)) {
      Kind::close(file);
      return status;
    }
    return Kind::remove(file);
  }

  static EFI_STATUS EFIAPI read(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer)
  {
    File *file = of(self, "File.Read");
    EFI_STATUS status;
    bool short_read = false;
    if (enter_call(Call::FileRead, &status)) {
      if (status != kShortRead) {
        return status;
      }
      short_read = true;
    }
    return Kind::read(file, size, buffer, short_read);
  }

  static EFI_STATUS EFIAPI write(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer)
  {
    File *file = of(self, "File.Write");
    EFI_STATUS status;
    if (enter_call(Call::FileWrite, &status)) {
      if (size != nullptr) {
        *size = 0;
      }
      return status;
    }
    return Kind::write(file, size, buffer);
  }

  // The calls whose fault is only their status.
  template <typename... Params, typename... Args>
  static EFI_STATUS forward(EFI_FILE_PROTOCOL *self, const char *name, Call call,
                            EFI_STATUS (*kind_call)(File *, Params...), Args... args)
  {
    File *file = of(self, name);
    EFI_STATUS status;
    if (enter_call(call, &status)) {
      return status;
    }
    return kind_call(file, args...);
  }

  static EFI_STATUS EFIAPI get_position(EFI_FILE_PROTOCOL *self, UINT64 *position)
  {
    return forward(self, "File.GetPosition", Call::FileGetPosition, Kind::get_position, position);
  }

  static EFI_STATUS EFIAPI set_position(EFI_FILE_PROTOCOL *self, UINT64 position)
  {
    return forward(self, "File.SetPosition", Call::FileSetPosition, Kind::set_position, position);
  }

  static EFI_STATUS EFIAPI get_info(EFI_FILE_PROTOCOL *self, EFI_GUID *type, UINTN *size,
                                    VOID *buffer)
  {
    return forward(self, "File.GetInfo", Call::FileGetInfo, Kind::get_info, type, size, buffer);
  }

  static EFI_STATUS EFIAPI set_info(EFI_FILE_PROTOCOL *self, EFI_GUID *type, UINTN size,
                                    VOID *buffer)
  {
    return forward(self, "File.SetInfo", Call::FileSetInfo, Kind::set_info, type, size, buffer);
  }

  static EFI_STATUS EFIAPI flush(EFI_FILE_PROTOCOL *self)
  {
    return forward(self, "File.Flush", Call::FileFlush, Kind::flush);
  }

  // The asynchronous calls: a revision 1 file protocol, as FAT gives on a
  // disk without DiskIo2.
  static EFI_STATUS EFIAPI open_ex(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **, CHAR16 *,
                                   UINT64, UINT64, EFI_FILE_IO_TOKEN *)
  {
    of(self, "File.OpenEx");
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI io_ex(EFI_FILE_PROTOCOL *self, EFI_FILE_IO_TOKEN *)
  {
    of(self, "File.ReadEx/WriteEx/FlushEx");
    return EFI_UNSUPPORTED;
  }
};

}  // namespace fake
