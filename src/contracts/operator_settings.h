// OperatorSettings: the one configuration record every subsystem reads its
// limits, paths and switches from. A default-constructed record reads the
// current working directory and KELVANE_PORTAL_API_BASE_URL afresh; set any
// field afterwards to override it. Read-only after set-up in practice.
#pragma once

#include <cstddef>
#include <filesystem>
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

struct OperatorSettings {
  std::filesystem::path package_root = process_package_root();
  std::filesystem::path workspace_root = resolved_current_directory();
  std::filesystem::path bundled_skills_root = process_package_root() / "skills_catalog";
  std::vector<std::filesystem::path> external_skill_roots = process_skill_catalog().external_roots;
  std::vector<std::string> trusted_skills = process_skill_catalog().trusted;  // trusted at every refresh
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
  std::filesystem::path browser_path = browser_path_from_environment();  // empty: look the browser up
  int worker_lease_ttl_seconds = 30;
  int worker_remote_timeout_seconds = 90;
  int worker_max_queue_per_lane = 4;
  int council_model_lanes = 16;  // lanes of "council:model": skill runs that wait on a model
  std::string manager_email = kDefaultManagerEmail;
  int auth_session_days = 30;
  std::string portal_api_base_url = portal_api_base_url_from_environment();
  int portal_request_timeout_seconds = 20;
  // A client of the local HTTP server must send its whole request within this.
  int http_request_read_timeout_seconds = 15;
  // Hours an approval request waits for a decision, and an approval stays
  // good after it was given.
  int approval_ttl_hours = approval_ttl_hours_from_environment();
  // Seconds each GitHub or WordPress request may take, the whole exchange
  // (not in the form sent to council lanes, which read it from the
  // environment like every default).
  int publish_timeout_seconds = publish_timeout_seconds_from_environment();

  // Child-process sandbox and size bounds.
  // "auto" (bubblewrap when it works here, else unsandboxed with a risk line),
  // "required" (no child starts without it) or "off"; KELVANE_SHELL_SANDBOX.
  std::string shell_sandbox = shell_sandbox_from_environment();
  // Extra paths a sandboxed child must not see; KELVANE_SANDBOX_HIDE, a path list.
  std::vector<std::filesystem::path> sandbox_hidden_paths = sandbox_hidden_paths_from_environment();
  // The bubblewrap program: an absolute path, refused unless it and every
  // folder above it belong to root and are writable by no one else;
  // KELVANE_BUBBLEWRAP, else /usr/bin/bwrap.
  std::string bubblewrap_program = bubblewrap_program_from_environment();
  // Environment variables a child keeps besides the fixed minimum (PATH,
  // LANG, LC_*, TERM, TZ, USER, LOGNAME, SHELL, PWD, HOME, TMPDIR,
  // VIRTUAL_ENV, PYENV_VERSION, PYTHONPATH); KELVANE_SANDBOX_ENV_ALLOW, a
  // comma list of names.
  std::vector<std::string> sandbox_env_allow = sandbox_env_allow_from_environment();
  // Folders under the hidden home folders (or /var, /run, ...) a sandboxed
  // child still sees, read-only; KELVANE_SANDBOX_HOME_BINDS, a path list.
  std::vector<std::filesystem::path> sandbox_home_binds = path_list_from_environment("KELVANE_SANDBOX_HOME_BINDS");
  // Whether commands may run with the home folder, one of its ancestors or
  // "/" as the workspace; KELVANE_ALLOW_HOME_WORKSPACE ("1", "true", "yes").
  bool allow_home_workspace = flag_from_environment("KELVANE_ALLOW_HOME_WORKSPACE");
  // Limits of a sandboxed command (CPU time is twice shell_timeout_seconds):
  // processes (KELVANE_SANDBOX_MAX_PROCESSES), data memory in MiB
  // (KELVANE_SANDBOX_MAX_MEMORY_MB), largest file in MiB
  // (KELVANE_SANDBOX_MAX_FILE_MB), open files (KELVANE_SANDBOX_MAX_OPEN_FILES)
  // and the size of its private /tmp in MiB (KELVANE_SANDBOX_TMP_MB).
  long long sandbox_max_processes = number_from_environment("KELVANE_SANDBOX_MAX_PROCESSES", 512, 16, 1 << 22);
  long long sandbox_max_memory_mb = number_from_environment("KELVANE_SANDBOX_MAX_MEMORY_MB", 4096, 64, 1 << 30);
  long long sandbox_max_file_mb = number_from_environment("KELVANE_SANDBOX_MAX_FILE_MB", 1024, 1, 1 << 30);
  long long sandbox_max_open_files = number_from_environment("KELVANE_SANDBOX_MAX_OPEN_FILES", 1024, 64, 1 << 20);
  long long sandbox_tmp_mb = number_from_environment("KELVANE_SANDBOX_TMP_MB", 512, 1, 1 << 30);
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
  // KELVANE_PUBLISH_TIMEOUT_SECONDS when it is a whole number from 1 to
  // 600, else 30.
  static int publish_timeout_seconds_from_environment();
  // KELVANE_PORTAL_API_BASE_URL exactly as set, else the default endpoint.
  static std::string portal_api_base_url_from_environment();
  // KELVANE_APPROVAL_TTL_HOURS when it is a whole number of hours from 1 to
  // 87600, else 24.
  static int approval_ttl_hours_from_environment();
  // KELVANE_BROWSER exactly as set, else empty.
  static std::filesystem::path browser_path_from_environment();
  // KELVANE_SHELL_SANDBOX trimmed and lower-cased, "auto" when unset or empty.
  static std::string shell_sandbox_from_environment();
  // KELVANE_SANDBOX_HIDE split at the platform's path-list separator (":",
  // ";" on Windows), empty entries dropped; empty when unset.
  static std::vector<std::filesystem::path> sandbox_hidden_paths_from_environment();
  // KELVANE_BUBBLEWRAP exactly as set, else "/usr/bin/bwrap".
  static std::string bubblewrap_program_from_environment();
  // The named variable split like KELVANE_SANDBOX_HIDE.
  static std::vector<std::filesystem::path> path_list_from_environment(const char* name);
  // KELVANE_SANDBOX_ENV_ALLOW split at commas, names trimmed, empty ones dropped.
  static std::vector<std::string> sandbox_env_allow_from_environment();
  // Whether the named variable is "1", "true" or "yes" (any case).
  static bool flag_from_environment(const char* name);
  // The named variable as a whole number from `low` to `high`, else `fallback`.
  static long long number_from_environment(const char* name, long long fallback, long long low, long long high);
};

}  // namespace kelvane::contracts
