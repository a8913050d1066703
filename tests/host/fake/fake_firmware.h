// A fake UEFI firmware for host tests: console, keyboard script, clock,
// pool with leak accounting, handle database, events, NVRAM, reset, and
// fault injection on every service. One instance per test, reached through
// fw(); FirmwareTest (fake/firmware_test.h) sets it up and checks it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <Uefi.h>
#include <Protocol/SimpleTextIn.h>
#include <Protocol/SimpleTextInEx.h>
#include <Protocol/SimpleTextOut.h>
}

namespace fake {

// Every fake service, for call counts and fault injection.
enum class Call : unsigned {
  // boot services
  AllocatePool, FreePool, HandleProtocol, OpenProtocol, CloseProtocol, LocateHandleBuffer,
  LocateProtocol, InstallProtocolInterface, UninstallProtocolInterface,
  InstallMultipleProtocolInterfaces, SetWatchdogTimer, WaitForEvent, CheckEvent, CreateEvent,
  CloseEvent, Stall,
  // runtime services
  GetTime, GetVariable, SetVariable, GetNextVariableName, ResetSystem,
  // console
  ConOutOutputString, ConOutSetMode, ConOutReset, ConOutClearScreen, ConOutSetAttribute,
  ConOutSetCursorPosition, ConOutEnableCursor, ConInReset, ConInReadKeyStroke,
  ConInExReadKeyStrokeEx,

  // file systems and files (file_system.cpp)
  OpenVolume, FileOpen, FileClose, FileDelete, FileRead, FileWrite, FileGetPosition,
  FileSetPosition, FileGetInfo, FileSetInfo, FileFlush,

  // images and device paths (images.cpp)
  LoadImage, StartImage, UnloadImage, Exit,

  // the encryption driver (driver.cpp)
  DrvIsPasswordRequired, DrvIsPasswordExist, DrvIsChangePasswordRequired, DrvCheckPassword,
  DrvChangePassword, DrvGetObjectId, DrvCheckRecoveryCode, DrvResetPassword, DrvNotifyOsBoot,
  DrvRescueIsHibernation, DrvRescueVolumeGetList, DrvRescueVolumeSet,
  DrvRescueVolumeDecryptNextMb, DrvRescueVolumeRemove,

  Count
};
const char *call_name(Call call);

// Thrown by the fake to end a scenario the firmware would never return from,
// or one that went wrong in a way that would hang a real machine.
struct ScenarioEnd : std::exception {
  enum Kind { Halted, Reset, KeysRanDry, Hang, BadCall, HandedOff, PowerCut } kind;
  std::string message;
  ScenarioEnd(Kind k, std::string m) : kind(k), message(std::move(m)) {}
  const char *what() const noexcept override { return message.c_str(); }
};

struct Faults {
  struct Rule {
    Call call;
    uint64_t nth;     // 1-based invocation of that call
    uint64_t times;   // how many invocations from nth on fail
    EFI_STATUS status;
  };
  std::vector<Rule> rules;
  uint64_t counts[static_cast<unsigned>(Call::Count)] = {};
  uint64_t total = 0;

  // Makes the nth call (1-based) of `call`, and the times-1 after it, fail.
  void fail(Call call, uint64_t nth, EFI_STATUS status, uint64_t times = 1)
  {
    rules.push_back({call, nth, times, status});
  }
  uint64_t count(Call call) const { return counts[static_cast<unsigned>(call)]; }
  // Counts the call; true with *status set when it must fail.
  bool hit(Call call, EFI_STATUS *status);

  // fault sweep (reliability): a fault by position among all calls, and
  // the kinds of all calls in order.
  uint64_t fail_at = 0;   // 1-based, as counted in total; 0: none
  EFI_STATUS fail_at_status = EFI_SUCCESS;
  void fail_nth_call(uint64_t nth, EFI_STATUS status)
  {
    fail_at = nth;
    fail_at_status = status;
  }
  bool tracing = false;
  std::vector<Call> trace;
  // What the call was asked beside its kind, where the fake sets it before
  // counting the call (File.Open: its open mode); one per traced call.
  uint64_t detail = 0;
  std::vector<uint64_t> details;

  // fault sweep (power cuts): each call that changed a volume or NVRAM is
  // counted when the next call comes; the cut_after-th one is the last the
  // machine makes (0: no cut). From then on the machine is dead: every call
  // fails and changes nothing.
  // An allocation of this size is made whatever the faults say (0: none):
  // the print library's own buffer, which it uses unchecked.
  size_t spared_pool_size = 0;

  bool change_pending = false;
  uint64_t changes = 0;
  uint64_t cut_after = 0;
  bool dead = false;
  // The same at the block level, on the RAM disks of EDK II's FAT driver:
  // the machine dies right after the block_cut_after-th block written.
  uint64_t block_writes = 0;
  uint64_t block_cut_after = 0;
  // The power gone during the wipe_at-th change, a write longer than
  // Nvram::in_place_limit, once its erase took the whole store (0: none).
  uint64_t wipe_at = 0;
};

// A call of the fake changed a volume or NVRAM (for the power cuts).
void note_change();

// fault sweep (reliability): false makes EDK II's ASSERTs checks that are
// not made, as in the product's RELEASE build.
extern bool assertions_enabled;

// Not a status any firmware returns: a File.Read failed with it delivers
// only half of the bytes asked for and answers EFI_SUCCESS (a short read).
constexpr EFI_STATUS kShortRead = 0x5EAD0001;

// The keyboard: a script of key strokes, each due at a virtual time.
struct Keyboard {
  struct Entry {
    EFI_INPUT_KEY key;
    uint64_t due_us;      // the key is available from this time on
    bool spurious;        // the key event fires, but no key can be read
  };
  std::vector<Entry> script;
  size_t next = 0;

  // Adds keys written as text: plain characters, and <ESC> <F5> <ENTER>
  // <BS> <UP> <DOWN> <F1>..<F12> <U+XXXX> <NOTREADY> for the rest.
  void type(const std::string &keys, double at_seconds = 0);
  void add(UINT16 scan, CHAR16 unicode, double at_seconds = 0);
  size_t pending() const { return script.size() - next; }
  // fault sweep (reliability): asked for more keys when the program waits
  // for one and the script has none left; it may type some.
  std::function<void()> on_dry;
};

struct Clock {
  EFI_TIME base = {};          // what GetTime reports at virtual time 0
  uint64_t now_us = 0;         // virtual time
  uint64_t advance_per_read_us = 1000;

  // Sets the clock to a calendar time; the fields are taken as given.
  void set(UINT16 year, UINT8 month, UINT8 day, UINT8 hour, UINT8 minute, UINT8 second,
           INT16 time_zone = 0);
  EFI_TIME current() const;
};

struct Console {
  std::u16string text;               // every character that reached the screen
  std::vector<std::string> calls;    // SetMode, Reset, ClearScreen... in order
  // The text before each LF that came without its CR.
  std::vector<std::string> bare_line_feeds;
  // The screen text as ASCII; other characters as \u{XXXX}.
  std::string ascii() const;
  // The last `units` characters of it.
  std::string ascii_tail(size_t units) const;
};

struct Variable {
  UINT32 attributes;
  std::vector<uint8_t> data;
};

struct Nvram {
  std::map<std::pair<std::u16string, std::string>, Variable> vars;
  // Names of the variables that SetVariable wrote or deleted, in order.
  std::vector<std::u16string> changes;
  // Writes whose name and data together exceed what flash drivers program
  // in place (EDK II's NOR flash driver: two 128-byte buffers; above that
  // it erases the whole block, which on QEMU's virt machine is the whole
  // store). Boot#### entries are exempt: their device paths need more.
  static constexpr size_t kInPlaceBytes = 128;
  std::vector<std::string> oversized_writes;
  void set(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
           const std::vector<uint8_t> &data);
  bool has(const std::u16string &name, const EFI_GUID &guid) const;
  const Variable *get(const std::u16string &name, const EFI_GUID &guid) const;
  // A store that refuses some writes: consulted for each SetVariable whose
  // call was not failed otherwise (size 0: a deletion); an error is returned
  // as it is, and nothing changes.
  std::function<EFI_STATUS(const std::u16string &name, UINT32 attributes, UINTN size)> refuse;
  // A flash driver that programs in place only what fits in this many bytes
  // of name and data (EDK II's VirtNorFlashDxe: two 128-byte buffers, on
  // QEMU's virt machine one erase block for the whole store): each longer
  // write erases the store first. 0: every write in place.
  size_t in_place_limit = 0;
  // The changes (counted as Faults::changes) that were such longer writes.
  std::vector<uint64_t> long_writes;
};

struct PoolBlock {
  size_t size;
  EFI_MEMORY_TYPE type;
  uint64_t serial;
};

struct Pool {
  std::map<void *, PoolBlock> live;
  // What drivers inside the firmware hold (the FAT driver's volumes and
  // caches): the firmware's own memory, not the program's.
  std::map<void *, PoolBlock> firmware_live;
  uint64_t serial = 0;
  size_t in_use = 0;
  size_t peak = 0;
  uint64_t allocations = 0;
  std::vector<std::string> errors;   // bad frees, overruns
  // Sees each block's bytes as it is freed, before the fake scrubs them.
  std::function<void(const void *block, size_t size)> on_free;
  size_t live_blocks() const { return live.size(); }
  std::string describe_live() const;
};

struct Handle;   // an EFI_HANDLE of the fake is a Handle *

struct Event {
  enum Kind { KeyWait, Other } kind;
};

struct ResetRecord {
  EFI_RESET_TYPE type;
  EFI_STATUS status;
};

struct Firmware {
  EFI_SYSTEM_TABLE system_table;
  EFI_BOOT_SERVICES boot_services;
  EFI_RUNTIME_SERVICES runtime_services;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
  EFI_SIMPLE_TEXT_OUTPUT_MODE con_out_mode;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL con_in_ex;
  Event key_event{Event::KeyWait};      // ConIn's WaitForKey
  Event key_event_ex{Event::KeyWait};   // the Ex protocol's WaitForKeyEx

  std::vector<std::unique_ptr<Handle>> handles;
  EFI_HANDLE image_handle = nullptr;
  EFI_HANDLE console_in_handle = nullptr;
  EFI_HANDLE console_out_handle = nullptr;

  Faults faults;
  Keyboard keys;
  Clock clock;
  Console console;
  Nvram nvram;
  Pool pool;
  std::vector<UINTN> watchdog_timeouts;
  std::vector<ResetRecord> resets;
  // Called at a halt and at ResetSystem, while the program's memory is as
  // it leaves it there.
  std::function<void()> on_halt;
  std::function<void()> on_reset;
  uint64_t hang_limit = 50000000;   // firmware calls before a run counts as hung
  // Above zero while a driver of the firmware runs (tests/host/fat): its
  // own calls are neither counted nor failed, and its pool is its own.
  unsigned driver_depth = 0;
  EFI_TPL tpl = TPL_APPLICATION;
  // Protocols opened BY_DRIVER: (handle, protocol) -> the agent.
  std::vector<std::pair<std::pair<EFI_HANDLE, EFI_GUID>, EFI_HANDLE>> driver_opens;

  // file systems and files (file_system.cpp)
  std::shared_ptr<struct FileSystems> file_systems;

  // images and device paths (images.cpp)
  std::shared_ptr<struct Images> images;

  // RAM disks and EDK II's FAT driver on them (tests/host/fat)
  std::shared_ptr<struct FatState> fat;

  // the encryption driver (driver.cpp)

  // boot menu fixtures (load_option_builder.cpp): device paths on handles
  std::vector<std::unique_ptr<std::vector<uint8_t>>> device_path_bytes;

  // Handle database.
  EFI_HANDLE new_handle(const std::string &name);
  void install(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
  void uninstall(EFI_HANDLE handle, const EFI_GUID &guid);
  void *find_protocol(EFI_HANDLE handle, const EFI_GUID &guid) const;
  bool is_handle(EFI_HANDLE handle) const;
  std::string handle_name(EFI_HANDLE handle) const;
};

// The firmware of the running test.
Firmware &fw();
// A fresh firmware; the library constructors run against it, as at image start.
void reset_firmware();
// Frees the firmware of the test that ended.
void destroy_firmware();
// Whether a firmware is set up now.
bool has_firmware();

// Ends the running scenario (the fake's halt, reset and the like).
[[noreturn]] void end_scenario(ScenarioEnd::Kind kind, const std::string &message);

// Counts a firmware call; throws when the run has made too many (a hang).
bool enter_call(Call call, EFI_STATUS *status);

// Marks a call into a driver of the firmware for as long as it lives.
struct InDriver {
  InDriver() { fw().driver_depth++; }
  ~InDriver() { fw().driver_depth--; }
  InDriver(const InDriver &) = delete;
  InDriver &operator=(const InDriver &) = delete;
};

std::string guid_text(const EFI_GUID &guid);

}  // namespace fake
