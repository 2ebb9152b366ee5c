// What the platform's own calls tell the system probe. One implementation
// per platform: system_probe_posix.cpp and system_probe_windows.cpp (the
// build compiles the one of its platform).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvane::tools {

struct PlatformFacts {
  std::string hostname;
  std::string platform;          // "Linux", "Windows", ...
  std::string platform_release;  // kernel or Windows version
  std::string platform_label;    // the distribution or edition name
  std::string username;
  std::string machine;  // "x86_64", "AMD64", ...
  std::string processor;
  long long cpu_count_logical = 0;
  std::uint64_t memory_total = 0;
  std::uint64_t memory_available = 0;
  std::uint64_t disk_total = 0;  // of the disk holding the given folder
  std::uint64_t disk_free = 0;
  std::vector<std::string> ip_addresses;  // non-loopback
  std::string executable;                 // this program's path; empty when unknown
};

// Reads the facts, the disk's of `disk_path` (an existing folder). Throws
// Error when a required fact cannot be read. Thread-safe.
PlatformFacts read_platform_facts(const std::filesystem::path& disk_path);

}  // namespace kelvane::tools
