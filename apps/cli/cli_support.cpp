#include "cli/cli_support.h"

#include <iostream>
#include <iterator>

namespace kelvane::cli {

std::string read_text_argument(const std::string& argument) {
  if (argument != "-") return argument;
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

void print_json(const Json& value) { std::cout << json::dump_pretty(value) << '\n'; }

}  // namespace kelvane::cli
