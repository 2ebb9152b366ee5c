#include "mission/mission_journal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

#include "common/errors.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelvane::mission {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHeader = 8;
// A length above this is a damaged header, not a record.
constexpr std::uint32_t kMaxPayload = 256u * 1024u * 1024u;

std::uint32_t crc32(std::string_view data) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char byte : data) c = table[(c ^ byte) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
}

std::uint32_t get_u32(std::string_view in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

// The compact JSON of a record whose data is already compact JSON text:
// the same bytes to_json would dump, without dumping the data again.
std::string record_payload(std::uint64_t sequence, double time, std::string_view kind, std::string_view step,
                           std::string_view data_json) {
  Json head = Json::object();
  head["seq"] = sequence;
  head["time"] = time;
  head["kind"] = kind;
  head["step"] = step;
  std::string payload = json::dump_compact(head);
  payload.pop_back();  // the closing brace
  payload.reserve(payload.size() + data_json.size() + 9);
  payload += ",\"data\":";
  payload += data_json;
  payload += '}';
  return payload;
}

std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(kHeader + payload.size());
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  put_u32(out, crc32(payload));
  out += payload;
  return out;
}

// The sequence number of a payload this journal wrote: it opens with
// {"seq":N, (the head's keys keep their order). Nothing when it does not.
std::optional<std::uint64_t> payload_sequence(std::string_view payload) {
  constexpr std::string_view kOpen = "{\"seq\":";
  if (payload.substr(0, kOpen.size()) != kOpen || payload.back() != '}') return std::nullopt;
  std::uint64_t sequence = 0;
  std::size_t at = kOpen.size();
  for (; at < payload.size() && payload[at] >= '0' && payload[at] <= '9'; ++at) {
    sequence = sequence * 10 + static_cast<std::uint64_t>(payload[at] - '0');
  }
  if (at == kOpen.size() || at - kOpen.size() > 19 || at >= payload.size() || payload[at] != ',') return std::nullopt;
  return sequence;
}

// The record a payload holds, or nothing when it holds none.
std::optional<JournalRecord> parse_record(std::string_view payload) {
  try {
    const Json j = Json::parse(payload);
    if (!j.is_object()) return std::nullopt;
    JournalRecord record;
    record.sequence = j.at("seq").get<std::uint64_t>();
    record.time = j.at("time").get<double>();
    record.kind = j.at("kind").get<std::string>();
    record.step = j.at("step").get<std::string>();
    record.data = j.at("data");
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Walks the whole frames of `bytes` in order and returns the last sequence
// number. `sequence_of` reads a payload's number; nothing, or a number not
// above the last one, ends the walk there. `take` is called for each frame
// accepted. `end` is set to the end of the last accepted frame.
template <typename SequenceOf, typename Take>
std::uint64_t walk_frames(std::string_view bytes, std::uint64_t& end, SequenceOf sequence_of, Take take) {
  std::size_t at = 0;
  std::uint64_t last_sequence = 0;
  while (bytes.size() - at >= kHeader) {
    const std::uint32_t length = get_u32(bytes, at);
    const std::uint32_t checksum = get_u32(bytes, at + 4);
    if (length > kMaxPayload || bytes.size() - at - kHeader < length) break;
    const std::string_view payload = bytes.substr(at + kHeader, length);
    if (crc32(payload) != checksum) break;
    const std::optional<std::uint64_t> sequence = sequence_of(payload);
    if (!sequence || *sequence <= last_sequence) break;
    last_sequence = *sequence;
    at += kHeader + length;
    take();
  }
  end = at;
  return last_sequence;
}

// A writer only needs where the whole frames end and the last sequence
// number, so it reads the numbers from the payloads' heads instead of
// parsing records it will never use (another writer's progress records hold
// every step result). A head it cannot read is parsed whole, as a reader would.
void scan_frames(std::string_view bytes, std::uint64_t& end, std::uint64_t& last_sequence) {
  last_sequence = walk_frames(
      bytes, end,
      [](std::string_view payload) -> std::optional<std::uint64_t> {
        if (const auto sequence = payload_sequence(payload)) return sequence;
        if (const auto record = parse_record(payload)) return record->sequence;
        return std::nullopt;
      },
      [] {});
}

// Parses the frames of `bytes`; `end` is set to the end of the last whole
// frame.
std::vector<JournalRecord> parse_frames(std::string_view bytes, std::uint64_t after, std::uint64_t& end,
                                        std::uint64_t& last_sequence) {
  std::vector<JournalRecord> out;
  std::optional<JournalRecord> pending;
  last_sequence = walk_frames(
      bytes, end,
      [&](std::string_view payload) -> std::optional<std::uint64_t> {
        pending = parse_record(payload);
        if (!pending) return std::nullopt;
        return pending->sequence;
      },
      [&] {
        if (pending->sequence > after) out.push_back(std::move(*pending));
      });
  return out;
}

std::string read_all(const fs::path& path, bool& missing) {
  missing = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Decided by the open's own error: a file created just after a failed
    // open is a journal that had no records yet, not an unreadable one.
    const int error_number = errno;
    std::error_code ec;
    if (error_number == ENOENT || !fs::exists(path, ec)) {
      missing = true;
      return {};
    }
    throw Error("Could not read " + path.string() + ": " + std::strerror(error_number) + ".");
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Json side_effect_data(std::string_view phase, std::string_view effect, std::string_view key, const Json& fields) {
  Json data = Json::object();
  data["phase"] = phase;
  data["effect"] = effect;
  data["key"] = key;
  if (fields.is_object()) {
    for (const auto& [name, value] : fields.items()) data[name] = value;
  }
  return data;
}

[[noreturn]] void fail(const fs::path& path, int error_number) {
  throw Error(write_failure_message(path.string(), error_number));
}

}  // namespace

Json JournalRecord::to_json() const {
  Json j = Json::object();
  j["seq"] = sequence;
  j["time"] = time;
  j["kind"] = kind;
  j["step"] = step;
  j["data"] = data;
  return j;
}

fs::path journal_path_for(const fs::path& audit_log_path) {
  fs::path p = audit_log_path;
  p.replace_extension(".journal");
  return p;
}

std::vector<JournalRecord> read_journal(const fs::path& path, std::uint64_t after) {
  bool missing = false;
  const std::string bytes = read_all(path, missing);
  if (missing) return {};
  std::uint64_t end = 0;
  std::uint64_t last = 0;
  return parse_frames(bytes, after, end, last);
}

std::vector<SideEffect> side_effects(const std::vector<JournalRecord>& records) {
  std::vector<SideEffect> out;
  std::map<std::string, std::size_t> by_key;
  for (const auto& record : records) {
    if (record.kind != kJournalSideEffect || !record.data.is_object()) continue;
    const std::string phase = record.data.value("phase", std::string());
    const std::string key = record.data.value("key", std::string());
    if (phase == "intent") {
      SideEffect effect;
      effect.key = key;
      effect.effect = record.data.value("effect", std::string());
      effect.step = record.step;
      effect.intent_sequence = record.sequence;
      effect.intent = record.data;
      // A repeated intent (the effect was retried) starts it afresh.
      if (const auto it = by_key.find(key); it != by_key.end()) {
        out[it->second] = std::move(effect);
      } else {
        by_key[key] = out.size();
        out.push_back(std::move(effect));
      }
    } else if (phase == "outcome") {
      if (const auto it = by_key.find(key); it != by_key.end()) out[it->second].outcome = record.data;
    }
  }
  return out;
}

const JournalRecord* latest_progress(const std::vector<JournalRecord>& records) {
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->kind == kJournalProgress && it->data.is_object()) return &*it;
  }
  return nullptr;
}

MissionJournal::MissionJournal(fs::path path, const Clock& clock, FileWriteOptions options)
    : path_(std::move(path)), clock_(clock), options_(std::move(options)) {}

MissionJournal::~MissionJournal() {
#ifndef _WIN32
  if (fd_ >= 0) ::close(fd_);
#endif
}

#ifdef _WIN32

// Windows keeps the same frames through a plain append stream (no flock, no
// fdatasync: the stream is flushed and the record counts as written).
void MissionJournal::open_locked() {
  if (fd_ >= 0) return;
  rescan_locked();
  fd_ = 0;
}

void MissionJournal::rescan_locked() {
  bool missing = false;
  const std::string bytes = read_all(path_, missing);
  std::uint64_t last = 0;
  scan_frames(bytes, end_, last);
  if (bytes.size() > end_) fs::resize_file(path_, end_);
  if (last > last_sequence_) last_sequence_ = last;
}

std::uint64_t MissionJournal::append_json(std::string_view kind, std::string_view step, std::string_view data_json,
                                          JournalSync) {
  MutexLock lock(mutex_);
  open_locked();
  const std::uint64_t sequence = last_sequence_ + 1;
  const std::string bytes = frame(record_payload(sequence, clock_.now(), kind, step, data_json));
  std::ofstream out(path_, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) fail(path_, EIO);
  end_ += bytes.size();
  last_sequence_ = sequence;
  return sequence;
}

#else

void MissionJournal::open_locked() {
  if (fd_ >= 0) return;
  std::error_code ec;
  const bool existed = fs::exists(path_, ec);
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, options_.mode);
  if (fd < 0) fail(path_, errno);
  fd_ = fd;
  if (!existed) {
    // The new name must survive as well as the records in it.
    const int dir = ::open(path_.parent_path().empty() ? "." : path_.parent_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  end_ = 0;
}

namespace {

// The bytes of `fd` from `from` to its size `size`.
std::string read_range(int fd, std::uint64_t from, std::uint64_t size) {
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(size > from ? size - from : 0));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

// Called with the file locked: learns the end of the whole frames and cuts a
// torn tail, so the next record follows the last good one. When the file
// only grew by whole frames since this journal's last record (another
// writer appended), only the new frames are read, so several writers on
// one journal never reread it whole on every record.
void MissionJournal::rescan_locked() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail(path_, errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t last = 0;
  if (end_ > 0 && size > end_) {
    const std::string added = read_range(fd_, end_, size);
    std::uint64_t added_end = 0;
    scan_frames(added, added_end, last);
    if (added_end == added.size() && added_end > 0) {
      end_ += added_end;
      if (last > last_sequence_) last_sequence_ = last;
      return;
    }
  }
  const std::string bytes = read_range(fd_, 0, size);
  scan_frames(bytes, end_, last);
  if (static_cast<std::uint64_t>(st.st_size) > end_ && ::ftruncate(fd_, static_cast<off_t>(end_)) != 0) {
    fail(path_, errno);
  }
  if (last > last_sequence_) last_sequence_ = last;
}

std::uint64_t MissionJournal::append_json(std::string_view kind, std::string_view step, std::string_view data_json,
                                          JournalSync sync) {
  MutexLock lock(mutex_);
  open_locked();
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) fail(path_, errno);
  }
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{fd_};
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail(path_, errno);
  if (static_cast<std::uint64_t>(st.st_size) != end_) rescan_locked();

  const std::uint64_t sequence = last_sequence_ + 1;
  const std::string bytes = frame(record_payload(sequence, clock_.now(), kind, step, data_json));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const long n = options_.write ? options_.write(fd_, bytes.data() + written, bytes.size() - written)
                                  : static_cast<long>(::write(fd_, bytes.data() + written, bytes.size() - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error_number = n < 0 ? errno : EIO;
      // Half a frame would hide every later record from readers.
      if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0) {
        // The torn tail stays; the next append (or reader) cuts it off.
      }
      fail(path_, error_number);
    }
    written += static_cast<std::size_t>(n);
  }
  if (sync == JournalSync::kNow && ::fdatasync(fd_) != 0) {
    const int error_number = errno;
    if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0) {
      // As above: a reader ignores what it cannot trust.
    }
    fail(path_, error_number);
  }
  end_ += bytes.size();
  last_sequence_ = sequence;
  return sequence;
}

#endif

std::uint64_t MissionJournal::append(std::string_view kind, std::string_view step, const Json& data, JournalSync sync) {
  return append_json(kind, step, json::dump_compact(data), sync);
}

std::uint64_t MissionJournal::record_intent(std::string_view step, std::string_view effect, std::string_view key,
                                            const Json& fields) {
  return append(kJournalSideEffect, step, side_effect_data("intent", effect, key, fields));
}

std::uint64_t MissionJournal::record_outcome(std::string_view step, std::string_view effect, std::string_view key,
                                             const Json& fields) {
  return append(kJournalSideEffect, step, side_effect_data("outcome", effect, key, fields));
}

std::uint64_t MissionJournal::last_sequence() {
  MutexLock lock(mutex_);
  bool missing = false;
  if (fd_ < 0) {
    const std::string bytes = read_all(path_, missing);
    std::uint64_t end = 0;
    std::uint64_t last = 0;
    scan_frames(bytes, end, last);
    if (last > last_sequence_) last_sequence_ = last;
  }
  return last_sequence_;
}

std::uint64_t MissionJournal::reserve() {
  const std::uint64_t last = last_sequence();
  MutexLock lock(mutex_);
  last_sequence_ = std::max(last_sequence_, last) + 1;
  return last_sequence_;
}

void MissionJournal::advance_to(std::uint64_t sequence) {
  MutexLock lock(mutex_);
  if (sequence > last_sequence_) last_sequence_ = sequence;
}

}  // namespace kelvane::mission
