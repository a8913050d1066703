#pragma once

#include <cstdint>
#include <cstdlib>

// The exhaustive failure loops (every failing call, every amount of room)
// take every step in the plain runs. VYR_SAMPLE_STRIDE=N takes one step in
// N instead, the steps VYR_SAMPLE_OFFSET picks: tools/sanitizers.sh sets
// both on a small machine, where the sanitizers' cost would not fit, and
// prints them so that a failing run can be repeated.
inline bool sampled(uint64_t step)
{
  static const uint64_t stride = [] {
    const char *set = std::getenv("VYR_SAMPLE_STRIDE");
    return set != nullptr && std::atoi(set) > 0 ? static_cast<uint64_t>(std::atoi(set)) : 1;
  }();
  static const uint64_t offset = [] {
    const char *set = std::getenv("VYR_SAMPLE_OFFSET");
    return set != nullptr ? std::strtoull(set, nullptr, 10) : 0;
  }();
  return (step + offset) % stride == 0;
}
