// The four line editors over arbitrary key sequences. Each answer must be
// what the screen showed when Enter was pressed: the password's stars or
// characters, the recovery code, the number, the yes or no.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "preboot/program_state.h"
#include "ui/line_editors.h"

namespace {

std::u16string widen(const CHAR8 *bytes, size_t size)
{
  std::u16string out;
  for (size_t i = 0; i < size; i++) {
    out.push_back(static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

// F5 presses the editor has taken so far. A key that also carries Enter's
// character is Enter: the editor tests for it first.
size_t toggles_read()
{
  const fake::Keyboard &k = fake::fw().keys;
  size_t n = 0;
  for (size_t i = 0; i < k.next; i++) {
    const EFI_INPUT_KEY &key = k.script[i].key;
    n += key.ScanCode == KEY_SCAN_F5 && (key.UnicodeChar & 0xFF) != KEY_CHAR_ENTER ? 1 : 0;
  }
  return n;
}

void password(uint8_t p1, uint8_t p2, uint8_t p3)
{
  const BOOLEAN start_visible = (p1 & 1) != 0;
  const UINT32 min_len = p2 % (PASSWORD_BUFFER_SIZE + 1);
  const UINT32 max_len = p3 % (PASSWORD_BUFFER_SIZE + 1);
  std::vector<CHAR8> buffer(max_len);
  UINT32 length = 12345;
  if (EFI_ERROR(read_password("", start_visible, buffer.data(), min_len, max_len, &length))) {
    return;
  }
  fuzz::check(length >= min_len && length <= max_len, "password length out of bounds");
  for (UINT32 i = 0; i < length; i++) {
    fuzz::check(buffer[i] >= 0x21 && buffer[i] <= 0x7E, "not a printable password character");
  }
  const bool visible = ((start_visible ? 1 : 0) + toggles_read()) % 2 == 1;
  const std::u16string shown = visible ? widen(buffer.data(), length) : std::u16string(length, u'*');
  fuzz::check(fuzz::last_finished_line() == shown, "the password is not what the screen showed");
}

void yes_no()
{
  const BOOLEAN yes = confirm_yes_no(STR16(""));
  const std::u16string line = fuzz::last_finished_line();
  if (yes) {
    fuzz::check(line == u" y" || line == u" Y", "yes without a y on the screen");
  }
}

void recovery_code_editor()
{
  // Twice over one buffer, as a second reset resumes the first one's code.
  std::vector<CHAR8> code(RECOVERY_CODE_SIZE);
  UINT32 length = 0;
  for (int attempt = 0; attempt < 2; attempt++) {
    if (EFI_ERROR(read_recovery_code(code.data(), RECOVERY_CODE_SIZE, &length))) {
      return;
    }
    fuzz::check(length >= 1 && length <= RECOVERY_CODE_SIZE, "code length out of bounds");
    fuzz::check(code[length - 1] == '\0' && std::strlen(code.data()) == length - 1,
                "the code is not terminated at its length");
    fuzz::check(fuzz::last_finished_line() == widen(code.data(), length - 1),
                "the code is not what the screen showed");
  }
}

void number(uint8_t p1)
{
  const UINT32 max_digits = p1 % 40;
  UINT64 value = 0;
  if (EFI_ERROR(read_number(max_digits, &value))) {
    return;
  }
  const std::u16string line = fuzz::last_finished_line();
  fuzz::check(!line.empty() && line.size() <= max_digits, "number of digits out of bounds");
  UINT64 expected = 0;
  for (char16_t c : line) {
    fuzz::check(c >= u'0' && c <= u'9', "a number with other characters");
    const UINT64 digit = static_cast<UINT64>(c - u'0');
    expected = expected > (MAX_UINT64 - digit) / 10 ? MAX_UINT64 : expected * 10 + digit;
  }
  fuzz::check(value == expected, "the number is not what the screen showed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 4) {
    return 0;
  }
  fuzz::Machine machine;
  fuzz::type_keys(data + 4, size - 4);
  try {
    switch (data[0] % 4) {
      case 0:
        password(data[1], data[2], data[3]);
        break;
      case 1:
        yes_no();
        break;
      case 2:
        recovery_code_editor();
        break;
      case 3:
        number(data[1]);
        break;
    }
  } catch (const fake::ScenarioEnd &end) {
    // Out of keys: the editor waits for the next one.
    fuzz::expect_end(end, fake::ScenarioEnd::KeysRanDry);
  }
  return 0;
}
