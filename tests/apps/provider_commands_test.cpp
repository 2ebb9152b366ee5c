// `kelvane providers` and `kelvane add-key` run as a program with a private HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "support/test_env.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::built_program;
using testing::ProgramResult;
using testing::run_program;
using testing::TempDir;

// Pipes keys and account fields into `add-key`, then checks the files under .kelvane/keys in a
// temporary HOME and what `providers` reports. Each call of kelvane() starts a new process, so a
// key saved by one call can reach the next only through that folder. groq_entry() picks one
// provider out of the listing, and mode_of() reads the permissions of what was written.
class ProviderCommandsTest : public ::testing::Test {
 protected:
  ProgramResult kelvane(std::vector<std::string> args, const std::string& stdin_text = "") {
    args.insert(args.begin(), built_program("kelvane").string());
    testing::ProgramOptions options;
    options.stdin_text = stdin_text;
    options.env["HOME"] = home_.path().string();
    // A key already set in the environment could make groq available before the test adds one, so
    // these names are withheld from the child.
    for (const char* name : {"KELVANE_GROQ_KEY", "GROQ_API_KEY", "GROQ_KEY", "KELVANE_CLOUDFLARE_ACCOUNT_ID",
                             "CLOUDFLARE_ACCOUNT_ID", "CF_ACCOUNT_ID"}) {
      options.env[name] = std::nullopt;
    }
    return run_program(args, options);
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type and keeps the permission bits: 0100600 for a regular file
    // becomes 0600.
    return st.st_mode & 0777;
  }
  Json groq_entry() {
    const ProgramResult listed = kelvane({"providers"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    for (const auto& entry : json::parse(listed.out, "providers output")) {
      if (entry["name"] == "groq") return entry;
    }
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // here and an empty Json goes back to the caller.
    ADD_FAILURE() << "groq missing from " << listed.out;
    return {};
  }

  TempDir home_;
};

TEST_F(ProviderCommandsTest, AddKeyMakesGroqAvailableWithAPrivateKeyFile) {
  // Checked first, so that the later "true" can only come from the added key.
  EXPECT_EQ(groq_entry()["available"], false);

  // The input has spaces on both sides. The stored file holds the trimmed value and exactly one
  // newline.
  const ProgramResult added = kelvane({"add-key", "groq"}, "  gsk-secret-value \n");
  ASSERT_EQ(added.exit_code, 0) << added.err;
  // Both output streams are searched, since the key must not be echoed in a message either.
  EXPECT_EQ(added.out.find("gsk-secret-value"), std::string::npos);
  EXPECT_EQ(added.err.find("gsk-secret-value"), std::string::npos);
  const fs::path key_file = home_.path() / ".kelvane/keys/groq";
  EXPECT_EQ(json::parse(added.out, "add-key output")["path"], key_file.string());
  EXPECT_EQ(testing::read_file(key_file), "gsk-secret-value\n");
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);

  const Json groq = groq_entry();
  EXPECT_EQ(groq["available"], true);
  EXPECT_EQ(groq["models"][0], "llama-3.3-70b-versatile");
}

TEST_F(ProviderCommandsTest, ProvidersListsTheRegistryInOrder) {
  const ProgramResult listed = kelvane({"providers"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const Json all = json::parse(listed.out, "providers output");
  std::vector<std::string> names;
  for (const auto& entry : all) names.push_back(entry["name"]);
  // Comparing whole vectors catches a missing, extra or moved provider at once.
  EXPECT_EQ(names, (std::vector<std::string>{"ollama", "groq", "gemini", "deepseek", "openrouter", "mistral",
                                             "together", "nvidia", "cloudflare", "anthropic", "openai"}));
  EXPECT_EQ(all[0]["available"], true);  // Ollama needs no key
}

TEST_F(ProviderCommandsTest, FieldsGoToSidecarFilesAndBadInputIsRefused) {
  fs::create_directories(home_.path() / ".kelvane/keys");
  fs::permissions(home_.path() / ".kelvane/keys", fs::perms::all);  // tightened on write
  const ProgramResult account = kelvane({"add-key", "cloudflare", "--field", "account_id"}, "acc-9\n");
  ASSERT_EQ(account.exit_code, 0) << account.err;
  // A field gets its own file, named provider, dot, field, next to the plain "groq" style of name
  // used for a key.
  const fs::path sidecar = home_.path() / ".kelvane/keys/cloudflare.account_id";
  EXPECT_EQ(testing::read_file(sidecar), "acc-9\n");
  EXPECT_EQ(mode_of(sidecar), 0600u);
  // The folder was opened up to 0777 above, so 0700 shows that add-key also corrects a folder it
  // did not create.
  EXPECT_EQ(mode_of(sidecar.parent_path()), 0700u);

  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit_code;
  };
  // Exit code 2 means an unknown provider or field name. Exit code 1 means the names are known but
  // the save is refused: a value that is blank once trimmed, a provider that needs no key, or a
  // line break inside the value. A break at the end is fine, as the earlier tests show.
  for (const auto& c : std::vector<Case>{{{"add-key", "nope"}, "k", 2},
                                         {{"add-key", "groq", "--field", "../../evil"}, "k", 2},
                                         {{"add-key", "groq"}, " \n", 1},
                                         {{"add-key", "ollama"}, "k", 1},
                                         {{"add-key", "groq"}, "line1\nX-Injected: yes\n", 1}}) {
    const ProgramResult r = kelvane(c.args, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.err.find("X-Injected"), std::string::npos) << "the value is never shown";
  }
  EXPECT_FALSE(fs::exists(home_.path() / ".kelvane/keys/groq"));
  // Seen from .kelvane/keys, "../../evil" is a file directly in HOME, so this is the place to
  // look.
  EXPECT_FALSE(fs::exists(home_.path() / "evil"));
}

TEST_F(ProviderCommandsTest, AKeyFileLinkIsReplacedNotFollowed) {
  const fs::path elsewhere = home_.path() / "elsewhere.txt";
  { std::ofstream(elsewhere) << "untouched"; }
  fs::create_directories(home_.path() / ".kelvane/keys");
  fs::create_symlink(elsewhere, home_.path() / ".kelvane/keys/groq");
  const ProgramResult added = kelvane({"add-key", "groq"}, "k-1");
  ASSERT_EQ(added.exit_code, 0) << added.err;
  // Writing through the link would have put the key into this file.
  EXPECT_EQ(testing::read_file(elsewhere), "untouched");
  // Needed besides the content check below, because reading through a link would give the same
  // text.
  EXPECT_FALSE(fs::is_symlink(home_.path() / ".kelvane/keys/groq"));
  EXPECT_EQ(testing::read_file(home_.path() / ".kelvane/keys/groq"), "k-1\n");
}

}  // namespace
}  // namespace kelvane
