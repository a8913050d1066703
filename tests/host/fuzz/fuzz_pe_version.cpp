// The PE version-resource inspection over arbitrary files: all four
// operations on one input, which libFuzzer hands over in a buffer of
// exactly its size (AddressSanitizer sees every byte read beyond).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "esp/pe_version.h"

namespace {

const char16_t kMicrosoft[] = u"Microsoft Corporation";

void check(bool holds)
{
  if (!holds) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const UINT8 *resource = nullptr;
  UINTN resource_size = 0;
  if (!EFI_ERROR(find_resource_section(data, size, &resource, &resource_size))) {
    // The section it names lies inside the file.
    check(resource >= data && resource_size <= size &&
          static_cast<size_t>(resource - data) <= size - resource_size);
  }
  resource_contains_text(data, size, reinterpret_cast<const CHAR16 *>(kMicrosoft),
                         sizeof(kMicrosoft) - sizeof(char16_t));
  is_microsoft_file(data, size);
  is_vendor_file(data, size);
  // The count the system information screen asks for, and one taken from
  // the input; the copy goes into a buffer of exactly that size.
  const UINTN counts[] = {24, size > 0 ? data[0] : 0u};
  for (UINTN count : counts) {
    std::vector<uint8_t> version(count);
    pe_get_product_version(data, size, version.data(), count);
  }
  return 0;
}
