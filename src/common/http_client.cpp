/*
 * Performs one blocking HTTP or HTTPS exchange per send() call through libcurl's easy interface
 * and turns the outcome into an HttpResponse or an exception. send() checks the URL, method and
 * headers, sets up a fresh handle and runs the transfer; meanwhile libcurl calls on_header,
 * on_body and on_progress, which share one Transfer on send()'s stack. A callback can only tell
 * libcurl to stop, so it leaves its reason in a Transfer flag, which send() and raise() read
 * afterwards to choose the result. Calls into libcurl go through the function table that curl()
 * fills on first use.
 */
#include "common/http_client.h"

#include <curl/curl.h>
#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/cancellation.h"

namespace kelvane {
namespace {

// Folds ASCII letters only, whatever the locale: "Content-Type" equals "content-type", while bytes
// outside A-Z must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result is a view into the caller's buffer, so copy it before that buffer goes away. An
// all-blank input gives an empty view.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The libcurl functions this client calls.
#define KELVANE_CURL_FUNCTIONS(X) \
  X(global_init)                  \
  X(easy_init)                    \
  X(easy_cleanup)                 \
  X(easy_setopt)                  \
  X(easy_perform)                 \
  X(easy_getinfo)                 \
  X(easy_strerror)                \
  X(slist_append)                 \
  X(slist_free_all)               \
  X(url)                          \
  X(url_cleanup)                  \
  X(url_set)                      \
  X(url_get)                      \
  X(free)

// One pointer per listed function, typed by decltype from curl.h; naming a function inside
// decltype does not make the program link against it. The entry `url_set` becomes the member
// `url_set` with the type of `&curl_url_set`. To call another libcurl function, add it to the list
// first.
struct Curl {
#define KELVANE_CURL_MEMBER(name) decltype(&curl_##name) name = nullptr;
  KELVANE_CURL_FUNCTIONS(KELVANE_CURL_MEMBER)
#undef KELVANE_CURL_MEMBER
};

// libcurl, initialised once. On Linux it is loaded on the first request
// rather than linked: it brings some thirty shared libraries whose loading
// would cost every process start several milliseconds, and most runs make
// no outbound request at all. Throws HttpTransportError when it is missing.
const Curl& curl() {
  // The language lets one thread run this initialiser while others wait. If it throws, the static
  // stays uninitialised, so the next request tries the load again.
  static const Curl* loaded = [] {
    auto* api = new Curl();  // lives for the process, as the library does
#ifdef _WIN32
#define KELVANE_CURL_BIND(name) api->name = &curl_##name;
    KELVANE_CURL_FUNCTIONS(KELVANE_CURL_BIND)
#undef KELVANE_CURL_BIND
#else
    void* library = ::dlopen(KELVANE_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* reason = ::dlerror();
      delete api;
      throw HttpTransportError(HttpTransportError::Kind::kOther,
                               std::string("Cannot load libcurl (") +
                                   (reason != nullptr ? reason : KELVANE_CURL_SONAME) +
                                   "); install the libcurl4 package");
    }
// Looks each function up by its full name, so `easy_init` asks for "curl_easy_init". Checking for
// null here means a missing function surfaces as an exception during loading, not as a call
// through a null pointer later.
#define KELVANE_CURL_BIND(name)                                                                           \
  api->name = reinterpret_cast<decltype(&curl_##name)>(::dlsym(library, "curl_" #name));                  \
  if (api->name == nullptr) {                                                                             \
    delete api;                                                                                           \
    throw HttpTransportError(HttpTransportError::Kind::kOther, "libcurl lacks curl_" #name " (too old)"); \
  }
    KELVANE_CURL_FUNCTIONS(KELVANE_CURL_BIND)
#undef KELVANE_CURL_BIND
#endif
    if (api->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      delete api;
      throw HttpTransportError(HttpTransportError::Kind::kOther, "Cannot initialise libcurl");
    }
    return api;
  }();
  return *loaded;
}

// What the callbacks and send() share during one call. `request` is borrowed and must be set
// before the transfer starts, because the callbacks use it without a null check.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  bool too_large = false;
  bool mission_cancelled = false;  // the thread's cancel check stopped the call
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // A body that exactly fills the cap is accepted. The stored size never passes the cap, so the
  // subtraction below cannot wrap: with a cap of 10, 8 bytes stored and 5 arriving, 13 > 10 and
  // the first 2 are kept if a cut reply is wanted.
  if (t->response.body.size() + n > t->request->max_reply_bytes) {
    t->too_large = true;
    if (t->request->keep_cut_reply) {
      t->response.body.append(data, t->request->max_reply_bytes - t->response.body.size());
    }
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, n);
  return n;
}

// libcurl passes one header line per call, with its line ending and without a terminating null,
// hence the view bounded by `n`. Returning anything but `n` would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line = trim_ascii(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {
    // A new status line (an interim 100 reply or a redirect): start afresh.
    t->response.headers.clear();
    t->response.reason.clear();
    // "HTTP/1.1 404 Not Found" leaves "Not Found". "HTTP/2 200" has no second space once trimmed,
    // so the reason stays empty.
    const auto first_space = line.find(' ');
    if (first_space != std::string_view::npos) {
      const auto second_space = line.find(' ', first_space + 1);
      if (second_space != std::string_view::npos)
        t->response.reason = std::string(trim_ascii(line.substr(second_space + 1)));
    }
    return n;
  }
  const auto colon = line.find(':');
  // Splits at the first colon, so a value may hold colons itself. The blank line that ends the
  // headers has none and is skipped.
  if (colon != std::string_view::npos && colon > 0) {
    t->response.headers.emplace_back(std::string(trim_ascii(line.substr(0, colon))),
                                     std::string(trim_ascii(line.substr(colon + 1))));
  }
  return n;
}

// A non-zero return makes easy_perform fail with CURLE_ABORTED_BY_CALLBACK. The request's own flag
// ends as a kCancelled transport error, the thread's check as Cancelled; only the second sets
// `mission_cancelled`, which is how send() tells them apart.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const std::atomic<bool>* cancel = t->request->cancel;
  if (cancel != nullptr && cancel->load()) return 1;
  // libcurl calls this at least once a second, also while nothing arrives.
  if (cancellation::requested()) {
    t->mission_cancelled = true;
    return 1;
  }
  return 0;
}

// "scheme://host:port" of `url`; throws InvalidArgument unless http(s).
std::string peer_of(const std::string& url) {
  const Curl& api = curl();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(api.url(), api.url_cleanup);
  // With no flags, a URL without a scheme is rejected instead of having one guessed.
  if (!u || api.url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    throw InvalidArgument("Not a valid http(s) address.");
  }
  // Copies the part into a std::string because libcurl's buffer has to be given back with its own
  // free. A part that cannot be read comes out empty.
  auto part = [&](CURLUPart which, unsigned flags) {
    char* value = nullptr;
    std::string out;
    if (api.url_get(u.get(), which, &value, flags) == CURLUE_OK && value != nullptr) out = value;
    api.free(value);
    return out;
  };
  const std::string scheme = part(CURLUPART_SCHEME, 0);
  if (scheme != "http" && scheme != "https") throw InvalidArgument("Only http and https addresses are supported.");
  // Built from parts so that user name, password, path and query stay out of error messages.
  // CURLU_DEFAULT_PORT fills in a port the URL omits, such as 443 for https.
  return scheme + "://" + part(CURLUPART_HOST, 0) + ":" + part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

std::string seconds_text(std::chrono::milliseconds ms) {
  char buf[32];
  // %g drops trailing zeros: 30000 ms prints as "30", 1500 ms as "1.5".
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(ms.count()) / 1000.0);
  return buf;
}

// `sent`: some of the request had been written when the exchange broke off.
[[noreturn]] void raise(CURLcode code, const Transfer& t, const std::string& peer, bool sent) {
  using Kind = HttpTransportError::Kind;
  const HttpRequest& r = *t.request;
  switch (code) {
    // The connect, resolve and TLS cases do not pass `sent`, so request_sent() keeps its default
    // of false for them.
    case CURLE_COULDNT_CONNECT:
      throw HttpTransportError(Kind::kRefused, "Connection to " + peer + " refused or unreachable");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      throw HttpTransportError(Kind::kUnresolvable, "Cannot resolve the host of " + peer);
    case CURLE_OPERATION_TIMEDOUT:
      throw HttpTransportError(Kind::kTimedOut,
                               "timeout: no complete reply from " + peer + " within " + seconds_text(r.timeout) + " s",
                               sent);
    case CURLE_ABORTED_BY_CALLBACK:
      throw HttpTransportError(Kind::kCancelled, "Request to " + peer + " cancelled", sent);
    // Raised through CURLOPT_MAXFILESIZE_LARGE, whereas the next case is on_body stopping at the
    // cap. Both give the same kind and text, so callers need not care how the excess was noticed.
    case CURLE_FILESIZE_EXCEEDED:
      throw HttpTransportError(
          Kind::kTooLarge,
          "Reply from " + peer + " is larger than the limit of " + std::to_string(r.max_reply_bytes) + " bytes", sent);
    case CURLE_WRITE_ERROR:
      if (t.too_large) {
        throw HttpTransportError(
            Kind::kTooLarge,
            "Reply from " + peer + " is larger than the limit of " + std::to_string(r.max_reply_bytes) + " bytes",
            sent);
      }
      // A write error without `too_large` did not come from the cap and is reported as kOther
      // below.
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      throw HttpTransportError(
          Kind::kReset,
          "Connection to " + peer + " closed before a complete reply (" + curl().easy_strerror(code) + ")", sent);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      throw HttpTransportError(Kind::kTls, "TLS failure with " + peer + " (" + curl().easy_strerror(code) + ")");
    default:
      break;
  }
  throw HttpTransportError(Kind::kOther, "Request to " + peer + " failed (" + curl().easy_strerror(code) + ")", sent);
}

// A line break in a method or header would let the text after it pass as
// headers of its own (or a second request).
void refuse_line_breaks(const HttpRequest& request) {
  auto has_break = [](std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; };
  if (has_break(request.method)) throw InvalidArgument("HTTP method holds a line break.");
  for (const auto& [name, value] : request.headers) {
    if (has_break(name) || has_break(value)) throw InvalidArgument("HTTP header " + name + " holds a line break.");
  }
}

// The environment's certificate store (SSL_CERT_FILE, SSL_CERT_DIR), as
// OpenSSL programs honour it; libcurl otherwise uses its built-in bundle.
void use_certificate_store(const Curl& api, CURL* h) {
  // An empty variable counts as unset, so libcurl keeps its default. The two variables are
  // independent and may both apply.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    api.easy_setopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    api.easy_setopt(h, CURLOPT_CAPATH, dir);
  }
}

}  // namespace

// A header that is present but empty yields an empty string, which differs from nothing.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) out.push_back(value);
  }
  return out;
}

HttpClient::HttpClient() = default;

HttpResponse HttpClient::send(const HttpRequest& request) const {
  // Comes first because it rejects a bad URL before a handle exists and supplies the only
  // description of the peer that errors use.
  const std::string peer = peer_of(request.url);
  refuse_line_breaks(request);
  const Curl& api = curl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(api.easy_init(), api.easy_cleanup);
  if (!handle) throw HttpTransportError(HttpTransportError::Kind::kOther, "Cannot start an HTTP request");
  CURL* h = handle.get();

  Transfer t;
  t.request = &request;

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, api.slist_free_all);
  auto add_header = [&](const std::string& line) {
    curl_slist* next = api.slist_append(headers.get(), line.c_str());
    if (next == nullptr) throw HttpTransportError(HttpTransportError::Kind::kOther, "Cannot build the request");
    // slist_append returns the head of the list, which is the same pointer once the list is not
    // empty. Resetting without releasing first would free the list just extended. On failure the
    // old list is still owned here, so the throw above frees it.
    headers.release();
    headers.reset(next);
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  add_header("Expect:");  // no 100-continue round trip for larger bodies

  // easy_setopt is variadic, so nothing converts its arguments: plain numeric options need a long
  // (hence 1L) and the _LARGE ones a curl_off_t.
  api.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // peer_of() has checked only the first URL; this limits where a redirect may lead.
  api.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  // Matters only when redirects are followed. One more than this ends the call with an error that
  // raise() reports as kOther.
  api.easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process with
  // several threads.
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Proxies from the environment apply, but never to this machine itself.
  api.easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // VERIFYPEER checks the certificate chain; the value 2 here also requires the certificate to
  // match the host name.
  api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  use_certificate_store(api, h);
  // libcurl takes 0 as no limit at all, so a zero or negative time-out becomes 1 ms.
  api.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count() > 0 ? request.timeout.count() : 1));
  api.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // A declared length past the cap fails before the body unless a cut reply is wanted.
  if (!request.keep_cut_reply) {
    api.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_reply_bytes));
  }
  api.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  api.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // Progress reporting is off by default; without this line on_progress would not run and a
  // cancellation during the transfer would go unnoticed.
  api.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  api.easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  const std::string& method = request.method;
  if (method == "HEAD") {
    // NOBODY both sends HEAD and stops libcurl from waiting for the body that Content-Length
    // announces. A body in the request is ignored here.
    api.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !request.body.empty()) {
    // POSTFIELDS below already selects POST, so only other methods need naming. A DELETE without a
    // body also comes this way and is sent with a length of 0.
    if (method != "POST") api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // libcurl keeps this pointer and does not copy the body, so `request` must stay unchanged
    // until the transfer ends. Unless the caller gives a Content-Type, libcurl adds its
    // form-encoded default.
    api.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // The explicit size lets the body hold null bytes.
    api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  // A cancellation raised before the call starts abandons it at once.
  if (request.cancel != nullptr && request.cancel->load()) raise(CURLE_ABORTED_BY_CALLBACK, t, peer, false);

  cancellation::throw_if_requested();
  const CURLcode code = api.easy_perform(h);
  long status = 0;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Bytes of request headers written: none means the peer never saw it.
  long request_bytes = 0;
  api.easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes);
  // Must come before raise(), which would turn the same libcurl code into a kCancelled transport
  // error.
  if (t.mission_cancelled) throw Cancelled();
  // The write error is expected here: on_body stopped the transfer after storing the part that
  // fits. Without keep_cut_reply the same code goes on to raise() as kTooLarge.
  if (code == CURLE_WRITE_ERROR && t.too_large && request.keep_cut_reply && status > 0) {
    t.response.status = static_cast<int>(status);
    t.response.truncated = true;
    return std::move(t.response);
  }
  // A time-out while still connecting has written 0 bytes and reports the request as not sent; one
  // while waiting for the reply reports it as sent.
  if (code != CURLE_OK) raise(code, t, peer, request_bytes > 0);
  t.response.status = static_cast<int>(status);
  // `t.response` is a member, not a local variable, so without std::move the whole body would be
  // copied.
  return std::move(t.response);
}

// Works byte by byte, so each byte of a UTF-8 character gets its own escape. A space becomes
// "%20", not "+". It also escapes "/", "&" and "=", so pass it single values, not a whole URL.
std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned matters: a negative char shifted right would index before kHex. Byte 0xC3 gives 12
  // and 3, hence "%C3".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace kelvane
