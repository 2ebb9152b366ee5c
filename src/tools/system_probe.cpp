/*
 * Gathers facts about the machine into one JSON object. The workspace folder is first traced to
 * one that exists, because the platform reader measures the disk through a real path. That reader
 * returns a single struct, whose fields are copied out here, with byte counts given both raw and
 * as text. Its errors pass straight through, so the caller gets a full record or none.
 */
#include "tools/system_probe.h"

#include <cstdio>

#include "kelvane/version.h"
#include "tools/path_text.h"
#include "tools/system_probe_platform.h"

namespace kelvane::tools {

namespace fs = std::filesystem;

std::string human_size(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // 1610612736 is divided three times and prints as "1.5 GiB". The bound on the unit stops at PiB,
  // so larger sizes just grow in number.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char buffer[32];
  if (unit == 0) {
    std::snprintf(buffer, sizeof buffer, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, kUnits[unit]);
  }
  return buffer;
}

namespace {

// Tells the pointer width of this build, not of the processor: 8 bytes give "64bit".
std::string architecture_bits() { return std::to_string(sizeof(void*) * 8) + "bit"; }

// The existing folder at or above `path` (statvfs needs one that exists).
fs::path existing_ancestor(fs::path path) {
  std::error_code ec;
  // Made absolute first, so that climbing a relative path ends at a root and not at an empty path.
  path = fs::absolute(path, ec);
  while (!path.empty() && !fs::exists(path, ec) && path != path.root_path()) path = path.parent_path();
  return path;
}

}  // namespace

Json probe_local_system(const fs::path& workspace_root) {
  Json facts = Json::object();
  std::error_code ec;
  // May lie above the workspace root when that folder does not exist yet; the disk entry then
  // names this ancestor.
  const fs::path disk_path = existing_ancestor(workspace_root);
  const PlatformFacts platform = read_platform_facts(disk_path);
  facts["hostname"] = platform.hostname;
  facts["platform"] = platform.platform;
  facts["platform_release"] = platform.platform_release;
  facts["platform_label"] = platform.platform_label;
  facts["username"] = platform.username;
  facts["machine"] = platform.machine;
  facts["architecture"] = architecture_bits();
  facts["processor"] = platform.processor;
  facts["cpu_count_logical"] = platform.cpu_count_logical;
  const std::uint64_t mem_total = platform.memory_total, mem_available = platform.memory_available;
  const std::uint64_t disk_total = platform.disk_total, disk_free = platform.disk_free;
  facts["memory"] = Json{{"total_bytes", mem_total},
                         {"available_bytes", mem_available},
                         {"total_human", human_size(mem_total)},
                         {"available_human", human_size(mem_available)}};
  facts["disk"] = Json{{"path", path_text(disk_path)},
                       {"total_bytes", disk_total},
                       {"free_bytes", disk_free},
                       {"total_human", human_size(disk_total)},
                       {"free_human", human_size(disk_free)}};
  facts["workspace_root"] = path_text(workspace_root);
  facts["cwd"] = path_text(fs::current_path(ec));
  facts["network"] = Json{{"ip_addresses", platform.ip_addresses}};
  facts["runtime"] = Json{{"version", KELVANE_VERSION_TEXT}, {"executable", platform.executable}};
  return facts;
}

}  // namespace kelvane::tools
