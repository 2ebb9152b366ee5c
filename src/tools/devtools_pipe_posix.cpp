// The browser's debugging pipe over a POSIX socket pair.
#include "tools/devtools_pipe.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/cancellation.h"
#include "common/errors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvane::tools {

// The two ends are separate sockets, so making `own_` non-blocking leaves the child's end
// blocking. `own_` has to be non-blocking because `read` and `write` try the call first and wait
// in `wait_for` only when it would block.
DevToolsPipe::DevToolsPipe() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw BrowserActionError(std::string("Unable to create the browser's debugging pipe: ") + std::strerror(errno));
  }
  own_ = pair[0];
  // Numbered above the ones the child reads and writes (3 and 4), so that
  // moving it there never closes it first.
  child_ = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
  ::close(pair[1]);
  // A constructor that throws runs no destructor, so `own_` is closed by hand.
  if (child_ < 0) {
    ::close(own_);
    throw BrowserActionError(std::string("Unable to create the browser's debugging pipe: ") + std::strerror(errno));
  }
  ::fcntl(own_, F_SETFL, ::fcntl(own_, F_GETFL) | O_NONBLOCK);
  // A large page's accessibility tree is one message of megabytes.
  const int size = 4 << 20;
  ::setsockopt(own_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  open_ = true;
}

DevToolsPipe::~DevToolsPipe() {
  close();
  release_child_end();
}

// The -1 makes a second call harmless; without it the destructor could close a number that has
// since been given to another file.
void DevToolsPipe::release_child_end() {
  if (child_ >= 0) ::close(child_);
  child_ = -1;
}

void DevToolsPipe::close() {
  if (own_ >= 0) ::close(own_);
  own_ = -1;
  open_ = false;
}

// Closes before throwing, so a later `read` or `write` reports that the pipe is not open.
void DevToolsPipe::lost(const std::string& reason) {
  close();
  throw BrowserActionError("The browser's debugging pipe closed: " + reason);
}

bool DevToolsPipe::wait_for(short events, Clock::time_point deadline) {
  while (true) {
    cancellation::throw_if_requested();
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto slice = std::min<Clock::duration>(deadline - now, cancellation::kPollInterval);
    pollfd item{own_, events, 0};
    // Rounded up, because 0.3 ms cut down to 0 would make `poll` return at once and the loop spin
    // until the deadline.
    const int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    const int ready = ::poll(&item, 1, wait_ms);
    // A hang-up or socket error also ends the wait with true; the caller's next `send` or `recv`
    // then reports it.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) lost(std::strerror(errno));
  }
}

void DevToolsPipe::write(std::string_view message, Clock::time_point deadline, const std::string& timeout_message) {
  if (!open_) throw BrowserActionError("The browser's debugging pipe is not open.");
  std::string framed(message);
  framed += '\0';
  std::size_t sent = 0;
  while (sent < framed.size()) {
    // `MSG_NOSIGNAL` turns a vanished browser into an error return; the default SIGPIPE would end
    // this process. The deadline matters only once the socket is full, so a message that fits is
    // sent even when it has passed.
    const ssize_t n = ::send(own_, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(POLLOUT, deadline)) {
        close();  // half a message was sent: the stream cannot be trusted
        throw TimeoutError(timeout_message);
      }
      continue;
    }
    lost(n < 0 ? std::strerror(errno) : "nothing could be written");
  }
}

bool DevToolsPipe::readable_now() {
  // Starts after `consumed_` to skip the message already handed out. The poll below is also true
  // for part of a message or a closed peer, so a `read` that follows can still wait or throw.
  if (inbox_.find('\0', consumed_) != std::string::npos) return true;
  if (!open_) return false;
  pollfd item{own_, POLLIN, 0};
  return ::poll(&item, 1, 0) > 0;
}

std::optional<std::string_view> DevToolsPipe::read(Clock::time_point deadline) {
  if (!open_) throw BrowserActionError("The browser's debugging pipe is not open.");
  // The last message is erased only now because the view returned for it pointed into `inbox_`.
  // With `ab`, NUL, `cd`, NUL buffered, the first read sets both counters to 3; this step drops 3
  // bytes and searches `cd` from 0.
  if (consumed_ > 0) {
    inbox_.erase(0, consumed_);
    searched_ -= std::min(searched_, consumed_);
    consumed_ = 0;
  }
  while (true) {
    const std::size_t end = inbox_.find('\0', searched_);
    if (end != std::string::npos) {
      consumed_ = end + 1;
      searched_ = consumed_;
      return std::string_view(inbox_.data(), end);
    }
    // What is buffered holds no NUL, so the next search starts at the new bytes and a message of
    // megabytes is not scanned again for every chunk.
    searched_ = inbox_.size();
    char chunk[1 << 16];
    const ssize_t n = ::recv(own_, chunk, sizeof chunk, 0);
    if (n > 0) {
      inbox_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    // The end of the stream shows up only after `release_child_end`; while this process holds a
    // copy of the child's end, `recv` keeps finding the socket open.
    if (n == 0) lost("the browser ended");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) lost(std::strerror(errno));
    if (!wait_for(POLLIN, deadline)) return std::nullopt;
  }
}

}  // namespace kelvane::tools
