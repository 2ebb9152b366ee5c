// Helpers shared by the fuzz targets: the input as text, a scratch folder
// that lives as long as the process, and a loud failure for a broken
// property (abort, so libFuzzer and the replay both stop on it).
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kelvane::fuzz {

// The fuzzer's bytes as a string view (no copy).
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A fresh folder under the system temporary folder, made on the first call
// and removed with its contents when the process exits. Not thread-safe (the
// fuzz targets run one input at a time).
const std::filesystem::path& scratch_dir();

// Prints "property broken: <what>" and the input's size to stderr, then
// aborts. Never returns.
[[noreturn]] void property_failed(std::string_view what, std::string_view detail = {});

// Calls property_failed when `condition` is false.
inline void require(bool condition, std::string_view what, std::string_view detail = {}) {
  if (!condition) property_failed(what, detail);
}

}  // namespace kelvane::fuzz
