// The exception hierarchy every component throws: the library's public
// one (kelvane/errors.h), which embedding programs catch, and the helpers
// the components share.
//
// Each type is one kind of failure the system distinguishes; the message is
// the user-facing text. The recovery manager decides by type (never by
// parsing messages), so throw the narrowest kind that fits.
#pragma once

#include <exception>
#include <string>

#include "kelvane/errors.h"

namespace kelvane {

// The message of the exception `error` holds: what() of a std::exception,
// "unknown error" for anything else. `error` must not be null.
std::string error_message(const std::exception_ptr& error);

}  // namespace kelvane
