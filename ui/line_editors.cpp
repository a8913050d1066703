#include "ui/line_editors.h"

#include "preboot/secrets.h"
#include "ui/key_input.h"

// Local lines of confirm_yes_no and read_number; one unit is the terminator.
#define EDIT_LINE_UNITS 32

static void print_char(UINTN c)
{
  AsciiPrint("%c", c);
}

static void print_repeated(const CHAR8 *text, UINT32 times)
{
  for (UINT32 i = 0; i < times; i++) {
    AsciiPrint("%a", text);
  }
}

static void erase_last_char()
{
  AsciiPrint("\b \b");
}

// A text given as an argument reaches the console as it is, so its line
// feeds are printed through the format instead, each as CR LF.
template <typename CHAR>
static void print_text(const CHAR *text, const CHAR8 *run_format)
{
  for (;;) {
    UINTN run = 0;
    while (text[run] != 0 && text[run] != '\n') {
      run++;
    }
    if (run != 0) {
      AsciiPrint(run_format, run, text);
    }
    if (text[run] == 0) {
      return;
    }
    AsciiPrint("\n");
    text += run + 1;
  }
}

EFI_STATUS read_password(const CHAR8 *prompt, BOOLEAN start_visible, CHAR8 *buffer,
                         UINT32 min_len, UINT32 max_len, UINT32 *length)
{
  print_text(prompt, "%.*a");
  SetMem(buffer, max_len, 0);
  *length = 0;

  BOOLEAN visible = start_visible;
  UINT32 count = 0;
  EFI_INPUT_KEY key;
  // The last key read may be a password character.
  secret_wipe_guard key_wipe(&key, sizeof(key));

  for (;;) {
    EFI_STATUS status = read_key(&key);
    if (EFI_ERROR(status)) {
      return status;
    }
    // Only the low 8 bits count, for every test below.
    const UINT8 byte = static_cast<UINT8>(key.UnicodeChar);

    if (key.ScanCode == KEY_SCAN_ESC) {
      AsciiPrint("\n");
      return EFI_ABORTED;
    }
    if (byte == KEY_CHAR_ENTER) {
      if (count >= min_len) {
        AsciiPrint("\n");
        *length = count;
        return EFI_SUCCESS;
      }
      continue;
    }
    if (key.ScanCode == KEY_SCAN_F5) {
      visible = !visible;
      if (count != 0) {
        // Back over the line and draw it again; nothing is erased.
        print_repeated("\b", count);
        if (visible) {
          for (UINT32 i = 0; i < count; i++) {
            print_char(static_cast<UINT8>(buffer[i]));
          }
        } else {
          print_repeated("*", count);
        }
      }
      continue;
    }
    if (byte == KEY_CHAR_BACKSPACE) {
      if (count > 0) {
        count--;
        erase_last_char();
      }
      continue;
    }
    if (byte >= 0x21 && byte <= 0x7E) {
      if (count < max_len) {
        buffer[count++] = static_cast<CHAR8>(byte);
        if (visible) {
          print_char(byte);
        } else {
          AsciiPrint("*");
        }
      }
      continue;
    }
  }
}

BOOLEAN confirm_yes_no(const CHAR16 *question)
{
  print_text(question, "%.*s");
  AsciiPrint(" ");
  CHAR16 line[EDIT_LINE_UNITS];
  ZeroMem(line, sizeof(line));
  UINT32 count = 0;

  for (;;) {
    EFI_INPUT_KEY key;
    if (EFI_ERROR(read_key(&key))) {
      return FALSE;
    }
    const CHAR16 c = key.UnicodeChar;

    if (key.ScanCode == KEY_SCAN_ESC) {
      AsciiPrint("\n");
      return FALSE;
    }
    if (c == KEY_CHAR_ENTER) {
      if (count == 1) {
        AsciiPrint("\n");
        return (line[0] == 'y' || line[0] == 'Y') ? TRUE : FALSE;
      }
      continue;
    }
    if (c == KEY_CHAR_BACKSPACE) {
      if (count == 1) {
        count--;
        erase_last_char();
      }
      continue;
    }
    if (c == 'y' || c == 'Y' || c == 'n' || c == 'N') {
      if (count == 0) {
        line[count++] = c;
        print_char(c);
      }
      continue;
    }
  }
}

static BOOLEAN is_base64_char(CHAR16 c)
{
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '/';
}

EFI_STATUS read_recovery_code(CHAR8 *buffer, UINT32 capacity, UINT32 *length)
{
  // The characters kept from the previous entry; what was typed past them
  // and abandoned is not part of the code.
  const UINT32 kept = *length != 0 ? *length - 1 : 0;
  UINT32 count = kept;
  // One character at a time: a pool buffer of the print holding the whole
  // code would be freed unwiped.
  for (UINT32 i = 0; i < kept; i++) {
    print_char(static_cast<UINT8>(buffer[i]));
  }

  for (;;) {
    EFI_INPUT_KEY key;
    EFI_STATUS status = read_key(&key);
    if (EFI_ERROR(status)) {
      return status;
    }
    const CHAR16 c = key.UnicodeChar;

    if (key.ScanCode == KEY_SCAN_ESC) {
      wipe_secret(buffer + kept, capacity - kept);
      AsciiPrint("\n");
      return EFI_ABORTED;
    }
    if (c == KEY_CHAR_ENTER) {
      // The terminator, and no erased character behind it.
      wipe_secret(buffer + count, capacity - count);
      AsciiPrint("\n");
      *length = count + 1;
      return EFI_SUCCESS;
    }
    if (c == KEY_CHAR_BACKSPACE) {
      if (count > 0) {
        count--;
        erase_last_char();
      }
      continue;
    }
    if (is_base64_char(c)) {
      // One byte stays for the terminator.
      if (count + 1 < capacity) {
        buffer[count++] = static_cast<CHAR8>(c);
        print_char(c);
      }
      continue;
    }
  }
}

EFI_STATUS read_number(UINT32 max_digits, UINT64 *value)
{
  CHAR16 line[EDIT_LINE_UNITS];
  ZeroMem(line, sizeof(line));
  UINT32 count = 0;
  if (max_digits > EDIT_LINE_UNITS - 1) {
    max_digits = EDIT_LINE_UNITS - 1;
  }

  for (;;) {
    EFI_INPUT_KEY key;
    EFI_STATUS status = read_key(&key);
    if (EFI_ERROR(status)) {
      return status;
    }
    const CHAR16 c = key.UnicodeChar;

    if (key.ScanCode == KEY_SCAN_ESC) {
      AsciiPrint("\n");
      return EFI_ABORTED;
    }
    if (c == KEY_CHAR_ENTER) {
      if (count > 0) {
        AsciiPrint("\n");
        *value = StrDecimalToUint64(line);
        return EFI_SUCCESS;
      }
      continue;
    }
    if (c == KEY_CHAR_BACKSPACE) {
      if (count > 0) {
        // An erased digit takes no part in the value.
        line[--count] = 0;
        erase_last_char();
      }
      continue;
    }
    if (c >= '0' && c <= '9') {
      if (count < max_digits) {
        line[count++] = c;
        print_char(c);
      }
      continue;
    }
  }
}

EFI_STATUS read_entry(const CHAR8 *prompt, BOOLEAN start_visible, UINT32 min_len,
                      password_entry *entry)
{
  return read_password(prompt, start_visible, entry->bytes, min_len, PASSWORD_BUFFER_SIZE,
                       &entry->length);
}
