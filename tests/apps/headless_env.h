// A private world for running the desktop program and the `kelvane` tool as
// whole processes: fresh HOME, temporary folder (so the diagnostics log is
// the test's own), workspace as working directory, no provider keys and an
// Ollama address nothing listens on, so no request leaves the machine.
#pragma once

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/test_env.h"

namespace kelvane::testing {

class HeadlessEnv {
 public:
  HeadlessEnv() {
    options_.working_directory = workspace_.path();
    options_.env["HOME"] = home_.path().string();
    options_.env["TMPDIR"] = tmp_.path().string();
    options_.env["XDG_STATE_HOME"] = std::nullopt;
    // Launch files go to the private state folder, not the real runtime folder.
    options_.env["XDG_RUNTIME_DIR"] = std::nullopt;
    options_.env["KELVANE_PACKAGE_ROOT"] = std::nullopt;
    options_.env["KELVANE_SKILL_ROOTS"] = std::nullopt;
    options_.env["KELVANE_TRUSTED_SKILLS"] = std::nullopt;
    options_.env["OLLAMA_HOST"] = "127.0.0.1:" + std::to_string(unused_loopback_port());
    for (const char* name : {"groq", "gemini", "deepseek", "openrouter", "mistral", "together", "nvidia", "cloudflare",
                             "anthropic", "openai"}) {
      std::string upper = name;
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      for (const std::string& variable :
           {"KELVANE_" + upper + "_KEY", upper + "_API_KEY", upper + "_KEY", "KELVANE_" + upper + "_API_BASE"}) {
        options_.env[variable] = std::nullopt;
      }
    }
    for (const char* variable : {"GOOGLE_API_KEY", "NGC_API_KEY", "CLOUDFLARE_API_TOKEN", "CF_ACCOUNT_ID"}) {
      options_.env[variable] = std::nullopt;
    }
  }

  ProgramResult desktop(std::vector<std::string> args) const {
    args.insert(args.begin(), built_program("kelvane_desktop").string());
    return run_program(args, options_);
  }
  ProgramResult kelvane(std::vector<std::string> args) const {
    args.insert(args.begin(), built_program("kelvane").string());
    return run_program(args, options_);
  }

  // Serves the groq provider from `server` with a test key.
  void serve_groq(const LoopbackServer& server) {
    options_.env["KELVANE_GROQ_KEY"] = "groq-test-key";
    options_.env["KELVANE_GROQ_API_BASE"] = server.base_url();
  }

  const std::filesystem::path& workspace() const { return workspace_.path(); }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path log_path() const { return tmp_.path() / "kelvane-desktop.log"; }
  std::string log_text() const { return std::filesystem::exists(log_path()) ? read_file(log_path()) : std::string(); }
  std::filesystem::path state_file() const { return home_.path() / ".local/state/KELVANE/desktop-runtime.json"; }
  ProgramOptions& options() { return options_; }

 private:
  TempDir home_;
  TempDir tmp_;
  TempDir workspace_;
  ProgramOptions options_;
};

}  // namespace kelvane::testing
