// The system probe's facts from POSIX calls and Linux's /proc files.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "common/errors.h"
#include "common/text.h"
#include "tools/path_text.h"
#include "tools/system_probe_platform.h"

namespace kelvane::tools {

namespace fs = std::filesystem;

namespace {

// Returns the value of the first line whose trimmed text before the separator equals the key, or
// "" when the file cannot be opened or has no such line. Callers decide whether "" is an error or
// calls for a fallback.
std::string read_first_line_value(const char* file, std::string_view key, char separator) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first separator only, so later ones stay part of the value.
    const std::size_t at = line.find(separator);
    if (at == std::string::npos) continue;
    if (text::trim(std::string_view(line).substr(0, at)) == key) {
      std::string value(text::trim(std::string_view(line).substr(at + 1)));
      // Strips the quotes that os-release puts around values. The size check keeps a lone quote
      // from counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return "";
}

std::uint64_t meminfo_bytes(std::string_view key) {
  const std::string value = read_first_line_value("/proc/meminfo", key, ':');
  // An unreadable file and a missing key both end here, as both give "".
  if (value.empty()) throw Error("The system probe could not read " + std::string(key) + " from /proc/meminfo.");
  // stoull stops at the blank before the unit: "16384 kB" gives 16384, then 16777216 bytes.
  return std::stoull(value) * 1024;  // reported in kB
}

// Addresses are optional: a failed listing gives an empty list, not an error.
std::vector<std::string> ip_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, which must be ruled out before its
    // family is read.
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char buffer[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      inet_ntop(AF_INET, &address->sin_addr, buffer, sizeof buffer);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&address->sin6_addr)) continue;
      inet_ntop(AF_INET6, &address->sin6_addr, buffer, sizeof buffer);
    } else {
      continue;
    }
    // The buffer stays empty when the conversion failed. An address found twice is kept once, in
    // the order first met.
    if (buffer[0] != '\0' && std::find(out.begin(), out.end(), buffer) == out.end()) out.emplace_back(buffer);
  }
  freeifaddrs(list);
  return out;
}

std::string user_name() {
  // Asks for the effective user. An account without a passwd entry, as can happen in containers,
  // falls to USER and then to the bare number.
  if (const passwd* entry = getpwuid(geteuid()); entry != nullptr && entry->pw_name != nullptr) return entry->pw_name;
  if (const char* user = std::getenv("USER")) return user;
  return std::to_string(geteuid());
}

std::string executable_path() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path_text(self);
}

}  // namespace

PlatformFacts read_platform_facts(const fs::path& disk_path) {
  utsname names{};
  if (uname(&names) != 0) throw Error("The system probe could not read uname.");
  // One byte less than the zeroed buffer is offered, so a name that fills it still ends in a null.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) throw Error("The system probe could not read the host name.");
  std::string label = read_first_line_value("/etc/os-release", "PRETTY_NAME", '=');
  if (label.empty()) label = std::string(names.sysname) + " " + names.release;
  // Some architectures list no "model name" in cpuinfo; the machine name stands in.
  std::string processor = read_first_line_value("/proc/cpuinfo", "model name", ':');
  if (processor.empty()) processor = names.machine;
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 1) throw Error("The system probe could not count the processors.");
  struct statvfs disk {};
  if (statvfs(disk_path.c_str(), &disk) != 0) {
    throw Error("The system probe could not read the free space of " + path_text(disk_path) + ".");
  }
  PlatformFacts facts;
  facts.hostname = host;
  facts.platform = names.sysname;
  facts.platform_release = names.release;
  facts.platform_label = label;
  facts.username = user_name();
  facts.machine = names.machine;
  facts.processor = processor;
  facts.cpu_count_logical = cpus;
  facts.memory_total = meminfo_bytes("MemTotal");
  facts.memory_available = meminfo_bytes("MemAvailable");
  // f_blocks counts units of f_frsize, not f_bsize. Widening before the multiplication keeps the
  // product in 64 bits where the field is narrower.
  facts.disk_total = static_cast<std::uint64_t>(disk.f_blocks) * disk.f_frsize;
  // f_bavail leaves out blocks reserved for the superuser, so this is what ordinary users can
  // still fill.
  facts.disk_free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
  facts.ip_addresses = ip_addresses();
  facts.executable = executable_path();
  return facts;
}

}  // namespace kelvane::tools
