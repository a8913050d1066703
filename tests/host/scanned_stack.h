// Runs a scenario on a stack of its own. Once it is back, every byte that
// its frames left behind is still there to be searched: a password that an
// operation forgot to wipe shows up in the memory of its dead locals. A
// stack filled with other bytes than zeros gives the scenario's locals
// what an uninitialised local may hold on firmware.
#pragma once

#include <ucontext.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

class ScannedStack {
 public:
  explicit ScannedStack(size_t size = 512 * 1024) : memory_(size, 0) {}

  // Runs the scenario there; whatever it throws is thrown again here.
  void run(const std::function<void()> &scenario, char fill = 0)
  {
    std::fill(memory_.begin(), memory_.end(), fill);
    scenario_ = &scenario;
    error_ = nullptr;
    getcontext(&inner_);
    inner_.uc_stack.ss_sp = memory_.data();
    inner_.uc_stack.ss_size = memory_.size();
    inner_.uc_link = &outer_;
    active() = this;
    makecontext(&inner_, &ScannedStack::trampoline, 0);
    swapcontext(&outer_, &inner_);
    active() = nullptr;
    if (error_) {
      std::rethrow_exception(error_);
    }
  }

  // Whether these bytes are anywhere on the stack.
  bool contains(const std::string &bytes) const
  {
    return !bytes.empty() &&
           std::search(memory_.begin(), memory_.end(), bytes.begin(), bytes.end()) !=
               memory_.end();
  }

  // The stack's memory, for a scan made while the scenario still runs on it.
  const char *base() const { return memory_.data(); }
  size_t size() const { return memory_.size(); }

  bool holds(const void *p, size_t size) const
  {
    const auto *b = static_cast<const char *>(p);
    return b >= memory_.data() && size <= memory_.size() &&
           b <= memory_.data() + memory_.size() - size;
  }

  // The bytes at an address on the stack, as they were left.
  std::string bytes_at(const void *p, size_t size) const
  {
    return holds(p, size) ? std::string(static_cast<const char *>(p), size) : std::string();
  }

 private:
  static ScannedStack *&active()
  {
    static ScannedStack *stack = nullptr;
    return stack;
  }

  static void trampoline()
  {
    ScannedStack *self = active();
    try {
      (*self->scenario_)();
    } catch (...) {
      // Exceptions cannot cross from one stack to the other.
      self->error_ = std::current_exception();
    }
  }

  std::vector<char> memory_;
  const std::function<void()> *scenario_ = nullptr;
  std::exception_ptr error_;
  ucontext_t inner_{};
  ucontext_t outer_{};
};
