/*
 * Makes one temporary folder on first use, deletes it through a static's destructor, and turns
 * broken properties into aborts.
 */
#include "support/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace kelvane::fuzz {
namespace {

std::filesystem::path make_scratch() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "kelvane-fuzz-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so pattern then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("kelvane fuzz: cannot make a scratch folder");
    std::abort();
  }
  // Resolves symlinks in the temporary path, so callers can compare it with other canonical paths.
  return std::filesystem::canonical(pattern);
}

struct Scratch {
  std::filesystem::path path = make_scratch();
  ~Scratch() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::filesystem::path& scratch_dir() {
  static const Scratch scratch;
  return scratch.path;
}

void property_failed(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  // abort skips static destructors, so the scratch folder stays on disk.
  std::abort();
}

}  // namespace kelvane::fuzz
