// The fake firmware's core: tables, handle database, pool, faults.
#include "fake/fake_firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sanitizer/asan_interface.h>

#include "fake/fake_services.h"

extern "C" {
#include <Library/BaseLib.h>
#include <Library/DevicePathLib.h>
#include <Protocol/DevicePathToText.h>
#include <Library/UefiApplicationEntryPoint.h>
}

namespace fake {

// What an EFI_HANDLE made by new_handle points to; Firmware::handles owns it. The pairs stay in
// the order of installation and are searched from the front. The interface pointers are borrowed:
// uninstalling drops the pair and frees nothing, so whoever installs a protocol keeps its
// structure alive.
struct Handle {
  std::string name;
  std::vector<std::pair<EFI_GUID, void *>> protocols;
};

namespace {

// Null until reset_firmware and again after destroy_firmware. fw() aborts while it is null, so
// code that may run outside a test has to ask has_firmware() first.
Firmware *current = nullptr;

// Indexed by the value of a Call, so the order here must follow the enum entry by entry. The
// assertion below compares only the number of names: two swapped ones would still build and
// mislabel messages.
const char *const call_names[] = {
  "AllocatePool", "FreePool", "HandleProtocol", "OpenProtocol", "CloseProtocol",
  "LocateHandleBuffer", "LocateProtocol", "InstallProtocolInterface",
  "UninstallProtocolInterface", "InstallMultipleProtocolInterfaces", "SetWatchdogTimer",
  "WaitForEvent", "CheckEvent", "CreateEvent", "CloseEvent", "Stall",
  "GetTime", "GetVariable", "SetVariable", "GetNextVariableName", "ResetSystem",
  "ConOut.OutputString", "ConOut.SetMode", "ConOut.Reset", "ConOut.ClearScreen",
  "ConOut.SetAttribute", "ConOut.SetCursorPosition", "ConOut.EnableCursor", "ConIn.Reset",
  "ConIn.ReadKeyStroke", "ConInEx.ReadKeyStrokeEx",

  // file systems and files
  "SimpleFileSystem.OpenVolume", "File.Open", "File.Close", "File.Delete", "File.Read",
  "File.Write", "File.GetPosition", "File.SetPosition", "File.GetInfo", "File.SetInfo",
  "File.Flush",

  // images and device paths
  "LoadImage", "StartImage", "UnloadImage", "Exit",

  // the encryption driver
  "drv.is_password_required", "drv.is_password_exist", "drv.is_change_password_required",
  "drv.check_password", "drv.change_password", "drv.get_object_id", "drv.check_recovery_code",
  "drv.reset_password", "drv.notify_os_boot", "drv.rescue_is_hibernation",
  "drv.rescue_volume_get_list", "drv.rescue_volume_set", "drv.rescue_volume_decrypt_next_mb",
  "drv.rescue_volume_remove",

};
static_assert(sizeof(call_names) / sizeof(call_names[0]) == static_cast<unsigned>(Call::Count),
              "a name for every call");

// Services the fake does not offer fail the test with their slot's name.
const char *const boot_service_slots[] = {
  "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool",
  "FreePool", "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent",
  "CheckEvent", "InstallProtocolInterface", "ReinstallProtocolInterface",
  "UninstallProtocolInterface", "HandleProtocol", "Reserved", "RegisterProtocolNotify",
  "LocateHandle", "LocateDevicePath", "InstallConfigurationTable", "LoadImage", "StartImage",
  "Exit", "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall",
  "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol",
  "CloseProtocol", "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer",
  "LocateProtocol", "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces",
  "CalculateCrc32", "CopyMem", "SetMem", "CreateEventEx",
};
// As with the boot services above, position N must name the Nth pointer after the table header,
// because unimplemented_service looks its name up by slot number.
const char *const runtime_service_slots[] = {
  "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap",
  "ConvertPointer", "GetVariable", "GetNextVariableName", "SetVariable",
  "GetNextHighMonotonicCount", "ResetSystem", "UpdateCapsule", "QueryCapsuleCapabilities",
  "QueryVariableInfo",
};
// What follows the header is pointer-sized slots only, so the quotient is the number of services.
// With 8-byte pointers and the 24-byte header, 44 boot services make a table of 376 bytes: (376 -
// 24) / 8 = 44.
constexpr size_t boot_slot_count =
    (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);
constexpr size_t runtime_slot_count =
    (sizeof(EFI_RUNTIME_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);
// Headers with a service more or less than the names stop the build here, instead of a wrong name
// or a read past the array at run time.
static_assert(sizeof(boot_service_slots) / sizeof(char *) == boot_slot_count, "boot slots");
static_assert(sizeof(runtime_service_slots) / sizeof(char *) == runtime_slot_count,
              "runtime slots");

// Each slot gets its own instantiation, which is how a function called without any hint of its
// slot can still name it. It reads no arguments and never returns, since end_scenario throws.
template <bool Boot, size_t N>
EFI_STATUS EFIAPI unimplemented_service()
{
  const char *name = Boot ? boot_service_slots[N] : runtime_service_slots[N];
  end_scenario(ScenarioEnd::BadCall,
               std::string("the fake firmware has no service ") + name);
}

// Expands to one store per index, slot 0 first. It overwrites the whole range, so it has to run
// before the services that are faked are assigned.
template <bool Boot, size_t... I>
void fill_unimplemented(void **slots, std::index_sequence<I...>)
{
  ((slots[I] = reinterpret_cast<void *>(&unimplemented_service<Boot, I>)), ...);
}

// Guard bytes after every pool block, checked when it is freed.
constexpr size_t kGuard = 16;
// The three fill bytes differ from each other, which tells a read past the end from one before
// filling or after freeing. check_not_pool_fill lists all three, so a new fill value belongs there
// too.
constexpr uint8_t kGuardByte = 0xFD;
constexpr uint8_t kFreshByte = 0xAF;   // new pool is never zero by chance
constexpr uint8_t kFreedByte = 0xDF;
// More than any firmware's pool holds, and far from the end of the address
// space, where the guard would wrap around.
constexpr size_t kLargestPoolBlock = size_t{1} << 30;

// A block is the caller's bytes followed by the guard: a request for 24 bytes takes 40 from
// malloc, with the guard in bytes 24 to 39. The size recorded is the caller's, and from it
// fake_free_pool finds the guard again. The block goes to the firmware's map while a driver runs
// and to the program's otherwise, so only the program's own blocks appear in its leak report.
EFI_STATUS EFIAPI fake_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer)
{
  EFI_STATUS status;
  // enter_call comes first in the condition so that the call is counted in any case. An injected
  // failure is then overruled for a block of the spared size, but not once the machine is dead.
  if (enter_call(Call::AllocatePool, &status) &&
      (size != fw().faults.spared_pool_size || fw().faults.dead)) {
    return status;
  }
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (size > kLargestPoolBlock) {
    return EFI_OUT_OF_RESOURCES;
  }
  Pool &pool = fw().pool;
  auto *block = static_cast<uint8_t *>(std::malloc(size + kGuard));
  if (block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(block, kFreshByte, size);
  std::memset(block + size, kGuardByte, kGuard);
  // Under AddressSanitizer a read of the guard is caught as well as a write.
  ASAN_POISON_MEMORY_REGION(block + size, kGuard);
  (fw().driver_depth > 0 ? pool.firmware_live : pool.live)[block] = {size, type, ++pool.serial};
  // The statistics count allocations that succeeded. in_use and peak cover the program's and the
  // firmware's blocks together, without their guards.
  pool.allocations++;
  pool.in_use += size;
  if (pool.in_use > pool.peak) {
    pool.peak = pool.in_use;
  }
  *buffer = block;
  return EFI_SUCCESS;
}

// Lifts the poison first, as AddressSanitizer would otherwise report this very read. The guard
// stays readable afterwards, so this belongs only where the block is about to be freed.
bool guard_intact(const uint8_t *block, size_t size)
{
  ASAN_UNPOISON_MEMORY_REGION(block + size, kGuard);
  for (size_t i = 0; i < kGuard; i++) {
    if (block[size + i] != kGuardByte) {
      return false;
    }
  }
  return true;
}

// Looks the address up before touching the memory. An address in neither map, such as one freed
// before, is recorded as an error and never reaches std::free. The map is chosen by where the
// block is found, not by driver_depth, so the program can free a block that a driver allocated and
// the other way round.
EFI_STATUS EFIAPI fake_free_pool(VOID *buffer)
{
  EFI_STATUS status;
  // A FreePool that is made to fail leaves the block live, with its contents and its record
  // unchanged.
  if (enter_call(Call::FreePool, &status)) {
    return status;
  }
  Pool &pool = fw().pool;
  auto *blocks = &pool.live;
  if (blocks->count(buffer) == 0 && pool.firmware_live.count(buffer) != 0) {
    blocks = &pool.firmware_live;
  }
  auto it = blocks->find(buffer);
  if (it == blocks->end()) {
    char text[64];
    std::snprintf(text, sizeof(text), "FreePool of %p, which is not a live pool block", buffer);
    pool.errors.push_back(text);
    return EFI_INVALID_PARAMETER;
  }
  auto *block = static_cast<uint8_t *>(buffer);
  if (pool.on_free) {
    pool.on_free(block, it->second.size);
  }
  // An overrun is recorded but does not stop the free, so the test goes on and can collect further
  // errors.
  if (!guard_intact(block, it->second.size)) {
    pool.errors.push_back("pool block #" + std::to_string(it->second.serial) + " of " +
                          std::to_string(it->second.size) + " bytes was written past its end");
  }
  std::memset(block, kFreedByte, it->second.size);
  pool.in_use -= it->second.size;
  // The record goes only now because the hook, the guard check, the scrub and the accounting above
  // all read the size from it; erasing makes the iterator invalid.
  blocks->erase(it);
  std::free(block);
  return EFI_SUCCESS;
}

// Comparing raw bytes is enough because an EFI_GUID has no padding: 4 + 2 + 2 + 8 bytes make its
// 16.
bool guid_equal(const EFI_GUID &a, const EFI_GUID &b)
{
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

// A handle that is nothing but pool fill was read where the program has no
// data of its own: past the end of a block (a handle array's guard), from a
// block never filled, or from one freed. Firmware would only answer that it
// knows no such handle, and the program would go on.
void check_not_pool_fill(const char *call, EFI_HANDLE handle)
{
  uint8_t bytes[sizeof(handle)];
  std::memcpy(bytes, &handle, sizeof(bytes));
  for (const uint8_t fill : {kGuardByte, kFreshByte, kFreedByte}) {
    // Every byte has to be the same fill byte. A 64-bit handle FDFDFDFDFDFDFDFD is reported, while
    // one differing byte makes it pass. The finding is only recorded; the calling service goes on
    // and gives its normal answer.
    if (std::all_of(bytes, bytes + sizeof(bytes), [&](uint8_t b) { return b == fill; })) {
      fw().pool.errors.push_back(std::string(call) +
                                 " given a handle of pool fill, read past a block's end, "
                                 "before it was filled or after it was freed");
    }
  }
}

EFI_STATUS EFIAPI fake_handle_protocol(EFI_HANDLE handle, EFI_GUID *guid, VOID **interface)
{
  // Checked ahead of enter_call, so that a failure injected into this call does not hide the bad
  // handle.
  check_not_pool_fill("HandleProtocol", handle);
  EFI_STATUS status;
  if (enter_call(Call::HandleProtocol, &status)) {
    return status;
  }
  if (guid == nullptr || interface == nullptr || !fw().is_handle(handle)) {
    return EFI_INVALID_PARAMETER;
  }
  void *found = fw().find_protocol(handle, *guid);
  *interface = found;
  // A protocol that is missing also sets the caller's pointer to null, so an old value does not
  // survive the failed call.
  return found != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Looks the protocol up as HandleProtocol does, and keeps a record only for opens with the
// BY_DRIVER bit. Other opens leave no trace, which fake_close_protocol allows for.
EFI_STATUS EFIAPI fake_open_protocol(EFI_HANDLE handle, EFI_GUID *guid, VOID **interface,
                                     EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes)
{
  check_not_pool_fill("OpenProtocol", handle);
  EFI_STATUS status;
  if (enter_call(Call::OpenProtocol, &status)) {
    return status;
  }
  (void)controller;
  if (guid == nullptr || !fw().is_handle(handle)) {
    return EFI_INVALID_PARAMETER;
  }
  void *found = fw().find_protocol(handle, *guid);
  // A pure test for presence neither needs nor writes the interface pointer, so null is accepted
  // there. Other attributes require it.
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *interface = found;
  }
  if (found == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // One driver at a time manages a protocol it opened BY_DRIVER.
  if ((attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
    // A second BY_DRIVER open of the same protocol on the same handle is refused: with
    // EFI_ALREADY_STARTED for the agent that holds it, with EFI_ACCESS_DENIED for another. The
    // caller's interface pointer has been set by then in both cases.
    for (const auto &open : fw().driver_opens) {
      if (open.first.first == handle && guid_equal(open.first.second, *guid)) {
        return open.second == agent ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
      }
    }
    fw().driver_opens.push_back({{handle, *guid}, agent});
  }
  return EFI_SUCCESS;
}

// Removes the BY_DRIVER record of this agent, which lets another agent open the protocol that way.
// The controller is not compared.
EFI_STATUS EFIAPI fake_close_protocol(EFI_HANDLE handle, EFI_GUID *guid, EFI_HANDLE agent,
                                      EFI_HANDLE controller)
{
  EFI_STATUS status;
  if (enter_call(Call::CloseProtocol, &status)) {
    return status;
  }
  (void)controller;
  if (guid == nullptr || !fw().is_handle(handle)) {
    return EFI_INVALID_PARAMETER;
  }
  auto &opens = fw().driver_opens;
  for (auto it = opens.begin(); it != opens.end(); ++it) {
    if (it->first.first == handle && guid_equal(it->first.second, *guid) && it->second == agent) {
      opens.erase(it);
      return EFI_SUCCESS;
    }
  }
  // No record matched, which is normal for an open without BY_DRIVER. Such a close succeeds as
  // long as the handle still carries the protocol.
  return fw().find_protocol(handle, *guid) != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Collects the matching handles in the order of their creation and hands them over in a pool block
// that the caller must free with FreePool. When nothing is found or the allocation fails, the
// caller gets a count of 0 and a null buffer.
EFI_STATUS EFIAPI fake_locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE search, EFI_GUID *guid,
                                            VOID *key, UINTN *count, EFI_HANDLE **buffer)
{
  EFI_STATUS status;
  if (enter_call(Call::LocateHandleBuffer, &status)) {
    return status;
  }
  (void)key;
  if (count == nullptr || buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (search != AllHandles && search != ByProtocol) {
    end_scenario(ScenarioEnd::BadCall, "LocateHandleBuffer: search type not faked");
  }
  if (search == ByProtocol && guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> found;
  for (const auto &h : fw().handles) {
    // The test for AllHandles has to come first: guid may be null for that search, and the short
    // circuit keeps it from being dereferenced.
    if (search == AllHandles || fw().find_protocol(h.get(), *guid) != nullptr) {
      found.push_back(h.get());
    }
  }
  *count = 0;
  *buffer = nullptr;
  if (found.empty()) {
    return EFI_NOT_FOUND;
  }
  VOID *memory;
  // Goes through the fake service, not malloc, so the array counts as an AllocatePool call of its
  // own, can be failed separately and shows up as a leak. The guard lies directly behind the last
  // handle, so a loop that runs one too far picks up a handle of guard bytes, which
  // check_not_pool_fill recognizes.
  status = fake_allocate_pool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &memory);
  if (EFI_ERROR(status)) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(memory, found.data(), found.size() * sizeof(EFI_HANDLE));
  *buffer = static_cast<EFI_HANDLE *>(memory);
  *count = found.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_locate_protocol(EFI_GUID *guid, VOID *registration, VOID **interface)
{
  EFI_STATUS status;
  if (enter_call(Call::LocateProtocol, &status)) {
    return status;
  }
  (void)registration;
  if (guid == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // With several providers the handle created first wins, so the order in which fixtures make
  // their handles decides the answer.
  for (const auto &h : fw().handles) {
    if (void *found = fw().find_protocol(h.get(), *guid)) {
      *interface = found;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI fake_install_protocol_interface(EFI_HANDLE *handle, EFI_GUID *guid,
                                                  EFI_INTERFACE_TYPE type, VOID *interface)
{
  EFI_STATUS status;
  if (enter_call(Call::InstallProtocolInterface, &status)) {
    return status;
  }
  if (handle == nullptr || guid == nullptr || type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  // A null handle asks for a new one, which is returned through the same pointer. An existing
  // handle must be known and must not carry the protocol yet, since find_protocol would go on
  // returning the older entry.
  if (*handle == nullptr) {
    *handle = fw().new_handle("installed");
  } else if (!fw().is_handle(*handle)) {
    return EFI_INVALID_PARAMETER;
  } else if (fw().find_protocol(*handle, *guid) != nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  fw().install(*handle, *guid, interface);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_uninstall_protocol_interface(EFI_HANDLE handle, EFI_GUID *guid,
                                                    VOID *interface)
{
  EFI_STATUS status;
  if (enter_call(Call::UninstallProtocolInterface, &status)) {
    return status;
  }
  if (guid == nullptr || !fw().is_handle(handle)) {
    return EFI_INVALID_PARAMETER;
  }
  // The caller has to name the interface that is installed, not just the GUID; a different pointer
  // removes nothing.
  if (fw().find_protocol(handle, *guid) != interface) {
    return EFI_NOT_FOUND;
  }
  fw().uninstall(handle, *guid);
  return EFI_SUCCESS;
}

// Installs all pairs or none: the list is read to its end and checked against the handle before
// the first change. A protocol that is already there gives EFI_ALREADY_STARTED, where the single
// install answers EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI fake_install_multiple_protocol_interfaces(EFI_HANDLE *handle, ...)
{
  EFI_STATUS status;
  if (enter_call(Call::InstallMultipleProtocolInterfaces, &status)) {
    return status;
  }
  if (handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<std::pair<EFI_GUID *, VOID *>> pairs;
  // EDK II's VA_LIST macros, not the C library's, because an EFIAPI function can use another
  // calling convention than the host's own.
  VA_LIST args;
  VA_START(args, handle);
  for (;;) {
    EFI_GUID *guid = VA_ARG(args, EFI_GUID *);
    // A null GUID ends the list and has no interface after it, so the second VA_ARG must not be
    // read before this test.
    if (guid == nullptr) {
      break;
    }
    pairs.emplace_back(guid, VA_ARG(args, VOID *));
  }
  VA_END(args);
  if (*handle != nullptr && !fw().is_handle(*handle)) {
    return EFI_INVALID_PARAMETER;
  }
  for (const auto &p : pairs) {
    if (*handle != nullptr && fw().find_protocol(*handle, *p.first) != nullptr) {
      return EFI_ALREADY_STARTED;
    }
  }
  if (*handle == nullptr) {
    *handle = fw().new_handle("installed");
  }
  for (const auto &p : pairs) {
    fw().install(*handle, *p.first, p.second);
  }
  return EFI_SUCCESS;
}

// The counterpart of the install above, with the same null-terminated list. It does not pass
// through enter_call, so it is neither counted nor made to fail.
EFI_STATUS EFIAPI fake_uninstall_multiple_protocol_interfaces(EFI_HANDLE handle, ...)
{
  if (!fw().is_handle(handle)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<std::pair<EFI_GUID *, VOID *>> pairs;
  VA_LIST args;
  VA_START(args, handle);
  for (;;) {
    EFI_GUID *guid = VA_ARG(args, EFI_GUID *);
    if (guid == nullptr) {
      break;
    }
    pairs.emplace_back(guid, VA_ARG(args, VOID *));
  }
  VA_END(args);
  // All pairs are verified before any is removed; one that does not match leaves the handle as it
  // was.
  for (const auto &p : pairs) {
    if (fw().find_protocol(handle, *p.first) != p.second) {
      return EFI_INVALID_PARAMETER;
    }
  }
  for (const auto &p : pairs) {
    fw().uninstall(handle, *p.first);
  }
  return EFI_SUCCESS;
}

// Task priority levels: only the level is kept; nothing runs asynchronously.
EFI_TPL EFIAPI fake_raise_tpl(EFI_TPL tpl)
{
  const EFI_TPL old = fw().tpl;
  // Raising to the level already held is allowed. From TPL_APPLICATION (4) to TPL_CALLBACK (8)
  // returns 4, which the caller later passes to RestoreTPL. Neither function goes through
  // enter_call.
  if (tpl < old) {
    end_scenario(ScenarioEnd::BadCall, "RaiseTPL below the current level");
  }
  fw().tpl = tpl;
  return old;
}

VOID EFIAPI fake_restore_tpl(EFI_TPL tpl)
{
  if (tpl > fw().tpl) {
    end_scenario(ScenarioEnd::BadCall, "RestoreTPL above the current level");
  }
  fw().tpl = tpl;
}

// Computed by EDK II's BaseLib. It bypasses enter_call, so checksums do not shift the positions of
// a fault sweep.
EFI_STATUS EFIAPI fake_calculate_crc32(VOID *data, UINTN size, UINT32 *crc)
{
  if (data == nullptr || size == 0 || crc == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *crc = CalculateCrc32(data, size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_set_watchdog_timer(UINTN timeout, UINT64 code, UINTN data_size,
                                          CHAR16 *data)
{
  EFI_STATUS status;
  if (enter_call(Call::SetWatchdogTimer, &status)) {
    return status;
  }
  (void)code;
  (void)data_size;
  (void)data;
  // No timer runs: the timeouts are kept in order for the test to look at, including 0, which
  // switches the watchdog off.
  fw().watchdog_timeouts.push_back(timeout);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_stall(UINTN microseconds)
{
  EFI_STATUS status;
  if (enter_call(Call::Stall, &status)) {
    return status;
  }
  // Takes no real time. A stall of 2,000,000 microseconds returns at once with the virtual clock
  // two seconds further on.
  fw().clock.now_us += microseconds;
  return EFI_SUCCESS;
}

VOID EFIAPI fake_reset_system(EFI_RESET_TYPE type, EFI_STATUS reset_status, UINTN data_size,
                              VOID *data)
{
  EFI_STATUS status;
  // Only the result is ignored. enter_call can still throw here, for instance on a dead machine,
  // and then no reset is recorded.
  enter_call(Call::ResetSystem, &status);   // a reset cannot fail
  (void)data_size;
  (void)data;
  fw().resets.push_back({type, reset_status});
  // The hook has to run before the throw below, whose unwinding runs destructors and so changes
  // the memory the hook is meant to see.
  if (fw().on_reset) {
    fw().on_reset();
  }
  end_scenario(ScenarioEnd::Reset, "ResetSystem");
}

}  // namespace

// Valid for real calls only: Call::Count would index one past the table.
const char *call_name(Call call)
{
  return call_names[static_cast<unsigned>(call)];
}

// Counts the call first, then decides. The failure by overall position is tried before the rules,
// and among the rules the first match in the order they were added gives the status. *status is
// written only when the result is true.
bool Faults::hit(Call call, EFI_STATUS *status)
{
  const uint64_t n = ++counts[static_cast<unsigned>(call)];
  total++;
  if (tracing) {
    trace.push_back(call);
    details.push_back(detail);
  }
  // Cleared whether or not the call was traced, so that a detail set for one call is not credited
  // to the next.
  detail = 0;
  // total is at least 1 by now, so a fail_at of 0 never matches.
  if (total == fail_at) {
    *status = fail_at_status;
    return true;
  }
  for (const Rule &rule : rules) {
    // With nth 3 and times 2, calls 3 and 4 fail: 4 - 3 = 1 is below 2, while 5 - 3 = 2 is not.
    // The test n >= nth guards the unsigned subtraction, and subtracting instead of adding nth +
    // times keeps a huge times from overflowing.
    if (rule.call == call && n >= rule.nth && n - rule.nth < rule.times) {
      *status = rule.status;
      return true;
    }
  }
  return false;
}

// Sets a flag instead of counting, so several notes within one call make a single change.
void note_change()
{
  fw().faults.change_pending = true;
}

// The gate that counted services pass before doing any work. True means the service returns
// *status and leaves the rest undone; false leaves *status unset. The order matters: a change made
// by the previous call is settled first, then a dead machine is dealt with, then the hang limit,
// and only then are faults counted and applied.
bool enter_call(Call call, EFI_STATUS *status)
{
  Firmware &f = fw();
  // A driver's calls skip everything below, so they use up no fault positions and a pending change
  // waits for the program's next call.
  if (f.driver_depth > 0) {
    return false;
  }
  Faults &faults = f.faults;
  // Settling the change one call late lets it complete before the power goes. With cut_after 2,
  // the second change takes full effect and the call after it is the first to find the machine
  // dead. A cut_after of 0 never matches, as changes is at least 1 here.
  if (faults.change_pending) {
    faults.change_pending = false;
    faults.changes++;
    faults.dead = faults.dead || faults.changes == faults.cut_after;
  }
  // A dead machine changes nothing more. The run ends at the first call
  // that no guard's destructor makes (a throw from there would terminate).
  if (faults.dead) {
    const bool from_a_guard =
        call == Call::FileClose || call == Call::FreePool || call == Call::CloseProtocol;
    // An exception already under way also means a destructor may be calling, whatever the service,
    // so the call fails quietly instead.
    if (!from_a_guard && std::uncaught_exceptions() == 0) {
      end_scenario(ScenarioEnd::PowerCut,
                   "the power went after change " + std::to_string(faults.cut_after));
    }
    *status = EFI_DEVICE_ERROR;
    // Returns before hit(), so calls on a dead machine raise neither the counts nor the trace.
    return true;
  }
  // No second throw while a scenario's end unwinds through the guards.
  if (f.faults.total >= f.hang_limit && std::uncaught_exceptions() == 0) {
    end_scenario(ScenarioEnd::Hang, std::string("more than ") + std::to_string(f.hang_limit) +
                                        " firmware calls: the program hangs (last: " +
                                        call_name(call) + ")");
  }
  return f.faults.hit(call, status);
}

// Leaves by exception, so nothing after a call to it runs. It must not be reached from a
// destructor, where the throw would terminate the process.
void end_scenario(ScenarioEnd::Kind kind, const std::string &message)
{
  throw ScenarioEnd(kind, message);
}

// One line for each block the program still holds, empty when there is none; the firmware's own
// blocks are left out. The map is sorted by address, so the serial numbers, which give the order
// of allocation, may appear mixed.
std::string Pool::describe_live() const
{
  std::string text;
  for (const auto &entry : live) {
    text += "  block #" + std::to_string(entry.second.serial) + ", " +
            std::to_string(entry.second.size) + " bytes\n";
  }
  return text;
}

// Each Handle is allocated on its own, so its address, which is the EFI_HANDLE, stays valid when
// the vector grows. A handle remains valid even after its last protocol is uninstalled.
EFI_HANDLE Firmware::new_handle(const std::string &name)
{
  handles.push_back(std::make_unique<Handle>());
  handles.back()->name = name;
  return handles.back().get();
}

// Casts without checking: the handle must come from new_handle. Duplicates are not refused here;
// the services check for them beforehand, and with two entries of one GUID find_protocol returns
// the older.
void Firmware::install(EFI_HANDLE handle, const EFI_GUID &guid, void *interface)
{
  static_cast<Handle *>(handle)->protocols.emplace_back(guid, interface);
}

// Removes the first entry with this GUID and does nothing if there is none. It returns right after
// the erase, which invalidates the iterator.
void Firmware::uninstall(EFI_HANDLE handle, const EFI_GUID &guid)
{
  auto &list = static_cast<Handle *>(handle)->protocols;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (guid_equal(it->first, guid)) {
      list.erase(it);
      return;
    }
  }
}

// Null has three meanings that callers cannot tell apart: an unknown handle, a protocol that is
// not there, and one installed with a null interface.
void *Firmware::find_protocol(EFI_HANDLE handle, const EFI_GUID &guid) const
{
  if (!is_handle(handle)) {
    return nullptr;
  }
  for (const auto &p : static_cast<Handle *>(handle)->protocols) {
    if (guid_equal(p.first, guid)) {
      return p.second;
    }
  }
  return nullptr;
}

// Compares addresses and never dereferences the argument, so null, pool fill or a stale pointer
// may be passed. Code that casts a handle from the program to Handle * relies on asking this
// first.
bool Firmware::is_handle(EFI_HANDLE handle) const
{
  for (const auto &h : handles) {
    if (h.get() == handle) {
      return true;
    }
  }
  return false;
}

std::string Firmware::handle_name(EFI_HANDLE handle) const
{
  return is_handle(handle) ? static_cast<Handle *>(handle)->name : std::string("(not a handle)");
}

std::string guid_text(const EFI_GUID &g)
{
  // The text has 32 hex digits and 4 hyphens, so 36 characters and the terminator fit.
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// The reference is good until the next reset_firmware or destroy_firmware; do not keep it across
// tests.
Firmware &fw()
{
  if (current == nullptr) {
    std::fprintf(stderr, "fake firmware used outside a test\n");
    std::abort();
  }
  return *current;
}

bool has_firmware()
{
  return current != nullptr;
}

// Does nothing when no firmware is set up. Blocks still live are released directly, without guard
// checks or on_free, and their records vanish with the instance, so leaks and pool errors must be
// read before this.
void destroy_firmware()
{
  if (current != nullptr) {
    for (auto *blocks : {&current->pool.live, &current->pool.firmware_live}) {
      for (auto &entry : *blocks) {
        std::free(entry.first);
      }
    }
  }
  delete current;
  current = nullptr;
}

// Sets current first, because code called further down may use fw(). The library constructors come
// last: they receive the image handle and the system table, and both have to be complete by then.
void reset_firmware()
{
  destroy_firmware();
  current = new Firmware();
  Firmware &f = *current;

  std::memset(&f.boot_services, 0, sizeof(f.boot_services));
  std::memset(&f.runtime_services, 0, sizeof(f.runtime_services));
  // Starts behind the header, which holds no function pointers. Slots not assigned afterwards keep
  // these stubs, so calling one ends the scenario with the service's name instead of jumping
  // through null.
  fill_unimplemented<true>(
      reinterpret_cast<void **>(reinterpret_cast<char *>(&f.boot_services) +
                                sizeof(EFI_TABLE_HEADER)),
      std::make_index_sequence<boot_slot_count>());
  fill_unimplemented<false>(
      reinterpret_cast<void **>(reinterpret_cast<char *>(&f.runtime_services) +
                                sizeof(EFI_TABLE_HEADER)),
      std::make_index_sequence<runtime_slot_count>());

  EFI_BOOT_SERVICES &bs = f.boot_services;
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  bs.Hdr.HeaderSize = sizeof(bs);
  bs.AllocatePool = fake_allocate_pool;
  bs.FreePool = fake_free_pool;
  bs.HandleProtocol = fake_handle_protocol;
  bs.OpenProtocol = fake_open_protocol;
  bs.CloseProtocol = fake_close_protocol;
  bs.LocateHandleBuffer = fake_locate_handle_buffer;
  bs.LocateProtocol = fake_locate_protocol;
  bs.InstallProtocolInterface = fake_install_protocol_interface;
  bs.UninstallProtocolInterface = fake_uninstall_protocol_interface;
  bs.InstallMultipleProtocolInterfaces = fake_install_multiple_protocol_interfaces;
  bs.UninstallMultipleProtocolInterfaces = fake_uninstall_multiple_protocol_interfaces;
  bs.RaiseTPL = fake_raise_tpl;
  bs.RestoreTPL = fake_restore_tpl;
  bs.CalculateCrc32 = fake_calculate_crc32;
  bs.SetWatchdogTimer = fake_set_watchdog_timer;
  bs.Stall = fake_stall;

  EFI_RUNTIME_SERVICES &rt = f.runtime_services;
  rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  rt.Hdr.HeaderSize = sizeof(rt);
  rt.ResetSystem = fake_reset_system;

  // These run after the tables were filled with stubs; the other way round, the stubs would
  // overwrite whatever they put there.
  install_console_services(f);
  install_clock_services(f);
  install_variable_services(f);
  install_file_services(f);
  install_image_services(f);
  install_driver_services(f);

  EFI_SYSTEM_TABLE &st = f.system_table;
  std::memset(&st, 0, sizeof(st));
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  st.Hdr.HeaderSize = sizeof(st);
  st.FirmwareVendor = const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(u"Fake firmware"));
  st.FirmwareRevision = 0x10000;
  st.BootServices = &f.boot_services;
  st.RuntimeServices = &f.runtime_services;
  // The console handles are copied by value, so they must be set before this point. The protocols
  // and service tables are linked by address, and later changes to them show through.
  st.ConsoleInHandle = f.console_in_handle;
  st.ConIn = &f.con_in;
  st.ConsoleOutHandle = f.console_out_handle;
  st.ConOut = &f.con_out;
  // Standard error shares the handle and the protocol of the normal output, so text for either
  // goes through the same table.
  st.StandardErrorHandle = f.console_out_handle;
  st.StdErr = &f.con_out;

  f.image_handle = f.new_handle("image");
  install_own_loaded_image(f);
  // The firmware's device-path-to-text service, as every UEFI 2 firmware
  // has it: EDK II's own conversion.
  static EFI_DEVICE_PATH_TO_TEXT_PROTOCOL to_text = {ConvertDeviceNodeToText,
                                                     ConvertDevicePathToText};
  // The database stores only the address of the table, which is static and so outlives each
  // firmware it is installed in.
  f.install(f.new_handle("device path to text"), gEfiDevicePathToTextProtocolGuid, &to_text);

  // As the application entry point does before it calls the program.
  ProcessLibraryConstructorList(f.image_handle, &st);
}

}  // namespace fake
