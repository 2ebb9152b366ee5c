/*
 * Reads and rewrites the JSON file of per-provider usage records. Reading takes no lock and turns
 * trouble into missing records, while an update throws and holds the lock from its read through
 * its rewrite. An update goes in a fixed order: folders, lock, read, set a damaged file aside,
 * apply the caller's change, make sure the file exists, replace it. Records pass between JSON and
 * StoredQuota through one pair of converters, which must agree on the key names.
 */
#include "models/quota_store.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/json.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelvane::models {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const fs::path& path, const std::string& what) {
  throw Error("Quota file " + path.string() + ": " + what + ".");
}

// Creates each missing folder of `folder` with mode 0700.
void create_private_folders(const fs::path& folder) {
  // Recursion ends at an empty parent, as for a bare relative file name, or at the first folder
  // that exists. Parents are thus made before children.
  if (folder.empty()) return;
  std::error_code ec;
  if (fs::exists(folder, ec)) return;
  create_private_folders(folder.parent_path());
#ifdef _WIN32
  fs::create_directory(folder, ec);
  if (ec) fail(folder, "cannot create folder: " + ec.message());
#else
  // EEXIST is accepted because another process may create the folder between the check above and
  // this call.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    fail(folder, std::string("cannot create folder: ") + std::strerror(errno));
  }
#endif
}

// Holds an exclusive lock on <file>.lock for its lifetime.
class FileLock {
 public:
  // Blocks until the lock is free. If the constructor throws, the destructor does not run, so each
  // failure after the open must close the handle itself.
  explicit FileLock(const fs::path& data_file) {
    const fs::path lock_path = data_file.string() + ".lock";
#ifdef _WIN32
    // The share flags let other processes open the lock file while it is held, so they wait in
    // LockFileEx and do not fail here.
    handle_ = CreateFileW(lock_path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) fail(data_file, "cannot open its lock file");
    // A zeroed OVERLAPPED starts the range at offset 0, and the two MAXDWORD halves give its
    // length. The destructor must unlock the same range.
    OVERLAPPED overlapped{};
    if (!LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &overlapped)) {
      CloseHandle(handle_);
      fail(data_file, "cannot lock it");
    }
#else
    // The lock sits on a separate file because the data file is replaced by each rewrite, and a
    // lock on the old one would not hold back a process opening the new one. O_CLOEXEC keeps the
    // descriptor out of programs this process starts.
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) fail(data_file, std::string("cannot open its lock file: ") + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      // A signal can interrupt the wait without any real failure, so the lock is asked for again.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the cause is saved for the message first.
      const int saved = errno;
      ::close(fd_);
      fail(data_file, std::string("cannot lock it: ") + std::strerror(saved));
    }
#endif
  }
  ~FileLock() {
#ifdef _WIN32
    OVERLAPPED overlapped{};
    UnlockFileEx(handle_, 0, MAXDWORD, MAXDWORD, &overlapped);
    CloseHandle(handle_);
#else
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
#endif
  }
  // A copy would unlock and close the same handle a second time.
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

// The file's object, or an empty object when it is missing or not an
// object; `damaged` tells the latter apart (a file that holds something
// else than the quota object).
Json read_document(const fs::path& path, bool* damaged = nullptr) {
  // Cleared first so that the early returns below leave the caller's flag false.
  if (damaged) *damaged = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Json::object();
  std::ostringstream content;
  content << in.rdbuf();
  // With exceptions off, broken text gives a discarded value, which is not an object. Broken text
  // and valid JSON of another kind, such as [1], therefore take the same path below.
  Json document = Json::parse(content.str(), nullptr, /*allow_exceptions=*/false);
  if (document.is_object()) return document;
  // An empty file is one a first write never filled: nothing to keep.
  if (damaged) *damaged = content.str().find_first_not_of(" \t\r\n") != std::string::npos;
  return Json::object();
}

// Moves a damaged quota file aside (never silently replaced: the user may
// want what it held) and says so.
void keep_damaged(const fs::path& path) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char stamp[32];
  // The format gives 16 characters for a four-digit year, which fits the buffer, and has no
  // colons, which Windows forbids in file names.
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const fs::path kept = path.string() + ".broken-" + stamp;
  std::error_code ec;
  fs::rename(path, kept, ec);
  // Throwing here stops the update before its rewrite, so the damaged content stays where it was.
  if (ec) fail(path, "it is damaged and could not be kept aside: " + ec.message());
  logging::channel("kelvane.quota")
      ->warn("The quota file {} was damaged; it was kept as {} and quota counting starts afresh.", path.string(),
             kept.string());
}

// Converts one entry. Both counters and next_reset must be present and numeric, otherwise the
// whole entry counts as absent; the other fields fall back to false or 0.
std::optional<StoredQuota> record_of(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto integer = [&](const char* key) -> std::optional<long long> {
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_number()) return std::nullopt;
    // A count written as a real number is cut towards zero: 12.9 reads as 12.
    return it->is_number_integer() ? it->get<long long>() : static_cast<long long>(it->get<double>());
  };
  const auto real = [&](const char* key) -> std::optional<double> {
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  const auto tokens = integer("tokens_used");
  const auto requests = integer("requests_used");
  const auto next_reset = real("next_reset");
  if (!tokens || !requests || !next_reset) return std::nullopt;
  StoredQuota quota;
  quota.tokens_used = *tokens;
  quota.requests_used = *requests;
  quota.next_reset = *next_reset;
  const auto exhausted = entry.find("exhausted");
  // The type is checked before get<bool>, which would throw on a text or number; such a value
  // reads as not exhausted.
  quota.exhausted = exhausted != entry.end() && exhausted->is_boolean() && exhausted->get<bool>();
  quota.last_checked = real("last_checked").value_or(0.0);
  quota.rate_limited_until = real("rate_limited_until").value_or(0.0);
  return quota;
}

Json json_of(const StoredQuota& quota) {
  Json entry = Json::object();
  entry["tokens_used"] = quota.tokens_used;
  entry["requests_used"] = quota.requests_used;
  entry["next_reset"] = quota.next_reset;
  entry["exhausted"] = quota.exhausted;
  entry["last_checked"] = quota.last_checked;
  // Leaving out a zero loses nothing, since record_of reads a missing key as 0.
  if (quota.rate_limited_until > 0.0) entry["rate_limited_until"] = quota.rate_limited_until;
  return entry;
}

// Makes sure the file exists before its first rewrite, so it is born
// private (a rewrite keeps the mode the file has).
void create_private_file(const fs::path& path) {
#ifdef _WIN32
  std::ofstream(path, std::ios::app | std::ios::binary).close();
#else
  // Without O_TRUNC an existing file keeps its content. O_NOFOLLOW makes the open fail if the last
  // part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail(path, std::string("cannot create it: ") + std::strerror(errno));
  ::close(fd);
#endif
}

}  // namespace

QuotaStore::QuotaStore(fs::path path) : path_(std::move(path)) {}

std::optional<fs::path> QuotaStore::default_path() {
#ifdef _WIN32
  const char* home = std::getenv("USERPROFILE");
#else
  const char* home = std::getenv("HOME");
#endif
  // An empty variable counts as unset; otherwise the path would become relative to the working
  // folder.
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home) / ".kelvane" / "quota.json";
}

std::map<std::string, StoredQuota> QuotaStore::load() const {
  std::map<std::string, StoredQuota> out;
  try {
    // No damage flag is passed, so loading leaves a damaged file in place; the next update moves
    // it aside.
    const Json document = read_document(path_);
    for (const auto& [provider, entry] : document.items()) {
      if (auto quota = record_of(entry)) out.emplace(provider, *quota);
    }
  } catch (const std::exception&) {
    out.clear();  // an unreadable file reads as empty
  }
  return out;
}

StoredQuota QuotaStore::update(const std::string& provider,
                               const std::function<StoredQuota(std::optional<StoredQuota>)>& change) const {
  // The lock file lives in this folder, so the folder must exist before the lock is opened.
  create_private_folders(path_.parent_path());
  const FileLock lock(path_);
  bool damaged = false;
  Json document = read_document(path_, &damaged);
  if (damaged) keep_damaged(path_);
  const auto it = document.find(provider);
  // `change` runs with the lock held, so it must not call update on the same file: the second lock
  // would wait for the first forever. If it throws, the rewrite is skipped and the lock released.
  // A malformed record reaches it as nullopt.
  const StoredQuota updated = change(it == document.end() ? std::nullopt : record_of(*it));
  // Only this provider's entry is rebuilt, which drops keys json_of does not write. Other entries
  // go back as they were read, even malformed ones.
  document[provider] = json_of(updated);
  create_private_file(path_);
  write_file_atomically(path_, json::dump_pretty(document) + "\n");
  return updated;
}

}  // namespace kelvane::models
