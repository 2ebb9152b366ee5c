/*
 * Creates Linux user namespaces with a single user and group mapping and hands out descriptors of
 * them. A forked child enters the new namespace and stays alive while the parent writes its maps
 * and opens its namespace file; the descriptor then outlives the child. Results are cached by
 * their four ids under a mutex, and on other platforms the call just throws.
 */
#include "common/user_namespace.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "common/errors.h"
#include "common/mutex.h"

#ifdef __linux__
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kelvane::process {

#ifdef __linux__

namespace {

// The text goes out in one write because the kernel accepts a map only once; a short write
// therefore counts as failure.
void write_map(pid_t pid, const char* file, const std::string& text) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved before close, which may change errno.
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) throw Error("Cannot map users for the sandbox (" + path + "): " + std::strerror(error));
}

// A child enters a new user namespace and waits; this process writes its
// maps, keeps a descriptor of the namespace and lets the child end.
int make_namespace(unsigned owner_uid, unsigned owner_gid, unsigned shown_uid, unsigned shown_gid) {
  int ready[2], done[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw Error(std::string("Cannot create a pipe: ") + std::strerror(errno));
  if (::pipe2(done, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    throw Error(std::string("Cannot create a pipe: ") + std::strerror(errno));
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    char byte = ::unshare(CLONE_NEWUSER) == 0 ? 'y' : 'n';
    ssize_t ignored = ::write(ready[1], &byte, 1);
    (void)ignored;
    // No byte is ever sent on this pipe: the read returns when the parent closes its end. Until
    // then the child keeps its /proc entry, and so the namespace, in existence.
    ignored = ::read(done[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  int fd = -1;
  std::string failure;
  char byte = 'n';
  if (pid < 0) {
    failure = std::strerror(errno);
  } else if (::read(ready[0], &byte, 1) != 1 || byte != 'y') {
    failure = "the kernel refused a new user namespace";
  } else {
    try {
      // The map reads "first-inside first-outside count": the owner inside
      // is the shown user outside.
      write_map(pid, "uid_map", std::to_string(owner_uid) + " " + std::to_string(shown_uid) + " 1");
      write_map(pid, "gid_map", std::to_string(owner_gid) + " " + std::to_string(shown_gid) + " 1");
      const std::string ns = "/proc/" + std::to_string(pid) + "/ns/user";
      fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) failure = std::strerror(errno);
    } catch (const Error& e) {
      failure = e.what();
    }
  }
  ::close(ready[0]);
  ::close(done[1]);
  if (pid > 0) {
    // Reaps the child on success and failure alike, so no zombie is left; a signal only restarts
    // the wait.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (fd < 0) throw Error("Cannot make the sandbox's user mapping: " + failure);
  return fd;
}

}  // namespace

int mapping_user_namespace(unsigned owner_uid, unsigned owner_gid, unsigned shown_uid, unsigned shown_gid) {
  static Mutex mutex;
  static std::map<std::tuple<unsigned, unsigned, unsigned, unsigned>, int> made GUARDED_BY(mutex);
  MutexLock lock(mutex);
  const auto key = std::make_tuple(owner_uid, owner_gid, shown_uid, shown_gid);
  if (const auto it = made.find(key); it != made.end()) return it->second;
  // Made with the lock held, so two threads asking for the same ids cannot create two namespaces.
  // A failure throws before the emplace, and a later call tries again.
  const int fd = make_namespace(owner_uid, owner_gid, shown_uid, shown_gid);
  made.emplace(key, fd);
  return fd;
}

#else

int mapping_user_namespace(unsigned, unsigned, unsigned, unsigned) {
  throw Error("User mappings exist only on Linux.");
}

#endif

}  // namespace kelvane::process
