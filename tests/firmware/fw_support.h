// What the test-only firmware images share: whole files on a volume, and
// the small text syntax of their control files (lines of blank-separated
// words, hexadecimal byte strings, decimal or 0x numbers).
#pragma once

#include "preboot/uefi.h"

extern "C" {
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleFileSystem.h>
#include <Guid/FileInfo.h>
}

#define FW_PATH_CHARS 260

// Root directory of the volume an image was loaded from, and its device.
EFI_STATUS fw_open_image_volume(EFI_HANDLE image, EFI_FILE_PROTOCOL **root, EFI_HANDLE *device);
// First volume in handle order that holds \EFI\Microsoft\Boot\bootmgfw.efi.
EFI_STATUS fw_open_esp_volume(EFI_FILE_PROTOCOL **root, EFI_HANDLE *device);

// Whole file into pool memory, with a NUL byte after its end for text use.
EFI_STATUS fw_read_file(EFI_FILE_PROTOCOL *root, const CHAR16 *path, CHAR8 **data, UINTN *size);
// Replaces the file's contents with exactly size bytes.
EFI_STATUS fw_write_file(EFI_FILE_PROTOCOL *root, const CHAR16 *path, const VOID *data,
                         UINTN size);

// Splits off the next line (without its end of line); FALSE at the end.
BOOLEAN fw_next_line(CHAR8 **cursor, CHAR8 **line);
// Splits off the next blank-separated word of a line; FALSE when none is left.
BOOLEAN fw_next_word(CHAR8 **cursor, CHAR8 **word);
BOOLEAN fw_words_equal(const CHAR8 *a, const CHAR8 *b);
// Decimal, or hexadecimal after 0x.
BOOLEAN fw_parse_number(const CHAR8 *word, UINT64 *value);
// Hexadecimal digits, two per byte; "-" is the empty string.
BOOLEAN fw_parse_hex(const CHAR8 *word, UINT8 *buffer, UINTN capacity, UINTN *length);
// ASCII path into a UTF-16 buffer of FW_PATH_CHARS characters.
BOOLEAN fw_ascii_path(const CHAR8 *word, CHAR16 *path);

// Text built in a pool buffer that grows as needed; a failed growth is sticky.
struct fw_text {
  CHAR8  *data;
  UINTN   length;
  UINTN   capacity;
  BOOLEAN failed;
};
void fw_text_init(fw_text *text);
void fw_text_free(fw_text *text);
void fw_text_add(fw_text *text, const CHAR8 *ascii);
void fw_text_add_number(fw_text *text, UINT64 value);
void fw_text_add_hex(fw_text *text, const UINT8 *bytes, UINTN count);

// Prints a long ASCII text through AsciiPrint in pieces that fit its buffer.
void fw_print_long(const CHAR8 *text, UINTN length);
