// DevToolsPipe: the browser's debugging connection over an inherited
// descriptor pair instead of a TCP port. Chromium started with
// --remote-debugging-pipe reads commands from its descriptor 3 and writes
// replies and events to its descriptor 4, each message one JSON text ended
// by a NUL byte. Here both are the child's end of one socket pair, so no
// other process on the machine can reach the browser's debugging interface.
//
// Not thread-safe: one run drives it from one thread. POSIX only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::tools {

class DevToolsPipe {
 public:
  using Clock = std::chrono::steady_clock;

  // Creates the socket pair. Throws BrowserActionError when it cannot.
  DevToolsPipe();
  ~DevToolsPipe();
  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;

  // The descriptor to hand to the child as both 3 and 4 (it is
  // close-on-exec here; ChildProcess places copies without that flag).
  int child_end() const { return child_; }
  // Closes this process's copy of the child's end once the child holds it,
  // so the end of the browser is seen as the end of the stream.
  void release_child_end();

  // Sends one message (a NUL is appended). Throws TimeoutError `timeout_message`
  // at the deadline, Cancelled once the thread's cancel check says stop, and
  // BrowserActionError when the browser has gone.
  void write(std::string_view message, Clock::time_point deadline, const std::string& timeout_message);

  // The next whole message, valid until the next read; nullopt once the
  // deadline has passed. Throws as write does otherwise.
  std::optional<std::string_view> read(Clock::time_point deadline);

  // Whether a whole message is already buffered or bytes wait to be read.
  bool readable_now();

  bool open() const { return open_; }
  void close();

 private:
  // Waits up to the deadline (in cancel-poll slices) for `events` on the
  // socket; false when the deadline passed.
  bool wait_for(short events, Clock::time_point deadline);
  [[noreturn]] void lost(const std::string& reason);

  int own_ = -1;
  int child_ = -1;
  bool open_ = false;
  std::string inbox_;         // bytes read and not yet handed out
  std::size_t consumed_ = 0;  // bytes of inbox_ handed out by the last read
  std::size_t searched_ = 0;  // bytes of inbox_ already searched for a NUL
};

}  // namespace kelvane::tools
