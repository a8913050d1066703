// Console out that records the screen, and console in that plays a script.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fake/fake_services.h"

namespace fake {

namespace {

// A call that the fault check fails returns before it is recorded, here and in the other console
// calls that keep a record.
EFI_STATUS EFIAPI out_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN extended)
{
  EFI_STATUS status;
  if (enter_call(Call::ConOutReset, &status)) {
    return status;
  }
  (void)self;
  fw().console.calls.push_back(std::string("Reset(") + (extended ? "TRUE" : "FALSE") + ")");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI out_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, CHAR16 *text)
{
  EFI_STATUS status;
  if (enter_call(Call::ConOutOutputString, &status)) {
    return status;
  }
  (void)self;
  Console &console = fw().console;
  for (const CHAR16 *p = text; *p != 0; p++) {
    // A real console starts the next line mid-screen after a bare LF.
    if (*p == u'\n' && (console.text.empty() || console.text.back() != u'\r')) {
      // Taken before the LF is appended, so the entry shows up to 40 units of what led to it.
      console.bare_line_feeds.push_back(console.ascii_tail(40));
    }
    console.text.push_back(static_cast<char16_t>(*p));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI out_test_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, CHAR16 *text)
{
  (void)self;
  (void)text;
  return EFI_SUCCESS;
}

// One text mode exists, mode 0 with 80 columns and 25 rows, in step with MaxMode = 1 in
// install_console_services.
EFI_STATUS EFIAPI out_query_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode,
                                 UINTN *columns, UINTN *rows)
{
  (void)self;
  if (mode != 0) {
    return EFI_UNSUPPORTED;
  }
  *columns = 80;
  *rows = 25;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI out_set_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode)
{
  EFI_STATUS status;
  if (enter_call(Call::ConOutSetMode, &status)) {
    return status;
  }
  // Recorded before the mode is judged, so a request for an unsupported mode shows up in the calls
  // too.
  fw().console.calls.push_back("SetMode(" + std::to_string(mode) + ")");
  if (mode != 0) {
    return EFI_UNSUPPORTED;
  }
  self->Mode->Mode = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI out_set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute)
{
  EFI_STATUS status;
  if (enter_call(Call::ConOutSetAttribute, &status)) {
    return status;
  }
  self->Mode->Attribute = static_cast<INT32>(attribute);
  fw().console.calls.push_back("SetAttribute(" + std::to_string(attribute) + ")");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI out_clear_screen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self)
{
  EFI_STATUS status;
  if (enter_call(Call::ConOutClearScreen, &status)) {
    return status;
  }
  (void)self;
  // The recorded text stays, so output from before a clear can still be checked. The cursor fields
  // of the mode are left alone as well.
  fw().console.calls.push_back("ClearScreen()");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI out_set_cursor_position(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column,
                                          UINTN row)
{
  EFI_STATUS status;
  if (enter_call(Call::ConOutSetCursorPosition, &status)) {
    return status;
  }
  self->Mode->CursorColumn = static_cast<INT32>(column);
  self->Mode->CursorRow = static_cast<INT32>(row);
  fw().console.calls.push_back("SetCursorPosition(" + std::to_string(column) + "," +
                               std::to_string(row) + ")");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI out_enable_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible)
{
  EFI_STATUS status;
  if (enter_call(Call::ConOutEnableCursor, &status)) {
    return status;
  }
  // Leaves no entry in console.calls; the effect shows in the mode's CursorVisible.
  self->Mode->CursorVisible = visible;
  return EFI_SUCCESS;
}

// The next scripted key, if it is due now.
Keyboard::Entry *due_key()
{
  // Looks without taking: the entry stays next until read_scripted_key moves past it. Keys come in
  // script order, so one that is due early still waits behind a later one placed before it. The
  // pointer goes into the script and must not be kept across an add.
  Firmware &f = fw();
  if (f.keys.next >= f.keys.script.size()) {
    return nullptr;
  }
  Keyboard::Entry &entry = f.keys.script[f.keys.next];
  return entry.due_us <= f.clock.now_us ? &entry : nullptr;
}

EFI_STATUS read_scripted_key(EFI_INPUT_KEY *key)
{
  if (key == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Keyboard::Entry *entry = due_key();
  if (entry == nullptr) {
    return EFI_NOT_READY;
  }
  // A spurious entry is used up like a real key, but the reader gets EFI_NOT_READY. The program
  // thus sees a signalled event with no key behind it, and must go back to waiting.
  fw().keys.next++;
  if (entry->spurious) {
    return EFI_NOT_READY;
  }
  *key = entry->key;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI in_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, BOOLEAN extended)
{
  EFI_STATUS status;
  if (enter_call(Call::ConInReset, &status)) {
    return status;
  }
  (void)self;
  (void)extended;
  // Scripted keys survive a reset, including those already due.
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI in_read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key)
{
  EFI_STATUS status;
  if (enter_call(Call::ConInReadKeyStroke, &status)) {
    return status;
  }
  (void)self;
  return read_scripted_key(key);
}

EFI_STATUS EFIAPI in_ex_reset(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, BOOLEAN extended)
{
  (void)self;
  (void)extended;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI in_ex_read_key_stroke_ex(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self,
                                           EFI_KEY_DATA *data)
{
  EFI_STATUS status;
  if (enter_call(Call::ConInExReadKeyStrokeEx, &status)) {
    return status;
  }
  (void)self;
  if (data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Cleared before the read, so the shift and toggle states are zero with a key, and the whole
  // structure is zero when no key is ready.
  std::memset(data, 0, sizeof(*data));
  return read_scripted_key(&data->Key);
}

EFI_STATUS EFIAPI in_ex_set_state(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self,
                                  EFI_KEY_TOGGLE_STATE *state)
{
  (void)self;
  (void)state;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI in_ex_register(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, EFI_KEY_DATA *data,
                                 EFI_KEY_NOTIFY_FUNCTION notify, VOID **handle)
{
  (void)self;
  (void)data;
  (void)notify;
  (void)handle;
  // end_scenario does not come back, which is why no status is returned here.
  end_scenario(ScenarioEnd::BadCall, "RegisterKeyNotify is not faked");
}

EFI_STATUS EFIAPI in_ex_unregister(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, VOID *handle)
{
  (void)self;
  (void)handle;
  // No registration ever succeeds, so no handle passed in can be a valid one.
  return EFI_INVALID_PARAMETER;
}

// Events are known by their address: the two key events inside Firmware are the ones the fake can
// signal. For others it returns null, and both callers end the scenario on that.
Event *as_event(EFI_EVENT event)
{
  Firmware &f = fw();
  if (event == &f.key_event || event == &f.key_event_ex) {
    return static_cast<Event *>(event);
  }
  return nullptr;
}

EFI_STATUS EFIAPI fake_check_event(EFI_EVENT event)
{
  EFI_STATUS status;
  if (enter_call(Call::CheckEvent, &status)) {
    return status;
  }
  Event *e = as_event(event);
  if (e == nullptr) {
    end_scenario(ScenarioEnd::BadCall, "CheckEvent on an event the fake does not know");
  }
  // Takes no key and lets no time pass, so a loop that merely polls this event sees a future key
  // only if something else moves the clock.
  return due_key() != nullptr ? EFI_SUCCESS : EFI_NOT_READY;
}

EFI_STATUS EFIAPI fake_wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index)
{
  EFI_STATUS status;
  if (enter_call(Call::WaitForEvent, &status)) {
    return status;
  }
  if (count == 0 || events == nullptr || index == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Firmware &f = fw();
  for (UINTN i = 0; i < count; i++) {
    // The whole list is checked before the wait starts, so an unknown event is reported even when
    // a key is due.
    if (as_event(events[i]) == nullptr) {
      end_scenario(ScenarioEnd::BadCall, "WaitForEvent on an event the fake does not know");
    }
  }
  // The hook gets a chance to add keys at the moment the program would wait for good. The script
  // is therefore tested again below, and the scenario ends if it is still dry.
  if (f.keys.next >= f.keys.script.size() && f.keys.on_dry) {
    f.keys.on_dry();
  }
  if (f.keys.next >= f.keys.script.size()) {
    end_scenario(ScenarioEnd::KeysRanDry,
                 "the program waits for a key, but the keyboard script ran dry");
  }
  // Time passes until the next key is due.
  Keyboard::Entry &entry = f.keys.script[f.keys.next];
  // With the clock at 1 s and the next key due at 3 s, the clock jumps to 3 s. A key that is
  // already overdue leaves it alone, so time does not run backwards.
  if (entry.due_us > f.clock.now_us) {
    f.clock.now_us = entry.due_us;
  }
  *index = 0;
  return EFI_SUCCESS;
}

// In the table below one of scan and unicode is zero: keys without a character have a scan code,
// the others a character.
struct NamedKey {
  const char *name;
  UINT16 scan;
  CHAR16 unicode;
};

const NamedKey named_keys[] = {
  {"ESC", SCAN_ESC, 0},     {"F5", SCAN_F5, 0},       {"ENTER", 0, CHAR_CARRIAGE_RETURN},
  {"BS", 0, CHAR_BACKSPACE}, {"UP", SCAN_UP, 0},      {"DOWN", SCAN_DOWN, 0},
  {"LEFT", SCAN_LEFT, 0},   {"RIGHT", SCAN_RIGHT, 0}, {"F1", SCAN_F1, 0},
  {"F2", SCAN_F2, 0},       {"F3", SCAN_F3, 0},       {"F4", SCAN_F4, 0},
  {"F6", SCAN_F6, 0},       {"F7", SCAN_F7, 0},       {"F8", SCAN_F8, 0},
  {"F9", SCAN_F9, 0},       {"F10", SCAN_F10, 0},     {"F11", SCAN_F11, 0},
  {"F12", SCAN_F12, 0},     {"TAB", 0, CHAR_TAB},     {"SPACE", 0, ' '},
};

}  // namespace

// The time is a point in virtual time, not a delay after the previous key: 1.5 becomes due_us
// 1500000.
void Keyboard::add(UINT16 scan, CHAR16 unicode, double at_seconds)
{
  Entry entry;
  entry.key.ScanCode = scan;
  entry.key.UnicodeChar = unicode;
  entry.due_us = static_cast<uint64_t>(at_seconds * 1e6);
  entry.spurious = false;
  script.push_back(entry);
}

// Turns a string such as "ab<ENTER>" into three entries that share one due time. Names in angle
// brackets are case-sensitive; <NOTREADY> and <U+hex> are handled before the table. A literal '<'
// has to be written as <U+3C>.
void Keyboard::type(const std::string &keys, double at_seconds)
{
  for (size_t i = 0; i < keys.size(); i++) {
    if (keys[i] != '<') {
      // The cast keeps bytes from 0x80 up from being sign-extended into a wrong CHAR16.
      add(0, static_cast<unsigned char>(keys[i]), at_seconds);
      continue;
    }
    const size_t end = keys.find('>', i);
    if (end == std::string::npos) {
      end_scenario(ScenarioEnd::BadCall, "key script: '<' without '>' in " + keys);
    }
    const std::string name = keys.substr(i + 1, end - i - 1);
    // Leaves i on the '>', which the loop's own increment then steps over.
    i = end;
    if (name == "NOTREADY") {
      add(0, 0, at_seconds);
      script.back().spurious = true;
      continue;
    }
    if (name.rfind("U+", 0) == 0) {
      add(0, static_cast<CHAR16>(std::stoul(name.substr(2), nullptr, 16)), at_seconds);
      continue;
    }
    bool known = false;
    for (const NamedKey &k : named_keys) {
      if (name == k.name) {
        add(k.scan, k.unicode, at_seconds);
        known = true;
        break;
      }
    }
    if (!known) {
      end_scenario(ScenarioEnd::BadCall, "key script: unknown key <" + name + ">");
    }
  }
}

std::string Console::ascii() const
{
  return ascii_tail(text.size());
}

std::string Console::ascii_tail(size_t units) const
{
  std::string out;
  for (size_t i = text.size() - std::min(units, text.size()); i < text.size(); i++) {
    const char16_t c = text[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof(buf), "\\u{%04X}", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

void install_console_services(Firmware &f)
{
  f.console_in_handle = f.new_handle("console in");
  f.console_out_handle = f.new_handle("console out");

  // Zeroing also selects mode 0 and puts the cursor at column 0, row 0.
  std::memset(&f.con_out_mode, 0, sizeof(f.con_out_mode));
  f.con_out_mode.MaxMode = 1;
  f.con_out_mode.Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
  f.con_out_mode.CursorVisible = TRUE;
  f.con_out.Reset = out_reset;
  f.con_out.OutputString = out_output_string;
  f.con_out.TestString = out_test_string;
  f.con_out.QueryMode = out_query_mode;
  f.con_out.SetMode = out_set_mode;
  f.con_out.SetAttribute = out_set_attribute;
  f.con_out.ClearScreen = out_clear_screen;
  f.con_out.SetCursorPosition = out_set_cursor_position;
  f.con_out.EnableCursor = out_enable_cursor;
  f.con_out.Mode = &f.con_out_mode;

  f.con_in.Reset = in_reset;
  f.con_in.ReadKeyStroke = in_read_key_stroke;
  f.con_in.WaitForKey = &f.key_event;

  f.con_in_ex.Reset = in_ex_reset;
  f.con_in_ex.ReadKeyStrokeEx = in_ex_read_key_stroke_ex;
  f.con_in_ex.WaitForKeyEx = &f.key_event_ex;
  f.con_in_ex.SetState = in_ex_set_state;
  f.con_in_ex.RegisterKeyNotify = in_ex_register;
  f.con_in_ex.UnregisterKeyNotify = in_ex_unregister;

  // Both input protocols sit on one handle and read one script, so a key taken through one is gone
  // for the other.
  f.install(f.console_in_handle, gEfiSimpleTextInProtocolGuid, &f.con_in);
  f.install(f.console_in_handle, gEfiSimpleTextInputExProtocolGuid, &f.con_in_ex);
  f.install(f.console_out_handle, gEfiSimpleTextOutProtocolGuid, &f.con_out);

  f.boot_services.WaitForEvent = fake_wait_for_event;
  f.boot_services.CheckEvent = fake_check_event;
}

}  // namespace fake
