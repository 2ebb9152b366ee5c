// JournalFollower: waits for a mission's journal or audit file to change,
// for a page or a terminal that follows a run, whichever process runs it.
//
// It watches the missions folder with inotify (Linux) for writes to, and
// files created or renamed as, `<mission id>.journal` and `<mission id>.json`
// (or any file, for a follower that does not know its mission yet), so a
// wait ends as soon as a record is appended or the run's end is saved; a
// writer never waits on it. Elsewhere the wait is a bounded sleep.
//
// FollowStop ends every wait that names it at once (a server stopping).
//
// Thread-safety: a JournalFollower belongs to one thread; a FollowStop may
// be signalled from any thread while others wait on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mission/mission_journal.h"

namespace kelvane::mission {

class FollowStop {
 public:
  FollowStop();
  ~FollowStop();
  FollowStop(const FollowStop&) = delete;
  FollowStop& operator=(const FollowStop&) = delete;

  // Ends the current and every later wait on this stop.
  void signal();
  bool signalled() const;
  int fd() const { return fd_; }  // readable once signalled; -1 where unsupported

 private:
  int fd_ = -1;
  std::atomic<bool> signalled_{false};  // for platforms without an event descriptor
};

class JournalFollower {
 public:
  // Follows the mission `mission_id` ("" for any change) in the missions
  // folder `folder`, which need not exist yet (then any change of its
  // parent ends a wait, so its creation is seen).
  JournalFollower(std::filesystem::path folder, std::string mission_id);
  ~JournalFollower();
  JournalFollower(const JournalFollower&) = delete;
  JournalFollower& operator=(const JournalFollower&) = delete;

  // Waits at most `timeout` for a change since the construction or the last
  // wait (so construct it before reading what it guards, then wait). True when something changed (or may have: a watch
  // that could not be set up answers after a short pause); false on time-out or stop.
  bool wait(std::chrono::milliseconds timeout, const FollowStop* stop = nullptr);

 private:
  void watch();

  std::filesystem::path folder_;
  std::string mission_id_;
  int fd_ = -1;
  bool watching_folder_ = false;
};

// The run events of a mission after the sequence number `after`.
struct RunEventsPage {
  std::vector<JournalRecord> events;  // run events only (see run_events.h), in order
  std::uint64_t last_sequence = 0;    // the highest sequence read (any kind): the next `after`
  bool ended = false;                 // the run has ended (its end record, or it is no longer running)
};

// Returns the run events of `mission_id` in `missions_folder` after
// `after` (0: from the start of its latest run, as a resumed mission's
// journal holds its earlier runs too); when there are none yet, waits at most `timeout` (or until
// `stop`) for some. `still_running` (asked when no new event is there)
// tells whether the mission still runs; once it does not, its end record
// is waited for at most two seconds more (it follows the last save), and
// the page is returned with `ended`.
RunEventsPage next_run_events(const std::filesystem::path& missions_folder, const std::string& mission_id,
                              std::uint64_t after, std::chrono::milliseconds timeout, const FollowStop* stop,
                              const std::function<bool()>& still_running);

}  // namespace kelvane::mission
