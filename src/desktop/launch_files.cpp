/*
 * Hands the running desktop's address and token to other processes of the same user through small
 * private files. Each entry point starts from launch_dir, which creates or checks the folder, so
 * even a read may create it. Writes go through write_private, and reads accept the launch file
 * only when address and token are both strings. Redirect pages have random names and are cleared
 * by age when the next one is written.
 */
#include "desktop/launch_files.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/private_files.h"
#include "common/user_dirs.h"
#include "desktop/diagnostics_log.h"

namespace kelvane::desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLaunchFileName = "desktop.json";
// A redirect page is used within seconds of being written.
constexpr auto kRedirectFileLifetime = std::chrono::minutes(5);

FileWriteOptions private_file() {
  FileWriteOptions options;
  options.mode = 0600;
  return options;
}

void write_private(const fs::path& file, const std::string& content) {
  write_file_atomically(file, content, private_file());
  // A file replaced in place keeps its old mode; an old one may be open.
  for (const std::string& warning : ensure_private_file(file)) log_event(warning);
}

// Only characters an address of ours holds, so the page needs no escaping
// beyond refusing anything else.
bool plain_url(const std::string& url) {
  for (const char c : url) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view(":/.-_#=[]%?&").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  // An empty string passes the loop untouched, so it is refused here.
  return !url.empty();
}

void remove_stale_redirects(const fs::path& dir) {
  std::error_code ec;
  const auto cutoff = fs::file_time_type::clock::now() - kRedirectFileLifetime;
  // A folder that cannot be opened gives an end iterator, so the loop does not run and writing the
  // new page goes on.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("open-", 0) != 0 || entry.path().extension() != ".html") continue;
    std::error_code time_ec;
    // On failure last_write_time returns the smallest time, which would look stale; time_ec is
    // tested so that such a file is kept.
    if (fs::last_write_time(entry.path(), time_ec) < cutoff && !time_ec) fs::remove(entry.path(), time_ec);
  }
}

}  // namespace

fs::path launch_dir() {
  fs::path dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
    std::error_code ec;
    // A variable that names no existing folder counts as unset, and the state folder is used.
    if (fs::is_directory(runtime, ec)) dir = fs::path(runtime) / "kelvane";
  }
  if (dir.empty()) dir = kelvane_state_dir() / "run";
  std::error_code ec;
  // Only the parents are made here. The last folder is left to mkdir, which gives it mode 0700
  // from the start; an error here shows up as a failing mkdir.
  fs::create_directories(dir.parent_path(), ec);
#ifndef _WIN32
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error("Cannot create the launch folder " + dir.string() + ".");
  }
  // The folder itself must be 0700: ensure_private_file judges a file's
  // folder only for writes by others.
  struct stat info {};
  // lstat does not follow links, so a symbolic link standing in the folder's place fails S_ISDIR
  // and is refused, whatever it points to.
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw PermissionError(dir.string() + " is not a folder of this user.");
  }
  if (info.st_uid != ::geteuid()) throw PermissionError(dir.string() + " is readable by other users.");
  // The mask picks the group and other bits: 0755 & 077 is 055, so the folder is tightened, while
  // 0700 & 077 is 0 and needs nothing. The owner check comes first because an ordinary user may
  // change the mode only of their own folder.
  if ((info.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
#else
  fs::create_directories(dir);
#endif
  return dir;
}

void write_launch_file(const LaunchRecord& record) {
  const Json content{{"address", record.address}, {"token", record.token}, {"pid", record.pid}};
  write_private(launch_dir() / kLaunchFileName, json::dump_pretty(content) + "\n");
}

std::optional<LaunchRecord> read_launch_file() {
  const fs::path file = launch_dir() / kLaunchFileName;
  for (const std::string& warning : ensure_private_file(file)) log_event(warning);
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object() || !value.contains("address") || !value["address"].is_string() || !value.contains("token") ||
      !value["token"].is_string()) {
    return std::nullopt;
  }
  LaunchRecord record;
  record.address = value["address"];
  record.token = value["token"];
  // The pid is optional: a file without one still gives a record, with pid 0.
  record.pid = value.value("pid", 0LL);
  return record;
}

void remove_launch_file(const std::string& address) {
  const auto current = read_launch_file();
  // A desktop that started later has put its own address in the file. When the earlier one stops,
  // the addresses differ and the newer record stays.
  if (!current || current->address != address) return;
  std::error_code ec;
  fs::remove(launch_dir() / kLaunchFileName, ec);
}

fs::path write_redirect_file(const std::string& url) {
  // The url is pasted into the page unescaped, inside a quoted attribute, so this check must come
  // before the page is built.
  if (!plain_url(url)) throw InvalidArgument("Not a desktop address: " + url);
  const fs::path dir = launch_dir();
  remove_stale_redirects(dir);
  const fs::path file = dir / ("open-" + crypto::to_hex(crypto::random_bytes(8)) + ".html");
  write_private(file,
                "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
                "<meta http-equiv=\"refresh\" content=\"0; url=" +
                    url +
                    "\"><title>KELVANE Desktop</title></head><body><p>Opening KELVANE Desktop…</p></body></html>\n");
  return file;
}

}  // namespace kelvane::desktop
