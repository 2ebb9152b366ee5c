// Catching the message of an expected error in one expression.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace kelvane::testing {

// The what() of the E that `call` throws; "wrong kind: <what()>" when it
// throws another std::exception and "no error" when it returns, so a failed
// comparison shows what happened instead.
template <typename E>
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong kind: ") + e.what();
  }
  return "no error";
}

}  // namespace kelvane::testing
