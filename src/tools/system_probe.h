// The local-system probe: read-only facts about this machine and this
// program, for the system-inspector skill.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json.h"

namespace kelvane::tools {

// Facts, in this order: hostname, platform ("Linux", "Windows", ...),
// platform_release, platform_label (the distribution or edition name),
// username, machine ("x86_64"), architecture ("64bit"), processor,
// cpu_count_logical, memory {total_bytes, available_bytes, total_human,
// available_human}, disk {path, total_bytes, free_bytes, total_human,
// free_human} of the disk holding `workspace_root`, workspace_root, cwd,
// network {ip_addresses: non-loopback addresses}, runtime {version,
// executable}. Linux reads uname, /proc/meminfo, /proc/cpuinfo, sysconf,
// statvfs and getifaddrs; Windows its system calls. Throws Error when a
// required fact cannot be read. Thread-safe.
Json probe_local_system(const std::filesystem::path& workspace_root);

// Sizes for people, in binary units with one decimal: "512 B", "1.5 KiB",
// "15.6 GiB".
std::string human_size(std::uint64_t bytes);

}  // namespace kelvane::tools
