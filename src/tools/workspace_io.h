// Whole-file reads of the workspace tools, and the decoding rule
// of the bytes they read. Safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvane::tools {

// Reads a whole file into `out`. Returns false when it is larger than
// `max_bytes`; throws Error when it cannot be read.
bool read_bytes(const std::filesystem::path& path, std::string& out, std::size_t max_bytes = SIZE_MAX);

#ifndef _WIN32
// Reads an open file from its current position to the end into `out`
// (`shown` names it in errors), leaving room for `spare` more bytes.
// Returns false when it is larger than `max_bytes`; throws Error "Cannot
// read SHOWN: REASON.".
bool read_descriptor(int fd, std::string& out, std::size_t max_bytes, const std::string& shown, std::size_t spare = 0);
#endif

// The bytes as UTF-8 text, undecodable bytes dropped.
std::string decode(std::string_view bytes);

}  // namespace kelvane::tools
