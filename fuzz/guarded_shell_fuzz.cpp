// The guarded shell's normaliser and checks (preview only; nothing runs).
// Input: a command line, or, after a leading 0x01 byte, an argument vector
// with one word per line. The workspace holds a folder, a file and a link
// that leads out of it.
// Property, checked by a second, plain reading of the rules: an accepted
// command holds none of the disallowed tokens or words, its executable is
// allowed, and every path in it lies in the workspace. A "path" is every
// word after the first that names an existing entry, holds a path marker or
// is "..", and every value after "=" read the same way; a word starting with
// "~" is never inside.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "support/fuzz_support.h"
#include "tools/guarded_shell.h"

namespace {

using namespace kelvane;
namespace fs = std::filesystem;

struct Workspace {
  fs::path root = fuzz::scratch_dir() / "workspace";
  fs::path outside = fuzz::scratch_dir() / "outside";
  Workspace() {
    fs::create_directories(root / "src");
    fs::create_directories(outside);
    std::ofstream(root / "src" / "app.py") << "print(1)\n";
    std::ofstream(outside / "secret.txt") << "secret\n";
    fs::create_symlink(outside, root / "out");
    fs::create_symlink(outside / "secret.txt", root / "notes");
  }
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has_marker(std::string_view word) {
  return std::any_of(tools::PATH_MARKERS.begin(), tools::PATH_MARKERS.end(),
                     [&](std::string_view m) { return word.find(m) != std::string_view::npos; });
}

// Whether `candidate`, read as a path from the workspace root, ends inside it.
bool lies_inside(const fs::path& root, std::string_view candidate) {
  if (candidate.starts_with("~")) return false;
  const fs::path given(candidate);
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(given.is_absolute() ? given : root / given, ec);
  if (ec) resolved = (given.is_absolute() ? given : root / given).lexically_normal();
  const fs::path relative = resolved.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

bool is_path(const fs::path& root, std::string_view candidate) {
  if (candidate.empty()) return false;
  std::error_code ec;
  const bool exists = fs::exists(fs::symlink_status(root / fs::path(candidate), ec));
  return exists || has_marker(candidate) || candidate == ".." || candidate.starts_with("~");
}

void check_accepted(const fs::path& root, const std::vector<std::string>& argv) {
  std::string joined;
  for (const auto& word : argv) joined += (joined.empty() ? "" : " ") + word;
  const std::string lower = ascii_lower(joined);
  for (const auto token : tools::DISALLOWED_TOKENS) {
    fuzz::require(lower.find(token) == std::string::npos, "an accepted command holds a disallowed token", joined);
  }
  for (const auto word : tools::DISALLOWED_WORDS) {
    fuzz::require(lower.find(word) == std::string::npos, "an accepted command holds a disallowed word", joined);
  }
  std::string name = argv.front().substr(argv.front().find_last_of("/\\") + 1);
  name = ascii_lower(name);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  fuzz::require(std::find(tools::ALLOWED_EXECUTABLES.begin(), tools::ALLOWED_EXECUTABLES.end(), name) !=
                    tools::ALLOWED_EXECUTABLES.end(),
                "an accepted command starts a program that is not allowed", joined);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view word = argv[i];
    std::vector<std::string_view> candidates;
    if (!word.starts_with("-")) candidates.push_back(word);
    if (const auto eq = word.find('='); eq != std::string_view::npos) candidates.push_back(word.substr(eq + 1));
    for (const auto candidate : candidates) {
      if (!is_path(root, candidate)) continue;
      fuzz::require(lies_inside(root, candidate), "an accepted command names a path outside the workspace",
                    joined + "  (path: " + std::string(candidate) + ")");
    }
  }
}

void run(std::string_view input) {
  static const Workspace workspace;
  static const tools::GuardedShell shell = [] {
    contracts::OperatorSettings settings;
    settings.workspace_root = workspace.root;
    return tools::GuardedShell(settings);
  }();
  tools::ShellCommand command;
  if (input.starts_with('\x01')) {
    std::vector<std::string> words;
    input.remove_prefix(1);
    std::size_t start = 0;
    while (start <= input.size()) {
      const std::size_t nl = std::min(input.find('\n', start), input.size());
      words.emplace_back(input.substr(start, nl - start));
      start = nl + 1;
    }
    command = std::move(words);
  } else {
    command = std::string(input);
  }
  try {
    const tools::ShellPreview preview = shell.preview(command);
    check_accepted(shell.cwd(), preview.argv);
  } catch (const PermissionError&) {
  } catch (const InvalidArgument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    run(kelvane::fuzz::as_text(data, size));
  } catch (const std::exception& e) {
    kelvane::fuzz::property_failed("the guarded shell threw something other than a refusal", e.what());
  }
  return 0;
}
