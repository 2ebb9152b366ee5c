/*
 * Remembers which workspace folder each account uses, reports on that folder, lets the user pick
 * another, and runs prompts in it. Workspace requests pass through normalize_workspace, which
 * either checks a given path or falls back to load_workspace_state, and changes are stored by
 * write_state_file. The JSON state file is the shared state; one mutex guards it and is released
 * before a folder is walked, a chooser is shown or a prompt is run. A prompt run settles its
 * folder first, then runs a new operator there, and finally merges the operator's result with a
 * fresh workspace status. Boot status combines a model session's provider counts with that same
 * workspace status.
 */
#include "desktop/desktop_runtime.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/text.h"
#include "common/user_dirs.h"
#include "contracts/operator_settings.h"
#include "models/providers/ollama_provider.h"
#include "models/session.h"
#include "operator/operator.h"
#include "tools/workspace_tools.h"

#ifdef _WIN32
#include <shobjidl.h>
#include <windows.h>
#endif

namespace kelvane::desktop {
namespace {

namespace fs = std::filesystem;

// The mutex is not recursive. load_workspace_state, remembered_workspace and remember_workspace
// lock it themselves, so code already holding it must not call them, nor normalize_workspace,
// which may reach load_workspace_state. Being a function-local static, it is created on first use,
// thread-safely.
std::mutex& state_lock() {
  static std::mutex lock;
  return lock;
}

// Only a bare `~` or a leading `~/` is expanded: "~/work" becomes the home folder plus "work",
// while "~bob/work" comes back unchanged. Both characters are cut off because appending a path
// that starts with a slash would replace the home folder instead of extending it.
fs::path expand_home(const std::string& path) {
  if (path == "~") return home_dir();
  if (path.rfind("~/", 0) == 0) return home_dir() / path.substr(2);
  return path;
}

// user_state_dir creates the folder, so asking for this path also makes sure that a later write
// has somewhere to go.
fs::path state_file_path() { return user_state_dir() / "desktop-runtime.json"; }

// The state file's content ({} when missing), or nothing when it exists but
// is damaged: unreadable, not a JSON object, or its workspace_root not text.
// Callers hold the state lock.
std::optional<Json> read_state(const fs::path& file) {
  std::error_code ec;
  // A missing file is the normal state before the first run, so it gives an empty object and is
  // kept apart from damage, which gives nullopt.
  if (!fs::exists(file, ec)) return Json::object();
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, bad or empty text parses to a discarded value, and a stream that failed
  // gives null. Neither is an object, so the next check catches both.
  Json state = in ? Json::parse(text.str(), nullptr, /*allow_exceptions=*/false) : Json();
  if (!state.is_object()) return std::nullopt;
  // A missing workspace_root is accepted, since the file may hold only other accounts' folders.
  // One of another type, such as a number, marks the whole file as damaged.
  if (const auto root = state.find("workspace_root"); root != state.end() && !root->is_string()) return std::nullopt;
  return state;
}

// The state file's content ({} when missing or damaged). Callers hold the state lock.
Json read_state_file() { return read_state(state_file_path()).value_or(Json::object()); }

// The remembered folder of `account` ("" the owner's, kept as
// `workspace_root`; others under `accounts`), when it still is a folder.
std::optional<fs::path> remembered_in(const Json& state, const std::string& account) {
  // Points at the object to search: the top level for the owner, `accounts` for anyone else. With
  // {"workspace_root": "/a", "accounts": {"7": "/b"}}, account "" finds /a and "7" finds /b. An
  // account whose id happens to be "workspace_root" still looks only under `accounts`.
  const Json* slot = &state;
  if (!account.empty()) {
    const auto accounts = state.find("accounts");
    if (accounts == state.end() || !accounts->is_object()) return std::nullopt;
    slot = &*accounts;
  }
  const auto it = slot->find(account.empty() ? std::string("workspace_root") : account);
  if (it == slot->end() || !it->is_string()) return std::nullopt;
  const fs::path remembered = expand_home(it->get<std::string>());
  std::error_code ec;
  // A folder deleted or replaced by a file since it was stored counts as not remembered. The entry
  // itself stays in the file.
  if (remembered.empty() || !fs::is_directory(remembered, ec)) return std::nullopt;
  return resolved_path(remembered);
}

// Callers hold the state lock. The file is replaced whole through a
// temporary file, so a crash never leaves half of it behind; the other
// accounts' entries are kept.
void write_state_file(const fs::path& workspace_root, const std::string& account) {
  // Read again under the caller's lock, so the edit starts from the latest entries of the other
  // accounts. A damaged file reads as {} here, so storing a folder replaces it.
  Json state = read_state_file();
  const Json before = state;
  if (account.empty()) {
    state["workspace_root"] = workspace_root.string();
  } else {
    // Indexing a value that is not an object by key would throw, so an `accounts` of another type
    // is replaced by an empty object first.
    if (!state.contains("accounts") || !state["accounts"].is_object()) state["accounts"] = Json::object();
    state["accounts"][account] = workspace_root.string();
  }
  // Every run remembers its folder, mostly the one already remembered: an
  // unchanged file is not written again (two syncs and a new file saved).
  if (state == before && fs::exists(state_file_path())) return;
  write_file_atomically(state_file_path(), json::dump_pretty_ascii(state));
}

// The status, the key check and the prompt run all take their settings from here, so for one
// workspace they derive the artifact folder and key path alike.
contracts::OperatorSettings settings_over(const fs::path& workspace_root) {
  contracts::OperatorSettings settings;
  settings.enable_memory = false;
  settings.workspace_root = workspace_root;
  return settings;
}

// A shorter list is returned whole: 5 items with a count of 12 give 5 entries, and 20 items give
// the first 12.
template <typename T>
Json first_entries(const std::vector<T>& items, std::size_t count) {
  Json out = Json::array();
  for (std::size_t i = 0; i < items.size() && i < count; ++i) out.push_back(items[i]);
  return out;
}

Json workspace_status_of(const DesktopWorkspaceState& state) {
  const contracts::OperatorSettings settings = settings_over(state.workspace_root);
  const tools::WorkspaceSummary summary = tools::WorkspaceTools(settings).workspace_summary();
  Json file_types = Json::object();
  for (const auto& [extension, count] : summary.file_types) file_types[extension] = count;
  // A root folder such as "/" has an empty filename, in which case the full path serves as the
  // workspace name. "/home/x/proj" gives "proj".
  const fs::path name = state.workspace_root.filename();
  return Json{{"workspace_root", state.workspace_root.string()},
              {"artifact_root", settings.artifact_root().string()},
              {"workspace_name", name.empty() ? state.workspace_root.string() : name.string()},
              {"state_file", state.state_file.string()},
              {"key_files", first_entries(summary.key_files, 12)},
              {"tree", first_entries(summary.tree, 18)},
              {"file_count", summary.file_count},
              {"file_types", file_types}};
}

constexpr const char* kChooserTitle = "Select KELVANE workspace";

#ifdef _WIN32
// The shell's folder picker, owned by a hidden top-most window so it opens
// above every other window. Returns nullopt when the user cancels.
std::optional<fs::path> show_folder_chooser(const fs::path& start) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // Each successful CoInitializeEx, including S_FALSE for a thread that was already initialised,
  // must be balanced by one CoUninitialize. A failed call, such as one on a thread with another
  // threading model, must not be.
  const bool uninit = SUCCEEDED(init);
  HWND owner = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                               nullptr, nullptr);
  IFileOpenDialog* dialog = nullptr;
  std::optional<fs::path> chosen;
  HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog));
  if (SUCCEEDED(hr)) {
    DWORD flags = 0;
    dialog->GetOptions(&flags);
    // The new flags are added to the dialog's defaults rather than replacing them.
    // FOS_FORCEFILESYSTEM limits the choice to items with a real path, which the SIGDN_FILESYSPATH
    // request below depends on.
    dialog->SetOptions(flags | FOS_PICKFOLDERS | FOS_PATHMUSTEXIST | FOS_FORCEFILESYSTEM);
    dialog->SetTitle(L"Select KELVANE workspace");
    IShellItem* folder = nullptr;
    // The starting folder is a convenience: if the shell cannot resolve it, the dialog still
    // opens, in a place of its own choosing.
    if (SUCCEEDED(SHCreateItemFromParsingName(start.wstring().c_str(), nullptr, IID_PPV_ARGS(&folder)))) {
      dialog->SetFolder(folder);
      folder->Release();
    }
    // Blocks until the dialog closes. Cancelling also comes back as a failed HRESULT, so the error
    // check at the end has to tell the two apart.
    hr = dialog->Show(owner);
    if (SUCCEEDED(hr)) {
      IShellItem* item = nullptr;
      if (SUCCEEDED(dialog->GetResult(&item))) {
        PWSTR path = nullptr;
        if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
          chosen = fs::path(path);
          // The shell allocated this string and the caller owns it; `chosen` already holds its own
          // copy.
          CoTaskMemFree(path);
        }
        item->Release();
      }
    }
    dialog->Release();
  }
  // The dialog is released before its owner window is destroyed, and COM is shut down last, once
  // no interface pointer is in use. All of this precedes the throw below, so a chooser that failed
  // to open is cleaned up too.
  if (owner != nullptr) DestroyWindow(owner);
  if (uninit) CoUninitialize();
  if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
    throw Error("The folder chooser could not be opened (HRESULT " + std::to_string(static_cast<long>(hr)) + ").");
  }
  return chosen;
}
#else
std::optional<fs::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // A shell reads an empty PATH entry as the current folder; here it is skipped.
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    std::error_code ec;
    // Folders usually carry the execute bit as well, so the access check alone would accept a
    // folder with the program's name.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    // A variable that is set but empty counts as not set.
    if (const char* value = std::getenv(name); value != nullptr && *value) return true;
  }
  return false;
}

// zenity or kdialog, whichever is found first. Both exit 0 with the chosen
// folder on standard output and 1 when the user cancels.
std::optional<fs::path> show_folder_chooser(const fs::path& start) {
  // Stays empty both without a display and without an installed chooser, so the two cases share
  // the one error below.
  std::vector<std::string> argv;
  if (has_display()) {
    if (const auto zenity = find_on_path("zenity")) {
      // Joining with an empty name adds a trailing separator, "/home/x" becoming "/home/x/", so
      // that zenity opens inside the folder rather than selecting it in its parent.
      argv = {zenity->string(),
              "--file-selection",
              "--directory",
              "--modal",
              std::string("--title=") + kChooserTitle,
              "--filename=" + (start / "").string()};
    } else if (const auto kdialog = find_on_path("kdialog")) {
      argv = {kdialog->string(), "--title", kChooserTitle, "--getexistingdirectory", start.string()};
    }
  }
  if (argv.empty()) {
    throw Error(
        "No folder chooser is available: install zenity or kdialog and run KELVANE in a graphical session, "
        "or set the workspace by its path.");
  }
  process::ProcessOptions options;
  options.argv = argv;
  options.timeout = std::chrono::milliseconds(0);  // the user takes as long as they need
  const process::ProcessResult run = process::run_process(options);
  if (run.exit_code == 1) return std::nullopt;
  if (run.exit_code != 0) {
    const std::string detail(text::trim(run.stderr_data));
    throw Error("The folder chooser failed" + (detail.empty() ? std::string(".") : ": " + detail));
  }
  // The chooser ends its output with a newline, which must not become part of the path. Blank
  // output is treated like a cancel.
  const std::string selection(text::trim(run.stdout_data));
  if (selection.empty()) return std::nullopt;
  return fs::path(selection);
}
#endif

// Shared by both boot status functions, which differ only in the session options and the account.
// Asking for the workspace status may write the state file when no folder is remembered yet.
DesktopBootStatus boot_status_with(models::SessionOptions options, const std::string& account) {
  options.memory = false;
  models::KelvaneSession session(std::move(options));
  const models::RouterStatus status = session.router().status();
  const Json workspace = get_workspace_status(account);
  DesktopBootStatus boot;
  boot.providers = status.providers;
  boot.models_online = status.models_online;
  // Every adapter but Ollama's is loaded only with a key. Ollama's is
  // always loaded, so its models count only while the server answers.
  const auto ollama =
      std::dynamic_pointer_cast<models::providers::OllamaProvider>(session.router().get_provider("ollama"));
  // Discounts Ollama's own entry: 3 providers with Ollama among them means keys exist (3 > 1),
  // while Ollama alone does not (1 > 1 is false).
  const bool keyed = status.providers > (ollama ? 1 : 0);
  bool ollama_answers = false;
  if (ollama) {
    const auto installed = ollama->installed_models(kOllamaProbeTimeout);
    // What counts is that an answer came, not how many models it lists.
    ollama_answers = installed.has_value();
    boot.ollama_host = ollama->host();
    if (!ollama_answers) {
      // Takes back the models of a server that is not answering: 7 online with 4 of them Ollama's
      // leaves 3. The size is cast to int because an unsigned subtraction would wrap instead of
      // going below zero, where max could not catch it.
      boot.models_online = std::max(0, boot.models_online - static_cast<int>(ollama->list_models().size()));
    }
  }
  boot.model_ready = keyed || ollama_answers;
  boot.workspace_root = workspace["workspace_root"].get<std::string>();
  boot.artifact_root = workspace["artifact_root"].get<std::string>();
  boot.summary = std::string("KELVANE v") + kProgramVersion + " booted with " + std::to_string(boot.providers) +
                 " provider(s) and " + std::to_string(boot.models_online) +
                 " live model(s). Active workspace: " + boot.workspace_root + ".";
  return boot;
}

}  // namespace

fs::path user_state_dir() {
  const fs::path dir = kelvane_state_dir();
  // An existing folder is no error. One that cannot be created throws filesystem_error, which
  // reaches whoever asked for the state.
  fs::create_directories(dir);
  return dir;
}

DesktopWorkspaceState load_workspace_state(const std::string& account) {
  // Held from the read to the write-back, so two first calls at the same time cannot each store a
  // different current folder.
  std::lock_guard<std::mutex> guard(state_lock());
  const fs::path file = state_file_path();
  const std::optional<Json> read = read_state(file);
  if (!read) {
    // Left as it is: a later confirmed run must not silently use this folder.
    std::cerr << "warning: The remembered workspace could not be read from " << file.string()
              << "; the current folder is used.\n";
    return {contracts::OperatorSettings::resolved_current_directory(), file, true};
  }
  const Json& state = *read;
  if (const auto remembered = remembered_in(state, account)) return {*remembered, file};
  // Another account without a folder of its own sees the owner's; the
  // server decides whether it may use it.
  if (!account.empty()) {
    if (const auto owner = remembered_in(state, "")) return {*owner, file};
  }
  const fs::path cwd = contracts::OperatorSettings::resolved_current_directory();
  // Stored as the owner's entry even when another account asked, so later calls find the same
  // folder wherever the program was started.
  write_state_file(cwd, "");
  return {cwd, file};
}

// Unlike load_workspace_state, this neither falls back to the owner's folder nor writes anything,
// and a damaged file simply gives nothing.
std::optional<fs::path> remembered_workspace(const std::string& account) {
  std::lock_guard<std::mutex> guard(state_lock());
  return remembered_in(read_state_file(), account);
}

fs::path normalize_workspace(const std::optional<std::string>& workspace, const std::string& account) {
  // This branch takes the state lock, so no caller may hold it.
  if (!workspace || text::trim(*workspace).empty()) return load_workspace_state(account).workspace_root;
  const fs::path path = resolved_path(expand_home(*workspace));
  std::error_code ec;
  if (!fs::exists(path, ec)) throw NotFound("Workspace does not exist: " + path.string());
  if (!fs::is_directory(path, ec)) throw InvalidArgument("Workspace is not a directory: " + path.string());
  return path;
}

void remember_workspace(const fs::path& workspace_root, const std::string& account) {
  // Done before locking, because normalising may itself take the lock and would then deadlock. An
  // invalid folder also throws here, before the file is touched.
  const fs::path normalized = normalize_workspace(workspace_root.string());
  std::lock_guard<std::mutex> guard(state_lock());
  write_state_file(normalized, account);
}

Json get_workspace_status(const std::string& account) { return workspace_status_of(load_workspace_state(account)); }

Json set_workspace_root(const std::string& workspace, const std::string& account) {
  remember_workspace(normalize_workspace(workspace), account);
  // Read back through the state file, so the caller sees what was stored.
  return get_workspace_status(account);
}

Json choose_workspace_root(const std::string& account) {
  // The lock is already released when the chooser opens, so other threads can use the state while
  // the user decides.
  const std::optional<fs::path> selection = show_folder_chooser(load_workspace_state(account).workspace_root);
  if (!selection) {
    Json status = get_workspace_status(account);
    status["cancelled"] = true;
    return status;
  }
  return set_workspace_root(selection->string(), account);
}

Json DesktopBootStatus::to_json() const {
  return Json{{"providers", providers},
              {"models_online", models_online},
              {"model_ready", model_ready},
              {"ollama_host", ollama_host},
              {"summary", summary},
              {"workspace_root", workspace_root},
              {"artifact_root", artifact_root}};
}

DesktopBootStatus boot_status() { return boot_status_with({}, ""); }

DesktopBootStatus boot_status_for_user(const std::optional<models::providers::ProviderSecrets>& provider_secrets,
                                       const std::string& account) {
  models::SessionOptions options;
  if (provider_secrets) options.provider_secrets = *provider_secrets;
  // Set whether or not secrets were passed, so a user without keys does not get the host's.
  options.allow_host_fallback = false;
  return boot_status_with(std::move(options), account);
}

Json operate_prompt(const std::string& prompt, const PromptOptions& options) {
  const std::string request(text::trim(prompt));
  if (request.empty()) throw InvalidArgument("Prompt is empty.");
  const std::optional<std::string>& workspace = options.workspace;
  const std::string& account = options.account;
  // A blank workspace counts as not given, matching normalize_workspace, which falls back to the
  // remembered folder for it.
  const bool given = workspace && !text::trim(*workspace).empty();
  if (options.confirmed && !given) {
    // A confirmed run changes files: never in a folder chosen by fall-back.
    if (const DesktopWorkspaceState remembered = load_workspace_state(account); remembered.damaged) {
      throw InvalidArgument("The remembered workspace could not be read from " + remembered.state_file.string() +
                            "; pass --workspace.");
    }
  }
  const fs::path workspace_root = normalize_workspace(workspace, account);
  // Stored before the run, so the folder stays remembered even if the operator throws.
  if (workspace) remember_workspace(workspace_root, account);

  op::KelvaneOperator runner(settings_over(workspace_root), nullptr, options.provider_secrets);
  op::HandleOptions handling;
  handling.confirmed = options.confirmed;
  handling.dry_run = options.dry_run;
  handling.resume_mission_id = options.resume_mission_id;
  handling.run_id = options.run_id;
  const contracts::OperatorResult result = runner.handle(request, handling);

  Json record = result.to_json();
  record["answer"] = runner.composer().compose(result);
  // Evidence is summed over all steps, finished or not. Three steps, two of them finished, with 2,
  // 0 and 1 pieces of evidence give completed 2, total 3 and evidence 3.
  long long completed = 0;
  long long evidence = 0;
  for (const auto& step : result.step_results) {
    if (step.status == contracts::CompletionState::FINISHED) ++completed;
    evidence += static_cast<long long>(step.evidence.size());
  }
  record["completed_steps"] = completed;
  record["total_steps"] = result.step_results.size();
  record["evidence_count"] = evidence;
  // Artifacts that are not a JSON object, null for example, count as 0.
  record["artifacts_count"] = result.artifacts.is_object() ? result.artifacts.size() : 0;
  // Taken after the run, so the tree and file count reflect what it changed. Its keys overwrite
  // any of the same name in the result.
  const Json status = get_workspace_status(account);
  for (auto it = status.begin(); it != status.end(); ++it) record[it.key()] = it.value();
  // The status describes the remembered workspace, which another thread may have changed during
  // the run. These two keys are therefore set back to the folders this run used.
  record["workspace_root"] = workspace_root.string();
  record["artifact_root"] = runner.settings().artifact_root().string();
  return record;
}

std::optional<std::string> tracked_key_warning(const fs::path& workspace_root) {
  const fs::path key = settings_over(workspace_root).approval_key_path();
  std::error_code ec;
  if (!fs::exists(key, ec)) return std::nullopt;
  // Only a folder inside a repository can track it: outside one, no git
  // process is started (it would cost every run a few milliseconds).
  bool in_repository = false;
  // Climbs from the workspace to the file system root: /home/x/proj is followed by /home/x, /home
  // and /. The root is its own parent, which is what ends the loop when nothing was found.
  for (fs::path folder = workspace_root; !in_repository; folder = folder.parent_path()) {
    // Tests for existence only, because in linked worktrees and submodules `.git` is a file, not a
    // folder.
    in_repository = fs::exists(folder / ".git", ec);
    if (folder == folder.parent_path()) break;
  }
  if (!in_repository) return std::nullopt;
  // `--error-unmatch` makes ls-files exit with an error for a path that is not in the index, so
  // exit code 0 means tracked. The `--` keeps the key's path from being read as an option.
  process::ProcessOptions options;
  // The workspace's own git settings may name programs (an fsmonitor);
  // this question needs none of them.
  options.argv = {
      "git", "-c",        "core.fsmonitor=false", "-C", workspace_root.string(), "ls-files", "--error-unmatch",
      "--",  key.string()};
  options.timeout = std::chrono::seconds(10);
  // Only the exit code matters, so little output needs to be kept.
  options.max_capture_bytes = 4096;
  try {
    if (process::run_process(options).exit_code != 0) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // no git: nothing can be tracked
  }
  return "Warning: " + key.string() +
         " is tracked by git, so every clone shares this encryption key. Remove it from the repository "
         "(git rm --cached) and list .kelvane_artifacts/ in .gitignore.";
}

std::string run_prompt(const std::string& prompt, bool /*use_operator*/, const std::optional<std::string>& workspace,
                       bool confirmed, bool dry_run) {
  if (text::trim(prompt).empty()) throw InvalidArgument("Prompt is empty.");
  PromptOptions options;
  options.confirmed = confirmed;
  options.dry_run = dry_run;
  options.workspace = workspace;
  // The account is left empty, so this runs as the owner, and a given workspace becomes the
  // owner's remembered one.
  return operate_prompt(prompt, options)["answer"].get<std::string>();
}

}  // namespace kelvane::desktop
