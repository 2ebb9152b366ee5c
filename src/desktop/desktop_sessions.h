// DesktopSessions: the desktop's own sign-in sessions. The browser holds
// only a random session id (sent as the X-Kelvane-Session header beside the
// launch token); the portal's session token it stands for stays here, in
// memory and in a 0600 file of the state folder (keyed by the id's SHA-256,
// so the file alone names no id a browser could send).
//
// A session may be pending: opened for a device sign-in, which completes
// only for the session that started it.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/mutex.h"

namespace kelvane::desktop {

// The request header that carries a desktop session id.
inline constexpr const char* kSessionHeader = "X-Kelvane-Session";

class DesktopSessions {
 public:
  // Sessions kept in `file` (loaded now; none when empty or unreadable);
  // without a file they live in memory only.
  explicit DesktopSessions(std::optional<std::filesystem::path> file = std::nullopt);

  // A new session id standing for `portal_token` (pending when absent).
  std::string open(const std::optional<std::string>& portal_token = std::nullopt);
  // The portal token of a signed-in session; nothing for an unknown or
  // pending id.
  std::optional<std::string> portal_token(const std::string& session_id) const;
  // Ends the session; an unknown id changes nothing.
  void close(const std::string& session_id);

  // Records that `session_id` started the device sign-in `device_code`.
  void bind_device(const std::string& session_id, const std::string& device_code);
  // Whether `session_id` started `device_code`.
  bool started_device(const std::string& session_id, const std::string& device_code) const;
  // Completes the pending session with the portal token its device sign-in
  // brought.
  void complete(const std::string& session_id, const std::string& portal_token);

 private:
  struct Entry {
    std::string portal_token;  // empty while pending
    std::string device_code;   // the device sign-in it started, if any
    unsigned long long order = 0;
  };
  void save_locked() const REQUIRES(mutex_);
  void trim_locked() REQUIRES(mutex_);

  const std::optional<std::filesystem::path> file_;
  mutable Mutex mutex_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);  // SHA-256 hex of the id -> entry
  unsigned long long next_order_ GUARDED_BY(mutex_) = 0;
};

}  // namespace kelvane::desktop
