#include "common/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace kelvane::process {
namespace {

// Reads until the other end is closed or `limit_ms` passes; returns what came.
std::string read_to_end(int fd, int limit_ms) {
  std::string out;
  char buffer[256];
  while (true) {
    pollfd item{fd, POLLIN, 0};
    if (::poll(&item, 1, limit_ms) <= 0) return out + "<no end>";
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// The child gets the handed descriptors as 3 and 4 and nothing else the
// caller held: a pipe end that stays open in a long-lived child would keep
// the other side from ever seeing its end.
TEST(ChildProcess, HandsOverExactlyTheGivenDescriptors) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int stray[2];
  ASSERT_EQ(::pipe(stray), 0);  // inheritable, as sockets of some libraries are

  ChildProcess child({"/bin/sh", "-c", "read line <&3; echo \"got $line\" >&4; exec sleep 30"}, {pair[1], pair[1]});
  ::close(pair[1]);
  ::close(stray[1]);
  EXPECT_EQ(read_to_end(stray[0], 5000), "") << "the child kept the caller's pipe";
  ASSERT_EQ(::write(pair[0], "ping\n", 5), 5);
  std::string reply;
  char c = 0;
  while (reply.find('\n') == std::string::npos && ::read(pair[0], &c, 1) == 1) reply += c;
  EXPECT_EQ(reply, "got ping\n");
  child.kill_group();
  EXPECT_FALSE(child.running());
  ::close(pair[0]);
  ::close(stray[0]);
}

}  // namespace
}  // namespace kelvane::process
