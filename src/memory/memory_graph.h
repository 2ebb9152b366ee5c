// MemoryGraph: the persistent local knowledge store of the model session.
//
// Entities (a user, a project, a skill, a preference), facts observed about
// them, relations between them, and a log of conversations and their
// messages, in one SQLite file (~/.kelvane/memory.db unless a path is given).
// The file is created with mode 0600 and missing parent folders with 0700:
// it holds the user's conversations.
//
// Thread-safety: a MemoryGraph is safe to use from several threads at once;
// one internal mutex serialises every operation on its single connection.
//
// Errors: every database failure (file not creatable, corrupt, locked past
// the busy time-out, disk full) raises kelvane::Error with a message that
// names the database file.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock_ids.h"
#include "common/json.h"
#include "common/mutex.h"

namespace kelvane::sqlite {
class Database;
}

namespace kelvane::memory {

// One fact as recall returns it.
struct MemoryRecord {
  std::string content;
  std::string source;
  double confidence = 1.0;
  double created_at = 0.0;  // UNIX seconds
  std::string name;         // the entity's name
};

// One fact with the entity it is about, newest-first listings.
struct MemoryFact {
  std::string entity_type;
  std::string entity_name;
  std::string content;
  std::string source;
  double confidence = 1.0;
  double created_at = 0.0;
};

// One message of a conversation, as the history gives it.
struct ConversationMessage {
  std::string role;
  std::string content;
};

// Row counts of the four main tables.
struct MemoryStats {
  long long entities = 0;
  long long observations = 0;
  long long conversations = 0;
  long long messages = 0;
  // {"entities", "observations", "conversations", "messages"}.
  Json to_json() const;
};

struct MemoryGraphOptions {
  // How long an operation waits for another process's lock before failing.
  int busy_timeout_ms = 5000;
  // Source of the UNIX times stored in every row.
  const Clock* clock = &SystemClock::instance();
};

// The default database file: $HOME/.kelvane/memory.db.
std::filesystem::path default_memory_db_path();

// The first 20 lower-case hex digits of SHA-256("{type}:{lower(name)}").
std::string entity_id(std::string_view entity_type, std::string_view name);

// A subject "type:name" split at its first colon; no colon means type
// "general" with the whole text as the name.
struct Subject {
  std::string type;
  std::string name;
};
Subject parse_subject(std::string_view subject);

class MemoryGraph {
 public:
  // Opens (creating when needed) the database at `db_path` (the default file
  // when absent) and creates any missing table or index. Throws Error naming
  // the file when it cannot be opened or is not a usable database.
  explicit MemoryGraph(std::optional<std::filesystem::path> db_path = std::nullopt, MemoryGraphOptions options = {});
  ~MemoryGraph();
  MemoryGraph(const MemoryGraph&) = delete;
  MemoryGraph& operator=(const MemoryGraph&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Creates the entity (data stored as a JSON object, {} when null) or, when
  // it exists, merges `data` into its stored object and bumps updated_at;
  // type and name stay as first stored. Returns the entity id. Throws
  // InvalidArgument when `data` is neither null nor an object.
  std::string upsert_entity(const std::string& entity_type, const std::string& name, const Json& data = nullptr);

  // Upserts both entities, then stores the relation; an existing
  // (from, relation, to) triple only has its weight replaced.
  void add_relation(const std::string& from_name, const std::string& from_type, const std::string& relation,
                    const std::string& to_name, const std::string& to_type, double weight = 1.0);

  // Upserts the subject's entity and stores one fact about it.
  void remember(const std::string& subject, const std::string& content, const std::string& source = "conversation",
                double confidence = 1.0);

  // The facts about `subject` (newest first, at most `limit`); when no entity
  // fits the subject, facts containing the first query word longer than
  // three characters.
  std::vector<MemoryRecord> recall_records(const std::string& query = "", const std::string& subject = "user",
                                           int limit = 20);
  // The same facts as a block: "[Memory about {subject}]" and one "• fact"
  // line each; empty text when there are none.
  std::string recall(const std::string& query = "", const std::string& subject = "user", int limit = 20);

  // The newest `limit` facts of all entities, grouped by entity as the
  // "[KELVANE Memory Context]" block (at most five facts per entity); empty
  // text when there are none.
  std::string recall_all(int limit = 30);

  // The newest `limit` facts of all entities, newest first.
  std::vector<MemoryFact> recent_facts(int limit);

  // Opens a conversation and returns its id.
  std::string new_conversation(const std::optional<std::string>& title = std::nullopt);

  // Stores one message and moves the conversation's last_msg_at and
  // msg_count on (no conversation changes when the id is unknown).
  void log_message(const std::string& conversation_id, const std::string& role, const std::string& content,
                   const std::optional<std::string>& model_used = std::nullopt,
                   const std::optional<std::string>& provider_used = std::nullopt,
                   std::optional<double> latency_ms = std::nullopt, std::optional<long long> tokens = std::nullopt);

  // The conversation's first `limit` messages in time order.
  std::vector<ConversationMessage> get_conversation_history(const std::string& conversation_id, int limit = 50);

  MemoryStats stats();

  // Closes the connection; any later call throws Error.
  void close();

 private:
  // The open connection; throws Error once closed.
  sqlite::Database& db() const REQUIRES(mutex_);
  std::string upsert_entity_locked(const std::string& entity_type, const std::string& name, const Json& data)
      REQUIRES(mutex_);
  std::optional<std::pair<std::string, std::string>> find_subject_entity(const Subject& subject) REQUIRES(mutex_);
  std::vector<MemoryFact> recent_facts_locked(int limit) REQUIRES(mutex_);

  // Constant after construction.
  const std::filesystem::path path_;
  const MemoryGraphOptions options_;

  mutable Mutex mutex_;
  std::unique_ptr<sqlite::Database> db_ GUARDED_BY(mutex_);
};

}  // namespace kelvane::memory
