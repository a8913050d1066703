// Loader files made by real tool chains (tests/fixtures/pe), as bytes.
#pragma once

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

// "pe32_microsoft", "pe32_vendor", "pe32_both", "pe32_neither", ...
inline std::string pe_fixture(const std::string &name)
{
  std::ifstream in(std::string(PE_FIXTURE_DIR) + "/" + name + ".efi", std::ios::binary);
  if (!in) {
    throw std::runtime_error("no PE fixture " + name + " in " PE_FIXTURE_DIR);
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A maker's file whose ProductVersion value is replaced by `text` and a
// NUL, written over the bytes that follow it.
inline std::string with_version(std::string file, const std::u16string &text)
{
  const std::u16string key = u"ProductVersion";
  const std::string needle(reinterpret_cast<const char *>(key.data()), key.size() * 2);
  size_t at = file.find(needle) + needle.size();
  while (file[at] == 0) {
    at++;
  }
  const size_t bytes = (text.size() + 1) * 2;   // with its NUL
  file.replace(at, bytes, reinterpret_cast<const char *>(text.c_str()), bytes);
  return file;
}
