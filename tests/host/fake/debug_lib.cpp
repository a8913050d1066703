// DebugLib for the host: a failed ASSERT in EDK II's or the application's
// code fails the test; debug prints are dropped.
#include <gtest/gtest.h>

#include "fake/fake_firmware.h"

// Reaches EDK II's ASSERT macro through DebugAssertEnabled. DebugAssert itself does not look at
// it, so a direct call still fails the test.
bool fake::assertions_enabled = true;

extern "C" {
#include <Library/DebugLib.h>

VOID EFIAPI DebugPrint(UINTN level, CONST CHAR8 *format, ...)
{
  (void)level;
  (void)format;
}

VOID EFIAPI DebugVPrint(UINTN level, CONST CHAR8 *format, VA_LIST marker)
{
  (void)level;
  (void)format;
  (void)marker;
}

VOID EFIAPI DebugBPrint(UINTN level, CONST CHAR8 *format, BASE_LIST marker)
{
  (void)level;
  (void)format;
  (void)marker;
}

VOID EFIAPI DebugAssert(CONST CHAR8 *file, UINTN line, CONST CHAR8 *description)
{
  // The failure is recorded first because end_scenario does not return. It carries the file and
  // line, which the scenario's own message leaves out.
  ADD_FAILURE() << "ASSERT " << file << ":" << line << ": " << description;
  fake::end_scenario(fake::ScenarioEnd::BadCall, std::string("ASSERT ") + description);
}

VOID *EFIAPI DebugClearMemory(VOID *buffer, UINTN length)
{
  (void)length;
  // The buffer keeps its bytes, in line with DebugClearMemoryEnabled answering FALSE.
  return buffer;
}

BOOLEAN EFIAPI DebugAssertEnabled(VOID) { return fake::assertions_enabled ? TRUE : FALSE; }
BOOLEAN EFIAPI DebugPrintEnabled(VOID) { return FALSE; }
// FALSE makes EDK II's DEBUG_CODE blocks be skipped.
BOOLEAN EFIAPI DebugCodeEnabled(VOID) { return FALSE; }
BOOLEAN EFIAPI DebugClearMemoryEnabled(VOID) { return FALSE; }
BOOLEAN EFIAPI DebugPrintLevelEnabled(CONST UINTN level)
{
  (void)level;
  return FALSE;
}

}
