// OperatorSettings: the one configuration record every subsystem reads its
// limits, paths and switches from. Its defaults that come from outside (the
// environment variables named at each field, the working directory, the
// process's skill catalog and package folder) are read in one place, the
// constructor from a SettingsSource: a default-constructed record reads the
// process's afresh, a test may give a map of variables and a folder instead.
// Set any field afterwards to override it. Read-only after set-up in
// practice.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::contracts {

// Default portal endpoint, used when KELVANE_PORTAL_API_BASE_URL is unset.
inline constexpr const char* kDefaultPortalApiBaseUrl = "https://portal.kelvane.app/KELVANE/portal/api/index.php";
// Address shown to signed-out users.
inline constexpr const char* kDefaultManagerEmail = "manager@kelvane.app";

// The folder that holds `skills_catalog`: KELVANE_PACKAGE_ROOT when set,
// else the program's own folder when it holds the catalog, else
// <program folder>/../share/kelvane when that holds it, else the program's
// folder. Computed once per process.
const std::filesystem::path& process_package_root();

// The skill catalog this process runs with besides the built-in one.
struct SkillCatalogSettings {
  std::vector<std::filesystem::path> external_roots;  // absolute, in search order
  std::vector<std::string> trusted;                   // skill names to trust
};

// The process's skill catalog: on first use it holds KELVANE_SKILL_ROOTS (a
// path list, separated by ':', on Windows by ';') and KELVANE_TRUSTED_SKILLS
// (a comma list of names); add_to_process_skill_catalog appends to it. Every
// OperatorSettings made afterwards starts with it, so each registry the
// process builds (operator, worker lanes, commands) sees the same skills.
// Thread-safe; returns a copy.
SkillCatalogSettings process_skill_catalog();

// Appends `roots` (made absolute against the working directory) and the
// names in `trusted` to the process's skill catalog, skipping empty and
// repeated entries. Meant for a program's --external-root and --trust
// options at start-up; settings made before the call keep what they had.
// Thread-safe.
void add_to_process_skill_catalog(const std::vector<std::string>& roots, const std::vector<std::string>& trusted);

// The entries of a KELVANE_SKILL_ROOTS value (empty entries skipped, each
// made absolute) and of a KELVANE_TRUSTED_SKILLS value (names trimmed,
// empty ones skipped), in order and without repeats.
std::vector<std::filesystem::path> parse_skill_roots(std::string_view list);
std::vector<std::string> parse_trusted_skills(std::string_view list);

// Where a settings record's outside defaults come from; every member left
// empty means the process's own.
struct SettingsSource {
  // Environment variables by name (a name not in the map is unset); null:
  // the process's environment.
  const std::map<std::string, std::string>* environment = nullptr;
  // The working directory, absolute with links resolved; empty: the
  // process's (OperatorSettings::resolved_current_directory()).
  std::filesystem::path working_directory;
  // The skill catalog; null: process_skill_catalog().
  const SkillCatalogSettings* skill_catalog = nullptr;
  // The folder that holds `skills_catalog`; empty: process_package_root().
  std::filesystem::path package_root;

  // The variable's value, or nothing when it is unset.
  std::optional<std::string> variable(const char* name) const;
};

struct OperatorSettings {
  // The defaults, read from the process's environment, working directory,
  // skill catalog and package folder.
  OperatorSettings();
  // The defaults, read from `source`.
  explicit OperatorSettings(const SettingsSource& source);

  std::filesystem::path package_root;                       // the source's package folder
  std::filesystem::path workspace_root;                     // the source's working directory
  std::filesystem::path bundled_skills_root;                // package_root / "skills_catalog"
  std::vector<std::filesystem::path> external_skill_roots;  // the skill catalog's roots
  std::vector<std::string> trusted_skills;                  // the skill catalog's: trusted at every refresh
  int max_plan_steps = 5;
  int max_retries_per_step = 2;
  int max_fallback_skills = 3;
  bool allow_untrusted_skills = false;
  bool medium_risk_dry_run = true;
  bool high_risk_requires_confirmation = true;
  bool enable_memory = true;
  int memory_recall_limit = 6;
  double skill_score_threshold = 0.45;
  std::string artifact_dir_name = ".kelvane_artifacts";
  std::string state_dir_name = "state";
  std::string state_db_filename = "kelvane-state.sqlite3";
  std::string approval_key_filename = "approval.key";
  int shell_timeout_seconds = 30;
  int shell_max_output_chars = 12000;
  int prompt_injection_max_chars = 6000;
  int browser_timeout_seconds = 20;
  int browser_snapshot_limit = 18;
  int browser_text_limit = 24;
  bool browser_headless = true;
  // How confirm and prompt dialogs are answered: "dismiss" or "accept"
  // (alerts and leave-page questions are always accepted).
  std::string browser_dialogs = "dismiss";
  std::filesystem::path browser_path;  // KELVANE_BROWSER exactly as set; empty: look the browser up
  int worker_lease_ttl_seconds = 30;
  int worker_remote_timeout_seconds = 90;
  int worker_max_queue_per_lane = 4;
  int council_model_lanes = 16;  // lanes of "council:model": skill runs that wait on a model
  std::string manager_email = kDefaultManagerEmail;
  int auth_session_days = 30;
  // KELVANE_PORTAL_API_BASE_URL exactly as set, else kDefaultPortalApiBaseUrl.
  std::string portal_api_base_url;
  int portal_request_timeout_seconds = 20;
  // A client of the local HTTP server must send its whole request within this.
  int http_request_read_timeout_seconds = 15;
  // Hours an approval request waits for a decision, and an approval stays
  // good after it was given: KELVANE_APPROVAL_TTL_HOURS when it is a whole
  // number from 1 to 87600, else 24.
  int approval_ttl_hours = 24;
  // Seconds each GitHub or WordPress request may take, the whole exchange
  // (not in the form sent to council lanes, which read it from the
  // environment like every default): KELVANE_PUBLISH_TIMEOUT_SECONDS when it
  // is a whole number from 1 to 600, else 30.
  int publish_timeout_seconds = 30;

  // Child-process sandbox and size bounds.
  // "auto" (bubblewrap when it works here, else unsandboxed with a risk line),
  // "required" (no child starts without it) or "off"; KELVANE_SHELL_SANDBOX
  // with white space removed and lower-cased, "auto" when that is empty.
  std::string shell_sandbox = "auto";
  // Extra paths a sandboxed child must not see; KELVANE_SANDBOX_HIDE, a path
  // list (split at ":", ";" on Windows; empty entries dropped).
  std::vector<std::filesystem::path> sandbox_hidden_paths;
  // The bubblewrap program: an absolute path, refused unless it and every
  // folder above it belong to root and are writable by no one else;
  // KELVANE_BUBBLEWRAP when set and not empty, else /usr/bin/bwrap.
  std::string bubblewrap_program = "/usr/bin/bwrap";
  // Environment variables a child keeps besides the fixed minimum (PATH,
  // LANG, LC_*, TERM, TZ, USER, LOGNAME, SHELL, PWD, HOME, TMPDIR,
  // VIRTUAL_ENV, PYENV_VERSION, PYTHONPATH); KELVANE_SANDBOX_ENV_ALLOW, a
  // comma list of names (spaces and tabs removed, empty names dropped).
  std::vector<std::string> sandbox_env_allow;
  // Folders under the hidden home folders (or /var, /run, ...) a sandboxed
  // child still sees, read-only; KELVANE_SANDBOX_HOME_BINDS, a path list.
  std::vector<std::filesystem::path> sandbox_home_binds;
  // Whether commands may run with the home folder, one of its ancestors or
  // "/" as the workspace; KELVANE_ALLOW_HOME_WORKSPACE ("1", "true", "yes",
  // any case, spaces and tabs ignored).
  bool allow_home_workspace = false;
  // Limits of a sandboxed command (CPU time is twice shell_timeout_seconds):
  // processes (KELVANE_SANDBOX_MAX_PROCESSES), data memory in MiB
  // (KELVANE_SANDBOX_MAX_MEMORY_MB), largest file in MiB
  // (KELVANE_SANDBOX_MAX_FILE_MB), open files (KELVANE_SANDBOX_MAX_OPEN_FILES)
  // and the size of its private /tmp in MiB (KELVANE_SANDBOX_TMP_MB); each
  // a whole number within its bounds (in the constructor), else the value
  // here.
  long long sandbox_max_processes = 512;
  long long sandbox_max_memory_mb = 4096;
  long long sandbox_max_file_mb = 1024;
  long long sandbox_max_open_files = 1024;
  long long sandbox_tmp_mb = 512;
  // Bytes of a child's standard output, and of its standard error, kept.
  std::size_t shell_capture_max_bytes = 8u << 20;
  // Largest file, before or after, that a text edit accepts.
  std::size_t edit_max_bytes = 64u << 20;

  // Derived paths, computed from the current field values on every call.
  std::filesystem::path artifact_root() const { return workspace_root / artifact_dir_name; }
  std::filesystem::path state_root() const { return artifact_root() / state_dir_name; }
  std::filesystem::path state_db_path() const { return state_root() / state_db_filename; }
  std::filesystem::path approval_key_path() const { return state_root() / approval_key_filename; }

  // The working directory, absolute with links resolved.
  static std::filesystem::path resolved_current_directory();
};

}  // namespace kelvane::contracts
