/*
 * Turns a stored exception into text by rethrowing it and catching by type.
 */
#include "common/errors.h"

namespace kelvane {

std::string error_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace kelvane
