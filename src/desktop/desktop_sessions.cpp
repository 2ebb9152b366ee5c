/*
 * Keeps a table from the hash of a session id to the portal token it stands for, and mirrors the
 * signed-in entries to a file. The constructor fills the table from that file; afterwards lookups
 * read memory only and a save rewrites the whole file. A device sign-in runs through open without
 * a token, bind_device, started_device and then complete, which turns the pending entry into a
 * signed-in one. The public methods hash the id they are given and hold the mutex while they use
 * the table; the helpers ending in _locked rely on that.
 */
#include "desktop/desktop_sessions.h"

#include <fstream>
#include <iterator>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/private_files.h"
#include "desktop/diagnostics_log.h"

namespace kelvane::desktop {
namespace {

namespace fs = std::filesystem;

// Sign-ins are few; the oldest go first past this many.
constexpr std::size_t kMaxSessions = 256;

std::string key_of(const std::string& session_id) { return crypto::sha256_hex(session_id); }

}  // namespace

DesktopSessions::DesktopSessions(std::optional<fs::path> file) : file_(std::move(file)) {
  if (!file_) return;
  for (const std::string& warning : ensure_private_file(*file_)) log_event(warning);
  std::ifstream in(*file_, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions off, broken JSON comes back as a discarded value, which is not an object, so
  // the next check leaves the table empty instead of failing the start.
  const Json saved = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!saved.is_object() || !saved.contains("sessions") || !saved["sessions"].is_object()) return;
  for (auto it = saved["sessions"].begin(); it != saved["sessions"].end(); ++it) {
    if (it.value().is_string() && !it.value().get<std::string>().empty()) {
      // The file's keys are hashes already and must not be hashed again. It holds no ages, so
      // loaded entries are numbered in file order and all count as older than sessions opened
      // later.
      entries_[it.key()] = Entry{it.value().get<std::string>(), "", next_order_++};
    }
  }
}

std::string DesktopSessions::open(const std::optional<std::string>& portal_token) {
  const std::string id = "session-" + crypto::to_hex(crypto::random_bytes(24));
  const MutexLock lock(mutex_);
  entries_[key_of(id)] = Entry{portal_token.value_or(""), "", next_order_++};
  trim_locked();
  if (portal_token) save_locked();
  return id;
}

std::optional<std::string> DesktopSessions::portal_token(const std::string& session_id) const {
  const MutexLock lock(mutex_);
  const auto it = entries_.find(key_of(session_id));
  if (it == entries_.end() || it->second.portal_token.empty()) return std::nullopt;
  return it->second.portal_token;
}

void DesktopSessions::close(const std::string& session_id) {
  const MutexLock lock(mutex_);
  if (entries_.erase(key_of(session_id)) > 0) save_locked();
}

void DesktopSessions::bind_device(const std::string& session_id, const std::string& device_code) {
  const MutexLock lock(mutex_);
  const auto it = entries_.find(key_of(session_id));
  if (it != entries_.end()) it->second.device_code = device_code;
}

bool DesktopSessions::started_device(const std::string& session_id, const std::string& device_code) const {
  const MutexLock lock(mutex_);
  const auto it = entries_.find(key_of(session_id));
  // A session that bound no device has an empty device_code, which would equal an empty argument;
  // the empty() test refuses that match.
  return it != entries_.end() && !device_code.empty() &&
         crypto::constant_time_equal(it->second.device_code, device_code);
}

void DesktopSessions::complete(const std::string& session_id, const std::string& portal_token) {
  const MutexLock lock(mutex_);
  const auto it = entries_.find(key_of(session_id));
  if (it == entries_.end()) return;
  it->second.portal_token = portal_token;
  // With the code gone, started_device answers false for this sign-in from now on.
  it->second.device_code.clear();
  save_locked();
}

// Order numbers only grow, so the smallest marks the oldest entry. A 257th session makes the loop
// run once, and the newcomer, holding the highest number, is not the one dropped.
void DesktopSessions::trim_locked() {
  while (entries_.size() > kMaxSessions) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.order < oldest->second.order) oldest = it;
    }
    entries_.erase(oldest);
  }
}

void DesktopSessions::save_locked() const {
  if (!file_) return;
  Json sessions = Json::object();
  for (const auto& [key, entry] : entries_) {
    // Pending entries are left out, so a restart forgets a device sign-in that has not completed.
    if (!entry.portal_token.empty()) sessions[key] = entry.portal_token;
  }
  FileWriteOptions options;
  options.mode = 0600;
  try {
    write_file_atomically(*file_, json::dump_pretty(Json{{"sessions", sessions}}) + "\n", options);
  } catch (const std::exception& e) {
    // The sessions still hold in memory; only a restart forgets them.
    log_exception("Saving the desktop sessions failed", e);
  }
}

}  // namespace kelvane::desktop
