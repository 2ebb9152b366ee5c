/*
 * Finds a provider's key and settings, keeps its model table and bounds each call before the
 * adapter's send runs. The constructor settles the key and notes whether it came from the machine
 * or from the user. An adapter calls api_base after that, since the note decides which hosts may
 * be used; a refused host is stored there and thrown by complete before anything is sent. Key and
 * setting lookups share the helpers for variables, files and control characters. The public table
 * methods lock table_mutex_, so models can be added while calls run.
 */
#include "models/providers/base_provider.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "common/errors.h"
#include "common/text.h"
#include "models/providers/provider_hosts.h"
#include "models/providers/provider_table.h"

namespace kelvane::models::providers {
namespace {

// Changes ASCII letters only, so variable names do not depend on the locale; digits and
// punctuation stay as they are.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A repeated name keeps its first position, which matters because list order is lookup priority.
void push_unique(std::vector<std::string>& list, std::string name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
}

// Returns `value` after refusing one with a control character; the message
// names the provider, the field and where it came from, never the value.
std::optional<std::string> checked(std::optional<std::string> value, std::string_view provider, std::string_view field,
                                   std::string_view source) {
  // A key or setting with a control character could add lines to a
  // request's headers.
  if (value && text::has_control_character(*value)) {
    throw InvalidArgument("The " + std::string(field) + " of provider " + std::string(provider) + " from " +
                          std::string(source) + " contains a control character (such as a line break) and is refused.");
  }
  return value;
}

// The name travels with the value so that an error can tell where a bad value came from without
// showing it.
struct FoundVariable {
  std::string name;
  std::string value;
};

// A variable that is set but empty does not end the search: with the first empty and the second
// "k", the second is returned.
std::optional<FoundVariable> first_variable(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    const char* value = std::getenv(name.c_str());
    if (value != nullptr && *value != '\0') return FoundVariable{name, value};
  }
  return std::nullopt;
}

// The trimmed text of `path`, or nothing when the file does not exist.
// The error names the file, never its content.
std::optional<std::string> read_trimmed_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overloads keep a filesystem_error from escaping here.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  // Tested before opening, because on some systems a directory opens as a stream and fails only
  // when read.
  if (std::filesystem::is_directory(path, ec)) throw Error("Cannot read key file " + path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("Cannot read key file " + path.string());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Error("Cannot read key file " + path.string());
  // Trimming removes the line break that editors put at the end of a file; left in, it would make
  // checked() refuse the key.
  return std::string(text::trim(content));
}

}  // namespace

std::filesystem::path key_directory() {
#ifdef _WIN32
  const char* home = std::getenv("USERPROFILE");
#else
  const char* home = std::getenv("HOME");
#endif
  // With no home folder set, the keys are looked for under the current working directory.
  const std::filesystem::path base = (home != nullptr && *home != '\0') ? home : ".";
  return base / ".kelvane" / "keys";
}

ModelSpec builtin_model(std::string provider, std::string id, std::string display_name, ModelTier tier,
                        int context_window, int max_output_tokens, bool vision, std::vector<TaskType> strong_at,
                        std::vector<std::string> tags) {
  ModelSpec spec;
  spec.id = std::move(id);
  spec.provider = std::move(provider);
  spec.display_name = std::move(display_name);
  spec.tier = tier;
  spec.context_window = context_window;
  spec.max_output_tokens = max_output_tokens;
  spec.free = true;
  spec.supports_vision = vision;
  spec.supports_tools = true;
  spec.strong_at = std::move(strong_at);
  spec.tags = std::move(tags);
  return spec;
}

ProviderTraits traits_of(std::string_view name) {
  const ProviderEntry& entry = provider_entry(name);
  const FreeTier tier = entry.free_tier.value_or(FreeTier{});
  // Filled by position, so the order must follow ProviderTraits. The two limits share a type, and
  // swapping them would still compile.
  return ProviderTraits{entry.name,        entry.type_name, tier.tokens_per_day, tier.requests_per_day,
                        entry.key_aliases, entry.has_key};
}

BaseProvider::BaseProvider(ProviderTraits traits, std::vector<ModelSpec> builtin_models,
                           std::optional<std::string> api_key, ProviderConfig config, bool allow_host_fallback)
    : traits_(std::move(traits)),
      config_(std::move(config)),
      allow_host_fallback_(allow_host_fallback),
      builtin_models_(std::move(builtin_models)) {
  // No lock is needed yet, as no other thread can reach an object under construction.
  for (const auto& spec : builtin_models_) insert_model(spec);
  // A provider without a key ignores even one passed by the caller.
  if (!traits_.has_key) return;
  if (api_key && !api_key->empty()) {
    api_key_ = checked(std::move(api_key), traits_.name, "api_key", "the caller");
    return;
  }
  if (auto it = config_.find("api_key"); it != config_.end() && !it->second.empty()) {
    // Returning here, as for the caller's key above, leaves key_is_machine_level_ false, which
    // lets api_base accept a host from the same configuration.
    api_key_ = checked(it->second, traits_.name, "api_key", "the user's keys");
    return;
  }
  if (!allow_host_fallback_) return;
  const std::vector<std::string> variables = standard_key_variables(traits_.name, traits_.key_aliases);
  if (auto found = first_variable(variables)) {
    api_key_ = checked(std::move(found->value), traits_.name, "api_key", "variable " + found->name);
  } else {
    const auto file = key_directory() / traits_.name;
    api_key_ = checked(read_trimmed_file(file), traits_.name, "api_key", "file " + file.string());
  }
  // An empty key file also sets this, since it yields an empty string and not nothing; a missing
  // file leaves it false.
  key_is_machine_level_ = api_key_.has_value();
}

// Models attached later by add_models are not in this list; list_models returns those too.
std::vector<ModelSpec> BaseProvider::models() const { return builtin_models_; }

KelvaneResponse BaseProvider::complete(const ModelSpec& model, const std::vector<Message>& messages, int max_tokens,
                                       double temperature, const CallControl& control) const {
  if (host_refusal_) throw Error(*host_refusal_);
  std::chrono::milliseconds timeout = default_timeout();
  // The caller can shorten the time-out but not extend it: against an adapter's 90 s, a limit of
  // 45 s gives 45 s and one of 120 s still gives 90 s.
  if (control.time_limit && *control.time_limit < timeout) timeout = *control.time_limit;
  return send(model, messages, max_tokens, temperature, timeout, control.cancel);
}

// Returns a copy because add_models may reallocate the table once the lock is released, which
// would leave a pointer or reference dangling.
std::optional<ModelSpec> BaseProvider::get_model(const std::string& model_id) const {
  const MutexLock lock(table_mutex_);
  for (const auto& spec : table_) {
    if (spec.id == model_id) return spec;
  }
  return std::nullopt;
}

std::vector<ModelSpec> BaseProvider::list_models() const {
  const MutexLock lock(table_mutex_);
  return table_;
}

std::size_t BaseProvider::add_models(const std::vector<ModelSpec>& specs) {
  const MutexLock lock(table_mutex_);
  std::size_t added = 0;
  for (const auto& spec : specs) {
    // Specs of another provider are skipped without an error and are not counted.
    if (spec.provider != traits_.name) continue;
    // The check sees specs added earlier in this same call, so a batch with the same new id twice
    // adds the first and returns 1. Unlike insert_model, a known id keeps its existing spec.
    const bool known = std::any_of(table_.begin(), table_.end(), [&](const ModelSpec& s) { return s.id == spec.id; });
    if (known) continue;
    table_.push_back(spec);
    ++added;
  }
  return added;
}

void BaseProvider::insert_model(const ModelSpec& spec) {
  // A later duplicate id replaces the earlier one in place.
  for (auto& existing : table_) {
    if (existing.id == spec.id) {
      existing = spec;
      return;
    }
  }
  table_.push_back(spec);
}

std::string BaseProvider::describe() const {
  std::ostringstream out;
  out << '<' << traits_.type_name << " '" << traits_.name << "' [" << (is_available() ? "yes" : "no")
      << "] models=" << list_models().size() << '>';
  return out.str();
}

std::optional<std::string> BaseProvider::optional_value(const std::string& value_name,
                                                        const std::vector<std::string>& extra_variables) const {
  // An empty entry counts as absent and lets the machine's setting apply. A configured value is
  // returned untrimmed, unlike one from a sidecar file.
  if (auto it = config_.find(value_name); it != config_.end() && !it->second.empty()) {
    return checked(it->second, traits_.name, value_name, "the user's keys");
  }
  return machine_value(value_name, extra_variables);
}

std::optional<std::string> BaseProvider::machine_value(const std::string& value_name,
                                                       const std::vector<std::string>& extra_variables) const {
  if (!allow_host_fallback_) return std::nullopt;
  const std::string upper_name = upper(traits_.name);
  const std::string upper_value = upper(value_name);
  // For provider "groq" and value "api_base" the order is KELVANE_GROQ_API_BASE, GROQ_API_BASE,
  // the extra variables, then the file groq.api_base.
  std::vector<std::string> variables;
  push_unique(variables, "KELVANE_" + upper_name + "_" + upper_value);
  push_unique(variables, upper_name + "_" + upper_value);
  for (const auto& extra : extra_variables) push_unique(variables, extra);
  if (auto found = first_variable(variables)) {
    return checked(std::move(found->value), traits_.name, value_name, "variable " + found->name);
  }
  const auto file = key_directory() / (traits_.name + "." + value_name);
  auto file_value = checked(read_trimmed_file(file), traits_.name, value_name, "file " + file.string());
  // An empty sidecar file counts as no setting, so api_base falls back to the public default
  // instead of an empty host.
  if (file_value && file_value->empty()) return std::nullopt;
  return file_value;
}

std::string BaseProvider::api_base(std::string_view public_default,
                                   const std::vector<std::string>& extra_variables) const {
  // The machine's own key goes only to the machine's (or the public) host,
  // never to a host named in a user's keys.
  const auto configured =
      key_is_machine_level_ ? machine_value("api_base", extra_variables) : optional_value("api_base", extra_variables);
  // A host from a user's keys (saved before hosts were checked, or by a
  // portal that does not check them) gets no key or prompt in the clear.
  // (Another scheme is named by the wire layer as an unusable host.)
  if (const auto it = config_.find("api_base"); !key_is_machine_level_ && it != config_.end() && !it->second.empty() &&
                                                text::to_lower(text::trim(it->second)).starts_with("http://")) {
    // The refusal is stored and not thrown, so the adapter can still be built and listed;
    // complete() raises it on each call.
    if (auto refusal = api_base_refusal(it->second)) host_refusal_ = "Provider " + traits_.name + ": " + *refusal;
  }
  // Slashes are stripped from the default as well, because adapters append paths that begin with
  // one: "host//" becomes "host".
  std::string base = configured.value_or(std::string(public_default));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::ostream& operator<<(std::ostream& out, const BaseProvider& provider) { return out << provider.describe(); }

std::optional<RetryAfter> parse_retry_after(std::string_view value) {
  const std::string text(text::trim(value));
  if (text.empty()) return std::nullopt;
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    // Twelve digits fit easily in a long long, so the length limit keeps std::stoll from throwing
    // on an overlong number. "120" becomes a wait of 120 seconds with no moment set.
    if (text.size() > 12) return std::nullopt;
    return RetryAfter{static_cast<double>(std::stoll(text)), std::nullopt};
  }
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // IMF-fixdate, the form HTTP senders must use.
  char weekday[4] = {};
  // Each text buffer holds three letters and the terminator, matching the %3s width in the scan
  // below; change them together.
  char month[4] = {};
  int day = 0;
  int year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  char zone[4] = {};
  // All eight fields must convert. The weekday is read only to step over it and is not compared
  // with the date.
  if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d %3s", weekday, &day, month, &year, &hour, &minute, &second,
                  zone) != 8 ||
      std::string_view(zone) != "GMT") {
    return std::nullopt;
  }
  std::tm tm{};
  // Marks an unrecognised month, since 0 would mean January.
  tm.tm_mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (kMonths[i] == month) tm.tm_mon = i;
  }
  // Second 60 is admitted for leap seconds.
  if (tm.tm_mon < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970) {
    return std::nullopt;
  }
  tm.tm_mday = day;
  // std::tm counts years from 1900 and months from 0, so November 1994 is stored as 94 and 10.
  tm.tm_year = year - 1900;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
#ifdef _WIN32
  const double at = static_cast<double>(_mkgmtime(&tm));
#else
  // Reads the fields as UTC; mktime would shift the moment by the local time zone.
  const double at = static_cast<double>(timegm(&tm));
#endif
  // The zero wait has no effect, because RateLimited::until prefers the moment when one is set.
  return RetryAfter{0.0, at};
}

}  // namespace kelvane::models::providers
