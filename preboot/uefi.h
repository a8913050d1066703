// The firmware headers this application uses, with C linkage, and the
// few helpers every file shares.
#pragma once

extern "C" {
#include <Uefi.h>
#include <Guid/GlobalVariable.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/SimpleTextInEx.h>
}

// A status as the messages show it, in its 32-bit form: on X64 and AArch64
// the error bits sit in the upper half, which "%x" would not show and "%lx"
// would show as sixteen digits. The same failure prints the same text on all.
static inline UINT32 shown_status(EFI_STATUS status)
{
#if defined(MDE_CPU_X64) || defined(MDE_CPU_AARCH64)
  return static_cast<UINT32>(status) | static_cast<UINT32>(status >> 32);
#else
  return status;
#endif
}

// Whether the text's last conversion, the one that shows the status, takes
// a 64-bit argument ("0x%lx", "0x%llx", "%llu").
inline BOOLEAN status_conversion_is_wide(const CHAR8 *text)
{
  BOOLEAN wide = FALSE;
  while (*text != '\0') {
    if (*text++ != '%') {
      continue;
    }
    if (*text == '%') {
      text++;
      continue;
    }
    // Flags, width and size up to the conversion's letter.
    wide = FALSE;
    for (; *text != '\0'; text++) {
      const BOOLEAN letter = (*text >= 'a' && *text <= 'z') || (*text >= 'A' && *text <= 'Z');
      if (*text == 'l' || *text == 'L') {
        wide = TRUE;
      } else if (letter) {
        text++;
        break;
      }
    }
  }
  return wide;
}

// Prints the text, whose last conversion shows the status, and returns the
// status. The status is passed as wide as that conversion reads it, so no
// call site can get the width wrong.
inline EFI_STATUS report_status(const CHAR8 *text, EFI_STATUS status)
{
  if (status_conversion_is_wide(text)) {
    AsciiPrint(text, static_cast<UINT64>(shown_status(status)));
  } else {
    AsciiPrint(text, shown_status(status));
  }
  return status;
}

// The same, for a text that names a file or a variable before the status.
inline EFI_STATUS report_status(const CHAR8 *text, const CHAR16 *name, EFI_STATUS status)
{
  if (status_conversion_is_wide(text)) {
    AsciiPrint(text, name, static_cast<UINT64>(shown_status(status)));
  } else {
    AsciiPrint(text, name, shown_status(status));
  }
  return status;
}

// L"..." is wchar_t in C++; u"..." is UTF-16 whatever wchar_t is.
#define STR16(text) (reinterpret_cast<const CHAR16 *>(u"" text))

// Keys the program acts on.
#define KEY_SCAN_ESC   0x17
#define KEY_SCAN_F5    0x0F
#define KEY_CHAR_ENTER 0x000D
#define KEY_CHAR_BACKSPACE 0x0008
