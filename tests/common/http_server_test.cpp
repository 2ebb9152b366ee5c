/*
 * Tests the HTTP server from three sides: through the project's own client, through raw sockets
 * that can send broken or partial bytes, and through handle_raw, which takes request bytes and
 * returns reply bytes without a connection. Most socket tests build a server around a lambda
 * handler, call start, read the port it got, and then compare replies with what the handler
 * recorded. Handlers run on the server's threads, so what they share with the test is atomic,
 * guarded by a mutex, or read only after the reply has arrived. Leaks are found by counting
 * entries under /proc/self, which ties those tests to Linux and makes them sensitive to any other
 * thread or descriptor in the process.
 */
#include "common/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/http_client.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

ServerReply text_reply(std::string body) {
  ServerReply reply;
  reply.headers = {{"Content-Type", "text/plain"}};
  reply.body = std::move(body);
  return reply;
}

// A plain socket client: connects to 127.0.0.1:port, sends `bytes`, and
// reads until the server closes or `wait` passes.
class RawClient {
 public:
  // A failed connect is only recorded, not reported as a test failure, because one test expects it
  // after the server has stopped.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  // The descriptor belongs to this object and goes when it leaves scope. Copying is deleted
  // because two owners would close the same number.
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns writing to
      // a closed connection into an error return; otherwise SIGPIPE would end the whole test
      // process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything the server sends until it closes; `closed` tells whether it did within `wait`.
  std::string read_all(std::chrono::milliseconds wait, bool* closed = nullptr) {
    std::string out;
    // One deadline covers the whole read, so a server that trickles bytes cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // Polls at least once, so a short wait still sees what has arrived.
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) break;
      char buf[8192];
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      // Zero is an orderly end and a negative result an error such as a reset; both count as
      // closed, and the bytes received before it are kept.
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (closed) *closed = false;
    return out;
  }
  // Tells the server nothing more will come.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    // The check and the reset to -1 let a test close early and the destructor run later. A second
    // close could hit a descriptor number that another thread has since been given.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The Host line carries the real port because the server answers 403 to hosts it does not accept.
std::string get_request(int port, const std::string& path = "/") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// Names starting with a dot are skipped. For /proc/self/fd the result includes the descriptor
// opendir itself holds, which is harmless because counts before and after both contain it. A
// directory that cannot be opened counts as 0.
std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// One request answered and its connection closed on both sides: the
// server's worker thread exists and no descriptor of the request is left
// when a test counts them.
void settle_before_counting(const HttpServer& server) {
  {
    // The inner block destroys this client before the wait below, so its descriptor is gone from
    // later counts.
    RawClient warm(server.port());
    warm.send(get_request(server.port()));
    warm.read_all(5s);
  }
  // The reply's end reaches the client before the server closes its side.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server.open_connections() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(server.open_connections(), 0u);
}

TEST(HttpServer, ServesARequestAndWritesTheReplyAsGiven) {
  // Declared before the server so that it outlives the server whose handler writes to it. The test
  // reads it only after the response has come back.
  ServerRequest seen;
  HttpServer server({}, [&](const ServerRequest& request) {
    seen = request;
    ServerReply reply = text_reply("hello");
    reply.status = 201;
    reply.headers.emplace_back("Set-Cookie", "a=1; Path=/");
    reply.headers.emplace_back("Set-Cookie", "b=2");
    reply.headers.emplace_back("Content-Length", "999");  // the server's own length wins
    return reply;
  });
  server.start();
  ASSERT_GT(server.port(), 0);
  EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));

  HttpRequest request;
  request.method = "POST";
  // The query tests decoding order: %26 must become "&" only after the pairs are split, or "a&b"
  // would break in two. A plus sign becomes a space, and the invalid escape %zz stays as it is.
  request.url = server.base_url() + "/api/x?device_code=a%26b&name=a+b&x=%zz";
  request.headers = {{"Content-Type", "application/json"}, {"X-Thing", "yes"}};
  request.body = R"({"k":"v"})";
  const HttpResponse response = HttpClient().send(request);

  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "hello");
  EXPECT_EQ(response.header("Content-Length"), "5");
  EXPECT_EQ(response.header_values("Set-Cookie"), (std::vector<std::string>{"a=1; Path=/", "b=2"}));
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/api/x");
  // The raw query keeps its escapes; only query_params decodes them.
  EXPECT_EQ(seen.query, "device_code=a%26b&name=a+b&x=%zz");
  EXPECT_EQ(seen.query_params(),
            (std::map<std::string, std::string>{{"device_code", "a&b"}, {"name", "a b"}, {"x", "%zz"}}));
  // The header was sent as X-Thing, so the lookup has to ignore case.
  EXPECT_EQ(seen.header("x-thing"), "yes");
  EXPECT_EQ(seen.body, R"({"k":"v"})");
  EXPECT_EQ(seen.remote_address, "127.0.0.1");

  RawClient raw(server.port());
  ASSERT_TRUE(raw.send(get_request(server.port())));
  const std::string wire = raw.read_all(5s);
  // The request said HTTP/1.1, yet the reply is 1.0 and announces the close, which is what lets
  // read_all find its end.
  EXPECT_EQ(wire.rfind("HTTP/1.0 201 Created\r\n", 0), 0u) << wire;
  EXPECT_NE(wire.find("Connection: close\r\n"), std::string::npos) << wire;
}

TEST(HttpServer, RefusesHostsOtherThanTheBoundAddressBeforeTheHandlerRuns) {
  std::atomic<int> calls{0};
  HttpServerOptions options;
  options.extra_allowed_hosts = {"kelvane.test", "other.test:1234"};
  HttpServer server(options, [&](const ServerRequest&) {
    ++calls;
    return text_reply("ok");
  });
  // handle_raw needs no connection, but the accepted hosts depend on the bound port, so the server
  // has to be started before the cases are built.
  server.start();
  const std::string port = std::to_string(server.port());
  struct Case {
    std::optional<std::string> host;
    bool allowed;
  };
  // The loopback names need the bound port. An extra host listed without a port is accepted with
  // the bound one, while an extra host listed with a port is accepted with exactly that:
  // other.test passes with 1234 and fails with the bound port. The name that merely begins with
  // localhost shows that a prefix match is not enough.
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, true},
      {"LocalHost:" + port, true},
      {"[::1]:" + port, true},
      {"kelvane.test:" + port, true},
      {"other.test:1234", true},
      {"evil.example:" + port, false},
      {"127.0.0.1:1", false},
      {"127.0.0.1", false},
      {"localhost.evil.example:" + port, false},
      {"other.test:" + port, false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Comparing with the count before the request shows whether this case reached the handler,
    // whatever earlier cases did.
    const int before = calls;
    std::string raw = "GET /x HTTP/1.1\r\n";
    if (c.host) raw += "Host: " + *c.host + "\r\n";
    raw += "\r\n";
    const std::string reply = server.handle_raw(raw);
    const std::string label = c.host.value_or("(none)");
    if (c.allowed) {
      EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << label << "\n" << reply;
      EXPECT_EQ(calls, before + 1) << label;
    } else {
      EXPECT_EQ(reply.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << label << "\n" << reply;
      EXPECT_NE(reply.find(R"({"error":"Host not allowed."})"), std::string::npos) << label;
      EXPECT_EQ(calls, before) << label;
    }
  }
}

// The host argument is a complete header line with its own line end, not a bare name.
std::string post_json(const std::string& host, const std::string& body) {
  return "POST /x HTTP/1.1\r\n" + host +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A depth of 2 gives {"a":{"a":1}}. The text is built in loops, so a very large depth costs the
// test no stack.
std::string deep_objects(std::size_t depth) {
  std::string body;
  for (std::size_t i = 0; i < depth; ++i) body += "{\"a\":";
  body += "1";
  body += std::string(depth, '}');
  return body;
}

TEST(HttpServer, HandleRawAnswersMalformedIncompleteAndFailingRequests) {
  HttpServer server({}, [](const ServerRequest& request) -> ServerReply {
    if (request.path == "/throw") throw std::runtime_error("boom");
    return text_reply("body=" + request.body);
  });
  // This server is never started, so its port is still 0 and a Host with port 0 is the one it
  // accepts.
  const std::string host = "Host: 127.0.0.1:0\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected_start;  // empty: no reply at all
  };
  // The oversized case declares 9437184 bytes, which is 9 MiB, and sends none: the declared length
  // alone must bring the 413. Nesting is allowed up to and including 64 levels. The 100000-level
  // body must be answered rather than exhaust the stack, and the last case has brackets and an
  // escaped quote inside a string, where they do not count as nesting.
  const std::vector<Case> cases = {
      {"complete", "POST /x HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc", "HTTP/1.0 200 OK"},
      {"truncated body", "POST /x HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\nabc", "HTTP/1.0 400 Bad Request"},
      {"truncated header", "GET /x HTTP/1.1\r\nHo", "HTTP/1.0 400 Bad Request"},
      {"garbage", "\x01\x02 not http\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"bad length", "POST /x HTTP/1.1\r\n" + host + "Content-Length: -4\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"empty", "", "HTTP/1.0 400 Bad Request"},
      {"body over limit", "POST /x HTTP/1.1\r\n" + host + "Content-Length: 9437184\r\n\r\n",
       "HTTP/1.0 413 Payload Too Large"},
      {"handler throws", "GET /throw HTTP/1.1\r\n" + host + "\r\n", ""},
      {"two Host headers", "GET /x HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"JSON 64 deep", post_json(host, std::string(64, '[') + std::string(64, ']')), "HTTP/1.0 200 OK"},
      {"JSON 65 deep", post_json(host, std::string(65, '[') + std::string(65, ']')), "HTTP/1.0 400 Bad Request"},
      {"objects 100000 deep", post_json(host, deep_objects(100000)), "HTTP/1.0 400 Bad Request"},
      {"brackets in strings", post_json(host, "[\"" + std::string(100, '{') + "\\\"[[\"]"), "HTTP/1.0 200 OK"},
  };
  for (const Case& c : cases) {
    const std::string reply = server.handle_raw(c.bytes);
    if (c.expected_start.empty()) {
      // A handler that throws produces no bytes at all, not a 500 reply.
      EXPECT_EQ(reply, "") << c.name;
    } else {
      EXPECT_EQ(reply.rfind(c.expected_start + "\r\n", 0), 0u) << c.name << "\n" << reply;
    }
  }
  EXPECT_NE(server.handle_raw(cases[0].bytes).find("\r\n\r\nbody=abc"), std::string::npos);
  // Cases are picked by position: 0 is the complete request and 10 the JSON with 65 levels. Adding
  // a case before either one shifts these numbers.
  EXPECT_NE(server.handle_raw(cases[10].bytes).find("JSON nesting is deeper than 64 levels."), std::string::npos);
  const std::string huge_header = "GET /x HTTP/1.1\r\n" + host + "X-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(server.handle_raw(huge_header).rfind("HTTP/1.0 431 ", 0), 0u);
}

TEST(HttpServer, LimitsRefuseOversizedAndSlowRequestsAndTheServerKeepsServing) {
  HttpServerOptions options;
  // Both time-outs are shortened so that the stalled client below is dropped in under a second
  // instead of holding up the test.
  options.head_timeout = 400ms;
  options.read_timeout = 400ms;
  std::atomic<int> calls{0};
  HttpServer server(options, [&](const ServerRequest& request) {
    ++calls;
    return text_reply("size=" + std::to_string(request.body.size()));
  });
  server.start();

  // A 9 MiB body through a real client (which waits for 100-continue).
  HttpRequest big;
  big.method = "POST";
  big.url = server.base_url() + "/upload";
  big.headers = {{"Content-Type", "application/json"}};
  big.body = std::string(9u * 1024u * 1024u, 'x');
  EXPECT_EQ(HttpClient().send(big).status, 413);

  // The same body without Expect, sent blindly: the refusal still arrives.
  {
    RawClient raw(server.port());
    const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                             "\r\nContent-Length: " + std::to_string(big.body.size()) + "\r\n\r\n";
    raw.send(head);
    raw.send(big.body);  // may fail part-way once the server has answered
    EXPECT_EQ(raw.read_all(5s).rfind("HTTP/1.0 413 ", 0), 0u);
  }
  {
    RawClient raw(server.port());
    raw.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
             "\r\nX-Big: " + std::string(70 * 1024, 'h') + "\r\n\r\n");
    EXPECT_EQ(raw.read_all(5s).rfind("HTTP/1.0 431 ", 0), 0u);
  }
  // A client that sends half a request and then nothing is closed after the head time-out.
  {
    RawClient slow(server.port());
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:"));
    const auto started = std::chrono::steady_clock::now();
    bool closed = false;
    slow.read_all(5s, &closed);
    EXPECT_TRUE(closed);
    // The clock starts after the partial request was sent, when the server's 400 ms may already be
    // running, so slightly less than that is accepted. The lower bound proves that the server
    // waited and did not refuse the partial request at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 350ms);
  }
  // All four requests above were refused or dropped before the handler could see them.
  EXPECT_EQ(calls, 0);

  HttpRequest normal;
  normal.url = server.base_url() + "/";
  const HttpResponse response = HttpClient().send(normal);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "size=0");
}

TEST(HttpServer, SlowClientsNeverHoldAWorkerAndTheOldestIsDroppedWhenHeadsAreFull) {
  HttpServerOptions options;
  // With 200 stalled clients and 150 places for unfinished heads, at least 50 must be dropped. The
  // 20 s time-out is far longer than the waits below, so a client closed early was dropped for
  // lack of room and not for being slow.
  options.max_connections = 4;
  options.max_pending_heads = 150;
  options.head_timeout = 20s;
  std::atomic<int> calls{0};
  HttpServer server(options, [&](const ServerRequest&) {
    ++calls;
    return text_reply("ok");
  });
  server.start();
  // 200 clients that start a request line and stall: more than the
  // workers, more than the head slots.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(slow.back()->send("GET / HT"));
  }
  // Whole requests are still served, one after another and side by side.
  for (int i = 0; i < 8; ++i) {
    RawClient normal(server.port());
    ASSERT_TRUE(normal.send(get_request(server.port())));
    EXPECT_EQ(normal.read_all(5s).rfind("HTTP/1.0 200 OK", 0), 0u) << i;
  }
  // Just the eight whole requests reached the handler; a request line cut off half-way never does.
  EXPECT_EQ(calls, 8);
  // The oldest stalled clients made room (closed without a reply); the newest still wait.
  bool closed = false;
  // The server closes the first client without sending anything, so the text is empty and only the
  // flag shows that the connection ended.
  EXPECT_EQ(slow.front()->read_all(2s, &closed), "");
  EXPECT_TRUE(closed);
  closed = false;
  // Nothing is expected here: the short wait running out is the proof that the newest client is
  // still connected.
  slow.back()->read_all(200ms, &closed);
  EXPECT_FALSE(closed);
  // A stalled client that finishes its request is answered.
  ASSERT_TRUE(slow.back()->send("TP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n"));
  EXPECT_EQ(slow.back()->read_all(5s).rfind("HTTP/1.0 200 OK", 0), 0u);
}

TEST(HttpServer, RequestsPastTheWorkerLimitGet503AndTheServerRecovers) {
  HttpServerOptions options;
  // Two workers are enough: two held requests fill the server and the third must be turned away.
  options.max_connections = 2;
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> holding{0};
  HttpServer server(options, [&](const ServerRequest& request) {
    if (request.path == "/hold") {
      // Counted before taking the lock, so the test can tell that both handlers are inside without
      // sharing the mutex.
      ++holding;
      std::unique_lock lock(mutex);
      // The limit keeps a failed test from hanging for good; normally the flag ends the wait much
      // sooner.
      released.wait_for(lock, 10s, [&] { return release; });
    }
    return text_reply("ok");
  });
  server.start();
  std::vector<std::thread> held;
  for (int i = 0; i < 2; ++i) {
    held.emplace_back([&] {
      RawClient client(server.port());
      client.send(get_request(server.port(), "/hold"));
      client.read_all(15s);
    });
  }
  while (holding < 2) std::this_thread::sleep_for(5ms);
  // Sent only once both handlers are known to be running. Any earlier, a worker might still be
  // free and the answer could be 200.
  RawClient refused(server.port());
  refused.send(get_request(server.port()));
  EXPECT_EQ(refused.read_all(5s).rfind("HTTP/1.0 503 ", 0), 0u);
  {
    // The flag changes under the lock so that a handler cannot check it, miss the change and then
    // sleep through the notification.
    const std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  for (auto& t : held) t.join();
  // A client can see its reply end before the worker is free again, so a 503 just after the
  // release is tolerated and the request is repeated until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    RawClient again(server.port());
    again.send(get_request(server.port()));
    const std::string got = again.read_all(2s);
    // "HTTP/1.0 " takes nine characters, so the three digits of the status start at index 9. An
    // empty or very short reply counts as 0 and leads to another try.
    status = got.size() > 12 ? std::stoi(got.substr(9, 3)) : 0;
    if (status == 200) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

TEST(HttpServer, ManyMalformedRequestsLeakNoThreadsOrDescriptors) {
  HttpServer server({}, [](const ServerRequest&) { return text_reply("ok"); });
  server.start();
  const int port = server.port();
  // The warm-up comes before the baseline; otherwise the first worker thread would look like a
  // leak.
  settle_before_counting(server);
  const std::size_t fds_before = count_entries("/proc/self/fd");
  const std::size_t tasks_before = count_entries("/proc/self/task");

  // The requests fail at different stages: the request line, the headers, the host check and the
  // body. The last one needs its explicit length, since a plain literal would end at the first
  // zero byte.
  const std::vector<std::string> bad = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:",  // truncated, then closed
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nshort",
      "GET / HTTP/9.9\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET / HTTP/1.1\r\nHost: evil:1\r\n\r\n",
      std::string("\0\0\0\0", 4),
  };
  // Four threads with 2500 requests each make 10000 connections, enough for even a rare leak to
  // show in the counts.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        RawClient client(port);
        // The thread number shifts the starting point, so the threads send different requests at
        // the same step. The list has seven entries, an odd number, so each request is sent both
        // by clients that read the reply and by clients that leave.
        client.send(bad[static_cast<std::size_t>(t + i) % bad.size()]);
        // Ending the sending side tells the server that a truncated request is complete as it
        // stands, so it need not wait for a time-out.
        client.finish_sending();
        // Half the clients leave without reading the reply.
        if (i % 2 == 0) client.read_all(2s);
      }
    });
  }
  for (auto& t : threads) t.join();

  RawClient normal(port);
  normal.send(get_request(port));
  EXPECT_EQ(normal.read_all(5s).rfind("HTTP/1.0 200 OK", 0), 0u);
  // Closed by hand because this client's own descriptor would otherwise count against the server
  // below.
  normal.close();

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Connections and idle workers go away some time after the last reply, so the counts are polled
  // until they fall back or the deadline passes.
  while (std::chrono::steady_clock::now() < deadline &&
         (count_entries("/proc/self/fd") > fds_before || count_entries("/proc/self/task") > tasks_before)) {
    std::this_thread::sleep_for(20ms);
  }
  // Fewer than before is fine too: the warm-up's worker may have left in the meantime.
  EXPECT_LE(count_entries("/proc/self/fd"), fds_before);
  EXPECT_LE(count_entries("/proc/self/task"), tasks_before);
}

TEST(HttpServer, SlowHandlersRunSideBySideAndIdleWorkersLeaveAfterward) {
  // Every handler waits until all of them have started: they finish
  // "together" only if each connection got a thread of its own.
  constexpr int kClients = 24;
  std::mutex mutex;
  std::condition_variable all_in;
  int inside = 0;
  HttpServer server({}, [&](const ServerRequest& request) {
    // Other paths skip the gathering, so the warm-up request and the final one are answered at
    // once and are not counted as inside.
    if (request.path != "/slow") return text_reply("ok");
    std::unique_lock lock(mutex);
    ++inside;
    all_in.notify_all();
    // The predicate form returns whether the condition held at the end. The first 23 handlers
    // sleep, the 24th makes it true for all, and a server with fewer threads would run into the
    // limit and answer "alone".
    const bool together = all_in.wait_for(lock, 10s, [&] { return inside >= kClients; });
    return text_reply(together ? "together" : "alone");
  });
  server.start();
  const int port = server.port();
  settle_before_counting(server);
  const std::size_t tasks_before = count_entries("/proc/self/task");

  // Sized before the threads start, so the vector never moves, and each thread writes only its own
  // element; no lock is needed.
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      RawClient client(port);
      client.send(get_request(port, "/slow"));
      replies[static_cast<std::size_t>(i)] = client.read_all(15s);
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& reply : replies) EXPECT_NE(reply.find("\r\n\r\ntogether"), std::string::npos) << reply;

  // The workers started for the burst leave once idle; the server still answers.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && count_entries("/proc/self/task") > tasks_before) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(count_entries("/proc/self/task"), tasks_before);
  RawClient after(port);
  after.send(get_request(port));
  EXPECT_EQ(after.read_all(5s).rfind("HTTP/1.0 200 OK", 0), 0u);
}

TEST(HttpServer, StopWaitsForRunningHandlersWithinTheGrace) {
  std::atomic<bool> entered{false};
  HttpServer server({}, [&](const ServerRequest&) {
    // Set before the sleep, so the test calls stop while the handler is certainly in progress and
    // not before the request has arrived.
    entered = true;
    std::this_thread::sleep_for(300ms);
    return text_reply("late");
  });
  server.start();
  const int port = server.port();
  std::string reply;
  std::thread client([&] {
    RawClient raw(port);
    raw.send(get_request(port));
    reply = raw.read_all(5s);
  });
  while (!entered) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.running_handlers(), 1u);
  // The handler needs about 300 ms and the grace is 5 s, so stop must return because the handler
  // finished, with its reply still delivered.
  server.stop(5s);
  EXPECT_EQ(server.running_handlers(), 0u);
  // The client thread writes the reply, so it must be joined before the text is read.
  client.join();
  EXPECT_NE(reply.find("\r\n\r\nlate"), std::string::npos) << reply;
  // No longer accepting.
  RawClient after(port);
  EXPECT_FALSE(after.connected());
}

TEST(HttpServer, BindFailureNamesTheAddress) {
  HttpServer first({}, [](const ServerRequest&) { return text_reply("ok"); });
  first.start();
  HttpServerOptions options;
  // The first server has already bound this port, so the second start has to fail, whichever port
  // was chosen.
  options.port = first.port();
  HttpServer second(options, [](const ServerRequest&) { return text_reply("ok"); });
  try {
    second.start();
    // Reached only if start did not throw. FAIL records the failure and leaves the test; it throws
    // no Error that the handler below could catch.
    FAIL() << "bound a port in use";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(first.port())), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace kelvane
