#include "tools/system_probe.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>

#include "common/errors.h"
#include "common/text.h"
#include "kelvane/version.h"
#include "tools/path_text.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <lmcons.h>
#pragma comment(lib, "iphlpapi.lib")
#pragma comment(lib, "ws2_32.lib")
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

namespace kelvane::tools {

namespace fs = std::filesystem;

std::string human_size(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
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

std::string architecture_bits() { return std::to_string(sizeof(void*) * 8) + "bit"; }

// The existing folder at or above `path` (statvfs needs one that exists).
fs::path existing_ancestor(fs::path path) {
  std::error_code ec;
  path = fs::absolute(path, ec);
  while (!path.empty() && !fs::exists(path, ec) && path != path.root_path()) path = path.parent_path();
  return path;
}

#ifndef _WIN32

std::string read_first_line_value(const char* file, std::string_view key, char separator) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t at = line.find(separator);
    if (at == std::string::npos) continue;
    if (text::trim(std::string_view(line).substr(0, at)) == key) {
      std::string value(text::trim(std::string_view(line).substr(at + 1)));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return "";
}

std::uint64_t meminfo_bytes(std::string_view key) {
  const std::string value = read_first_line_value("/proc/meminfo", key, ':');
  if (value.empty()) throw Error("The system probe could not read " + std::string(key) + " from /proc/meminfo.");
  return std::stoull(value) * 1024;  // reported in kB
}

std::vector<std::string> ip_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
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
    if (buffer[0] != '\0' && std::find(out.begin(), out.end(), buffer) == out.end()) out.emplace_back(buffer);
  }
  freeifaddrs(list);
  return out;
}

std::string user_name() {
  if (const passwd* entry = getpwuid(geteuid()); entry != nullptr && entry->pw_name != nullptr) return entry->pw_name;
  if (const char* user = std::getenv("USER")) return user;
  return std::to_string(geteuid());
}

std::string executable_path() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path_text(self);
}

#endif

}  // namespace

Json probe_local_system(const fs::path& workspace_root) {
  Json facts = Json::object();
  std::error_code ec;
  const fs::path disk_path = existing_ancestor(workspace_root);
#ifdef _WIN32
  wchar_t host[256] = {};
  DWORD host_size = 256;
  GetComputerNameExW(ComputerNameDnsHostname, host, &host_size);
  auto narrow = [](const std::wstring& wide) {
    if (wide.empty()) return std::string();
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
    return out;
  };
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof version;
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  if (auto fn = reinterpret_cast<RtlGetVersionFn>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion"))) {
    fn(&version);
  }
  const std::string release = std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) +
                              "." + std::to_string(version.dwBuildNumber);
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  std::string machine = info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? "AMD64"
                        : info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "ARM64"
                        : info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL ? "x86"
                                                                                      : "unknown";
  wchar_t user[UNLEN + 1] = {};
  DWORD user_size = UNLEN + 1;
  GetUserNameW(user, &user_size);
  std::string processor = machine;
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    wchar_t name[256] = {};
    DWORD name_size = sizeof name;
    if (RegQueryValueExW(key, L"ProcessorNameString", nullptr, nullptr, reinterpret_cast<LPBYTE>(name), &name_size) ==
        ERROR_SUCCESS) {
      processor = std::string(text::trim(narrow(name)));
    }
    RegCloseKey(key);
  }
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  if (!GlobalMemoryStatusEx(&memory)) throw Error("The system probe could not read the memory status.");
  ULARGE_INTEGER free_bytes{}, total_bytes{};
  if (!GetDiskFreeSpaceExW(disk_path.wstring().c_str(), &free_bytes, &total_bytes, nullptr)) {
    throw Error("The system probe could not read the free space of " + path_text(disk_path) + ".");
  }
  std::vector<std::string> addresses;
  ULONG buffer_size = 16 * 1024;
  std::vector<unsigned char> buffer(buffer_size);
  auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  if (GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr, adapters,
                           &buffer_size) == NO_ERROR) {
    for (auto* adapter = adapters; adapter != nullptr; adapter = adapter->Next) {
      if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
      for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
        char text_address[INET6_ADDRSTRLEN] = {};
        DWORD length = sizeof text_address;
        if (WSAAddressToStringA(unicast->Address.lpSockaddr, unicast->Address.iSockaddrLength, nullptr, text_address,
                                &length) == 0) {
          addresses.emplace_back(text_address);
        }
      }
    }
  }
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  facts["hostname"] = narrow(host);
  facts["platform"] = "Windows";
  facts["platform_release"] = release;
  facts["platform_label"] = "Windows " + release;
  facts["username"] = narrow(user);
  facts["machine"] = machine;
  facts["architecture"] = architecture_bits();
  facts["processor"] = processor;
  facts["cpu_count_logical"] = static_cast<int>(info.dwNumberOfProcessors);
  const std::uint64_t mem_total = memory.ullTotalPhys, mem_available = memory.ullAvailPhys;
  const std::uint64_t disk_total = total_bytes.QuadPart, disk_free = free_bytes.QuadPart;
  const std::string executable = narrow(exe);
#else
  utsname names{};
  if (uname(&names) != 0) throw Error("The system probe could not read uname.");
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) throw Error("The system probe could not read the host name.");
  std::string label = read_first_line_value("/etc/os-release", "PRETTY_NAME", '=');
  if (label.empty()) label = std::string(names.sysname) + " " + names.release;
  std::string processor = read_first_line_value("/proc/cpuinfo", "model name", ':');
  if (processor.empty()) processor = names.machine;
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 1) throw Error("The system probe could not count the processors.");
  struct statvfs disk {};
  if (statvfs(disk_path.c_str(), &disk) != 0) {
    throw Error("The system probe could not read the free space of " + path_text(disk_path) + ".");
  }
  facts["hostname"] = host;
  facts["platform"] = names.sysname;
  facts["platform_release"] = names.release;
  facts["platform_label"] = label;
  facts["username"] = user_name();
  facts["machine"] = names.machine;
  facts["architecture"] = architecture_bits();
  facts["processor"] = processor;
  facts["cpu_count_logical"] = cpus;
  const std::uint64_t mem_total = meminfo_bytes("MemTotal"), mem_available = meminfo_bytes("MemAvailable");
  const std::uint64_t disk_total = static_cast<std::uint64_t>(disk.f_blocks) * disk.f_frsize;
  const std::uint64_t disk_free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
  const std::vector<std::string> addresses = ip_addresses();
  const std::string executable = executable_path();
#endif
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
  facts["network"] = Json{{"ip_addresses", addresses}};
  facts["runtime"] = Json{{"version", KELVANE_VERSION_TEXT}, {"executable", executable}};
  return facts;
}

}  // namespace kelvane::tools
