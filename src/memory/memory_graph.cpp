/*
 * Keeps entities, the facts and relations about them, and a log of conversations in one SQLite
 * file, and reads them back as records or as text blocks. A fact or relation is written by first
 * upserting the entities it names, whose ids are hashes of type and name, so the same subject
 * leads back to the same row on recall. Recall goes from subject to entity to facts, and searches
 * the facts for a query word when no entity fits. One mutex guards the connection: helpers ending
 * in `_locked` and find_subject_entity() expect the caller to hold it. After close(), any
 * operation that reaches db() throws.
 */
#include "memory/memory_graph.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/sqlite.h"
#include "common/text.h"

namespace kelvane::memory {

namespace fs = std::filesystem;

namespace {

// Runs on every open, so each statement is IF NOT EXISTS and leaves stored rows alone; a column
// added here would not appear in a table that already exists. The links between tables are plain
// columns without foreign keys, which is why log_message() can store a message whose conversation
// has no row. The UNIQUE triple of relations is the conflict target that add_relation() names, so
// the two must change together.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS entities (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL,
  name TEXT NOT NULL,
  data TEXT NOT NULL DEFAULT '{}',
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS relations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  from_id TEXT NOT NULL,
  relation TEXT NOT NULL,
  to_id TEXT NOT NULL,
  weight REAL NOT NULL DEFAULT 1.0,
  created_at REAL NOT NULL,
  UNIQUE (from_id, relation, to_id)
);
CREATE TABLE IF NOT EXISTS observations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  entity_id TEXT NOT NULL,
  content TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'conversation',
  confidence REAL NOT NULL DEFAULT 1.0,
  created_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS conversations (
  id TEXT PRIMARY KEY,
  title TEXT,
  started_at REAL NOT NULL,
  last_msg_at REAL NOT NULL,
  msg_count INTEGER NOT NULL DEFAULT 0,
  summary TEXT
);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  conversation_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  model_used TEXT,
  provider_used TEXT,
  latency_ms REAL,
  tokens INTEGER,
  created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_obs_entity ON observations(entity_id);
CREATE INDEX IF NOT EXISTS idx_msg_conv ON messages(conversation_id);
CREATE INDEX IF NOT EXISTS idx_rel_from ON relations(from_id);
CREATE INDEX IF NOT EXISTS idx_entities_type ON entities(type);
)sql";

// The shortest decimal text that reads back as `seconds`, always with a
// fraction part ("1734567890.25", "1734567890.0").
std::string decimal_time(double seconds) {
  // Sized for UNIX times, whose shortest form has at most 17 significant digits.
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  std::string text(buf, result.ptr);
  // Fixed notation writes a whole number without a point, so 1734567890.0 arrives as "1734567890"
  // and gets ".0" here. new_conversation() hashes this text, so another format would give other
  // ids for the same time.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Creates each missing folder of `folder` with mode 0700.
void create_private_folders(const fs::path& folder) {
  // Ends the recursion for a relative path: the parent of "memory.db" is empty and there is
  // nothing to create.
  if (folder.empty()) return;
  std::error_code ec;
  // With `ec` the test does not throw. A folder that cannot be examined counts as missing, and the
  // mkdir below then reports the reason.
  if (fs::exists(folder, ec)) return;
  // Parents come first because mkdir makes a single level. For /home/u/.kelvane/data with only
  // /home/u present, the recursion stops at /home/u, then .kelvane is made, then data.
  create_private_folders(folder.parent_path());
  // EEXIST is accepted because another process may create the folder between the test and this
  // call. Folders that were already there keep their mode.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error("Memory database " + folder.string() + ": cannot create folder: " + std::strerror(errno));
  }
}

// Makes sure the file exists before SQLite opens it, so it is born private.
void create_private_file(const fs::path& path) {
  // Without O_TRUNC an existing database keeps its content, and the mode counts only when the file
  // is created here. SQLite takes an empty file as a new database.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("Memory database " + path.string() + ": cannot create file: " + std::strerror(errno));
  ::close(fd);
}

// Splits at Unicode white space. Runs of spaces give no empty words, so "a  bc " yields "a" and
// "bc".
std::vector<std::string> split_white_space(std::string_view s) {
  std::vector<std::string> words;
  std::string current;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    // Moves `pos` past one code point, so the bytes from `start` to `pos` are that character and
    // multi-byte characters are never cut.
    const char32_t cp = text::decode_next(s, pos);
    if (text::is_space(cp)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has unspecified content; clearing it makes it usable for the next
      // word.
      current.clear();
    } else {
      current.append(s.substr(start, pos - start));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace

Json MemoryStats::to_json() const {
  Json out = Json::object();
  out["entities"] = entities;
  out["observations"] = observations;
  out["conversations"] = conversations;
  out["messages"] = messages;
  return out;
}

fs::path default_memory_db_path() {
  const char* home = std::getenv("HOME");
  // An empty HOME is refused like a missing one, as it would give the relative path
  // .kelvane/memory.db under whatever folder the process runs in.
  if (home == nullptr || *home == '\0') throw Error("Memory database: the home folder is not known (HOME is unset)");
  return fs::path(home) / ".kelvane" / "memory.db";
}

// Only the name is lowercased: ("user", "Ana") and ("user", "ANA") share an id, while ("User",
// "Ana") gets another. The ids are stored in entities, relations and observations, so a change to
// this formula would cut existing rows off from their subjects.
std::string entity_id(std::string_view entity_type, std::string_view name) {
  std::string key(entity_type);
  key += ':';
  key += text::to_lower(name);
  return crypto::sha256_hex(key).substr(0, 20);
}

// "project:api:v2" becomes type "project" and name "api:v2", since later colons stay in the name.
// Plain "user" becomes "general" and "user".
Subject parse_subject(std::string_view subject) {
  const auto colon = subject.find(':');
  if (colon == std::string_view::npos) return {"general", std::string(subject)};
  return {std::string(subject.substr(0, colon)), std::string(subject.substr(colon + 1))};
}

MemoryGraph::MemoryGraph(std::optional<fs::path> db_path, MemoryGraphOptions options)
    : path_(db_path ? std::move(*db_path) : default_memory_db_path()), options_(options) {
  // The order matters: the file needs its folder, and it must exist with its private mode before
  // SQLite opens it, because SQLite would otherwise create it with its own default mode.
  create_private_folders(path_.parent_path());
  create_private_file(path_);
  db_ = std::make_unique<sqlite::Database>(path_);
  // Set before the statements below, so that the switch of journal mode and the creation of tables
  // also wait for another process's lock.
  db_->set_busy_timeout(std::chrono::milliseconds(options_.busy_timeout_ms));
  // Write-ahead logging with NORMAL sync: each write still commits before
  // it returns and survives a crash of the program, without an fsync per
  // remembered message. The log stays between runs and is folded in by
  // SQLite's automatic checkpoints, so a short-lived process does not pay a
  // checkpoint (and its syncs) on every close.
  int one = 1;
  sqlite3_db_config(db_->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // Takes a pointer to an int, where 1 turns the setting on. This keeps the log file in place at
  // close, while the option above skips the checkpoint; the two work as a pair.
  sqlite3_file_control(db_->handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &one);
  // WAL mode is recorded in the database file, but the synchronous level belongs to the connection
  // and has to be set on every open.
  db_->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  db_->exec(kSchema);
}

// Defined here because the header only forward-declares sqlite::Database, and the unique_ptr needs
// the complete type to delete it.
MemoryGraph::~MemoryGraph() = default;

// Waits for a running operation to release the mutex before the connection goes away. A second
// call finds a null pointer and does nothing.
void MemoryGraph::close() {
  MutexLock lock(mutex_);
  db_.reset();
}

// The returned reference is good only while the mutex is held, since close() destroys the object
// behind it.
sqlite::Database& MemoryGraph::db() const {
  if (!db_) throw Error("Memory database " + path_.string() + " is closed");
  return *db_;
}

// Looks the entity up and then updates or inserts it. The lookup and the write belong together, so
// callers open a transaction first; this method neither begins nor commits one.
std::string MemoryGraph::upsert_entity_locked(const std::string& entity_type, const std::string& name,
                                              const Json& data) {
  // Null means "nothing to merge", which is what add_relation() and remember() pass. The check
  // comes before any database access, so bad input changes nothing.
  if (!data.is_null() && !data.is_object()) throw InvalidArgument("Entity data must be a JSON object");
  const std::string id = entity_id(entity_type, name);
  const double now = options_.clock->now();
  auto select = db().prepare("SELECT data FROM entities WHERE id = ?");
  select.bind(1, id);
  if (select.step()) {
    // Null and {} both skip the merge: only updated_at moves and the stored text is not even read
    // as JSON.
    if (data.is_object() && !data.empty()) {
      // Stays null when parsing fails, so unreadable text and JSON of another kind both end in the
      // error below, and the stored value is not overwritten.
      Json stored;
      try {
        stored = Json::parse(select.text(0));
      } catch (const std::exception&) {
      }
      if (!stored.is_object()) {
        throw Error("Memory database " + path_.string() + ": the stored data of entity " + id +
                    " is not a JSON object");
      }
      // The merge is one level deep: {"a":1,"b":{"x":1}} with {"b":{"y":2}} becomes
      // {"a":1,"b":{"y":2}}. Keys absent from `data` stay, so this path cannot remove one.
      for (const auto& [key, value] : data.items()) stored[key] = value;
      auto update = db().prepare("UPDATE entities SET data = ?, updated_at = ? WHERE id = ?");
      update.bind(1, json::dump_compact(stored)).bind(2, now).bind(3, id).run();
    } else {
      auto touch = db().prepare("UPDATE entities SET updated_at = ? WHERE id = ?");
      touch.bind(1, now).bind(2, id).run();
    }
  } else {
    const Json stored = data.is_object() ? data : Json::object();
    auto insert =
        db().prepare("INSERT INTO entities (id, type, name, data, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)");
    insert.bind(1, id).bind(2, entity_type).bind(3, name).bind(4, json::dump_compact(stored)).bind(5, now).bind(6, now);
    insert.run();
  }
  return id;
}

std::string MemoryGraph::upsert_entity(const std::string& entity_type, const std::string& name, const Json& data) {
  MutexLock lock(mutex_);
  sqlite::Transaction tx(db());
  std::string id = upsert_entity_locked(entity_type, name, data);
  // Comes last, so an exception from the upsert skips the commit.
  tx.commit();
  return id;
}

void MemoryGraph::add_relation(const std::string& from_name, const std::string& from_type, const std::string& relation,
                               const std::string& to_name, const std::string& to_type, double weight) {
  MutexLock lock(mutex_);
  sqlite::Transaction tx(db());
  // Creates either end that is missing, so the relation refers to stored entities. Ends that exist
  // get a new updated_at.
  const std::string from_id = upsert_entity_locked(from_type, from_name, nullptr);
  const std::string to_id = upsert_entity_locked(to_type, to_name, nullptr);
  // `excluded` is the row the insert tried to add. Storing a triple with weight 1.0 and again with
  // 0.5 leaves one row that has weight 0.5 and its first created_at.
  auto insert = db().prepare(
      "INSERT INTO relations (from_id, relation, to_id, weight, created_at) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (from_id, relation, to_id) DO UPDATE SET weight = excluded.weight");
  insert.bind(1, from_id).bind(2, relation).bind(3, to_id).bind(4, weight).bind(5, options_.clock->now()).run();
  tx.commit();
}

void MemoryGraph::remember(const std::string& subject, const std::string& content, const std::string& source,
                           double confidence) {
  MutexLock lock(mutex_);
  const Subject parsed = parse_subject(subject);
  sqlite::Transaction tx(db());
  const std::string id = upsert_entity_locked(parsed.type, parsed.name, nullptr);
  // Observations have no unique key, so remembering the same content twice stores two facts, each
  // with its own time.
  auto insert = db().prepare(
      "INSERT INTO observations (entity_id, content, source, confidence, created_at) "
      "VALUES (?, ?, ?, ?, ?)");
  insert.bind(1, id).bind(2, content).bind(3, source).bind(4, confidence).bind(5, options_.clock->now()).run();
  tx.commit();
}

// Tries the exact id first, then the first entity whose name contains the subject's name. The
// second pass ignores the type: "project:kel" can find an entity "Kelvane" of any type. An empty
// name is contained in every name and so takes the first row.
std::optional<std::pair<std::string, std::string>> MemoryGraph::find_subject_entity(const Subject& subject) {
  {
    auto exact = db().prepare("SELECT id, name FROM entities WHERE id = ?");
    exact.bind(1, entity_id(subject.type, subject.name));
    if (exact.step()) return std::make_pair(exact.text(0), exact.text(1));
  }
  // Substring match on the name, done here rather than with LIKE so the
  // caller's "%" and "_" stay literal and letter case follows Unicode.
  const std::string needle = text::to_lower(subject.name);
  // Rowid order makes the choice repeatable when several names match: the lowest rowid wins, and
  // the other matches are not returned.
  auto all = db().prepare("SELECT id, name FROM entities ORDER BY rowid");
  while (all.step()) {
    std::string name = all.text(1);
    if (text::to_lower(name).find(needle) != std::string::npos) return std::make_pair(all.text(0), std::move(name));
  }
  return std::nullopt;
}

std::vector<MemoryRecord> MemoryGraph::recall_records(const std::string& query, const std::string& subject, int limit) {
  MutexLock lock(mutex_);
  std::vector<MemoryRecord> records;
  if (limit <= 0) return records;
  const auto entity = find_subject_entity(parse_subject(subject));
  if (entity) {
    auto facts = db().prepare(
        "SELECT content, source, confidence, created_at FROM observations WHERE entity_id = ? "
        "ORDER BY created_at DESC, id DESC LIMIT ?");
    facts.bind(1, entity->first).bind(2, static_cast<long long>(limit));
    while (facts.step()) {
      records.push_back({facts.text(0), facts.text(1), facts.real(2), facts.real(3), entity->second});
    }
    // Returns even when the entity has no facts. The word search below is only for subjects that
    // fit no entity, not for entities about which nothing is known.
    return records;
  }
  if (query.empty()) return records;
  std::string word;
  // Only the first long enough word is searched: "how do we deploy the server" looks for "deploy"
  // and ignores "server". A query of short words alone finds nothing.
  for (auto& candidate : split_white_space(text::to_lower(query))) {
    if (text::length(candidate) > 3) {
      word = std::move(candidate);
      break;
    }
  }
  if (word.empty()) return records;
  // The match happens in the loop, as for entity names, so SQL cannot apply the limit: it would
  // count facts that do not match. LEFT JOIN keeps facts that have no entity row.
  auto facts = db().prepare(
      "SELECT o.content, o.source, o.confidence, o.created_at, e.name FROM observations o "
      "LEFT JOIN entities e ON e.id = o.entity_id ORDER BY o.created_at DESC, o.id DESC");
  // The count is tested first, so no further row is read once the limit is reached.
  while (static_cast<int>(records.size()) < limit && facts.step()) {
    std::string content = facts.text(0);
    if (text::to_lower(content).find(word) == std::string::npos) continue;
    records.push_back({std::move(content), facts.text(1), facts.real(2), facts.real(3), facts.text(4)});
  }
  return records;
}

// Takes no lock itself, as recall_records() does so and returns copies. The heading repeats the
// subject as given, even when the facts came from a partial name match or the word search.
std::string MemoryGraph::recall(const std::string& query, const std::string& subject, int limit) {
  const auto records = recall_records(query, subject, limit);
  if (records.empty()) return {};
  std::string block = "[Memory about " + subject + "]";
  for (const auto& record : records) block += "\n\u2022 " + record.content;
  return block;
}

std::vector<MemoryFact> MemoryGraph::recent_facts_locked(int limit) {
  std::vector<MemoryFact> facts;
  if (limit <= 0) return facts;
  // Unlike the word search, this inner join drops facts without an entity row, because type and
  // name are part of the result. The id breaks ties between equal times, later insert first.
  auto rows = db().prepare(
      "SELECT e.type, e.name, o.content, o.source, o.confidence, o.created_at FROM observations o "
      "JOIN entities e ON e.id = o.entity_id ORDER BY o.created_at DESC, o.id DESC LIMIT ?");
  rows.bind(1, static_cast<long long>(limit));
  while (rows.step()) {
    facts.push_back({rows.text(0), rows.text(1), rows.text(2), rows.text(3), rows.real(4), rows.real(5)});
  }
  return facts;
}

std::vector<MemoryFact> MemoryGraph::recent_facts(int limit) {
  MutexLock lock(mutex_);
  return recent_facts_locked(limit);
}

// The limit applies before grouping: if one entity owns all 30 newest facts, the block shows only
// five of them. The mutex is held just for the read, and the text is built from copies.
std::string MemoryGraph::recall_all(int limit) {
  std::vector<MemoryFact> facts;
  {
    MutexLock lock(mutex_);
    facts = recent_facts_locked(limit);
  }
  if (facts.empty()) return {};
  // Groups in order of first appearance, so the newest fact's entity leads.
  std::vector<std::pair<std::string, std::vector<const MemoryFact*>>> groups;
  // Maps an entity to its position in `groups`, which carries the order; a map alone would sort by
  // type and name. The groups point into `facts`, so that vector must not change from here on.
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (const auto& fact : facts) {
    const auto key = std::make_pair(fact.entity_type, fact.entity_name);
    // The size is the position a new group is about to take. Facts of A, B, A give A position 0
    // and B position 1, and the third fact reuses 0.
    auto [it, inserted] = index.try_emplace(key, groups.size());
    if (inserted) groups.push_back({fact.entity_type + ":" + fact.entity_name + ":", {}});
    groups[it->second].second.push_back(&fact);
  }
  std::string block = "[KELVANE Memory Context]";
  for (const auto& [heading, members] : groups) {
    block += "\n\n" + heading;
    // Members keep the newest-first order of `facts`, so the cap drops the oldest ones.
    for (std::size_t i = 0; i < members.size() && i < 5; ++i) block += "\n  \u2022 " + members[i]->content;
  }
  return block;
}

std::string MemoryGraph::new_conversation(const std::optional<std::string>& title) {
  MutexLock lock(mutex_);
  const double now = options_.clock->now();
  const std::string stamp = decimal_time(now);
  // Two conversations opened at the same instant would hash to one id; the
  // later one is given the next free id derived from the same time.
  for (int attempt = 0;; ++attempt) {
    // For the time 1734567890.25 the first try hashes "1734567890.25", the second
    // "1734567890.25#1".
    const std::string id =
        crypto::sha256_hex(attempt == 0 ? stamp : stamp + "#" + std::to_string(attempt)).substr(0, 16);
    // OR IGNORE turns a taken id into zero changed rows instead of an error. The insert both tests
    // and claims the id, so two processes cannot end up with the same one.
    auto insert = db().prepare(
        "INSERT OR IGNORE INTO conversations (id, title, started_at, last_msg_at, msg_count) "
        "VALUES (?, ?, ?, ?, 0)");
    insert.bind(1, id).bind(2, title).bind(3, now).bind(4, now).run();
    if (insert.changes() == 1) return id;
  }
}

void MemoryGraph::log_message(const std::string& conversation_id, const std::string& role, const std::string& content,
                              const std::optional<std::string>& model_used,
                              const std::optional<std::string>& provider_used, std::optional<double> latency_ms,
                              std::optional<long long> tokens) {
  MutexLock lock(mutex_);
  const double now = options_.clock->now();
  // The message and the counter commit together, so msg_count cannot move without its message.
  sqlite::Transaction tx(db());
  auto insert = db().prepare(
      "INSERT INTO messages (conversation_id, role, content, model_used, provider_used, latency_ms, "
      "tokens, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  insert.bind(1, conversation_id).bind(2, role).bind(3, content).bind(4, model_used).bind(5, provider_used);
  // An absent number is stored as NULL, which keeps "not measured" apart from a real 0.
  if (latency_ms) {
    insert.bind(6, *latency_ms);
  } else {
    insert.bind_null(6);
  }
  if (tokens) {
    insert.bind(7, *tokens);
  } else {
    insert.bind_null(7);
  }
  insert.bind(8, now).run();
  // Uses the same `now` as the message, so last_msg_at equals its created_at. For an unknown id
  // this changes no row and the message is stored all the same.
  auto update = db().prepare("UPDATE conversations SET last_msg_at = ?, msg_count = msg_count + 1 WHERE id = ?");
  update.bind(1, now).bind(2, conversation_id).run();
  tx.commit();
}

std::vector<ConversationMessage> MemoryGraph::get_conversation_history(const std::string& conversation_id, int limit) {
  MutexLock lock(mutex_);
  std::vector<ConversationMessage> messages;
  if (limit <= 0) return messages;
  // The limit counts from the oldest message: of 60 messages with limit 50, the last ten are left
  // out.
  auto rows = db().prepare(
      "SELECT role, content FROM messages WHERE conversation_id = ? ORDER BY created_at ASC, id ASC "
      "LIMIT ?");
  rows.bind(1, conversation_id).bind(2, static_cast<long long>(limit));
  while (rows.step()) messages.push_back({rows.text(0), rows.text(1)});
  return messages;
}

MemoryStats MemoryGraph::stats() {
  MutexLock lock(mutex_);
  // The lambda needs its own REQUIRES because Clang's thread-safety analysis checks it as a
  // separate function. The four counts share one lock but no transaction, so another process may
  // write between them.
  auto count = [this](const char* sql) REQUIRES(mutex_) {
    auto rows = db().prepare(sql);
    return rows.step() ? rows.integer(0) : 0LL;
  };
  MemoryStats out;
  out.entities = count("SELECT COUNT(*) FROM entities");
  out.observations = count("SELECT COUNT(*) FROM observations");
  out.conversations = count("SELECT COUNT(*) FROM conversations");
  out.messages = count("SELECT COUNT(*) FROM messages");
  return out;
}

}  // namespace kelvane::memory
