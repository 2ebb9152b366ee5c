#include "mission/journal_follower.h"

#include "mission/run_events.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#ifdef __linux__
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace kelvane::mission {

namespace fs = std::filesystem;

namespace {

// How long a follower without a watch waits before it looks again.
constexpr std::chrono::milliseconds kUnwatchedPause{250};
// How long the end record of a mission that stopped is waited for.
constexpr std::chrono::milliseconds kEndRecordGrace{2000};

}  // namespace

#ifdef __linux__

FollowStop::FollowStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FollowStop::~FollowStop() {
  if (fd_ >= 0) ::close(fd_);
}

void FollowStop::signal() {
  signalled_ = true;
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  // The counter only needs to be non-zero; a full counter already is.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

bool FollowStop::signalled() const {
  if (fd_ < 0) return signalled_;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

JournalFollower::JournalFollower(fs::path folder, std::string mission_id)
    : folder_(std::move(folder)), mission_id_(std::move(mission_id)), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  watch();
}

JournalFollower::~JournalFollower() {
  if (fd_ >= 0) ::close(fd_);
}

void JournalFollower::watch() {
  if (fd_ < 0 || watching_folder_) return;
  constexpr std::uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO;
  if (::inotify_add_watch(fd_, folder_.c_str(), kMask) >= 0) {
    watching_folder_ = true;
    return;
  }
  // The folder is not there yet: its parent shows it coming.
  ::inotify_add_watch(fd_, folder_.parent_path().c_str(), IN_CREATE | IN_MOVED_TO);
}

bool JournalFollower::wait(std::chrono::milliseconds timeout, const FollowStop* stop) {
  if (stop != nullptr && stop->signalled()) return false;
  if (fd_ < 0) {
    std::this_thread::sleep_for(std::min(timeout, kUnwatchedPause));
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string journal = mission_id_ + ".journal";
  const std::string audit = mission_id_ + ".json";
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop != nullptr ? stop->fd() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) return true;
    if (fds[1].revents != 0) return false;
    if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    bool changed = false;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? std::string(event->name) : std::string();
        if (!watching_folder_ || mission_id_.empty() || name == journal || name == audit) changed = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (!watching_folder_) {
      watch();
      if (watching_folder_) return true;  // the folder appeared: look at what it holds
    }
    if (changed) return true;
  }
}

#else

FollowStop::FollowStop() = default;
FollowStop::~FollowStop() = default;
void FollowStop::signal() { signalled_ = true; }
bool FollowStop::signalled() const { return signalled_; }

JournalFollower::JournalFollower(fs::path folder, std::string mission_id)
    : folder_(std::move(folder)), mission_id_(std::move(mission_id)) {}
JournalFollower::~JournalFollower() = default;
void JournalFollower::watch() {}

bool JournalFollower::wait(std::chrono::milliseconds timeout, const FollowStop* stop) {
  if (stop != nullptr && stop->signalled()) return false;
  std::this_thread::sleep_for(std::min(timeout, kUnwatchedPause));
  return true;
}

#endif

namespace {

// Where a follow from the start begins: before the latest run's plan, as
// one journal holds the runs of a resumed mission one after another. When
// that run has ended while the mission runs again, the new run has not
// shown its plan yet: the follow begins after the old run's end.
std::uint64_t current_run_start(const std::vector<JournalRecord>& records, const std::function<bool()>& still_running) {
  std::uint64_t before_plan = 0;
  std::uint64_t end = 0;
  std::uint64_t previous = 0;
  for (const JournalRecord& record : records) {
    if (record.kind == kEventPlan) {
      before_plan = previous;
      end = 0;
    } else if (record.kind == kEventEnd) {
      end = record.sequence;
    }
    previous = record.sequence;
  }
  if (end != 0 && still_running()) return end;
  return before_plan;
}

}  // namespace

RunEventsPage next_run_events(const fs::path& missions_folder, const std::string& mission_id, std::uint64_t after,
                              std::chrono::milliseconds timeout, const FollowStop* stop,
                              const std::function<bool()>& still_running) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  JournalFollower follower(missions_folder, mission_id);
  RunEventsPage page;
  page.last_sequence = after;
  // Once the mission has stopped, its end record (written just after its
  // last save) is waited for a little before the follow ends without it.
  std::optional<Clock::time_point> end_by;
  const fs::path journal = missions_folder / (mission_id + ".journal");
  if (after == 0) page.last_sequence = current_run_start(read_journal(journal), still_running);
  for (;;) {
    for (JournalRecord& record : read_journal(journal, page.last_sequence)) {
      page.last_sequence = record.sequence;
      if (!is_run_event(record.kind)) continue;
      if (record.kind == kEventEnd) page.ended = true;
      page.events.push_back(std::move(record));
    }
    if (!page.events.empty()) return page;
    if (!end_by && !still_running()) end_by = Clock::now() + kEndRecordGrace;
    const auto until = end_by ? std::min(deadline, *end_by) : deadline;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      page.ended = end_by.has_value();
      return page;
    }
    if (!follower.wait(left, stop) && stop != nullptr && stop->signalled()) return page;
  }
}

}  // namespace kelvane::mission
