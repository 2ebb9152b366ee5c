// The system probe's facts from Windows system calls and the registry.
// Built on Windows only.
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <lmcons.h>
#pragma comment(lib, "iphlpapi.lib")
#pragma comment(lib, "ws2_32.lib")

#include <utility>

#include "common/errors.h"
#include "common/text.h"
#include "tools/path_text.h"
#include "tools/system_probe_platform.h"

namespace kelvane::tools {

namespace fs = std::filesystem;

PlatformFacts read_platform_facts(const fs::path& disk_path) {
  wchar_t host[256] = {};
  DWORD host_size = 256;
  GetComputerNameExW(ComputerNameDnsHostname, host, &host_size);
  // Converts UTF-16 to UTF-8 in two calls, the first only measuring the length. The length passed
  // excludes the terminator, so none ends up in the result. Empty text returns early because the
  // API rejects a zero length.
  auto narrow = [](const std::wstring& wide) {
    if (wide.empty()) return std::string();
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
    return out;
  };
  OSVERSIONINFOEXW version{};
  // The size field tells the call which version of the structure it is filling, so it must be set
  // first.
  version.dwOSVersionInfoSize = sizeof version;
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  // Looked up at run time in ntdll, which every process has loaded. RtlGetVersion reports the real
  // version, where GetVersionEx may answer according to the program's manifest. If the lookup
  // fails, the zeroed fields give "0.0.0".
  if (auto fn = reinterpret_cast<RtlGetVersionFn>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion"))) {
    fn(&version);
  }
  const std::string release = std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) +
                              "." + std::to_string(version.dwBuildNumber);
  SYSTEM_INFO info{};
  // The native variant describes the real machine even to a 32-bit build running on 64-bit
  // Windows.
  GetNativeSystemInfo(&info);
  std::string machine = info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? "AMD64"
                        : info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "ARM64"
                        : info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL ? "x86"
                                                                                      : "unknown";
  wchar_t user[UNLEN + 1] = {};
  DWORD user_size = UNLEN + 1;
  GetUserNameW(user, &user_size);
  // Stays the architecture name unless the registry read below succeeds.
  std::string processor = machine;
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    wchar_t name[256] = {};
    // Counted in bytes, not characters, as the registry expects: 256 wide characters make 512 on
    // Windows.
    DWORD name_size = sizeof name;
    if (RegQueryValueExW(key, L"ProcessorNameString", nullptr, nullptr, reinterpret_cast<LPBYTE>(name), &name_size) ==
        ERROR_SUCCESS) {
      // Trimmed because processor names can come padded with blanks.
      processor = std::string(text::trim(narrow(name)));
    }
    RegCloseKey(key);
  }
  MEMORYSTATUSEX memory{};
  // GlobalMemoryStatusEx fails unless this length is set beforehand.
  memory.dwLength = sizeof memory;
  if (!GlobalMemoryStatusEx(&memory)) throw Error("The system probe could not read the memory status.");
  ULARGE_INTEGER free_bytes{}, total_bytes{};
  // The first result is the space available to the calling user, which quotas can make smaller
  // than the disk's free space; the last, unused one would be the latter.
  if (!GetDiskFreeSpaceExW(disk_path.wstring().c_str(), &free_bytes, &total_bytes, nullptr)) {
    throw Error("The system probe could not read the free space of " + path_text(disk_path) + ".");
  }
  std::vector<std::string> addresses;
  ULONG buffer_size = 16 * 1024;
  // The call writes a linked list of adapters into this buffer, with pointers into the same
  // memory, so it must neither move nor be freed before the loops end.
  std::vector<unsigned char> buffer(buffer_size);
  auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  // AF_UNSPEC asks for IPv4 and IPv6 together. Any result but NO_ERROR leaves the address list
  // empty instead of failing the probe.
  if (GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr, adapters,
                           &buffer_size) == NO_ERROR) {
    for (auto* adapter = adapters; adapter != nullptr; adapter = adapter->Next) {
      if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
      for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
        char text_address[INET6_ADDRSTRLEN] = {};
        DWORD length = sizeof text_address;
        // The length goes in as the buffer's size and comes back as the length written, so it is
        // reset for each address. One that cannot be converted is left out.
        if (WSAAddressToStringA(unicast->Address.lpSockaddr, unicast->Address.iSockaddrLength, nullptr, text_address,
                                &length) == 0) {
          addresses.emplace_back(text_address);
        }
      }
    }
  }
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  PlatformFacts facts;
  facts.hostname = narrow(host);
  facts.platform = "Windows";
  facts.platform_release = release;
  facts.platform_label = "Windows " + release;
  facts.username = narrow(user);
  facts.machine = machine;
  facts.processor = processor;
  facts.cpu_count_logical = static_cast<long long>(info.dwNumberOfProcessors);
  facts.memory_total = memory.ullTotalPhys;
  facts.memory_available = memory.ullAvailPhys;
  facts.disk_total = total_bytes.QuadPart;
  facts.disk_free = free_bytes.QuadPart;
  facts.ip_addresses = std::move(addresses);
  facts.executable = narrow(exe);
  return facts;
}

}  // namespace kelvane::tools
