// The consumer's own error header, under a name KELVANE's own tree uses too.
#pragma once

#include <string>

namespace consumer {

inline std::string describe(const std::string& what) { return "consumer: " + what; }

}  // namespace consumer
