/*
 * Looks up a setting in environment variables and then in two SOUL.md files, and keeps with each
 * value the place it came from. Both `resolve_setting` and `source_of` draw on `candidates`, which
 * lists the configured values in order of preference; the first takes the front of that list, the
 * second searches it for a given value. The environment is read on every call, but the files are
 * read and parsed once per resolver, so an existing resolver sees a changed variable and not an
 * edited file.
 */
#include "tools/credential_resolver.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/errors.h"
#include "common/logging.h"
#include "common/regex.h"
#include "common/text.h"

namespace kelvane::tools {
namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::channel("kelvane.tools");
  return logger;
}

// Strips whole runs of quote characters, matched or not, so ``"`main`"`` becomes main. Blanks
// inside the quotes stay, which is why `candidates` trims again.
std::string strip_quotes(std::string_view value) {
  value = text::trim(value);
  auto quote = [](char c) { return c == '`' || c == '"' || c == '\''; };
  while (!value.empty() && quote(value.front())) value.remove_prefix(1);
  while (!value.empty() && quote(value.back())) value.remove_suffix(1);
  return std::string(value);
}

// The text of one SOUL.md, or nothing when it is absent or must not be read:
// a link that leads out of its own folder (someone may have planted it to
// make us read another file) or a file past the size cap.
std::optional<std::string> read_soul_file(const fs::path& path) {
  std::error_code ec;
  // Looks at the path itself without following a link, so the link check below can see one. A
  // missing file leaves here without a warning, as having no SOUL.md is normal.
  const fs::file_status link_status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(link_status)) return std::nullopt;
  if (fs::is_symlink(link_status)) {
    // The folder is resolved too: when the workspace root is reached through a link, a comparison
    // with the unresolved folder would refuse a link that stays inside it.
    const fs::path folder = fs::weakly_canonical(path.parent_path(), ec);
    const fs::path target = fs::weakly_canonical(path, ec);
    if (ec || target.parent_path() != folder) {
      log()->warn("Ignoring {}: it is a link that leads out of its folder.", path.string());
      return std::nullopt;
    }
  }
  // This check follows links, so a link to a directory or a named pipe is refused here, before an
  // open or read that could block.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(path, ec);
  // A failed `file_size` returns the largest possible number, so the error is tested first;
  // otherwise it would be reported as a file past the cap.
  if (ec) return std::nullopt;
  if (size > kMaxSoulFileBytes) {
    log()->warn("Ignoring {}: it is larger than 1 MiB.", path.string());
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    log()->warn("Ignoring {}: it cannot be read.", path.string());
    return std::nullopt;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return text::repair_utf8(buffer.str());
}

fs::path home_folder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? fs::path(home) : fs::path();
}

}  // namespace

std::map<std::string, std::string> parse_soul_settings(std::string_view soul_text) {
  // The key cannot hold `=` or `:`, so it ends at the first separator and later ones belong to the
  // value: `base: a:b=c` gives key `base` and value `a:b=c`. A sentence such as `We like: tea`
  // does not match, because a second word stands before the colon.
  static const Regex key_value("SOUL.md key line", R"(^\s*([A-Za-z0-9_.-]+)\s*(?:=|:)\s*(.+?)\s*$)");
  std::map<std::string, std::string> settings;
  const std::string repaired = text::repair_utf8(soul_text);
  for (const std::string_view raw : text::split_lines(repaired)) {
    const std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    const char first = line.front();
    if (first == '#' || first == '-' || first == '*' || first == '>') continue;
    const auto match = key_value.search(raw);
    if (!match) continue;
    std::string value = strip_quotes(match->str(2));
    // A value made only of quotes counts as not set, and so leaves an earlier value of the same
    // key in place.
    if (value.empty()) continue;
    settings[text::to_lower(match->str(1))] = std::move(value);
  }
  return settings;
}

CredentialResolver::CredentialResolver(const contracts::OperatorSettings& settings)
    : workspace_root_(settings.workspace_root) {}

std::vector<fs::path> CredentialResolver::soul_paths() const {
  std::vector<fs::path> paths{workspace_root_ / "SOUL.md"};
  // With HOME unset or empty the runtime file is left out, since a path built on an empty home
  // would be relative to the current directory.
  if (const fs::path home = home_folder(); !home.empty()) {
    paths.push_back(home / ".kelvane" / "runtime" / "docs" / "SOUL.md");
  }
  return paths;
}

const CredentialResolver::SoulFiles& CredentialResolver::soul_settings() {
  // A file that is absent or refused leaves its map empty, and that result is cached as well. The
  // returned reference points into `cache_` and lives as long as the resolver.
  if (!cache_) {
    SoulFiles files;
    const std::vector<fs::path> paths = soul_paths();
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const auto content = read_soul_file(paths[i]);
      // Position 0 is the workspace file, so this line depends on the order in `soul_paths`.
      if (!content) continue;
      (i == 0 ? files.workspace : files.runtime) = parse_soul_settings(*content);
    }
    cache_ = std::move(files);
  }
  return *cache_;
}

std::vector<ResolvedSetting> CredentialResolver::candidates(const std::vector<std::string>& env_names,
                                                            const std::vector<std::string>& soul_keys) {
  std::vector<ResolvedSetting> found;
  for (const std::string& name : env_names) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) continue;
    const std::string_view trimmed = text::trim(value);
    // The text is copied at once because `getenv` returns a pointer into the environment, which a
    // later change to it may invalidate.
    if (!trimmed.empty()) found.push_back({std::string(trimmed), SettingSource::kEnvironment});
  }
  const std::vector<std::string>& keys = soul_keys.empty() ? env_names : soul_keys;
  const SoulFiles& soul = soul_settings();
  // Keys in order; for one key the runtime root's file wins over the workspace's.
  for (const std::string& key : keys) {
    // Lower-cased to match the keys stored by `parse_soul_settings`; the environment lookup above
    // uses the name exactly as given.
    const std::string lowered = text::to_lower(text::trim(key));
    for (const auto& [map, source] : {std::pair{&soul.runtime, SettingSource::kRuntimeSoul},
                                      std::pair{&soul.workspace, SettingSource::kWorkspaceSoul}}) {
      const auto it = map->find(lowered);
      if (it == map->end()) continue;
      const std::string_view trimmed = text::trim(it->second);
      if (!trimmed.empty()) found.push_back({std::string(trimmed), source});
    }
  }
  return found;
}

ResolvedSetting CredentialResolver::resolve_setting(const std::string& label, const std::vector<std::string>& env_names,
                                                    const std::vector<std::string>& soul_keys, bool required) {
  std::vector<ResolvedSetting> found = candidates(env_names, soul_keys);
  if (!found.empty()) return std::move(found.front());
  // An optional setting that is not found comes back with an empty value and the source
  // `kRequest`, so callers test the value before they use the source.
  if (!required) return {};
  std::string names;
  for (const std::string& name : env_names) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  throw InvalidArgument(label + " is not configured. Set one of: " + names + ", or define it in SOUL.md.");
}

std::string CredentialResolver::resolve(const std::string& label, const std::vector<std::string>& env_names,
                                        const std::vector<std::string>& soul_keys, bool required) {
  return resolve_setting(label, env_names, soul_keys, required).value;
}

SettingSource CredentialResolver::source_of(std::string_view value, const std::vector<std::string>& env_names,
                                            const std::vector<std::string>& soul_keys,
                                            std::string (*normalise)(std::string_view)) {
  // Both sides go through the same form, so a difference in spelling that `normalise` removes does
  // not hide a match.
  const auto form = [normalise](std::string_view v) {
    return normalise != nullptr ? normalise(v) : std::string(text::trim(v));
  };
  const std::string wanted = form(value);
  for (const ResolvedSetting& candidate : candidates(env_names, soul_keys)) {
    if (form(candidate.value) == wanted) return candidate.source;
  }
  return SettingSource::kRequest;
}

}  // namespace kelvane::tools
