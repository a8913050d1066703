// The four line editors, driven by scripted keys; the whole screen checked.
#include "fake/firmware_test.h"

#include <cstring>

#include "ui/line_editors.h"

using fake::Call;

// Feeds scripted keys to the password, yes/no, recovery code and number editors and compares the
// status, the result and the exact characters sent to the screen, including the "\b \b" that
// erases one character. The table tests give each case a fresh machine, queue its keys, call the
// editor once and compare. Results and buffers are often preset to marker values such as 99 or
// '#', so a value the editor left alone can be told from one it wrote. The editors differ in how
// they treat an empty line, ESC and characters above 8 bits, and the cases pin those differences
// down.
class LineEditors : public FirmwareTest {};

// --- read_password ---------------------------------------------------------

struct PasswordCase {
  const char *name;
  const char *keys;
  BOOLEAN visible;
  // Enter is ignored until this many characters are held: with 6, the Enter after abcde does
  // nothing and the one after f ends the line.
  UINT32 min_len;
  EFI_STATUS status;
  const char *password;    // the valid bytes on success
  const char *screen;      // after the prompt "P: "
};

TEST_F(LineEditors, ReadPassword)
{
  const std::string sixty_four(64, 'x');
  const std::string stars(64, '*');
  // Of these 66 characters the last two are dropped without an echo, so the screen shows 64 stars.
  const std::string too_many = sixty_four + "yz<ENTER>";
  const std::string stars_line = stars + "\r\n";
  // F5 switches between stars and plain text by backing over the line and printing it again, so
  // abc gives three \b and abc, then three \b and three stars. Only the low 8 bits of a character
  // count here: U+0141 is stored as 0x41 (A), U+010D acts as 0x0D (Enter) and U+0108 as 0x08
  // (Backspace). The literal after \x7f is split because a is a hex digit and would otherwise join
  // the escape.
  const PasswordCase cases[] = {
    {"hidden", "abc<ENTER>", FALSE, 1, EFI_SUCCESS, "abc", "***\r\n"},
    {"visible", "abc<ENTER>", TRUE, 1, EFI_SUCCESS, "abc", "abc\r\n"},
    {"empty Enter does nothing", "<ENTER>a<ENTER>", FALSE, 1, EFI_SUCCESS, "a", "*\r\n"},
    {"min_len 6", "abcde<ENTER>f<ENTER>", FALSE, 6, EFI_SUCCESS, "abcdef", "******\r\n"},
    {"no blank", "a b<SPACE>c<ENTER>", TRUE, 1, EFI_SUCCESS, "abc", "abc\r\n"},
    {"at most 64", too_many.c_str(), FALSE, 1, EFI_SUCCESS, sixty_four.c_str(),
     stars_line.c_str()},
    {"backspace", "ab<BS>c<ENTER>", TRUE, 1, EFI_SUCCESS, "ac", "ab\b \bc\r\n"},
    {"backspace on empty line", "<BS>a<ENTER>", TRUE, 1, EFI_SUCCESS, "a", "a\r\n"},
    {"F5 both ways", "abc<F5><F5><ENTER>", FALSE, 1, EFI_SUCCESS, "abc",
     "***\b\b\babc\b\b\b***\r\n"},
    {"F5 from visible", "ab<F5>c<ENTER>", TRUE, 1, EFI_SUCCESS, "abc", "ab\b\b***\r\n"},
    {"F5 on empty line switches only", "<F5>ab<ENTER>", FALSE, 1, EFI_SUCCESS, "ab",
     "ab\r\n"},
    {"low 8 bits stored", "<U+0141><ENTER>", TRUE, 1, EFI_SUCCESS, "A", "A\r\n"},
    {"low 8 bits Enter", "ab<U+010D>", FALSE, 1, EFI_SUCCESS, "ab", "**\r\n"},
    {"low 8 bits Backspace", "ab<U+0108><ENTER>", TRUE, 1, EFI_SUCCESS, "a",
     "ab\b \b\r\n"},
    {"other keys ignored", "<UP><F1><TAB>\x7f" "a<ENTER>", TRUE, 1, EFI_SUCCESS, "a",
     "a\r\n"},
    {"ESC", "ab<ESC>", FALSE, 1, EFI_ABORTED, nullptr, "**\r\n"},
    {"ESC on min_len", "<ESC>", FALSE, 6, EFI_ABORTED, nullptr, "\r\n"},
  };
  for (const PasswordCase &c : cases) {
    fresh_machine();
    keys().type(c.keys);
    CHAR8 buffer[PASSWORD_BUFFER_SIZE];
    std::memset(buffer, '#', sizeof(buffer));
    UINT32 length = 99;
    EXPECT_EQ(read_password("P: ", c.visible, buffer, c.min_len, PASSWORD_BUFFER_SIZE, &length),
              c.status)
        << c.name;
    EXPECT_EQ(screen(), std::string("P: ") + c.screen) << c.name;
    // No key may be left over, so an editor that ends its line too early fails here even if its
    // result looks right.
    EXPECT_EQ(keys().pending(), 0u) << c.name;
    if (c.password != nullptr) {
      // The password's extent is given by length, not by a terminator. The short cases type at
      // most 6 characters, so bytes from 8 on were never written by a key; the 64-character case
      // skips that check.
      EXPECT_EQ(std::string(buffer, length), c.password) << c.name;
      // Past what was typed, the buffer was zeroed.
      for (UINT32 i = 8; i < sizeof(buffer) && length < 8; i++) {
        EXPECT_EQ(buffer[i], 0) << c.name << " byte " << i;
      }
    } else {
      EXPECT_EQ(length, 0u) << c.name;
    }
  }
}

TEST_F(LineEditors, ReadPasswordBackspaceLeavesTheByteForTheCallerToWipe)
{
  keys().type("ab<BS><ENTER>");
  CHAR8 buffer[PASSWORD_BUFFER_SIZE];
  UINT32 length;
  ASSERT_EQ(read_password("", TRUE, buffer, 1, PASSWORD_BUFFER_SIZE, &length), EFI_SUCCESS);
  EXPECT_EQ(length, 1u);
  // Backspace only lowers the length, so b is still at index 1 after Enter. A caller that clears
  // just length bytes would leave it in memory.
  EXPECT_EQ(buffer[1], 'b');
}

TEST_F(LineEditors, ReadPasswordZeroesOnlyMaxLenBytes)
{
  keys().type("abcdef<ENTER>");
  CHAR8 buffer[16];
  std::memset(buffer, '#', sizeof(buffer));
  UINT32 length;
  // The limit is 4 although the array has 16 bytes: e and f are neither stored nor echoed, and the
  // byte at index 4 keeps its '#'. All 4 bytes hold characters, which leaves no room for a
  // terminator.
  ASSERT_EQ(read_password("", TRUE, buffer, 1, 4, &length), EFI_SUCCESS);
  EXPECT_EQ(std::string(buffer, length), "abcd");
  EXPECT_EQ(screen(), "abcd\r\n");
  EXPECT_EQ(buffer[4], '#');
}

TEST_F(LineEditors, ReadPasswordReturnsAKeyFailureWithoutOutput)
{
  keys().type("abc");
  // The third read fails after two stars. Unlike ESC, a failure does not end the line on the
  // screen, but the length is still reset from 7 to 0.
  fw().faults.fail(Call::ConInReadKeyStroke, 3, EFI_DEVICE_ERROR);
  CHAR8 buffer[PASSWORD_BUFFER_SIZE];
  UINT32 length = 7;
  EXPECT_EQ(read_password("P: ", FALSE, buffer, 1, PASSWORD_BUFFER_SIZE, &length),
            EFI_DEVICE_ERROR);
  EXPECT_EQ(screen(), "P: **");
  EXPECT_EQ(length, 0u);
}

// --- confirm_yes_no --------------------------------------------------------

TEST_F(LineEditors, ConfirmYesNo)
{
  // The line holds one letter: in yn the n is dropped, and only Backspace makes room for another
  // answer. Enter without a letter is ignored, and ESC means no even after y. U+0179 is refused
  // although its low byte is 0x79 (y).
  struct Case {
    const char *keys;
    BOOLEAN answer;
    const char *screen;   // after "Go? [y/n]: "
  } cases[] = {
    {"y<ENTER>", TRUE, "y\r\n"},
    {"Y<ENTER>", TRUE, "Y\r\n"},
    {"n<ENTER>", FALSE, "n\r\n"},
    {"N<ENTER>", FALSE, "N\r\n"},
    {"yn<ENTER>", TRUE, "y\r\n"},
    {"y<BS>n<ENTER>", FALSE, "y\b \bn\r\n"},
    {"<ENTER><BS>y<ENTER>", TRUE, "y\r\n"},
    {"xq1<U+0179>y<ENTER>", TRUE, "y\r\n"},   // all 16 bits compared
    {"y<ESC>", FALSE, "y\r\n"},
    {"<ESC>", FALSE, "\r\n"},
  };
  for (const auto &c : cases) {
    fresh_machine();
    keys().type(c.keys);
    // The prompt is passed without a trailing space; the editor adds it, as the expected screen
    // shows.
    EXPECT_EQ(confirm_yes_no(c16(u"Go? [y/n]:")), c.answer) << c.keys;
    EXPECT_EQ(screen(), std::string("Go? [y/n]: ") + c.screen) << c.keys;
    EXPECT_EQ(keys().pending(), 0u) << c.keys;
  }
}

TEST_F(LineEditors, ConfirmYesNoIsFalseWhenAKeyCannotBeRead)
{
  keys().type("yy");
  fw().faults.fail(Call::ConInReadKeyStroke, 2, EFI_DEVICE_ERROR);
  // A failed read gives the same FALSE as n or ESC, so the caller cannot tell them apart, and the
  // y already typed does not count.
  EXPECT_FALSE(confirm_yes_no(c16(u"Go? [y/n]:")));
  EXPECT_EQ(screen(), "Go? [y/n]: y");
}

// --- read_recovery_code ----------------------------------------------------

TEST_F(LineEditors, ReadRecoveryCode)
{
  const std::string code43 =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";
  ASSERT_EQ(code43.size(), 43u);
  // The length goes in and out and includes the terminator, with 0 for nothing kept, so an
  // accepted empty line gives 1. Kept text is printed first and can be edited: abc, Backspace and
  // Z give abZ. Characters outside the base64 alphabet are dropped, and so are = and U+0141, which
  // read_password would store as A.
  struct Case {
    const char *name;
    std::string before;    // text kept from an earlier entry
    std::string keys;
    EFI_STATUS status;
    std::string code;
    std::string screen;
  } cases[] = {
    {"fresh", "", "az09+/<ENTER>", EFI_SUCCESS, "az09+/", "az09+/\r\n"},
    {"empty line accepted", "", "<ENTER>", EFI_SUCCESS, "", "\r\n"},
    {"not base64", "", "a=b-c d.<U+0141>e<ENTER>", EFI_SUCCESS, "abcde", "abcde\r\n"},
    {"backspace", "", "ab<BS><BS><BS>c<ENTER>", EFI_SUCCESS, "c", "ab\b \b\b \bc\r\n"},
    {"at most 43", "", code43 + "XYZ<ENTER>", EFI_SUCCESS, code43, code43 + "\r\n"},
    {"resumed whole", code43, "<ENTER>", EFI_SUCCESS, code43, code43 + "\r\n"},
    {"resumed after 42", code43.substr(0, 42), "q<ENTER>", EFI_SUCCESS, code43,
     code43 + "\r\n"},
    {"resumed and edited", "abc", "<BS>Z<ENTER>", EFI_SUCCESS, "abZ", "abc\b \bZ\r\n"},
  };
  for (const auto &c : cases) {
    fresh_machine();
    keys().type(c.keys);
    // 43 characters and the terminator fill these 44 bytes exactly.
    CHAR8 buffer[44];
    std::memset(buffer, '#', sizeof(buffer));
    UINT32 length = 0;
    if (!c.before.empty()) {
      std::memcpy(buffer, c.before.c_str(), c.before.size() + 1);
      length = static_cast<UINT32>(c.before.size() + 1);
    }
    EXPECT_EQ(read_recovery_code(buffer, sizeof(buffer), &length), c.status) << c.name;
    EXPECT_EQ(length, c.code.size() + 1) << c.name;
    EXPECT_STREQ(buffer, c.code.c_str()) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
  }
}

TEST_F(LineEditors, ReadRecoveryCodeEscKeepsTheEarlierLength)
{
  CHAR8 buffer[44] = "abc";
  UINT32 length = 4;
  keys().type("de<ESC>");
  EXPECT_EQ(read_recovery_code(buffer, sizeof(buffer), &length), EFI_ABORTED);
  // The length still describes abc with its terminator, although de was typed and echoed before
  // ESC.
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(screen(), "abcde\r\n");

  // Opened again, it shows the code kept and not the abandoned characters,
  // and Enter gives that code.
  fresh_machine();
  keys().type("<ENTER>");
  EXPECT_EQ(read_recovery_code(buffer, sizeof(buffer), &length), EFI_SUCCESS);
  EXPECT_EQ(screen(), "abc\r\n");
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(std::string(buffer, sizeof(buffer)), "abc" + std::string(41, '\0'));

  fresh_machine();
  // A length of 0 declares the buffer empty whatever it holds, so the abc from the previous entry
  // is gone as well and all 44 bytes end up zero.
  UINT32 fresh = 0;
  keys().type("xy<ESC>");
  EXPECT_EQ(read_recovery_code(buffer, sizeof(buffer), &fresh), EFI_ABORTED);
  EXPECT_EQ(fresh, 0u);
  EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(44, '\0'));
}

// Characters erased with Backspace before Enter stay nowhere behind the
// terminator.
TEST_F(LineEditors, ReadRecoveryCodeKeepsNothingPastItsEnd)
{
  CHAR8 buffer[44];
  std::memset(buffer, '#', sizeof(buffer));
  UINT32 length = 0;
  keys().type("abcdef<BS><BS><BS><ENTER>");
  EXPECT_EQ(read_recovery_code(buffer, sizeof(buffer), &length), EFI_SUCCESS);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(std::string(buffer, sizeof(buffer)), "abc" + std::string(41, '\0'));
}

TEST_F(LineEditors, ReadRecoveryCodeReturnsAKeyFailure)
{
  CHAR8 buffer[44];
  UINT32 length = 0;
  keys().type("a");
  // The first wait delivers a and the second fails, so a is on the screen without a line end and
  // the length stays 0.
  fw().faults.fail(Call::WaitForEvent, 2, EFI_INVALID_PARAMETER);
  EXPECT_EQ(read_recovery_code(buffer, sizeof(buffer), &length), EFI_INVALID_PARAMETER);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(screen(), "a");
}

// --- read_number -----------------------------------------------------------

TEST_F(LineEditors, ReadNumber)
{
  // A leading zero takes up a place, so 07 fills a two-digit line and yields 7. Enter is ignored
  // while the line is empty, and U+0665, a digit outside ASCII, is dropped. After ESC the value
  // keeps its preset 99.
  struct Case {
    UINT32 max_digits;
    const char *keys;
    EFI_STATUS status;
    UINT64 value;
    const char *screen;
  } cases[] = {
    {1, "7<ENTER>", EFI_SUCCESS, 7, "7\r\n"},
    {1, "12<ENTER>", EFI_SUCCESS, 1, "1\r\n"},
    {2, "12<BS><ENTER>", EFI_SUCCESS, 1, "12\b \b\r\n"},
    {2, "12<BS><BS>3<ENTER>", EFI_SUCCESS, 3, "12\b \b\b \b3\r\n"},
    {2, "07<ENTER>", EFI_SUCCESS, 7, "07\r\n"},
    {1, "0<ENTER>", EFI_SUCCESS, 0, "0\r\n"},
    {2, "<ENTER><BS>a-<U+0665>4<ENTER>", EFI_SUCCESS, 4, "4\r\n"},
    {2, "45<ENTER>", EFI_SUCCESS, 45, "45\r\n"},
    {2, "4<ESC>", EFI_ABORTED, 99, "4\r\n"},
  };
  for (const auto &c : cases) {
    fresh_machine();
    keys().type(c.keys);
    UINT64 value = 99;
    EXPECT_EQ(read_number(c.max_digits, &value), c.status) << c.keys;
    EXPECT_EQ(value, c.value) << c.keys;
    EXPECT_EQ(screen(), c.screen) << c.keys;
    EXPECT_EQ(keys().pending(), 0u) << c.keys;
  }
}

TEST_F(LineEditors, ReadNumberKeepsItsLineTerminated)
{
  // More digits than the 32-unit line can hold: the line stops at 31.
  keys().type(std::string(40, '1') + "<ENTER>");
  UINT64 value = 0;
  // The caller's limit of 40 does not override the line's own: 31 digits and a terminator fill the
  // 32 units, and the other nine keys are dropped without an echo.
  EXPECT_EQ(read_number(40, &value), EFI_SUCCESS);
  EXPECT_EQ(screen(), std::string(31, '1') + "\r\n");
}
