/*
 * Supplies hashing, keyed digests, key derivation, Base64, random bytes and Fernet tokens to the
 * rest of the program. Calls into libcrypto go through a table of function pointers that openssl()
 * fills on first use; SHA-1, Base64, hex and, on Linux, random bytes are computed without that
 * table. Fernet sits on top: its constructor splits a decoded key in two, encryption builds
 * header, ciphertext and HMAC in that order, and decryption undoes them in reverse, checking the
 * HMAC before the cipher runs. Failures surface as exceptions, except in release_thread_state,
 * which returns quietly.
 */
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#ifdef __linux__
#include <sys/random.h>
#endif
#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

namespace kelvane::crypto {
namespace {

constexpr unsigned char kFernetVersion = 0x80;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kMacSize = 32;
// Version byte, 8 timestamp bytes and the IV: 1 + 8 + 16 = 25, so the IV starts at offset 9 and
// the ciphertext at offset 25. encrypt_at and decrypt must both keep to this layout.
constexpr std::size_t kHeaderSize = 1 + 8 + kIvSize;

// The libcrypto functions used here. On Linux the library is loaded by
// the first call that needs it rather than linked: its loading and
// relocation cost every process start about half a millisecond, and most
// runs (a mission, a clarification) never encrypt, sign or hash a secret.
// It is the system's shared copy either way, with the system's fixes.
#define KELVANE_OPENSSL_FUNCTIONS(X) \
  X(CRYPTO_memcmp)                   \
  X(EVP_CIPHER_CTX_free)             \
  X(EVP_CIPHER_CTX_new)              \
  X(EVP_CipherFinal_ex)              \
  X(EVP_CipherInit_ex)               \
  X(EVP_CipherUpdate)                \
  X(EVP_Digest)                      \
  X(EVP_DigestFinal_ex)              \
  X(EVP_DigestInit_ex)               \
  X(EVP_DigestUpdate)                \
  X(EVP_MD_CTX_copy_ex)              \
  X(EVP_MD_CTX_free)                 \
  X(EVP_MD_CTX_new)                  \
  X(EVP_Q_mac)                       \
  X(EVP_aes_128_cbc)                 \
  X(EVP_sha256)                      \
  X(PKCS5_PBKDF2_HMAC)

struct OpenSsl {
// Each member takes its name and exact pointer type from the OpenSSL header, so a call through the
// table is type-checked like a direct one. A function must be in the list above before it can be
// called this way.
#define KELVANE_OPENSSL_MEMBER(name) decltype(&::name) name = nullptr;
  KELVANE_OPENSSL_FUNCTIONS(KELVANE_OPENSSL_MEMBER)
#undef KELVANE_OPENSSL_MEMBER
};

// Throws Error when the library cannot be loaded or lacks a function.
const OpenSsl& openssl() {
  // Initialisation of a local static runs once, and threads arriving meanwhile wait for it. If it
  // throws, the static stays uninitialised and the next call tries again.
  static const OpenSsl* loaded = [] {
    auto* api = new OpenSsl();  // lives for the process, as the library does
#ifdef _WIN32
#define KELVANE_OPENSSL_BIND(name) api->name = &::name;
    KELVANE_OPENSSL_FUNCTIONS(KELVANE_OPENSSL_BIND)
#undef KELVANE_OPENSSL_BIND
#else
    void* library = ::dlopen(KELVANE_CRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* reason = ::dlerror();
      // The table is not yet reachable from anywhere else, so it has to be freed before the throw.
      delete api;
      throw Error(std::string("Cannot load OpenSSL's libcrypto (") +
                  (reason != nullptr ? reason : KELVANE_CRYPTO_SONAME) + "); install the libssl3 package.");
    }
// Stops at the first function that cannot be found, so a table that is returned has no null member
// and callers need not test for one.
#define KELVANE_OPENSSL_BIND(name)                                            \
  api->name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name));   \
  if (api->name == nullptr) {                                                 \
    delete api;                                                               \
    throw Error("OpenSSL's libcrypto lacks " #name "; OpenSSL 3 is needed."); \
  }
    KELVANE_OPENSSL_FUNCTIONS(KELVANE_OPENSSL_BIND)
#undef KELVANE_OPENSSL_BIND
#endif
    return api;
  }();
  return *loaded;
}

}  // namespace

void release_thread_state() noexcept {
#ifndef _WIN32
  // Looked up without loading (a process that has not loaded libcrypto has
  // nothing to free) and kept once found; any copy in the process is the
  // same library, whether this file or the HTTP client loaded it.
  static std::atomic<void*> found{nullptr};
  // The acquire here pairs with the release store below. Two threads may both find null and look
  // the function up, which is harmless because both store the same address.
  void* stop = found.load(std::memory_order_acquire);
  if (stop == nullptr) {
    void* library = ::dlopen(KELVANE_CRYPTO_SONAME, RTLD_NOW | RTLD_NOLOAD);
    // The static stays null here, so a later call looks again and notices a library loaded in the
    // meantime.
    if (library == nullptr) return;
    stop = ::dlsym(library, "OPENSSL_thread_stop");
    ::dlclose(library);  // drops only the reference RTLD_NOLOAD took
    if (stop == nullptr) return;
    found.store(stop, std::memory_order_release);
  }
  reinterpret_cast<void (*)()>(stop)();
#endif
}

namespace {

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string sha256_digest(std::string_view data) {
  // The buffer has room for OpenSSL's largest digest; the call sets size to the 32 bytes SHA-256
  // really wrote, and only those are returned.
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  const OpenSsl& api = openssl();
  if (api.EVP_Digest(data.data(), data.size(), out.data(), &size, api.EVP_sha256(), nullptr) != 1) {
    throw Error("The SHA256 digest failed.");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { openssl().EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Runs one whole message through AES-128-CBC in either direction. Key and IV go to OpenSSL as bare
// pointers without a length, so both must hold 16 bytes; Fernet ensures this by cutting its key in
// halves and by checking or slicing the IV.
std::string aes128_cbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view input) {
  CipherCtx ctx(openssl().EVP_CIPHER_CTX_new());
  if (!ctx || openssl().EVP_CipherInit_ex(ctx.get(), openssl().EVP_aes_128_cbc(), nullptr, bytes_of(key), bytes_of(iv),
                                          encrypt ? 1 : 0) != 1) {
    throw Error("The AES cipher could not be set up.");
  }
  // Padding adds 1 to 16 bytes when encrypting, so one extra block is enough: 5 bytes become 16,
  // and 16 bytes become 32. The surplus is cut off after the final step.
  std::string out(input.size() + 16, '\0');
  int written = 0;
  int final_written = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // The update step writes the complete blocks it can release, and the final step puts the last
  // block directly behind them, hence dst + written. When decrypting, it is the final step that
  // checks the padding.
  if (openssl().EVP_CipherUpdate(ctx.get(), dst, &written, bytes_of(input), static_cast<int>(input.size())) != 1 ||
      openssl().EVP_CipherFinal_ex(ctx.get(), dst + written, &final_written) != 1) {
    if (!encrypt) throw InvalidToken("Invalid Fernet token: the ciphertext padding is wrong.");
    throw Error("AES encryption failed.");
  }
  out.resize(static_cast<std::size_t>(written + final_written));
  return out;
}

// Maps a Base64 alphabet character to its value, or -1.
int base64_value(char c, bool url_safe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url_safe ? '-' : '+')) return 62;
  if (c == (url_safe ? '_' : '/')) return 63;
  return -1;
}

// Turns each 3 bytes into 4 characters of 6 bits. One leftover byte gives 2 characters and two
// give 3, followed by "=" up to a multiple of four if pad is set. Empty input gives empty text.
std::string encode(std::string_view bytes, bool url_safe, bool pad) {
  static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* alphabet = url_safe ? kUrl : kStd;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* b = bytes_of(bytes);
  for (; i + 3 <= bytes.size(); i += 3) {
    // For "Man" v is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
    const unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing low bytes count as zero, which decode later insists on. "M" becomes 0x4D0000,
    // giving 19 and 16, so "TQ==" with padding.
    unsigned v = b[i] << 16;
    if (rest == 2) v |= b[i + 1] << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

std::string decode(std::string_view text, bool url_safe) {
  std::size_t end = text.size();
  std::size_t padding = 0;
  // At most two "=" are taken off; a third stays in the body and fails there as a character
  // outside the alphabet.
  while (end > 0 && text[end - 1] == '=' && padding < 2) {
    --end;
    ++padding;
  }
  const std::string_view body = text.substr(0, end);
  // A single character left over carries 6 bits, too few for a byte, so that length is impossible.
  // Padding may be absent but not partial: "TQ" and "TQ==" pass, while "TQ=" has 2 + 1 = 3
  // characters and is refused.
  if (body.size() % 4 == 1 || (padding > 0 && (body.size() + padding) % 4 != 0)) {
    throw InvalidArgument("Invalid Base64 text: wrong length.");
  }
  std::string out;
  out.reserve(body.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : body) {
    const int v = base64_value(c, url_safe);
    if (v < 0) throw InvalidArgument("Invalid Base64 text: unexpected character.");
    // Older bits run off the top of the unsigned buffer without harm, since only the newest bits
    // not yet written out are read.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    // For "TQ" the values 19 and 16 make 0x4D0 with 12 bits; shifting by the remaining 4 yields
    // 0x4D, "M", and leaves four zero bits. "TR" would leave 0001 and is refused after the loop.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, or the text is not a canonical encoding.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) throw InvalidArgument("Invalid Base64 text: stray bits.");
  return out;
}

}  // namespace

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
#ifdef __linux__
  // The kernel's generator directly: the same source OpenSSL seeds from,
  // without setting up OpenSSL's own generator (a few ms per process).
  std::size_t done = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop continues behind what has
  // arrived. A count of zero never enters it.
  while (done < count) {
    const ssize_t got = ::getrandom(out.data() + done, count - done, 0);
    if (got < 0) {
      // A signal interrupted the call before it delivered bytes; this is no failure, so ask again.
      if (errno == EINTR) continue;
      throw Error("The secure random source failed.");
    }
    done += static_cast<std::size_t>(got);
  }
#else
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw Error("The secure random source failed.");
  }
#endif
  return out;
}

// SHA-1 (FIPS 180-4) in plain code. Its uses here are fingerprints and
// names (payload fingerprints, git blob ids), not protection: computed by
// OpenSSL, the first one would set up its provider and configuration
// machinery, several times the work of the rest of a short mission.
std::string sha1(std::string_view data) {
  // The running state. The block lambda changes it through its reference capture, so blocks must
  // be fed in message order.
  std::uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  const auto rotl = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  const auto block = [&](const unsigned char* p) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      // SHA-1 reads words big-endian; assembling them from bytes gives the same result on every
      // host byte order.
      w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
             (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
    }
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      // The mixing function and constant change every 20 rounds: choice, parity, majority, then
      // parity again.
      std::uint32_t f = 0, k = 0;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999u;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1u;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDCu;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6u;
      }
      const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    }
    // Adding to the old state, not replacing it, chains this block to those before it.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  };
  const auto* bytes = bytes_of(data);
  // Rounds down to full blocks: 150 bytes give whole = 128 and leave 22 for the tail.
  const std::size_t whole = data.size() / 64 * 64;
  for (std::size_t at = 0; at < whole; at += 64) block(bytes + at);
  // The tail, the 0x80 marker, zeros and the bit length fill one or two blocks.
  unsigned char tail[128] = {};
  const std::size_t rest = data.size() - whole;
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (rest > 0) std::memcpy(tail, bytes + whole, rest);
  tail[rest] = 0x80;
  // The marker takes 1 byte and the length 8, so at most 55 leftover bytes fit in one block; 56
  // need a second.
  const std::size_t tail_size = rest < 56 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  // Writes the length big-endian, backwards from the end of the last block. For "abc" it is 24
  // bits, so the final byte is 0x18.
  for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  block(tail);
  if (tail_size == 128) block(tail + 64);
  std::string out(20, '\0');
  // Takes each word's highest byte first: i = 5 reads h[1] shifted right by 16.
  for (int i = 0; i < 20; ++i) out[i] = static_cast<char>(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}
std::string sha256(std::string_view data) { return sha256_digest(data); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  std::size_t size = 0;
  if (openssl().EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), bytes_of(data),
                          data.size(), out.data(), out.size(), &size) == nullptr) {
    throw Error("HMAC-SHA256 failed.");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string sha1_hex(std::string_view data) { return to_hex(sha1(data)); }
std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

struct Sha256Stream::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256Stream::Sha256Stream() : state_(new State) {
  state_->ctx = openssl().EVP_MD_CTX_new();
  // A constructor that throws gets no destructor call, so context and state are released by hand
  // here. Freeing a null context does nothing.
  if (state_->ctx == nullptr || openssl().EVP_DigestInit_ex(state_->ctx, openssl().EVP_sha256(), nullptr) != 1) {
    openssl().EVP_MD_CTX_free(state_->ctx);
    delete state_;
    throw Error("The SHA256 digest failed.");
  }
}

Sha256Stream::~Sha256Stream() {
  openssl().EVP_MD_CTX_free(state_->ctx);
  delete state_;
}

void Sha256Stream::add(std::string_view data) {
  if (openssl().EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) throw Error("The SHA256 digest failed.");
}

std::string Sha256Stream::hex_so_far() const {
  // The digest of a copy, so the stream itself goes on.
  EVP_MD_CTX* copy = openssl().EVP_MD_CTX_new();
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  // The chain stops at the first failure, so a null copy is never used. Finalising ends a
  // context's use for more data, which is why it is done on the copy alone.
  const bool ok = copy != nullptr && openssl().EVP_MD_CTX_copy_ex(copy, state_->ctx) == 1 &&
                  openssl().EVP_DigestFinal_ex(copy, out.data(), &size) == 1;
  // Freed ahead of the check so that the throw does not leak the copy.
  openssl().EVP_MD_CTX_free(copy);
  if (!ok) throw Error("The SHA256 digest failed.");
  return to_hex(std::string_view(reinterpret_cast<const char*>(out.data()), size));
}

std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, int iterations, std::size_t length) {
  if (iterations < 1) throw InvalidArgument("PBKDF2 needs at least one iteration.");
  std::string out(length, '\0');
  if (openssl().PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes_of(salt),
                                  static_cast<int>(salt.size()), iterations, openssl().EVP_sha256(),
                                  static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data())) != 1) {
    throw Error("PBKDF2-HMAC-SHA256 failed.");
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty strings are equal without loading the library or passing on pointers that may be
  // null.
  return a.empty() || openssl().CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, false, true); }
std::string base64url_encode(std::string_view bytes, bool pad) { return encode(bytes, true, pad); }
std::string base64_decode(std::string_view text) { return decode(text, false); }
std::string base64url_decode(std::string_view text) { return decode(text, true); }

// Decodes the key and wants exactly 32 bytes. The Base64 error is replaced so that both kinds of
// bad key give the same message. Since decoding accepts missing padding, the 43-character form
// works too.
Fernet::Fernet(std::string_view key) {
  std::string raw;
  try {
    raw = base64url_decode(key);
  } catch (const InvalidArgument&) {
    throw InvalidArgument("Fernet key must be 32 url-safe base64-encoded bytes.");
  }
  if (raw.size() != 32) throw InvalidArgument("Fernet key must be 32 url-safe base64-encoded bytes.");
  signing_key_ = raw.substr(0, 16);
  encryption_key_ = raw.substr(16);
}

std::string Fernet::generate_key() { return base64url_encode(random_bytes(32)); }

std::string Fernet::encrypt(std::string_view plaintext) const {
  return encrypt_at(plaintext, random_bytes(kIvSize), static_cast<std::uint64_t>(std::time(nullptr)));
}

// The same key, plaintext, IV and timestamp give the same token. A 5-byte plaintext makes 25 + 16
// + 32 = 73 raw bytes, or 100 characters of Base64.
std::string Fernet::encrypt_at(std::string_view plaintext, std::string_view iv, std::uint64_t timestamp) const {
  if (iv.size() != kIvSize) throw InvalidArgument("A Fernet IV must be 16 bytes.");
  std::string token;
  token.reserve(kHeaderSize + plaintext.size() + 16 + kMacSize);
  token += static_cast<char>(kFernetVersion);
  // Most significant byte first, as the token format demands, whatever the host's byte order.
  for (int shift = 56; shift >= 0; shift -= 8) token += static_cast<char>((timestamp >> shift) & 0xFF);
  token += iv;
  token += aes128_cbc(true, encryption_key_, iv, plaintext);
  // Must come last: the HMAC covers everything appended so far, namely version, timestamp, IV and
  // ciphertext.
  token += hmac_sha256(signing_key_, token);
  return base64url_encode(token);
}

// Checks run from cheap to costly: Base64, length, version, HMAC, and only then the cipher. The
// length check guarantees at least 73 bytes, which the fixed offsets below rely on.
std::string Fernet::decrypt(std::string_view token) const {
  std::string raw;
  try {
    raw = base64url_decode(token);
  } catch (const InvalidArgument&) {
    throw InvalidToken("Invalid Fernet token: not url-safe base64.");
  }
  // Version, timestamp, IV, at least one cipher block, HMAC.
  if (raw.size() < kHeaderSize + 16 + kMacSize || (raw.size() - kHeaderSize - kMacSize) % 16 != 0) {
    throw InvalidToken("Invalid Fernet token: wrong length.");
  }
  if (static_cast<unsigned char>(raw[0]) != kFernetVersion) {
    throw InvalidToken("Invalid Fernet token: unknown version.");
  }
  // This view and the two below point into raw, so raw must stay unchanged until the plaintext has
  // been produced.
  const std::string_view signed_part(raw.data(), raw.size() - kMacSize);
  const std::string_view mac(raw.data() + signed_part.size(), kMacSize);
  if (!constant_time_equal(hmac_sha256(signing_key_, signed_part), mac)) {
    throw InvalidToken("Invalid Fernet token: signature mismatch (altered token or wrong key).");
  }
  const std::string_view iv(raw.data() + 9, kIvSize);
  return aes128_cbc(false, encryption_key_, iv, signed_part.substr(kHeaderSize));
}

}  // namespace kelvane::crypto
