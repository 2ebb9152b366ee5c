// Cryptography over OpenSSL 3's EVP interfaces: Fernet tokens, PBKDF2,
// SHA-256, HMAC, Base64 and the secure random source (the system's). SHA-1,
// used only for fingerprints and names, is computed here without OpenSSL.
//
// Byte strings travel in std::string. Every function is thread-safe.
// Failures of the library itself raise Error; bad input raises
// InvalidArgument (or InvalidToken for a token that does not open).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace kelvane::crypto {

// A Fernet token that is malformed, was not made with this key, or was altered.
class InvalidToken : public Error {
 public:
  using Error::Error;
};

// `count` bytes from the system's cryptographically secure source.
std::string random_bytes(std::size_t count);

// Frees what OpenSSL keeps for the calling thread (its error queue), when
// libcrypto is loaded at all. A thread that ends after the call leaves
// nothing of OpenSSL's behind: without it the state is freed only by the
// thread's exit handlers, which can still be running when the process exits.
void release_thread_state() noexcept;

// Raw digests.
std::string sha1(std::string_view data);
std::string sha256(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);

// Lowercase hexadecimal form of bytes.
std::string to_hex(std::string_view bytes);
// Lowercase hexadecimal digests (40 and 64 digits).
std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);

// SHA-256 of data added in pieces. hex_so_far gives the digest of what was
// added up to now and the stream goes on, so the hash of a text and of that
// text with more appended cost one pass together. One thread at a time.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void add(std::string_view data);
  std::string hex_so_far() const;

 private:
  struct State;
  State* state_;
};

// PBKDF2 with HMAC-SHA256; `length` bytes of derived key.
std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, int iterations,
                               std::size_t length = 32);

// Equal in time that depends only on the lengths, never on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// Standard Base64 ("+/") with "=" padding.
std::string base64_encode(std::string_view bytes);
// URL-safe Base64 ("-_"), with "=" padding unless `pad` is false.
std::string base64url_encode(std::string_view bytes, bool pad = true);
// Decoders accept text with or without padding; any other character, or a
// length no encoding yields, throws InvalidArgument.
std::string base64_decode(std::string_view text);
std::string base64url_decode(std::string_view text);

// The published Fernet token format: version 0x80, 64-bit big-endian
// timestamp, 16-byte IV, AES-128-CBC ciphertext with PKCS7 padding and an
// HMAC-SHA256 over all of it, the whole in URL-safe Base64. Tokens carry no
// time-to-live here: decrypt ignores the timestamp.
class Fernet {
 public:
  // Parses a key: 32 bytes in URL-safe Base64 (44 characters). Throws
  // InvalidArgument otherwise; the message never holds the key.
  explicit Fernet(std::string_view key);

  // A new random key in URL-safe Base64 (44 characters).
  static std::string generate_key();

  // A token over `plaintext` with a random IV and the current time.
  std::string encrypt(std::string_view plaintext) const;
  // A token with the given 16-byte IV and timestamp (reproducible tokens for
  // the format's published vectors). Throws InvalidArgument on a bad IV.
  std::string encrypt_at(std::string_view plaintext, std::string_view iv, std::uint64_t timestamp) const;

  // The plaintext. The HMAC is checked in constant time before anything is
  // decrypted. Throws InvalidToken for a malformed, altered or foreign token.
  std::string decrypt(std::string_view token) const;

 private:
  std::string signing_key_;     // first 16 bytes of the key
  std::string encryption_key_;  // last 16 bytes of the key
};

}  // namespace kelvane::crypto
