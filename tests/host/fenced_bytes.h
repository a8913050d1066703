// A copy of outside bytes that ends where an unreadable page begins, so a
// read past the end crashes the test instead of passing unseen.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

class FencedBytes {
 public:
  // The start keeps `align` (2 for UTF-16 data, so an odd-sized copy then
  // has one readable byte after it); read_only makes a write fault too.
  explicit FencedBytes(const std::vector<uint8_t> &bytes, bool read_only = false,
                       size_t align = 2)
      : size_(bytes.size())
  {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t even = (bytes.size() + align - 1) / align * align;
    const size_t body = (even + page - 1) / page * page;
    span_ = body + page;
    base_ = static_cast<uint8_t *>(
        mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) {
      throw std::runtime_error("mmap");
    }
    data_ = base_ + body - even;
    if (!bytes.empty()) {
      std::memcpy(data_, bytes.data(), bytes.size());
    }
    if (read_only) {
      mprotect(base_, body, PROT_READ);
    }
    mprotect(base_ + body, page, PROT_NONE);
  }
  ~FencedBytes() { munmap(base_, span_); }
  FencedBytes(const FencedBytes &) = delete;
  FencedBytes &operator=(const FencedBytes &) = delete;

  uint8_t *data() const { return data_; }
  size_t size() const { return size_; }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data_, data_ + size_); }

 private:
  uint8_t *base_ = nullptr;
  uint8_t *data_ = nullptr;
  size_t span_ = 0;
  size_t size_;
};
