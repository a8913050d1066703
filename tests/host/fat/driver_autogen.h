// What EDK II's build would generate for the FAT and English collation
// drivers: the PCDs they read, with the values of a default platform.
#pragma once

#include <Uefi.h>
#include <Library/PcdLib.h>

#define _PCD_GET_MODE_PTR_PcdUefiVariableDefaultPlatformLang ((VOID *)"en-US")
#define _PCD_GET_MODE_PTR_PcdUefiVariableDefaultLang ((VOID *)"engeng")
#define _PCD_GET_MODE_BOOL_PcdUnicodeCollationSupport FALSE
#define _PCD_GET_MODE_BOOL_PcdUnicodeCollation2Support TRUE
