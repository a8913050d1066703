// Whose a PE/COFF file is, and the product version of the maker's files,
// read from the raw bytes of the file's resource section. The buffer is a
// whole file as stored on disk; nothing here prints, allocates or keeps state.
#pragma once

#include "preboot/uefi.h"

// The two steps of the tests of whose a file is, offered on their own for
// the tests and the fuzz target.

// On success *resource points into the image at the first .rsrc section's
// raw data and *resource_size is its length; on failure both are untouched.
EFI_STATUS find_resource_section(const VOID *image, UINTN image_size, const UINT8 **resource,
                                 UINTN *resource_size);
BOOLEAN resource_contains_text(const VOID *image, UINTN image_size, const CHAR16 *text,
                               UINTN text_size);
BOOLEAN is_microsoft_file(const VOID *image, UINTN image_size);
BOOLEAN is_vendor_file(const VOID *image, UINTN image_size);
// Copies exactly count raw UTF-16LE bytes of the ProductVersion value; adds no
// terminator.
EFI_STATUS pe_get_product_version(const VOID *image, UINTN image_size, VOID *version,
                                  UINTN count);
