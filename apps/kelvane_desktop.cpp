// The KELVANE desktop program. With --headless-prompt it runs one mission
// through the desktop runtime and prints (or writes) the operator's answer;
// without one it serves the desktop page and API (launch_desktop) until
// SIGINT or SIGTERM.
// Every start is recorded in the diagnostics log; an error escaping the run
// is logged as a crash entry and ends the process with status 1. Usage
// errors end it with status 2 before anything is logged.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/text.h"
#include "contracts/operator_settings.h"
#include "desktop/desktop_runtime.h"
#include "desktop/desktop_server.h"
#include "desktop/diagnostics_log.h"
#include "mission/council_clusters.h"

namespace {

namespace fs = std::filesystem;

struct DesktopOptions {
  std::string headless_prompt;
  bool use_operator = false;
  std::optional<std::string> workspace;
  bool confirm = false;
  bool dry_run = false;
  std::optional<std::string> output_path;
  std::string host = "127.0.0.1";
  int port = 0;
  bool no_browser = false;
  bool open = false;
  std::vector<std::string> external_roots;  // added to the process's skill catalog
  std::vector<std::string> trusted_skills;
};

const char* truth(bool value) { return value ? "True" : "False"; }

void write_answer(const fs::path& path, const std::string& answer) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) throw kelvane::Error(kelvane::write_failure_message(path.string(), ec.value()));
  // The platform's line endings, as a text-mode stream would write them.
  const std::string text = kelvane::text::platform_line_breaks(answer);
  // Whole or not at all: a full disk never leaves half an answer.
  kelvane::write_file_atomically(path, text);
}

// Server mode: serves the desktop page until SIGINT or SIGTERM.
int serve_desktop(const DesktopOptions& options) {
  std::size_t still_running = 0;
  kelvane::desktop::launch_desktop(
      options.host, options.port, !options.no_browser,
      [](const std::string& address, const std::string& token) {
        // Printed once, for the person who started the desktop; no log or
        // process argument ever holds the token.
        std::cout << "KELVANE Desktop at " << address << "/\n"
                  << "Launch token: " << token << "\n"
                  << "Open the page again with: kelvane_desktop --open\n"
                  << "API calls: curl -H 'Authorization: Bearer TOKEN' " << address << "/api/auth/me" << std::endl;
      },
      &still_running, options.workspace);
  if (still_running > 0) {
    // A mission outlived the shutdown grace: its record stays "running" (the
    // missions list shows it as interrupted). End now, without unwinding
    // under its feet.
    std::cout.flush();
    std::_Exit(0);
  }
  return 0;
}

int run(const DesktopOptions& options) {
  const bool headless = !options.headless_prompt.empty();
  kelvane::desktop::log_event(std::string("Desktop entrypoint args=headless=") + truth(headless) +
                              " operator=" + truth(options.use_operator) + " host=" + options.host +
                              " port=" + std::to_string(options.port) + " no_browser=" + truth(options.no_browser));
  if (options.open) {
    kelvane::desktop::open_desktop_page();
    return 0;
  }
  if (const auto warning =
          kelvane::desktop::tracked_key_warning(kelvane::desktop::normalize_workspace(options.workspace))) {
    std::cerr << *warning << std::endl;
    kelvane::desktop::log_event(*warning);
  }
  if (!headless) return serve_desktop(options);
  const std::string answer = kelvane::desktop::run_prompt(options.headless_prompt, options.use_operator,
                                                          options.workspace, options.confirm, options.dry_run);
  if (options.output_path) {
    write_answer(*options.output_path, answer);
    kelvane::desktop::log_event("Headless result written to " + *options.output_path);
  } else {
    std::cout << answer << '\n' << std::flush;
    kelvane::desktop::log_event("Headless result printed to stdout");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  DesktopOptions options;
  CLI::App app{"KELVANE Desktop"};
  app.add_option("--headless-prompt", options.headless_prompt, "Run one prompt without opening the GUI");
  app.add_flag("--operator", options.use_operator, "Use the operator brain in headless mode");
  app.add_option("--workspace", options.workspace, "Workspace root for file and shell execution");
  app.add_flag("--confirm", options.confirm, "Allow real execution for high-risk or mutable steps");
  app.add_flag("--dry-run", options.dry_run, "Force dry-run mode");
  app.add_option("--output-path", options.output_path, "Write the response text to a file");
  app.add_option("--host", options.host, "Host address for desktop web app")->capture_default_str();
  app.add_option("--port", options.port, "Port for desktop web app")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  app.add_flag("--no-browser", options.no_browser, "Start the local server without opening a browser");
  app.add_flag("--open", options.open,
               "Open the running desktop's page in the browser again (a second tab, a start from a launcher)");
  app.add_option("--external-root", options.external_roots,
                 "An external skill root, searched after KELVANE_SKILL_ROOTS (repeatable)");
  app.add_option("--trust", options.trusted_skills,
                 "Trust the skill of this name, besides KELVANE_TRUSTED_SKILLS (repeatable)");
  app.footer(
      "Workspace commands (the guarded shell's test runners, git and rg searches, and external skill executors)\n"
      "run inside a bubblewrap sandbox on Linux: the system read-only, the workspace writable except its\n"
      ".kelvane_artifacts/state folder (hidden) and .git/config, .git/hooks (read-only), the home folder\n"
      "read-only with its credential folders and files hidden (~/.kelvane, ~/.ssh, ~/.gnupg, ~/.aws, ~/.azure,\n"
      "~/.config/gcloud, ~/.config/gh, ~/.docker, ~/.kube, ~/.netrc, ~/.git-credentials, ~/.pypirc, ~/.npmrc,\n"
      "browser profiles, the KELVANE state folder, the session's agent sockets), a private /tmp, no network,\n"
      "its own process IDs and session; it dies with this program. Children never inherit *_KEY, *_TOKEN,\n"
      "*_SECRET, *_PASSWORD or KELVANE_* variables.\n"
      "  KELVANE_SHELL_SANDBOX=auto|required|off   auto (default): sandbox when bubblewrap works, else run\n"
      "                                            unsandboxed and say so in the mission report;\n"
      "                                            required: refuse to start any command without it\n"
      "  KELVANE_SANDBOX_HIDE=PATH[:PATH...]       further paths the sandbox hides");
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  int status = 1;
  try {
    kelvane::contracts::add_to_process_skill_catalog(options.external_roots, options.trusted_skills);
    status = run(options);
  } catch (const kelvane::Error& e) {
    // The user's own trouble (a blank prompt, a missing workspace, a full
    // disk) is said plainly; the diagnostics log keeps its crash entry.
    kelvane::desktop::log_exception("Desktop entrypoint crashed", e);
    std::cerr << "error: " << e.what() << '\n';
  } catch (const std::filesystem::filesystem_error& e) {
    kelvane::desktop::log_exception("Desktop entrypoint crashed", e);
    std::cerr << "error: " << e.what() << '\n';
  } catch (const std::exception& e) {
    kelvane::desktop::log_exception("Desktop entrypoint crashed", e);
    std::cerr << "Desktop entrypoint crashed: " << e.what() << '\n';
  }
  // The council clusters live for the process; close them (joining their
  // threads) while the libraries those threads use are still set up.
  kelvane::mission::CouncilClusters::process()._reset_cluster();
  return status;
}
