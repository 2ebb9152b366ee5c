// QuotaStore: each provider's quota usage and reset moment in one JSON file
// shared by every process of the user (by default ~/.kelvane/quota.json),
// so separate asks, missions and `kelvane quota` see the same figures.
//
// The file is an object: provider name -> {tokens_used, requests_used,
// next_reset, exhausted, last_checked[, rate_limited_until]}. It is created with mode 0600 in a
// 0700 folder and replaced whole on every change, so a reader always sees a
// complete file. Changes run read-modify-write under an exclusive lock on a
// lock file beside it (flock; LockFileEx on Windows), so concurrent processes
// and separate store objects lose no update.
//
// Thread-safety: every member may be called from several threads; the file
// lock serialises writers across objects and processes.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kelvane::models {

// One provider's usage as the file keeps it.
struct StoredQuota {
  long long tokens_used = 0;
  long long requests_used = 0;
  double next_reset = 0.0;  // UNIX seconds
  bool exhausted = false;
  double last_checked = 0.0;  // UNIX seconds
  // UNIX seconds until which the provider asked to be left alone (its
  // Retry-After); 0: it did not. Stored only when set.
  double rate_limited_until = 0.0;
};

class QuotaStore {
 public:
  // The store over the file `path` (nothing is touched until the first update).
  explicit QuotaStore(std::filesystem::path path);

  // $HOME/.kelvane/quota.json (USERPROFILE on Windows), or nullopt when the
  // home folder is not known.
  static std::optional<std::filesystem::path> default_path();

  const std::filesystem::path& path() const { return path_; }

  // Every stored record. A missing file gives an empty map; a file that is
  // not a JSON object, and entries that are not records, read as absent.
  // Never throws.
  std::map<std::string, StoredQuota> load() const;

  // Under the exclusive lock: reads the provider's record (nullopt when it
  // has none), stores what `change` returns for it and returns that. Creates
  // the folder (0700) and the file (0600) when missing. Throws Error naming
  // the file when it cannot be locked or written; the file is then unchanged.
  StoredQuota update(const std::string& provider,
                     const std::function<StoredQuota(std::optional<StoredQuota>)>& change) const;

 private:
  const std::filesystem::path path_;
};

}  // namespace kelvane::models
