// Whose a PE file is and its product version: loader files made by real
// tool chains, the freshly built image, and small hand-made images for the
// edges that no tool produces. Every image is read from a read-only buffer
// whose last byte lies right before an inaccessible page, so a read past
// the end crashes the test instead of passing unseen.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "fenced_bytes.h"
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "esp/pe_version.h"
#include "esp/version_check.h"

namespace {

using Bytes = std::vector<UINT8>;

// Images that end where an unreadable page begins, read-only.
struct GuardedImage : FencedBytes {
  explicit GuardedImage(const Bytes &bytes) : FencedBytes(bytes, true, 1) {}
};

// Stores each UTF-16 unit low byte first and adds no terminator: u"1." becomes 31 00 2E 00. Tests
// that need the closing NUL append zeros(2) themselves.
Bytes utf16(const std::u16string &text)
{
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<UINT8>(c & 0xFF));
    out.push_back(static_cast<UINT8>(c >> 8));
  }
  return out;
}

Bytes ascii(const std::string &text) { return Bytes(text.begin(), text.end()); }
Bytes zeros(size_t count) { return Bytes(count, 0); }

Bytes cat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (const Bytes &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Little-endian write with no bounds check, so the caller must have sized b to at least at + 2
// bytes. build() does this by allocating the headers and the whole section table before the first
// write.
void put16(Bytes &b, size_t at, UINT16 v)
{
  b[at] = static_cast<UINT8>(v);
  b[at + 1] = static_cast<UINT8>(v >> 8);
}

void put32(Bytes &b, size_t at, UINT32 v)
{
  for (int i = 0; i < 4; i++) {
    b[at + i] = static_cast<UINT8>(v >> (8 * i));
  }
}

// A hand-made image: DOS header, NT headers, section table, then each
// section's data in order. Header fields default to what the layout says.
struct RawSection {
  // build() copies at most 8 bytes into the table entry, and a shorter name stays zero-padded
  // because the table starts out zeroed.
  std::string name;  // up to 8 bytes; embedded NULs allowed
  Bytes data;
  // When set, this changes only the size written to the section header; the data is still appended
  // in full. That is how a header can be made to claim more or less than the image holds.
  std::optional<UINT32> raw_size;
  // Overrides only the header's file pointer; the data stays where build() appended it.
  std::optional<UINT32> raw_offset;
};

struct HandMadePe {
  UINT16 magic = 0x10B;
  std::vector<RawSection> sections;
  // Written to the header in place of the real count. The table itself always has sections.size()
  // entries, so a larger value here describes entries that don't exist.
  std::optional<UINT16> section_count;
  std::optional<UINT16> size_of_optional_header;
  // Moves the section table itself, unlike size_of_optional_header, which only changes what the
  // header claims.
  std::optional<UINT32> table_at;  // from the NT headers
  std::optional<UINT32> e_lfanew;  // the value written; the headers stay at 0x80
  // Stored low byte first, so 0x5A4D appears in the file as 'M', 'Z', and the signature below as
  // 'P', 'E', 0, 0.
  UINT16 dos_magic = 0x5A4D;
  UINT32 signature = 0x00004550;

  static constexpr UINT32 nt = 0x80;

  // The 4-byte signature and 20-byte file header are followed by an optional header of 240 bytes
  // for PE32+ or 224 for PE32: 4 + 20 + 240 = 264, and 4 + 20 + 224 = 248. An unknown magic gets
  // the PE32 layout.
  UINT32 standard_table_at() const { return magic == 0x20B ? 264 : 248; }

  // Lays the sections out back to back with no alignment or padding, so the image ends exactly at
  // the last section's last byte. A PE32 image with a 4-byte .text and a .rsrc has its table at
  // 128 + 248 = 376, .text at 376 + 80 = 456 and .rsrc at 460.
  Bytes build(std::vector<UINT32> *data_offsets = nullptr) const
  {
    const UINT32 table = nt + table_at.value_or(standard_table_at());
    Bytes b(table + 40 * sections.size(), 0);
    put16(b, 0, dos_magic);
    put32(b, 0x3C, e_lfanew.value_or(nt));
    put32(b, nt, signature);
    // The machine value stays the same for PE32+, so magic alone tells the two formats apart in
    // these images.
    put16(b, nt + 4, 0x14C);
    put16(b, nt + 6, section_count.value_or(static_cast<UINT16>(sections.size())));
    put16(b, nt + 0x14, size_of_optional_header.value_or(magic == 0x20B ? 0xF0 : 0xE0));
    put16(b, nt + 0x18, magic);
    for (size_t i = 0; i < sections.size(); i++) {
      const RawSection &s = sections[i];
      const size_t header = table + 40 * i;
      std::memcpy(&b[header], s.name.data(), std::min<size_t>(s.name.size(), 8));
      // Must be taken before this section's data is appended, since the current end of the buffer
      // is where that data will start. Fields are addressed by index because the append below may
      // reallocate the buffer.
      const UINT32 offset = static_cast<UINT32>(b.size());
      put32(b, header + 0x10, s.raw_size.value_or(static_cast<UINT32>(s.data.size())));
      // An empty section gets pointer 0 unless the case overrides it.
      put32(b, header + 0x14, s.raw_offset.value_or(s.data.empty() ? 0 : offset));
      // Records where the data really went, even if the header says otherwise. Offsets are
      // appended without clearing the vector, so pass an empty one for each build.
      if (data_offsets != nullptr) {
        data_offsets->push_back(offset);
      }
      b.insert(b.end(), s.data.begin(), s.data.end());
    }
    return b;
  }
};

// The explicit length keeps the NULs; without it the string would end after ".rsrc".
const std::string rsrc_name(".rsrc\0\0\0", 8);

// Puts .text first, so finding the resources takes a walk past the first table entry.
HandMadePe with_resources(const Bytes &data, UINT16 magic = 0x10B)
{
  HandMadePe pe;
  pe.magic = magic;
  pe.sections = {{".text", ascii("code")}, {rsrc_name, data}};
  return pe;
}

struct Found {
  EFI_STATUS status;
  const UINT8 *resource;
  UINTN size;
};

// Recognisable values that are only compared, never dereferenced. If they are still there after a
// failed search, the function left its outputs alone.
const UINT8 *const untouched_pointer = reinterpret_cast<const UINT8 *>(0x5A5A5A5A);
const UINTN untouched_size = 0xA5A5A5A5;

Found find(const GuardedImage &image)
{
  Found f{EFI_SUCCESS, untouched_pointer, untouched_size};
  f.status = find_resource_section(image.data(), image.size(), &f.resource, &f.size);
  return f;
}

// A missing file fails the running test but does not stop it, as the function still has to return
// something. Callers assert that the result isn't empty before they rely on it.
Bytes read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The 24 bytes the system information screen asks for; what comes back
// after the value's own NUL is whatever follows it in the section.
Bytes version_prefix(const GuardedImage &image, EFI_STATUS *status, size_t compare)
{
  // The 0xEE fill shows whether anything was written. The result is cut to the bytes worth
  // comparing, and never exceeds the 24 requested.
  Bytes version(24, 0xEE);
  *status = pe_get_product_version(image.data(), image.size(), version.data(), version.size());
  version.resize(std::min(compare, version.size()));
  return version;
}

// --- Loader files made by real tool chains -----------------------------------

struct ToolMadeCase {
  // Both the file name without its .efi extension and the key in the manifest.
  const char *fixture;
  BOOLEAN microsoft;
  BOOLEAN vendor;
  EFI_STATUS version_status;
  const char16_t *version;
};

// Where pefile found each fixture's first .rsrc: "name offset size" or "name none".
std::map<std::string, std::optional<std::pair<UINTN, UINTN>>> pefile_manifest()
{
  // A missing manifest gives an empty map, which the size check in the test then reports. Offsets
  // are parsed as decimal, and a blank line would make std::stoul throw, so the manifest must not
  // contain one.
  std::map<std::string, std::optional<std::pair<UINTN, UINTN>>> manifest;
  std::ifstream in(std::string(PE_FIXTURE_DIR) + "/manifest.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, offset;
    UINTN size = 0;
    fields >> name >> offset >> size;
    manifest[name] = offset == "none" ? std::nullopt
                                      : std::optional<std::pair<UINTN, UINTN>>(
                                            {static_cast<UINTN>(std::stoul(offset)), size});
  }
  return manifest;
}

TEST(PeVersion, LoaderFilesMadeByRealToolChains)
{
  const ToolMadeCase cases[] = {
      {"pe32_microsoft", TRUE, FALSE, EFI_NOT_FOUND, nullptr},
      {"pe32_vendor", FALSE, TRUE, EFI_SUCCESS, u"1.2.3.4"},
      {"pe32_both", TRUE, TRUE, EFI_SUCCESS, u"3.0.1"},
      {"pe32_neither", FALSE, FALSE, EFI_NOT_FOUND, nullptr},
      {"pe32_no_rsrc", FALSE, FALSE, EFI_NOT_FOUND, nullptr},
      {"pe64_microsoft", TRUE, FALSE, EFI_NOT_FOUND, nullptr},
      {"pe64_vendor", FALSE, TRUE, EFI_SUCCESS, u"1.2.3.4"},
      {"pe64_both", TRUE, TRUE, EFI_SUCCESS, u"3.0.1"},
      {"pe64_neither", FALSE, FALSE, EFI_NOT_FOUND, nullptr},
      {"pe32_vendor_gnu", FALSE, TRUE, EFI_SUCCESS, u"1.2.3.4"},
  };
  const auto manifest = pefile_manifest();
  // Equal counts catch a fixture added to the manifest but not to the cases. This has to be an
  // assertion that stops the test, as the lookups below throw for a missing name.
  ASSERT_EQ(manifest.size(), std::size(cases)) << "fixture manifest in " PE_FIXTURE_DIR;
  for (const ToolMadeCase &c : cases) {
    SCOPED_TRACE(c.fixture);
    GuardedImage image(read_file(std::string(PE_FIXTURE_DIR) + "/" + c.fixture + ".efi"));
    ASSERT_GT(image.size(), 0u);

    const Found found = find(image);
    const auto &expected = manifest.at(c.fixture);
    if (expected) {
      EXPECT_EQ(found.status, EFI_SUCCESS);
      // Compares addresses, not contents: the result has to point into the caller's own image at
      // the offset the manifest gives.
      EXPECT_EQ(found.resource, image.data() + expected->first);
      EXPECT_EQ(found.size, expected->second);
    } else {
      EXPECT_EQ(found.status, EFI_NOT_FOUND);
      EXPECT_EQ(found.resource, untouched_pointer);
    }
    EXPECT_EQ(is_microsoft_file(image.data(), image.size()), c.microsoft);
    EXPECT_EQ(is_vendor_file(image.data(), image.size()), c.vendor);

    EFI_STATUS status;
    const std::u16string version = c.version != nullptr ? c.version : u"";
    const Bytes expected_version = cat({utf16(version), zeros(2)});
    const Bytes read = version_prefix(image, &status, expected_version.size());
    EXPECT_EQ(status, c.version_status);
    if (c.version != nullptr) {
      EXPECT_EQ(read, expected_version);
    } else {
      EXPECT_EQ(read, Bytes(read.size(), 0xEE)) << "destination written on failure";
    }
  }
}

TEST(PeVersion, RealFilesCutShortAreNotTheMakersAndAreNotReadPastTheirEnd)
{
  for (const char *fixture : {"pe32_vendor", "pe64_vendor", "pe32_vendor_gnu"}) {
    SCOPED_TRACE(fixture);
    const Bytes whole = read_file(std::string(PE_FIXTURE_DIR) + "/" + fixture + ".efi");
    GuardedImage full(whole);
    const Found found = find(full);
    ASSERT_EQ(found.status, EFI_SUCCESS);
    // One past the last resource byte, as a file offset. Any shorter file has lost at least the
    // end of the section its header describes, so it must be refused even if the vendor name is
    // still present. Cuts after this point leave the section whole and are not tried.
    const size_t resource_end = static_cast<size_t>(found.resource - full.data()) + found.size;
    for (size_t length = 0; length < resource_end; length++) {
      GuardedImage cut(Bytes(whole.begin(), whole.begin() + length));
      // Asserting stops at the first bad length instead of reporting thousands of them.
      ASSERT_FALSE(is_vendor_file(cut.data(), cut.size())) << "length " << length;
    }
  }
}

TEST(PeVersion, TheBuiltImageIsTheMakersWithItsVersion)
{
  const Bytes bytes = read_file(PRODUCT_IMAGE);
  ASSERT_FALSE(bytes.empty()) << "build the image first: tools/build.sh";
  GuardedImage image(bytes);
  EXPECT_TRUE(is_vendor_file(image.data(), image.size()));
  EXPECT_FALSE(is_microsoft_file(image.data(), image.size()));

  std::string version_text(PRODUCT_VERSION);
  // Widening char by char is right only for ASCII, which the version text therefore has to be.
  const Bytes expected =
      cat({utf16(std::u16string(version_text.begin(), version_text.end())), zeros(2)});
  EFI_STATUS status;
  const Bytes read = version_prefix(image, &status, expected.size());
  EXPECT_EQ(status, EFI_SUCCESS);
  // Only 24 bytes are read, which fits 11 characters and their NUL. For a longer version just the
  // part that was read is compared.
  EXPECT_EQ(read, Bytes(expected.begin(), expected.begin() + read.size()));
}

// --- Locating the resource section -------------------------------------------

struct FindCase {
  const char *name;
  HandMadePe pe;
  int found;  // index of the section whose data is returned; -1: EFI_NOT_FOUND
};

HandMadePe pe32(std::vector<RawSection> sections)
{
  HandMadePe pe;
  pe.sections = std::move(sections);
  return pe;
}

// Takes the image description by value, so each case alters its own copy and the shared base stays
// as it was.
template <typename Change>
HandMadePe changed(HandMadePe pe, Change change)
{
  change(pe);
  return pe;
}

TEST(PeVersion, FindResourceSection)
{
  const Bytes data = ascii("resource bytes..");
  const HandMadePe plain = pe32({{".text", ascii("code")}, {rsrc_name, data}});
  // The wrapping cases use sums that look harmless in 32 bits: 0x20 + 0xFFFFFFF0 gives 0x10, and
  // 0xFFFFFFF8 + 0x10 gives 8, both well inside the image. In the case whose table runs past the
  // end, entry 0 is a usable .rsrc, yet the result is still EFI_NOT_FOUND: a good early entry does
  // not excuse a table that doesn't fit.
  const FindCase cases[] = {
      {"PE32, .rsrc after .text", plain, 1},
      {"PE32+, table at +264", changed(plain, [](HandMadePe &p) { p.magic = 0x20B; }), 1},
      {"PE32 whatever SizeOfOptionalHeader says",
       changed(plain, [](HandMadePe &p) { p.size_of_optional_header = 0xF0; }), 1},
      {"PE32+ whatever SizeOfOptionalHeader says",
       changed(plain, [](HandMadePe &p) { p.magic = 0x20B; p.size_of_optional_header = 0xE0; }),
       1},
      {"PE32 with its table at +264",
       changed(plain, [](HandMadePe &p) { p.table_at = 264; }), -1},
      {"PE32+ with its table at +248",
       changed(plain, [](HandMadePe &p) { p.magic = 0x20B; p.table_at = 248; }), -1},
      {"Magic 0x107", changed(plain, [](HandMadePe &p) { p.magic = 0x107; }), -1},
      {"Magic 0", changed(plain, [](HandMadePe &p) { p.magic = 0; }), -1},
      {"no MZ", changed(plain, [](HandMadePe &p) { p.dos_magic = 0x4D5A; }), -1},
      {"no PE signature", changed(plain, [](HandMadePe &p) { p.signature = 0x01004550; }), -1},
      {"NumberOfSections 0", changed(plain, [](HandMadePe &p) { p.section_count = 0; }), -1},
      {"only NumberOfSections entries are walked",
       changed(plain, [](HandMadePe &p) { p.section_count = 1; }), -1},
      {".rsrc1", pe32({{".rsrc1", data}}), -1},
      {".RSRC", pe32({{".RSRC", data}}), -1},
      {".rsr", pe32({{".rsr", data}}), -1},
      {".rsrc1 before .rsrc", pe32({{".rsrc1", data}, {rsrc_name, data}}), 1},
      {"the last two name bytes are not looked at",
       pe32({{std::string(".rsrc\0XY", 8), data}}), 0},
      {"first .rsrc has SizeOfRawData 0, a later one data",
       pe32({{rsrc_name, data, 0u}, {rsrc_name, data}}), -1},
      {"first .rsrc has PointerToRawData 0, a later one data",
       pe32({{rsrc_name, data, std::nullopt, 0u}, {rsrc_name, data}}), -1},
      {"raw data one byte past the end",
       pe32({{rsrc_name, data, static_cast<UINT32>(data.size() + 1)}}), -1},
      {"PointerToRawData past the end", pe32({{rsrc_name, data, std::nullopt, 0x7FFFFFFFu}}),
       -1},
      {"pointer plus size wraps on 32 bits",
       pe32({{rsrc_name, data, 0x20u, 0xFFFFFFF0u}}), -1},
      {"size wraps on 32 bits", pe32({{rsrc_name, data, 0xFFFFFFF8u, 0x10u}}), -1},
      // The table's one entry points back into the headers, so the image ends
      // with the table: one more entry than that would run past the end.
      {"whole table inside the image", pe32({{rsrc_name, {}, 4u, 0x40u}}), 0},
      {"section table runs past the end",
       changed(pe32({{rsrc_name, {}, 4u, 0x40u}}), [](HandMadePe &p) { p.section_count = 2; }),
       -1},
      {"e_lfanew past the end", changed(plain, [](HandMadePe &p) { p.e_lfanew = 0x10000; }), -1},
      {"e_lfanew near 4 GiB",
       changed(plain, [](HandMadePe &p) { p.e_lfanew = 0xFFFFFFF0u; }), -1},
  };
  for (const FindCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop because build() appends to it; offsets left from an earlier case
    // would shift the indexes.
    std::vector<UINT32> offsets;
    GuardedImage image(c.pe.build(&offsets));
    const Found found = find(image);
    if (c.found < 0) {
      EXPECT_EQ(found.status, EFI_NOT_FOUND);
      EXPECT_EQ(found.resource, untouched_pointer);
      EXPECT_EQ(found.size, untouched_size);
      continue;
    }
    const RawSection &s = c.pe.sections[c.found];
    EXPECT_EQ(found.status, EFI_SUCCESS);
    // The header's values win over the real layout. With raw_offset 0x40 and raw_size 4 the
    // expected result is 4 bytes at 0x40, inside the headers, although that section has no data of
    // its own.
    EXPECT_EQ(found.resource, image.data() + s.raw_offset.value_or(offsets[c.found]));
    EXPECT_EQ(found.size, s.raw_size.value_or(static_cast<UINT32>(s.data.size())));
  }
}

TEST(PeVersion, EveryShortenedImageIsNotFoundAndNotReadPastItsEnd)
{
  for (UINT16 magic : {0x10B, 0x20B}) {
    const Bytes whole = with_resources(ascii("resource bytes.."), magic).build();
    // The .rsrc data is the last thing in the image, so dropping even one byte makes the section
    // run past the end. Shorter lengths cut into the section table, the NT headers and the DOS
    // header in turn.
    for (size_t length = 0; length < whole.size(); length++) {
      GuardedImage image(Bytes(whole.begin(), whole.begin() + length));
      ASSERT_EQ(find(image).status, EFI_NOT_FOUND) << "magic " << magic << " length " << length;
    }
  }
}

// --- Searching the resource section ------------------------------------------

struct TextCase {
  const char *name;
  Bytes resource;
  BOOLEAN found;
};

// A match counts only if at least one more section byte follows it. KEY takes 6 bytes: a section
// of 6 bytes, or of 7 with the text at offset 1, gives FALSE, while adding a "z" after it gives
// TRUE. Matching is by bytes, so odd offsets work, and case matters.
TEST(PeVersion, ResourceContainsText)
{
  const Bytes text = utf16(u"KEY");
  const TextCase cases[] = {
      {"at the start", cat({text, ascii("z")}), TRUE},
      {"at an odd offset", cat({ascii("abc"), text, ascii("z")}), TRUE},
      {"section exactly the text", text, FALSE},
      {"section shorter than the text", Bytes(text.begin(), text.end() - 1), FALSE},
      {"text ending at the section's last byte", cat({ascii("a"), text}), FALSE},
      {"the same text one byte earlier", cat({ascii("a"), text, ascii("z")}), TRUE},
      {"another case", cat({utf16(u"key"), ascii("z")}), FALSE},
      {"absent", ascii("nothing to see here"), FALSE},
  };
  for (const TextCase &c : cases) {
    SCOPED_TRACE(c.name);
    for (UINT16 magic : {0x10B, 0x20B}) {
      GuardedImage image(with_resources(c.resource, magic).build());
      // The text length is passed in bytes, 6 for KEY, not in characters.
      EXPECT_EQ(resource_contains_text(image.data(), image.size(),
                                       reinterpret_cast<const CHAR16 *>(u"KEY"), text.size()),
                c.found);
    }
  }
}

TEST(PeVersion, OnlyTheFirstResourceSectionIsSearched)
{
  const Bytes vendor = cat({utf16(u"Tarvex Ltd."), zeros(2)});
  const Bytes microsoft = cat({utf16(u"Microsoft Corporation"), zeros(2)});
  // Each place that must be ignored holds a name: .text comes before the first .rsrc, and the
  // second .rsrc comes after it. The first .rsrc has neither name, so a hit means the search left
  // that section.
  const HandMadePe pe = pe32({{".text", microsoft}, {rsrc_name, ascii("first, empty of names")},
                              {rsrc_name, cat({vendor, microsoft})}});
  GuardedImage image(pe.build());
  EXPECT_FALSE(is_vendor_file(image.data(), image.size()));
  EXPECT_FALSE(is_microsoft_file(image.data(), image.size()));
}

TEST(PeVersion, BothNamesAnywhereInTheSection)
{
  // At odd offsets and outside any CompanyName value.
  GuardedImage image(with_resources(cat({ascii("x"), utf16(u"Microsoft Corporation"),
                                         ascii("yyy"), utf16(u"Tarvex Ltd."), ascii("z")}))
                         .build());
  EXPECT_TRUE(is_microsoft_file(image.data(), image.size()));
  EXPECT_TRUE(is_vendor_file(image.data(), image.size()));
}

TEST(PeVersion, NamesAreNotTheMakersInAnotherSection)
{
  GuardedImage none(pe32({{".text", utf16(u"Tarvex Ltd. Microsoft Corporation")}}).build());
  EXPECT_FALSE(is_vendor_file(none.data(), none.size()));
  EXPECT_FALSE(is_microsoft_file(none.data(), none.size()));
}

// --- Reading the product version ---------------------------------------------

struct VersionCase {
  const char *name;
  Bytes resource;
  // In bytes, not characters. The section must hold this many bytes from the start of the value,
  // or nothing is copied.
  UINTN count;
  EFI_STATUS status;
  // The bytes expected at the start of the destination; everything after them must keep its fill.
  Bytes copied;  // on success
};

// The company name must be present, in any order with the key; zeros after the key are skipped,
// and count bytes are copied from the first non-zero one. A section too short for the name or the
// key gives EFI_INVALID_PARAMETER: 21 bytes against 22, or 27 against 28. Exactly 22 bytes gives
// EFI_NOT_FOUND, because the name then has no byte after it and that search fails before the key's
// length matters.
TEST(PeVersion, GetProductVersion)
{
  const Bytes company = utf16(u"Tarvex Ltd.");  // 22 bytes
  const Bytes key = utf16(u"ProductVersion");   // 28 bytes
  const Bytes seven = utf16(u"1.2.3.4");
  // These 8 bytes bring the value and its NUL, 14 + 2, to exactly the 24 requested. With 7 bytes
  // instead, only 23 are left and the read is refused.
  const Bytes after = ascii("ABCDEFGH");
  const VersionCase cases[] = {
      {"7 characters, its NUL and the next 8 bytes",
       cat({company, zeros(2), key, zeros(2), seven, zeros(2), after, ascii("tail")}), 24,
       EFI_SUCCESS, cat({seven, zeros(2), after})},
      {"value ending at the section's last byte",
       cat({company, key, zeros(4), seven, zeros(2), after}), 24, EFI_SUCCESS,
       cat({seven, zeros(2), after})},
      {"one byte too few for the count",
       cat({company, key, zeros(4), seven, zeros(2), ascii("ABCDEFG")}), 24, EFI_NOT_FOUND, {}},
      {"key before the company name, at an odd offset",
       cat({ascii("x"), key, zeros(6), seven, zeros(2), after, company, ascii("z")}), 24,
       EFI_SUCCESS, cat({seven, zeros(2), after})},
      {"only the count is copied", cat({company, key, zeros(2), seven, zeros(2)}), 4,
       EFI_SUCCESS, utf16(u"1.")},
      {"ProductVersion without the company name",
       cat({utf16(u"Other Maker"), key, zeros(2), seven, zeros(2), after}), 24, EFI_NOT_FOUND,
       {}},
      {"company name without ProductVersion",
       cat({company, utf16(u"FileVersion"), zeros(2), seven, zeros(2), after}), 24,
       EFI_NOT_FOUND, {}},
      {"only zeros after the key", cat({company, key, zeros(40)}), 24, EFI_NOT_FOUND, {}},
      {"only zeros after the key, count 0", cat({company, key, zeros(40)}), 0, EFI_NOT_FOUND,
       {}},
      {"key ending at the section's last byte", cat({company, key}), 24, EFI_NOT_FOUND, {}},
      {"section shorter than the company name", Bytes(company.begin(), company.end() - 1), 24,
       EFI_INVALID_PARAMETER, {}},
      {"section exactly the company name", company, 24, EFI_NOT_FOUND, {}},
      {"company name, then too short for the key", cat({company, ascii("abcde")}), 24,
       EFI_INVALID_PARAMETER, {}},
  };
  for (const VersionCase &c : cases) {
    SCOPED_TRACE(c.name);
    GuardedImage image(with_resources(c.resource).build());
    // Eight bytes larger than the largest count used, so a copy that goes too far lands in the
    // fill and is noticed.
    Bytes destination(32, 0xEE);
    EXPECT_EQ(pe_get_product_version(image.data(), image.size(), destination.data(), c.count),
              c.status);
    // On failure nothing is expected, so the check below covers all 32 bytes and requires the
    // destination to be untouched.
    const Bytes expected = c.status == EFI_SUCCESS ? c.copied : Bytes();
    EXPECT_EQ(Bytes(destination.begin(), destination.begin() + expected.size()), expected);
    EXPECT_EQ(Bytes(destination.begin() + expected.size(), destination.end()),
              Bytes(destination.size() - expected.size(), 0xEE))
        << "written beyond the count";
  }
}

TEST(PeVersion, GetProductVersionOfAnImageWithoutResourcesIsNotFound)
{
  // Both the company name and the key are in the image, but in .text, so without a .rsrc they must
  // not be used.
  GuardedImage image(pe32({{".text", utf16(u"Tarvex Ltd. ProductVersion  1.0")}}).build());
  Bytes destination(24, 0xEE);
  EXPECT_EQ(pe_get_product_version(image.data(), image.size(), destination.data(), 24),
            EFI_NOT_FOUND);
  EXPECT_EQ(destination, Bytes(24, 0xEE));
}

}  // namespace

// Versions compare part by part as numbers; what is no dotted decimal
// version is not compared at all.
TEST(PeVersion, ProductVersionsCompareByTheirParts)
{
  struct Case {
    const char16_t *first;
    const char16_t *second;
    BOOLEAN comparable;
    INTN order;
  } cases[] = {
    {u"0.1", u"1.2.3.4", TRUE, -1},
    {u"1.10", u"1.9", TRUE, 1},
    {u"1.2", u"1.2.0.0", TRUE, 0},
    {u"10.0.22621.2506", u"10.0.22621.2506", TRUE, 0},
    {u"2", u"1.99.99.99", TRUE, 1},
    {u"1.2.3.4.5", u"1.2", FALSE, 0},
    {u"1..2", u"1.2", FALSE, 0},
    {u"1.2 beta", u"1.2", FALSE, 0},
    {u"", u"1.2", FALSE, 0},
    {u"1.2", u"v1.2", FALSE, 0},
    {u"99999999999999999999", u"1", FALSE, 0},
  };
  for (const Case &c : cases) {
    INTN order = 7;
    EXPECT_EQ(compare_product_versions(reinterpret_cast<const CHAR16 *>(c.first),
                                       reinterpret_cast<const CHAR16 *>(c.second), &order),
              c.comparable);
    if (c.comparable) {
      EXPECT_EQ(order, c.order);
    }
  }
}
