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
