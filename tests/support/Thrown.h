// The text of the std::logic_error that a failed check throws.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace kiv::test {

// The what() of the std::logic_error that fn throws; empty when fn returns.
template <class Fn>
std::string LogicErrorText(Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return std::string();
}

}  // namespace kiv::test
