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

// L"..." is wchar_t in C++; u"..." is UTF-16 whatever wchar_t is.
#define STR16(text) (reinterpret_cast<const CHAR16 *>(u"" text))

// Keys the program acts on.
#define KEY_SCAN_ESC   0x17
#define KEY_SCAN_F5    0x0F
#define KEY_CHAR_ENTER 0x000D
#define KEY_CHAR_BACKSPACE 0x0008
