#include "skills/skill_loader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/errors.h"
#include "common/mutex.h"
#include "common/text.h"
#include "skills/builtin_executors.h"
#include "skills/external_skill_executor.h"
#include "skills/skill_router.h"

namespace kelvane::skills {
namespace {

namespace fs = std::filesystem;
using contracts::SkillDefinition;
using contracts::SkillSource;

std::string skill_label(const fs::path& folder) { return "Skill `" + folder.filename().string() + "`"; }

// Reads a small text file whole. Throws Error naming the skill and the file.
std::string read_skill_file(const fs::path& folder, const fs::path& file) {
  const std::string what = skill_label(folder) + " " + file.filename().string();
  const auto too_large = [&] {
    return InvalidArgument(what + " is larger than " + std::to_string(kMaxSkillFileBytes) + " bytes.");
  };
  std::string content;
#ifdef _WIN32
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec) throw Error(skill_label(folder) + " could not be read: " + ec.message() + ".");
  if (!fs::is_regular_file(status)) throw Error(what + " is not a regular file.");
  const auto size = fs::file_size(file, ec);
  if (ec) throw Error(what + " could not be read: " + ec.message() + ".");
  if (size > kMaxSkillFileBytes) throw too_large();
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error(what + " could not be opened.");
  content.reserve(static_cast<std::size_t>(size));
  char buffer[16384];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    content.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (content.size() > kMaxSkillFileBytes) throw too_large();  // the file grew while we read it
  }
  if (in.bad()) throw Error(what + " could not be read.");
#else
  // One open and one fstat tell the kind and the size of the very file read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    throw Error(skill_label(folder) + " could not be read: " + std::generic_category().message(errno) + ".");
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) throw Error(what + " could not be read: " + std::generic_category().message(errno) + ".");
  if (!S_ISREG(st.st_mode)) throw Error(what + " is not a regular file.");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSkillFileBytes) throw too_large();
  content.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (content.size() > kMaxSkillFileBytes) throw too_large();  // the file grew while we read it
      content.resize(content.size() * 2);
    }
    const ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Error(what + " could not be read.");
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  content.resize(filled);
  if (content.size() > kMaxSkillFileBytes) throw too_large();
#endif
  if (content.find('\0') != std::string::npos) throw InvalidArgument(what + " is binary, not text.");
  if (!text::is_valid_utf8(content)) throw InvalidArgument(what + " is not valid UTF-8 text.");
  return content;
}

// Both maps are keyed by trimmed, lower-cased names, so lookups must use lower case. When a name
// occurs twice, the later value replaces the earlier one.
struct ParsedSkillText {
  std::map<std::string, std::string> metadata;
  std::map<std::string, std::string> sections;
};

ParsedSkillText parse_skill_text(const fs::path& folder, std::string_view content) {
  ParsedSkillText parsed;
  std::string_view body = content;
  constexpr std::string_view kMarker = "---";
  if (content.starts_with(kMarker)) {
    // The search starts behind the opening marker, which would otherwise be found as its own end.
    const std::size_t close = content.find(kMarker, kMarker.size());
    if (close == std::string_view::npos) {
      throw InvalidArgument(skill_label(folder) + " front matter opens with '---' but never closes.");
    }
    const std::string_view header = text::trim(content.substr(kMarker.size(), close - kMarker.size()));
    for (const auto line : text::split_lines(header)) {
      // Only the first colon splits the line: "Description: a: b" gives the key "description" and
      // the value "a: b". A line without a colon is skipped.
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      parsed.metadata[text::to_lower(text::trim(line.substr(0, colon)))] =
          std::string(text::trim(line.substr(colon + 1)));
    }
    body = content.substr(close + kMarker.size());
  }

  // A section is stored only once its end is known, which is at the next heading or at the end of
  // the text. The section being read is held in these three variables until then.
  std::string current;
  bool in_section = false;
  std::string section_text;
  const auto close_section = [&] {
    if (in_section) parsed.sections[current] = std::string(text::trim(section_text));
  };
  for (const auto line : text::split_lines(body)) {
    // Only a single "#" followed by a space opens a section, so "## Details" stays in the current
    // section as ordinary text.
    if (line.starts_with("# ")) {
      close_section();
      current = text::to_lower(text::trim(line.substr(2)));
      in_section = true;
      section_text.clear();
      continue;
    }
    if (!in_section) continue;  // text before the first heading is ignored
    section_text += text::trim_right(line);
    section_text += '\n';
  }
  // No heading follows the last section, so without this call it would be lost.
  close_section();
  return parsed;
}

// Non-blank lines, leading "-" and blanks removed, then trimmed.
std::vector<std::string> section_lines(std::string_view section) {
  std::vector<std::string> out;
  for (const auto raw : text::split_lines(section)) {
    std::string_view line = raw;
    if (text::trim(line).empty()) continue;
    // "  - run dry-run" becomes "run dry-run", as only leading dashes and blanks go. When the line
    // holds nothing else the result is npos, which substr would answer with an exception, hence
    // the empty view.
    const std::size_t start = line.find_first_not_of("- ");
    line = start == std::string_view::npos ? std::string_view{} : line.substr(start);
    out.emplace_back(text::trim(line));
  }
  return out;
}

// Non-blank lines, each trimmed, joined by single spaces.
std::string collapse(std::string_view section) {
  std::string out;
  for (const auto raw : text::split_lines(section)) {
    const std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

std::string metadata_or(const std::map<std::string, std::string>& metadata, const std::string& key,
                        std::string fallback) {
  // A key with an empty value, such as "version:", counts as absent and gets the fallback.
  const auto it = metadata.find(key);
  return it == metadata.end() || it->second.empty() ? fallback : it->second;
}

void read_schema(const fs::path& folder, SkillDefinition& definition) {
  const fs::path file = folder / "schema.json";
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling schema.json link goes on to
  // read_skill_file and raises an error instead of passing for an absent file.
  if (!fs::exists(fs::symlink_status(file, ec))) return;
  const std::string content = read_skill_file(folder, file);
  const std::string what = skill_label(folder) + " schema.json";
  const Json schema = json::parse(content, what);
  if (!schema.is_object()) throw InvalidArgument(what + " must hold a JSON object.");
  for (const auto* key : {"input_schema", "output_schema"}) {
    const auto it = schema.find(key);
    // A missing or null entry leaves the definition's default in place. Other keys of the file are
    // ignored.
    if (it == schema.end() || it->is_null()) continue;
    if (!it->is_object()) throw InvalidArgument(what + " entry `" + key + "` must be a JSON object.");
    (std::string_view(key) == "input_schema" ? definition.input_schema : definition.output_schema) = *it;
  }
}

// What a file looked like when it was read: a loaded folder is reused only
// while every file it was made from still looks the same. The change time
// is set by the system on every write, rename or permission change and
// cannot be set back by hand, so an edit always shows.
struct FileStamp {
  // False for an absent file, with the other fields left at zero, so two absent stamps are equal
  // and a schema.json created later makes them differ.
  bool present = false;
  std::uint64_t device = 0;
  // Together with the device, this shows a file swapped for another of the same size.
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  // Kept because binding an executor depends on its permission bits, not only on its content.
  std::uint32_t mode = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of `file` (following links), nullopt when it cannot be told.
std::optional<FileStamp> stamp_of(const fs::path& file) {
  FileStamp stamp;
#ifdef _WIN32
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(status))) return stamp;
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  stamp.present = true;
  stamp.size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  stamp.mode = static_cast<std::uint32_t>(status.permissions());
  stamp.modified_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(fs::last_write_time(file, ec).time_since_epoch()).count();
  if (ec) return std::nullopt;
  // No separate change time is read here, so the modification time stands in and both settle tests
  // in keep use the same value.
  stamp.changed_ns = stamp.modified_ns;
#else
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    struct stat link;
    // A dangling link is no absent file: loading it gives the folder's error.
    if (errno == ENOENT && ::lstat(file.c_str(), &link) != 0 && errno == ENOENT) return stamp;
    return std::nullopt;
  }
  // A folder or device in the file's place gives no stamp. That rules out reuse, and the normal
  // read then decides what to report.
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  stamp.present = true;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.mode = static_cast<std::uint32_t>(st.st_mode);
  // Seconds and nanoseconds are merged into one number: 2 s and 5 ns give 2000000005.
  stamp.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
#endif
  return stamp;
}

// Uses the system clock because the result is compared with file times, which a steady clock could
// not be.
std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A file changed this close to its reading could change again within the
// same clock tick without its stamp showing it; such folders are read
// afresh each time until their files have settled.
constexpr std::int64_t kSettleNs = 2'000'000'000;

// Folders loaded before in this process, by folder, source and trust, with
// the stamps of the files each was made from. Every registry of the process
// (each request's, the worker executor's) shares it, so the catalog is read
// and parsed once per process and again only where a file changed.
class LoadedFolders {
 public:
  // Never destroyed: taking the catalog apart at exit is work for nothing.
  static LoadedFolders& shared() {
    static LoadedFolders& folders = *new LoadedFolders;
    return folders;
  }

  // The files a load of `folder` reads, in a fixed order.
  static std::vector<fs::path> files_of(const fs::path& folder, SkillSource source, bool trusted) {
    // Stamps are compared by position, so the order must be the same on every call. A file that
    // read_directory comes to depend on must be listed here too, or edits to it would go
    // unnoticed.
    std::vector<fs::path> files{folder / "SKILL.md", folder / "schema.json"};
    if (source == SkillSource::EXTERNAL && trusted) files.push_back(fs::absolute(folder / kExternalExecutorFileName));
    return files;
  }

  // Stamps of `files`, nullopt when one cannot be told.
  static std::optional<std::vector<FileStamp>> stamps_of(const std::vector<fs::path>& files) {
    std::vector<FileStamp> stamps;
    stamps.reserve(files.size());
    for (const auto& file : files) {
      auto stamp = stamp_of(file);
      // One unknown stamp voids the whole set, so load_directory neither looks up nor keeps the
      // folder on that call.
      if (!stamp) return std::nullopt;
      stamps.push_back(*stamp);
    }
    return stamps;
  }

  std::shared_ptr<const SkillDefinition> find(const std::string& key, const std::vector<FileStamp>& stamps) {
    const MutexLock lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end() || it->second.stamps != stamps) return nullptr;
    return it->second.definition;
  }

  // Keeps `definition` when every stamp is older than the read by the
  // settle time; drops an older entry of the key either way.
  void keep(const std::string& key, std::vector<FileStamp> stamps, std::int64_t read_at_ns,
            std::shared_ptr<const SkillDefinition> definition) {
    const bool settled = std::all_of(stamps.begin(), stamps.end(), [&](const FileStamp& stamp) {
      return !stamp.present ||
             (stamp.changed_ns + kSettleNs < read_at_ns && stamp.modified_ns + kSettleNs < read_at_ns);
    });
    const MutexLock lock(mutex_);
    if (!settled) {
      entries_.erase(key);
      return;
    }
    if (entries_.size() >= kMaxEntries && !entries_.contains(key)) entries_.clear();
    entries_.insert_or_assign(key, Entry{std::move(stamps), std::move(definition)});
  }

 private:
  static constexpr std::size_t kMaxEntries = 1024;
  struct Entry {
    std::vector<FileStamp> stamps;
    std::shared_ptr<const SkillDefinition> definition;
  };
  Mutex mutex_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace

std::optional<SkillDefinition> SkillLoader::load_directory(const fs::path& folder, SkillSource source,
                                                           bool trusted) const {
  // Source and trust belong to the key because they decide which executor is bound. The untrusted
  // external folder "/s/a" gets the path, "external" and "untrusted" on three lines, apart from
  // its trusted form.
  std::string key = folder.string();
  key += source == SkillSource::BUNDLED ? "\nbundled" : "\nexternal";
  key += trusted ? "\ntrusted" : "\nuntrusted";
  LoadedFolders& loaded = LoadedFolders::shared();
  const auto files = LoadedFolders::files_of(folder, source, trusted);
  // Taken before the stamps and the read, so a file written while loading cannot seem older than
  // the read and pass the settle test.
  const std::int64_t read_at_ns = wall_clock_ns();
  auto stamps = LoadedFolders::stamps_of(files);
  if (stamps) {
    // The caller gets its own copy, so changing it leaves the remembered definition as it was.
    if (const auto definition = loaded.find(key, *stamps)) return *definition;
  }
  // Runs without the lock, so two threads may load the same folder at once; each gets a valid
  // result and the later keep replaces the earlier. An exception leaves from here, before anything
  // is kept.
  auto definition = read_directory(folder, source, trusted);
  // Kept only when the files still look as they did before the read, so a
  // file replaced while it was read is not remembered in a mixed state.
  if (definition && stamps && LoadedFolders::stamps_of(files) == stamps) {
    loaded.keep(key, std::move(*stamps), read_at_ns, std::make_shared<const SkillDefinition>(*definition));
  }
  return definition;
}

std::optional<SkillDefinition> SkillLoader::read_directory(const fs::path& folder, SkillSource source, bool trusted) {
  const fs::path skill_file = folder / "SKILL.md";
  std::error_code ec;
  const auto link_status = fs::symlink_status(skill_file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw Error(skill_label(folder) + " could not be read: " + ec.message() + ".");
  }
  if (!fs::exists(link_status)) return std::nullopt;

  const ParsedSkillText parsed = parse_skill_text(folder, read_skill_file(folder, skill_file));

  std::vector<std::string_view> missing;
  for (const auto section : REQUIRED_SECTIONS) {
    if (!parsed.sections.contains(std::string(section))) missing.push_back(section);
  }
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    std::string list = "[";
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) list += ", ";
      list += "'" + std::string(missing[i]) + "'";
    }
    list += "]";
    throw InvalidArgument(skill_label(folder) + " missing sections: " + list);
  }

  // A misspelt capability would silently leave the skill outside the rules
  // that depend on it.
  if (const auto it = parsed.metadata.find("capabilities"); it != parsed.metadata.end()) {
    try {
      contracts::parse_capabilities(it->second);
    } catch (const InvalidArgument& error) {
      throw InvalidArgument(skill_label(folder) + ": " + error.what() +
                            " Known capabilities: writes_files, runs_commands, publishes, uses_model.");
    }
  }

  SkillDefinition definition;
  const auto& sections = parsed.sections;
  definition.name = metadata_or(parsed.metadata, "name", folder.filename().string());
  definition.description = metadata_or(parsed.metadata, "description", "");
  definition.category = metadata_or(parsed.metadata, "category", "general");
  definition.version = metadata_or(parsed.metadata, "version", "1.0.0");
  definition.path = folder;
  definition.purpose = collapse(sections.at("purpose"));
  definition.when_to_use = section_lines(sections.at("when to use"));
  definition.when_not_to_use = section_lines(sections.at("when not to use"));
  definition.inputs = section_lines(sections.at("inputs"));
  definition.outputs = section_lines(sections.at("outputs"));
  definition.execution_rules = section_lines(sections.at("execution rules"));
  definition.validation_rules = section_lines(sections.at("validation"));
  definition.safety_rules = section_lines(sections.at("safety"));
  definition.failure_modes = section_lines(sections.at("failure modes"));
  definition.fallback_notes = section_lines(sections.at("fallback"));
  definition.response_style = collapse(sections.at("response style"));
  definition.source = source;
  definition.trusted = trusted;
  read_schema(folder, definition);
  if (source == SkillSource::BUNDLED || trusted) definition.executor = bind_executor(folder, source);
  definition.metadata = parsed.metadata;
  definition.text_features = make_skill_text_features(definition);
  return definition;
}

std::shared_ptr<const skills::SkillExecutor> SkillLoader::bind_executor(const fs::path& folder, SkillSource source) {
  if (source == SkillSource::BUNDLED) return make_builtin_executor(folder.filename().string());

  const fs::path program = fs::absolute(folder / kExternalExecutorFileName);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(program, ec))) return nullptr;
  const auto status = fs::status(program, ec);
  if (ec || !fs::is_regular_file(status) || !std::ifstream(program, std::ios::binary)) {
    throw Error("Unable to load executor from " + program.string());
  }
  constexpr auto kAnyExecute = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  if ((status.permissions() & kAnyExecute) == fs::perms::none) {
    throw Error("Executor file " + program.string() + " must expose `execute`.");
  }
  return std::make_shared<ExternalSkillExecutor>(program);
}

std::optional<std::string> SkillLoader::load_warning(const SkillDefinition& definition) {
  if (!definition.metadata_flag("dry_run_executor")) return std::nullopt;
  bool has_executor = definition.executor != nullptr;
  // An untrusted folder has no bound executor even when it holds the file, so the disk is asked as
  // well. Without this, such a folder would be warned about for lacking an executor it has.
  if (!has_executor && definition.source == SkillSource::EXTERNAL) {
    std::error_code ec;
    has_executor = fs::exists(fs::symlink_status(definition.path / kExternalExecutorFileName, ec));
  }
  if (has_executor) return std::nullopt;
  return skill_label(definition.path) +
         " declares dry_run_executor: true but has no executor; its dry runs answer with the fixed preview.";
}

}  // namespace kelvane::skills
