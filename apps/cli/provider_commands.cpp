// `kelvane providers` and `kelvane add-key`: which model providers can take
// calls on this machine, and storing a provider's key where they look.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>

#include "cli/cli_support.h"
#include "common/errors.h"
#include "common/text.h"
#include "common/clock_ids.h"
#include "models/providers/provider_registry.h"
#include "models/quota_store.h"

namespace kelvane::cli {
namespace {

namespace fs = std::filesystem;
using models::providers::iter_provider_classes;
using models::providers::key_directory;
using models::providers::supported_provider_names;

// Registering only stores the callback; the listing is built when the parsed command line selects
// this subcommand. Each provider class gets one entry, and a provider that fails with an Error
// still appears in the list.
void add_providers(CLI::App& app) {
  CLI::App* cmd = app.add_subcommand("providers", "List the model providers in registry order with their models");
  cmd->callback([] {
    // A provider that asked to be left alone (HTTP 429 with Retry-After)
    // shows until when, as every process on this account keeps it.
    std::map<std::string, models::StoredQuota> stored;
    // Without a default path the map stays empty, so no entry carries a rate limit.
    if (const auto quota_file = models::QuotaStore::default_path()) stored = models::QuotaStore(*quota_file).load();
    const double now = SystemClock::instance().now();
    Json out = Json::array();
    for (const auto& cls : iter_provider_classes()) {
      Json entry{{"name", cls.name}, {"available", false}, {"models", Json::array()}};
      // The comparison is strict: a limit stored as 1000 is shown at 999.5 but dropped at 1000.
      if (const auto it = stored.find(cls.name); it != stored.end() && it->second.rate_limited_until > now) {
        entry["rate_limited_until"] = iso_utc(it->second.rate_limited_until);
      }
      // The catch sits inside the loop, so one provider's Error does not end the listing. If
      // list_models() throws after is_available() returned true, the entry keeps "available": true
      // next to "error".
      try {
        const auto provider = cls.create(std::nullopt, {}, /*allow_host_fallback=*/true);
        entry["available"] = provider->is_available();
        for (const auto& spec : provider->list_models()) entry["models"].push_back(spec.id);
      } catch (const Error& e) {
        entry["error"] = e.what();
      }
      out.push_back(std::move(entry));
    }
    print_json(out);
  });
}

// The secret: one line from a terminal, else all of standard input; trimmed.
std::string read_secret() {
  std::string value;
  if (isatty(STDIN_FILENO)) {
    // The prompt goes to standard error because standard output carries the command's JSON.
    std::cerr << "Paste the value, then press Enter: " << std::flush;
    std::getline(std::cin, value);
  } else {
    value.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  return std::string(text::trim(value));
}

// A private folder: created 0700, and made 0700 when it exists already.
void ensure_private_folder(const fs::path& folder) {
  std::error_code ec;
  // symlink_status examines the link itself, where status would report on whatever it points to
  // and the next test could never match.
  const auto status = fs::symlink_status(folder, ec);
  if (fs::is_symlink(status)) throw PermissionError("Refusing to use " + folder.string() + ": it is a symbolic link.");
  if (!fs::exists(status)) {
    // mkdir creates a single level, so the parent must exist already. EEXIST is tolerated because
    // another process may create the folder after the check above.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      throw Error("Cannot create " + folder.string() + ": " + std::strerror(errno));
    }
  } else if (!fs::is_directory(status)) {
    throw Error("Cannot use " + folder.string() + ": it is not a folder.");
  }
  if (chmod(folder.c_str(), 0700) != 0)
    throw Error("Cannot make " + folder.string() + " private: " + std::strerror(errno));
}

// Writes `value` to `target` with mode 0600 through a private temporary file
// in the same folder, so a reader never sees half a key and a link planted
// at `target` is replaced rather than followed.
void write_private_file(const fs::path& target, const std::string& value) {
  // mkstemp replaces the X's in place, hence a mutable string. For target "ollama.api_base" the
  // pattern is ".ollama.api_base.XXXXXX".
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(temp.data());
  if (fd < 0) throw Error("Cannot write " + target.string() + ": " + std::strerror(errno));
  bool ok = fchmod(fd, 0600) == 0;
  std::size_t written = 0;
  // write may accept only part of the data: if 20 of 52 bytes go through, the next call starts at
  // offset 20 with 32 left. An interrupted call is retried with the offset unchanged, and a return
  // of 0 counts as failure.
  while (ok && written < value.size()) {
    const ssize_t n = write(fd, value.data() + written, value.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  // Flushing comes before the rename, so the final name is not given to data that has yet to reach
  // the disk.
  ok = ok && fsync(fd) == 0;
  // close stands first in the expression so that it runs even when an earlier step failed; the
  // other order would leak the descriptor.
  ok = (close(fd) == 0) && ok;
  if (!ok || std::rename(temp.c_str(), target.c_str()) != 0) {
    // The reason is copied before unlink, which can overwrite errno.
    const std::string reason = std::strerror(errno);
    unlink(temp.c_str());
    throw Error("Cannot write " + target.string() + ": " + reason);
  }
}

struct AddKeyOptions {
  std::string provider;
  std::string field = "api_key";
};

void add_add_key(CLI::App& app) {
  // The options are shared because parsing and the callback happen after this function returns;
  // the callback's copy of the pointer keeps them alive.
  auto options = std::make_shared<AddKeyOptions>();
  CLI::App* cmd = app.add_subcommand(
      "add-key", "Store a provider's key (or another of its values) read from standard input in ~/.kelvane/keys");
  cmd->add_option("provider", options->provider, "Provider name")
      ->required()
      ->check(CLI::IsMember(supported_provider_names()));
  cmd->add_option("--field", options->field, "Value name (default api_key; e.g. account_id, api_base)")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // The empty test is needed because find_first_not_of also returns npos for an empty
            // string. Excluding "/" and "." matters too, since the name becomes part of a file
            // name: "api_base" passes, "../x" does not.
            const bool ok =
                !value.empty() && value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
            return ok ? std::string() : "a value name is lower-case letters, digits and _";
          },
          "NAME"));
  cmd->callback([options] {
    const bool is_key = options->field == "api_key";
    // Checked before read_secret, so the user is not asked for a value that would be refused.
    if (is_key && options->provider == "ollama") {
      throw InvalidArgument("The ollama provider takes no key; use --field api_base to set its host.");
    }
    const std::string value = read_secret();
    if (value.empty()) throw InvalidArgument("No value on standard input: nothing was written.");
    // Trimming removes only the ends, so a line break inside piped input is still there to be
    // caught here.
    if (text::has_control_character(value)) {
      throw InvalidArgument("The " + options->field + " for provider " + options->provider +
                            " contains a control character (such as a line break): nothing was written.");
    }
    const fs::path folder = key_directory();
    // The parent goes first because ensure_private_folder creates one level at a time; it is also
    // set to 0700.
    ensure_private_folder(folder.parent_path());
    ensure_private_folder(folder);
    // A key is stored under the bare provider name, other values under provider.field, such as
    // "ollama.api_base".
    const fs::path target = folder / (is_key ? options->provider : options->provider + "." + options->field);
    write_private_file(target, value + "\n");
    print_json(Json{{"provider", options->provider}, {"field", options->field}, {"path", target.string()}});
  });
}

}  // namespace

void add_provider_commands(CLI::App& app) {
  add_providers(app);
  add_add_key(app);
}

}  // namespace kelvane::cli
