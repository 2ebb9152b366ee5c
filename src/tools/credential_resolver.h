// CredentialResolver: finds one publisher setting (a repository, a site
// address, a user name, a token) first in environment variables, then in
// the plain key/value lines of the SOUL.md files: the workspace's
// `SOUL.md`, then `~/.kelvane/runtime/docs/SOUL.md` (read later, so its
// values win). A missing required setting fails with a message naming every
// variable that was tried; the value itself never appears in any message
// or log line.
//
// Every value found carries its source, most trusted first: the
// environment, the runtime root's SOUL.md, the workspace's SOUL.md (which
// any program run in the workspace can write), the request. A credential
// may go only to a destination from the same or a more trusted source
// (`may_receive`), so a workspace file or a request cannot move a
// configured secret to an address of its choosing.
//
// Thread-safety: one resolver serves one caller at a time (the SOUL.md map
// is cached on first use). Publishers build a fresh resolver per publish,
// so edits to SOUL.md count on the next publish.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/operator_settings.h"

namespace kelvane::tools {

// A SOUL.md larger than this is ignored with a warning.
inline constexpr std::uintmax_t kMaxSoulFileBytes = 1024u * 1024u;

// The key/value lines of one SOUL.md text: keys lower-cased, values trimmed
// and stripped of back-quotes and quotes at both ends; prose, headings,
// bullets and quotes are skipped; the last occurrence of a key wins.
std::map<std::string, std::string> parse_soul_settings(std::string_view text);

// Where a setting came from; a larger value is more trusted.
enum class SettingSource { kRequest = 0, kWorkspaceSoul = 1, kRuntimeSoul = 2, kEnvironment = 3 };

struct ResolvedSetting {
  std::string value;  // trimmed; empty when not found
  SettingSource source = SettingSource::kRequest;
};

// Whether a credential from `credential` may be sent to a destination from
// `destination`: the destination is at least as trusted.
inline bool may_receive(SettingSource destination, SettingSource credential) {
  return static_cast<int>(destination) >= static_cast<int>(credential);
}

class CredentialResolver {
 public:
  // Reads the workspace root from `settings`; the home folder is HOME.
  explicit CredentialResolver(const contracts::OperatorSettings& settings);

  // The first non-blank value of the environment names in order, else of
  // the SOUL.md keys (`soul_keys`, or the environment names when empty),
  // trimmed. Not found: "" when `required` is false, else throws
  // InvalidArgument "<label> is not configured. Set one of: A, B, C, or
  // define it in SOUL.md.".
  std::string resolve(const std::string& label, const std::vector<std::string>& env_names,
                      const std::vector<std::string>& soul_keys = {}, bool required = true);
  // The same, with the source the value came from.
  ResolvedSetting resolve_setting(const std::string& label, const std::vector<std::string>& env_names,
                                  const std::vector<std::string>& soul_keys = {}, bool required = true);

  // The source a value given by a caller counts as: the most trusted place
  // that configures the same value under these names (compared after
  // `normalise`), else the request.
  SettingSource source_of(std::string_view value, const std::vector<std::string>& env_names,
                          const std::vector<std::string>& soul_keys,
                          std::string (*normalise)(std::string_view) = nullptr);

  // The SOUL.md files read, in order (whether or not they exist).
  std::vector<std::filesystem::path> soul_paths() const;

 private:
  using SoulMap = std::map<std::string, std::string>;
  struct SoulFiles {
    SoulMap runtime;    // ~/.kelvane/runtime/docs/SOUL.md
    SoulMap workspace;  // <workspace>/SOUL.md
  };
  const SoulFiles& soul_settings();
  // Every value configured under the names, most trusted first.
  std::vector<ResolvedSetting> candidates(const std::vector<std::string>& env_names,
                                          const std::vector<std::string>& soul_keys);

  std::filesystem::path workspace_root_;
  std::optional<SoulFiles> cache_;  // built on first use
};

}  // namespace kelvane::tools
