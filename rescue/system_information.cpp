#include "rescue/system_information.h"

#include "bootmenu/load_option.h"
#include "esp/esp_paths.h"
#include "esp/file_primitives.h"
#include "esp/pe_version.h"
#include "esp/volumes.h"
#include "preboot/guards.h"
#include "preboot/program_state.h"
#include "ui/key_input.h"

// A version text is the first 24 bytes of the ProductVersion value.
#define VERSION_BYTES 24
#define VERSION_CHARS (VERSION_BYTES / sizeof(CHAR16))

// The processor family the image runs on: IA32 and X64 PCs are both x86.
#if defined(MDE_CPU_AARCH64)
#define ARCHITECTURE_NAME "arm"
#else
#define ARCHITECTURE_NAME "x86"
#endif

// Prints the component line when the file is the maker's and has a version.
static void print_component_version(EFI_FILE_PROTOCOL *root, const CHAR16 *path,
                                    const CHAR8 *format)
{
  pool_ptr<VOID> file;
  UINTN size;
  if (EFI_ERROR(file_read_all(root, path, file.out(), &size))) {
    return;
  }
  // One unit more than is copied, so that a value without a NUL in its
  // first 12 characters is shown cut there, and nothing beyond is read.
  CHAR16 version[VERSION_CHARS + 1];
  ZeroMem(version, sizeof(version));
  if (EFI_ERROR(pe_get_product_version(file.get(), size, version, VERSION_BYTES))) {
    return;
  }
  AsciiPrint(format, version);
}

EFI_STATUS system_information()
{
  AsciiPrint("\n");
  const UINT32 revision = gST->Hdr.Revision;
  AsciiPrint("EFI version:            %d.%d\n", revision >> 16, revision & 0xFFFF);
  AsciiPrint("Architecture:           %s\n", STR16(ARCHITECTURE_NAME));

  pool_ptr<UINT8> secure_boot;
  UINT32 secure_boot_size = 0;
  if (EFI_ERROR(HwVarGetGlobalUEFIVariable(STR16("SecureBoot"), secure_boot.out_void(),
                                           &secure_boot_size))) {
    AsciiPrint("Secureboot:             disabled, not supported\n");
  } else {
    const BOOLEAN enabled = secure_boot.get() != NULL && secure_boot_size != 0 &&
                            secure_boot.get()[0] != 0;
    AsciiPrint("Secureboot:             %s\n", enabled ? STR16("enabled") : STR16("disabled"));
    secure_boot.reset();
  }

  AsciiPrint("FirmwareVendor:         %s\n", gST->FirmwareVendor);
  AsciiPrint("FirmwareRevision:       0x%x\n", gST->FirmwareRevision);

  if (rescue_root != NULL) {
    print_component_version(rescue_root, RESCUE_DEFAULT_BOOT,
                            "vyr_rescue.efi version: %s\n");
  }

  EFI_STATUS status = get_esp_volume();
  if (EFI_ERROR(status)) {
    return status;
  }
  print_component_version(esp_root, ESP_LOADER, "vyrldr.efi version:     %s\n");
  print_component_version(esp_root, ESP_DRIVER, "vyrdrv.efi version:     %s\n");

  AsciiPrint("\n");
  wait_any_key();
  return EFI_SUCCESS;
}
