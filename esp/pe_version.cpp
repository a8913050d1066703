#include "esp/pe_version.h"

#include "esp/vendor_name.h"

extern "C" {
#include <IndustryStandard/PeImage.h>
}

// The header layout this file reads by offset.
static_assert(sizeof(EFI_IMAGE_DOS_HEADER) == 0x40, "DOS header");
static_assert(OFFSET_OF(EFI_IMAGE_DOS_HEADER, e_lfanew) == 0x3C, "e_lfanew");
static_assert(sizeof(EFI_IMAGE_NT_HEADERS32) == 248, "PE32 NT headers");
static_assert(sizeof(EFI_IMAGE_NT_HEADERS64) == 264, "PE32+ NT headers");
static_assert(OFFSET_OF(EFI_IMAGE_NT_HEADERS32, FileHeader) + OFFSET_OF(EFI_IMAGE_FILE_HEADER,
              NumberOfSections) == 6, "NumberOfSections");
static_assert(OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader) == 0x18 &&
              OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader) == 0x18 &&
              OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, Magic) == 0, "Magic");
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40, "section header");
static_assert(OFFSET_OF(EFI_IMAGE_SECTION_HEADER, SizeOfRawData) == 0x10 &&
              OFFSET_OF(EFI_IMAGE_SECTION_HEADER, PointerToRawData) == 0x14, "raw data fields");

#define NUMBER_OF_SECTIONS_OFFSET 6
#define OPTIONAL_MAGIC_OFFSET 0x18

// UTF-16LE texts searched for, without their terminators.
static const char16_t microsoft_company_name[] = u"Microsoft Corporation";
static const char16_t vendor_company_name[] = u"" VENDOR_COMPANY_NAME;
static const char16_t product_version_key[] = u"ProductVersion";

#define TEXT_SIZE(text) (sizeof(text) - sizeof(char16_t))
#define TEXT(text) reinterpret_cast<const CHAR16 *>(text)

static_assert(TEXT_SIZE(microsoft_company_name) == 42, "Microsoft Corporation");
static_assert(TEXT_SIZE(product_version_key) == 28, "ProductVersion");

EFI_STATUS find_resource_section(const VOID *image, UINTN image_size, const UINT8 **resource,
                                 UINTN *resource_size)
{
  // Every bound below asks whether a field fits in what remains of the
  // buffer, so no sum of file-supplied values can wrap on 32 bits.
  const UINT8 *bytes = static_cast<const UINT8 *>(image);
  if (image_size < sizeof(EFI_IMAGE_DOS_HEADER) ||
      ReadUnaligned16(reinterpret_cast<const UINT16 *>(bytes)) != EFI_IMAGE_DOS_SIGNATURE) {
    return EFI_NOT_FOUND;
  }
  const UINT32 nt_offset = ReadUnaligned32(
      reinterpret_cast<const UINT32 *>(bytes + OFFSET_OF(EFI_IMAGE_DOS_HEADER, e_lfanew)));
  if (nt_offset > image_size) {
    return EFI_NOT_FOUND;
  }
  const UINT8 *nt = bytes + nt_offset;
  const UINTN nt_remaining = image_size - nt_offset;
  if (nt_remaining < sizeof(UINT32) ||
      ReadUnaligned32(reinterpret_cast<const UINT32 *>(nt)) != EFI_IMAGE_NT_SIGNATURE) {
    return EFI_NOT_FOUND;
  }
  if (nt_remaining < OPTIONAL_MAGIC_OFFSET + sizeof(UINT16)) {
    return EFI_NOT_FOUND;
  }
  // The section table is taken to follow an optional header of the standard
  // size; SizeOfOptionalHeader is deliberately not consulted.
  UINTN headers_size;
  switch (ReadUnaligned16(reinterpret_cast<const UINT16 *>(nt + OPTIONAL_MAGIC_OFFSET))) {
    case EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC:
      headers_size = sizeof(EFI_IMAGE_NT_HEADERS64);
      break;
    case EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC:
      headers_size = sizeof(EFI_IMAGE_NT_HEADERS32);
      break;
    default:
      return EFI_NOT_FOUND;
  }
  if (nt_remaining < headers_size) {
    return EFI_NOT_FOUND;
  }
  const UINT16 section_count =
      ReadUnaligned16(reinterpret_cast<const UINT16 *>(nt + NUMBER_OF_SECTIONS_OFFSET));
  if (section_count == 0) {
    return EFI_NOT_FOUND;
  }
  // At most 65535 * 40 bytes: the product fits in 32 bits.
  const UINTN table_size = static_cast<UINTN>(section_count) * sizeof(EFI_IMAGE_SECTION_HEADER);
  if (nt_remaining - headers_size < table_size) {
    return EFI_NOT_FOUND;
  }
  const UINT8 *table = nt + headers_size;
  for (UINT16 index = 0; index < section_count; index++) {
    const UINT8 *section = table + static_cast<UINTN>(index) * sizeof(EFI_IMAGE_SECTION_HEADER);
    // ".rsrc" and its NUL; the last two bytes of the name are not looked at.
    if (CompareMem(section, ".rsrc", sizeof(".rsrc")) != 0) {
      continue;
    }
    const UINT32 raw_size = ReadUnaligned32(reinterpret_cast<const UINT32 *>(
        section + OFFSET_OF(EFI_IMAGE_SECTION_HEADER, SizeOfRawData)));
    const UINT32 raw_offset = ReadUnaligned32(reinterpret_cast<const UINT32 *>(
        section + OFFSET_OF(EFI_IMAGE_SECTION_HEADER, PointerToRawData)));
    // Only the first .rsrc counts, even when it is empty or damaged.
    if (raw_size == 0 || raw_offset == 0 || raw_offset > image_size ||
        raw_size > image_size - raw_offset) {
      return EFI_NOT_FOUND;
    }
    *resource = bytes + raw_offset;
    *resource_size = raw_size;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Looks for the text at positions 0 .. size - text_size - 1: a text whose
// last byte would be the area's last byte is not found.
static BOOLEAN find_text(const UINT8 *area, UINTN size, const VOID *text, UINTN text_size,
                         UINTN *position)
{
  if (size <= text_size) {
    return FALSE;
  }
  const UINTN positions = size - text_size;
  for (UINTN at = 0; at < positions; at++) {
    if (CompareMem(area + at, text, text_size) == 0) {
      *position = at;
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN resource_contains_text(const VOID *image, UINTN image_size, const CHAR16 *text,
                               UINTN text_size)
{
  const UINT8 *resource;
  UINTN resource_size;
  if (EFI_ERROR(find_resource_section(image, image_size, &resource, &resource_size))) {
    return FALSE;
  }
  UINTN position;
  return find_text(resource, resource_size, text, text_size, &position);
}

BOOLEAN is_microsoft_file(const VOID *image, UINTN image_size)
{
  return resource_contains_text(image, image_size, TEXT(microsoft_company_name),
                                TEXT_SIZE(microsoft_company_name));
}

BOOLEAN is_vendor_file(const VOID *image, UINTN image_size)
{
  return resource_contains_text(image, image_size, TEXT(vendor_company_name),
                                TEXT_SIZE(vendor_company_name));
}

EFI_STATUS pe_get_product_version(const VOID *image, UINTN image_size, VOID *version,
                                  UINTN count)
{
  const UINT8 *resource;
  UINTN size;
  EFI_STATUS status = find_resource_section(image, image_size, &resource, &size);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Only the maker's files have a version worth reading.
  if (size < TEXT_SIZE(vendor_company_name)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN position;
  if (!find_text(resource, size, vendor_company_name, TEXT_SIZE(vendor_company_name),
                 &position)) {
    return EFI_NOT_FOUND;
  }
  if (size < TEXT_SIZE(product_version_key)) {
    return EFI_INVALID_PARAMETER;
  }
  // From the start of the section again, wherever the company name stood.
  if (!find_text(resource, size, product_version_key, TEXT_SIZE(product_version_key),
                 &position)) {
    return EFI_NOT_FOUND;
  }
  // Over the key's terminator and the alignment padding to the value.
  UINTN value = position + TEXT_SIZE(product_version_key);
  while (value < size && resource[value] == 0) {
    value++;
  }
  // A key followed by nothing but zeros has no value, whatever the count.
  if (value == size || count > size - value) {
    return EFI_NOT_FOUND;
  }
  CopyMem(version, resource + value, count);
  return EFI_SUCCESS;
}
