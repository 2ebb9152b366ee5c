/*
 * Checks digests, key derivation, constant-time comparison, random bytes, base64 and Fernet
 * tokens. Fixed answers come first, and independent implementations back them up: OpenSSL
 * recomputes SHA-1, and a Python child process exchanges tokens with the Fernet code. The Fernet
 * tests read shared JSON vectors from the test data directory, and cases that must fail are told
 * apart by exception type: InvalidArgument for bad parameters, text or keys, InvalidToken for
 * tokens that do not open. The tests share no state, so they can run in any order.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "common/clock_ids.h"
#include "common/json.h"
#include "support/test_env.h"

namespace kelvane::crypto {
namespace {

using kelvane::testing::read_file;
using kelvane::testing::run_program;

// Returns the parsed vectors by value, so a range-for can loop over the call directly: the
// temporary lives until the loop ends.
Json fernet_vectors(const std::string& name) {
  return json::parse(read_file(std::string(KELVANE_TESTDATA_DIR) + "/fernet/" + name), name);
}

TEST(CryptoDigests, KnownAnswers) {
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(hmac_sha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

// SHA-1 is computed without OpenSSL: every length around the block and
// padding boundaries must give OpenSSL's digest.
TEST(CryptoDigests, Sha1MatchesOpenSslAtEveryPaddingBoundary) {
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // This message is 56 bytes long. With one padding byte and the 8-byte length it needs 65, so the
  // padding spills into a second 64-byte block.
  EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // 1000000 bytes are exactly 15625 blocks of 64, so the padding fills a block of its own after a
  // long run.
  EXPECT_EQ(sha1_hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  std::string data;
  // The data grows by one byte after each comparison, so its size equals the loop counter when it
  // is hashed. Lengths 0 to 200 cross the 55/56 and 63/64 edges and the same edges one and two
  // blocks later.
  for (int length = 0; length <= 200; ++length) {
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), expected, &size, EVP_sha1(), nullptr), 1);
    EXPECT_EQ(sha1(data), std::string(reinterpret_cast<const char*>(expected), size)) << "length " << length;
    // The cast keeps the low eight bits: length 0 appends 11, length 1 appends 48, and length 7
    // gives 270, which becomes 14. As 37 is odd, no value repeats within 256 steps, so swapped or
    // skipped bytes change the digest.
    data += static_cast<char>(length * 37 + 11);
  }
}

TEST(CryptoDigests, Pbkdf2MatchesPublishedVectors) {
  // 64 bytes of output take two 32-byte HMAC-SHA256 blocks, so the second block's counter is
  // tested as well as the first.
  EXPECT_EQ(
      to_hex(pbkdf2_hmac_sha256("passwd", "salt", 1, 64)),
      "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e"
      "30bd509112041d3a19783");
  EXPECT_EQ(to_hex(pbkdf2_hmac_sha256("Password", "NaCl", 80000, 64)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebb"
            "a1d078478f62b397f33c8d");
  // Zero iterations would derive nothing, so the count is refused rather than treated as one.
  EXPECT_THROW(pbkdf2_hmac_sha256("p", "s", 0), InvalidArgument);
}

TEST(CryptoCompare, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // A shared prefix is not enough: texts of different length are unequal.
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

TEST(CryptoRandom, BytesHaveTheLengthAndDiffer) {
  EXPECT_EQ(random_bytes(0), "");
  const std::string a = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, random_bytes(32));
}

TEST(CryptoBase64, Rfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"", ""},
                                                                  {"f", "Zg=="},
                                                                  {"fo", "Zm8="},
                                                                  {"foo", "Zm9v"},
                                                                  {"foob", "Zm9vYg=="},
                                                                  {"fooba", "Zm9vYmE="},
                                                                  {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded) << plain;
    EXPECT_EQ(base64_decode(encoded), plain) << encoded;
    // The unpadded form has to decode too: "f" becomes "Zg" and must come back as "f".
    EXPECT_EQ(base64url_decode(base64url_encode(plain, false)), plain) << plain;
  }
}

TEST(CryptoBase64, UrlSafeAlphabetAndPadding) {
  // Split into groups of six bits, these bytes give 62, 63, 63, 62, the two values whose
  // characters differ between the standard and the URL-safe alphabet.
  const std::string bytes("\xfb\xff\xfe", 3);
  EXPECT_EQ(base64_encode(bytes), "+//+");
  EXPECT_EQ(base64url_encode(bytes), "-__-");
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8=");
  EXPECT_EQ(base64url_encode("\xfb\xff", false), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), "\xfb\xff");
}

TEST(CryptoBase64, RejectsMalformedText) {
  // In order: a character outside the alphabet, a lone character that holds only six bits, padding
  // one short, a leftover character after a full group, unused low bits that are not zero ("Zg=="
  // is the proper form), and the URL-safe alphabet given to the standard decoder.
  for (const char* bad : {"Zm9v!", "Z", "Zg=", "Zm9vY", "Zh==", "-_8="}) {
    EXPECT_THROW(base64_decode(bad), InvalidArgument) << bad;
  }
  EXPECT_THROW(base64url_decode("+/8="), InvalidArgument);
}

TEST(Fernet, PublishedGenerateVectors) {
  for (const auto& vector : fernet_vectors("generate.json")) {
    // The vector lists the IV as numbers, which are turned into raw bytes here. With IV and time
    // both fixed, encryption is repeatable and the whole token can be compared.
    std::string iv;
    for (const auto& b : vector["iv"]) iv += static_cast<char>(b.get<int>());
    const auto timestamp = static_cast<std::uint64_t>(parse_iso_utc(vector["now"].get<std::string>()));
    const Fernet fernet(vector["secret"].get<std::string>());
    EXPECT_EQ(fernet.encrypt_at(vector["src"].get<std::string>(), iv, timestamp), vector["token"].get<std::string>());
  }
}

TEST(Fernet, PublishedVerifyVectors) {
  for (const auto& vector : fernet_vectors("verify.json")) {
    const Fernet fernet(vector["secret"].get<std::string>());
    EXPECT_EQ(fernet.decrypt(vector["token"].get<std::string>()), vector["src"].get<std::string>());
  }
}

TEST(Fernet, PublishedInvalidVectorsAreRefused) {
  int refused = 0;
  for (const auto& vector : fernet_vectors("invalid.json")) {
    const std::string desc = vector["desc"].get<std::string>();
    const Fernet fernet(vector["secret"].get<std::string>());
    if (desc.find("TS") != std::string::npos || desc.find("TTL") != std::string::npos) {
      // Stored tokens carry no time-to-live, so the time-based refusals do not apply.
      EXPECT_NO_THROW(fernet.decrypt(vector["token"].get<std::string>())) << desc;
      continue;
    }
    EXPECT_THROW(fernet.decrypt(vector["token"].get<std::string>()), InvalidToken) << desc;
    ++refused;
  }
  // The exact count catches an empty vector file, or a description match that sends too many cases
  // down the time-based branch.
  EXPECT_EQ(refused, 6);
}

TEST(Fernet, KeysAreCheckedAndNeverEchoed) {
  const std::string key = Fernet::generate_key();
  // 32 bytes fill 11 groups of three, the last one padded, and each group takes four characters:
  // 44.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(base64url_decode(key).size(), 32u);
  EXPECT_NE(key, Fernet::generate_key());
  const std::string short_key = key.substr(0, 40);
  // The 40-character prefix is valid base64 but decodes to 30 bytes. The 31-byte key also encodes
  // to 44 characters, so only its decoded size gives it away.
  const std::vector<std::string> bad_keys = {std::string(), short_key, std::string(44, '!'),
                                             base64url_encode(std::string(31, 'k'))};
  for (const auto& bad : bad_keys) {
    try {
      Fernet fernet(bad);
      ADD_FAILURE() << "accepted key " << bad;
    } catch (const InvalidArgument& e) {
      // Searching for an empty string succeeds at position 0 in any message, so the echo check
      // would fail for the empty key.
      if (!bad.empty()) {
        EXPECT_EQ(std::string(e.what()).find(bad), std::string::npos);
      }
    }
  }
}

TEST(Fernet, RoundTripAndTamperedTokens) {
  const Fernet fernet(Fernet::generate_key());
  const std::string plaintext = "مرحبا — naïve ☃ payload";
  const std::string token = fernet.encrypt(plaintext);
  EXPECT_EQ(fernet.decrypt(token), plaintext);
  EXPECT_NE(fernet.encrypt(plaintext), token);  // fresh IV each time
  EXPECT_EQ(fernet.decrypt(fernet.encrypt("")), "");

  std::string raw = base64url_decode(token);
  struct Case {
    const char* name;
    std::string token;
  };
  // A token starts with one version byte, an 8-byte time and a 16-byte IV, so the ciphertext
  // begins at index 25 and index 30 lies inside it.
  std::string flipped = raw;
  flipped[30] ^= 0x01;
  std::string bad_version = raw;
  bad_version[0] = '\x81';
  // Cutting 16 bytes from the body removes half of the 32-byte HMAC at its end. Cutting four
  // characters from the text removes one whole base64 group, so the rest keeps its grouping.
  const std::vector<Case> cases = {
      {"flipped ciphertext byte", base64url_encode(flipped)},
      {"bad version byte", base64url_encode(bad_version)},
      {"truncated body", base64url_encode(raw.substr(0, raw.size() - 16))},
      {"truncated text", token.substr(0, token.size() - 4)},
      {"not base64", "%%%" + token},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_THROW(fernet.decrypt(c.token), InvalidToken) << c.name;

  const Fernet other(Fernet::generate_key());
  try {
    other.decrypt(token);
    ADD_FAILURE() << "a foreign key opened the token";
  } catch (const InvalidToken& e) {
    EXPECT_NE(std::string(e.what()).find("wrong key"), std::string::npos) << e.what();
  }
}

// Our tokens open with the reference implementation and the reverse.
TEST(Fernet, InteroperatesWithPythonCryptography) {
  const std::string key = Fernet::generate_key();
  const Fernet fernet(key);
  const std::string plaintext = "{\"note\":\"سلام ✓ café\",\"n\":1}";
  const std::string ours = fernet.encrypt(plaintext);

  const char* script =
      "import sys, json\n"
      "from cryptography.fernet import Fernet\n"
      "req = json.load(sys.stdin)\n"
      "f = Fernet(req['key'].encode())\n"
      "plain = f.decrypt(req['token'].encode()).decode('utf-8')\n"
      "theirs = f.encrypt(req['plaintext'].encode('utf-8')).decode()\n"
      "print(json.dumps({'plain': plain, 'theirs': theirs}))\n";
  // The suffix makes the text Python encrypts differ from the one it decrypts, so handing our own
  // token back would not pass.
  const Json request{{"key", key}, {"token", ours}, {"plaintext", plaintext + " (python)"}};
  kelvane::testing::ProgramOptions options;
  options.stdin_text = request.dump();
  const auto result = run_program({"python3", "-c", script}, options);
  // This stops the test before parsing: when Python or its cryptography package is absent, the
  // output is no JSON and the error text explains why.
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const Json reply = json::parse(result.out, "python reply");
  EXPECT_EQ(reply["plain"].get<std::string>(), plaintext);
  EXPECT_EQ(fernet.decrypt(reply["theirs"].get<std::string>()), plaintext + " (python)");
}

// Asking for the digest must not finish the running hash: bytes added afterwards still continue
// from the earlier ones.
TEST(Crypto, Sha256StreamGivesTheDigestSoFarAndGoesOn) {
  Sha256Stream stream;
  EXPECT_EQ(stream.hex_so_far(), sha256_hex(""));
  stream.add("hello ");
  EXPECT_EQ(stream.hex_so_far(), sha256_hex("hello "));
  stream.add("world");
  EXPECT_EQ(stream.hex_so_far(), sha256_hex("hello world"));
}

}  // namespace
}  // namespace kelvane::crypto
