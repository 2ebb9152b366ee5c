/*
 * Checks how a mission step is sorted into an approval class and how that class becomes a
 * decision. The classifier is tested alone, as a pure table of inputs. The other tests share a
 * fixture whose engine writes to a SQLite store in a temporary directory, so what the engine
 * decided can be read back through the store. A request goes from evaluation to a pending record,
 * then by its id to approval or rejection. A later evaluation with the same fingerprint uses the
 * approval up, and from then on the decision is fixed.
 */
#include "mission/approval_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/clock_ids.h"
#include "common/errors.h"
#include "common/text.h"
#include "support/test_env.h"

namespace kelvane::mission {
namespace {

using kelvane::testing::TempDir;

// The id and action are the same for each case, so a different result can only come from the
// skill, the payload or the request text.
contracts::PlanStep step_with(const std::string& skill) {
  contracts::PlanStep step;
  step.id = "step_1";
  step.action = "Do the thing";
  step.skill = skill;
  return step;
}

TEST(ApprovalClassForStep, SubstringRules) {
  struct Case {
    const char* name;
    const char* skill;
    Json payload;
    const char* request;
    // Empty means that the step falls in no approval class.
    std::optional<std::string> expected;
  };
  // Matching is by substring and ignores case: "notes/keyboard.md" is sensitive because it
  // contains "key", and "black --format ." is destructive through "format". For the file editor
  // only the target path counts, so "edit the key file" in the request changes nothing. Where two
  // rules fit, one has precedence: a curl POST is network_post rather than network_egress, and
  // "LOGIN to the dashboard then deploy" is authenticated_browser although "deploy" alone gives
  // external_publish.
  const Case cases[] = {
      {"env file", "file-editor", {{"target_path", "config/.env"}}, "", "sensitive_file_write"},
      {"key in a name", "file-editor", {{"target_path", "notes/keyboard.md"}}, "", "sensitive_file_write"},
      {"capitals", "file-editor", {{"target_path", "Secrets/API_TOKEN.txt"}}, "", "sensitive_file_write"},
      {"plain file", "file-editor", {{"target_path", "src/app.py"}}, "edit the key file", std::nullopt},
      {"no target", "file-editor", Json::object(), "", std::nullopt},
      {"curl post", "shell-executor", {{"command", "curl -X POST https://api.test/items"}}, "", "network_post"},
      {"request post", "shell-executor", {{"command", "curl --request POST http://x"}}, "", "network_post"},
      {"curl fetch", "shell-executor", {{"command", "curl https://example.com"}}, "", "network_egress"},
      {"wget", "shell-executor", {{"command", "WGET http://example.com/file"}}, "", "network_egress"},
      {"rm", "shell-executor", {{"command", "rm -rf build"}}, "", "destructive_shell"},
      {"format", "shell-executor", {{"command", "black --format ."}}, "", "destructive_shell"},
      {"dir", "shell-executor", {{"command", "dir /s"}}, "", std::nullopt},
      {"payment page", "browser-executor", Json::object(), "Open the payment page and check totals",
       "authenticated_browser"},
      {"sign in first", "browser-executor", Json::object(), "LOGIN to the dashboard then deploy",
       "authenticated_browser"},
      {"deploy", "browser-executor", Json::object(), "deploy the landing page", "external_publish"},
      {"browse", "browser-executor", Json::object(), "read the docs site", std::nullopt},
      {"github", "github-publisher", Json::object(), "anything", "network_post"},
      {"wordpress", "wordpress-publisher", Json::object(), "", "external_publish"},
      {"external", "external-publisher", Json::object(), "", "external_publish"},
      {"other skill", "code-analyzer", {{"command", "rm -rf /"}}, "publish", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_approval_class_for_step(step_with(c.skill), c.payload, c.request), c.expected) << c.name;
  }
  // No skill is set here. The same curl command under shell-executor would be network_egress, so
  // the skill is what opens the way to the other rules.
  contracts::PlanStep reasoning;
  reasoning.id = "step_2";
  EXPECT_EQ(_approval_class_for_step(reasoning, Json{{"command", "curl x"}}, "pay"), std::nullopt);
}

class ApprovalPolicyTest : public ::testing::Test {
 protected:
  // Declaration order matters: the directory must exist before the store opens its database in it
  // and must outlive the store, and the engine is built on the store. Members are destroyed in
  // reverse order.
  TempDir dir_;
  runtime::PersistentStateStore store_{dir_.path() / "state" / "kelvane-state.sqlite3", std::nullopt};
  ApprovalPolicyEngine engine_{store_};
};

TEST_F(ApprovalPolicyTest, EvaluationCases) {
  const Json payload{{"command", "curl https://example.com"}};
  // A missing class and an empty one are treated alike: both give the default decision.
  EXPECT_EQ(engine_.evaluate("m", "s", std::nullopt, "r", payload, "x", false), ApprovalDecision{});
  EXPECT_EQ(engine_.evaluate("m", "s", std::string(), "r", payload, "x", false), ApprovalDecision{});

  const auto auto_approved = engine_.evaluate("m", "s", "local_readonly", "r", payload, "x", false);
  EXPECT_EQ(auto_approved.status, ApprovalStatus::kAutoApproved);
  EXPECT_EQ(auto_approved.notes, std::vector<std::string>{"Approval class `local_readonly` auto-approved by policy."});

  // The last argument is the operator's confirmation. With it set, a class that would otherwise
  // wait is allowed at once.
  const auto confirmed = engine_.evaluate("m", "s", "sensitive_file_write", "r", payload, "x", true);
  EXPECT_TRUE(confirmed.allowed);
  EXPECT_EQ(confirmed.status, ApprovalStatus::kConfirmed);
  EXPECT_EQ(confirmed.approval_class, "sensitive_file_write");
  EXPECT_EQ(confirmed.notes,
            std::vector<std::string>{"Approval class `sensitive_file_write` approved explicitly by operator input."});

  // A class name the policy does not single out is let through instead of being held for a person.
  const auto other = engine_.evaluate("m", "s", "custom_class", "r", payload, "x", false);
  EXPECT_TRUE(other.allowed);
  EXPECT_EQ(other.status, ApprovalStatus::kAllowed);
  EXPECT_EQ(other.notes, std::vector<std::string>{"Approval class `custom_class` allowed by current policy."});
  // None of the five evaluations above left a record; one is written only when a decision has to
  // wait.
  EXPECT_TRUE(store_.list_approvals().empty());

  const auto pending = engine_.evaluate("mission-1", "step_3", "network_egress", "r", payload, "Fetch", false);
  EXPECT_FALSE(pending.allowed);
  EXPECT_TRUE(pending.approval_required);
  EXPECT_EQ(pending.status, ApprovalStatus::kPending);
  // A fatal check, because the id is dereferenced below.
  ASSERT_TRUE(pending.approval_id);
  EXPECT_TRUE(text::starts_with(*pending.approval_id, "approval-"));
  // The extra parentheses keep the comma in the braced list from splitting the macro's arguments.
  EXPECT_EQ(pending.notes, (std::vector<std::string>{
                               "Approval class: network_egress. Human confirmation is required before execution.",
                               "Approval request created: " + *pending.approval_id + "."}));
  EXPECT_EQ(pending.to_json()["approval_id"], *pending.approval_id);
  const auto record = engine_.approval_status(*pending.approval_id);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["mission_id"], "mission-1");
  EXPECT_EQ((*record)["step_id"], "step_3");
  EXPECT_EQ((*record)["summary"], "Fetch");
  EXPECT_EQ((*record)["policy_mode"], "human_approval");
  // A request waits a day (the default time-to-live) for its decision.
  EXPECT_NEAR(parse_iso_utc((*record)["expires_at"].get<std::string>()) -
                  parse_iso_utc((*record)["created_at"].get<std::string>()),
              24 * 3600.0, 5.0);
  // The status view leaves the payload out; the store returns it only when asked, as the next test
  // does.
  EXPECT_FALSE(record->contains("payload"));
}

TEST_F(ApprovalPolicyTest, ExcerptIsCutButPayloadIsStoredWhole) {
  std::string request;
  // The letter takes two bytes in UTF-8, so the request is 700 characters but 1400 bytes. The
  // excerpt must hold 500 characters, which is 1000 bytes; a cut by bytes would leave 250.
  for (int i = 0; i < 700; ++i) request += "ش";
  const Json payload{{"request", request}, {"content", std::string(50000, 'c')}, {"nested", {{"k", {1, 2, 3}}}}};
  const auto decision = engine_.evaluate("m", "s", "network_post", request, payload, "Post it", false);
  // The second argument asks for the payload as well.
  const auto record = store_.get_approval(*decision.approval_id, true);
  EXPECT_EQ((*record)["request_excerpt"], std::string(text::cut(request, 500)));
  EXPECT_EQ(text::length((*record)["request_excerpt"].get<std::string>()), 500u);
  EXPECT_EQ((*record)["payload"], payload);
}

TEST_F(ApprovalPolicyTest, DecisionsOverrideAndListPendingShrinks) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(*engine_.evaluate("m", "s" + std::to_string(i), "destructive_shell", "r", Json::object(), "x", false)
                       .approval_id);
  }
  EXPECT_EQ(engine_.list_pending().size(), 3u);
  EXPECT_EQ((*engine_.approve(ids[0], "fine"))["decision_notes"], "fine");
  engine_.reject(ids[1]);
  // Approval and rejection both take a request off the pending list, so only the third is left.
  const Json pending = engine_.list_pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["approval_id"], ids[2]);
  const auto rejected = engine_.approval_status(ids[1]);
  EXPECT_EQ((*rejected)["status"], "rejected");
  EXPECT_TRUE((*rejected)["rejected_at"].is_string());
  EXPECT_EQ((*rejected)["approved_at"], nullptr);

  // This request was approved above, so the rejection must also clear its approved_at; otherwise
  // the record would carry both decisions.
  const auto overridden = engine_.reject(ids[0], "changed my mind");
  EXPECT_EQ((*overridden)["status"], "rejected");
  EXPECT_EQ((*overridden)["approved_at"], nullptr);
  EXPECT_EQ((*overridden)["decision_notes"], "changed my mind");
  EXPECT_EQ((*engine_.approve(ids[0]))["status"], "approved");

  // An unknown id gives an empty result, not an exception.
  EXPECT_FALSE(engine_.approval_status("approval-000000000000"));
  EXPECT_FALSE(engine_.approve("approval-000000000000"));
  EXPECT_FALSE(engine_.reject("approval-000000000000"));
}

// A decision is a compare-and-set on what the decider saw: a stale view
// changes nothing, and once the step ran under an approval it stands.
TEST_F(ApprovalPolicyTest, ADecisionNeedsACurrentViewAndStandsOnceItsStepRan) {
  const std::string fingerprint = "fp-1";
  const std::string id =
      *engine_.evaluate("m", "s", "destructive_shell", "r", Json::object(), "x", false, fingerprint).approval_id;
  const Json before = *store_.get_approval(id);
  // The view pairs the status with updated_at. The approval on the next line changes the record,
  // so this view no longer matches it.
  const runtime::PersistentStateStore::ApprovalSeen stale{"pending", before["updated_at"]};
  ASSERT_TRUE(engine_.approve(id));
  EXPECT_FALSE(store_.decide_approval(id, false, "", std::nullopt, stale)) << "the view from before the approval";
  EXPECT_EQ((*store_.get_approval(id))["status"], "approved");

  EXPECT_EQ((*engine_.reject(id))["status"], "rejected") << "a fresh view may change it before the step runs";
  EXPECT_EQ((*engine_.approve(id))["status"], "approved");
  // The matching fingerprint ties this call to the approved record, so it is allowed without
  // operator confirmation. The call also sets used_at, which closes the decision.
  EXPECT_TRUE(engine_.evaluate("m", "s", "destructive_shell", "r", Json::object(), "x", false, fingerprint).allowed);
  EXPECT_TRUE((*store_.get_approval(id))["used_at"].is_string());
  try {
    engine_.reject(id);
    // Reached only if reject did not throw; it ends the test here.
    FAIL() << "a decision changed after its step ran";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Approval " + id + " was already approved; its step has run.");
  }
  EXPECT_EQ((*store_.get_approval(id))["status"], "approved");
}

// Two deciders at once, each with its own connection: whoever is told it
// decided is what the record holds; the other is told the winner's decision.
TEST_F(ApprovalPolicyTest, RacingDecidersAreToldTheTruth) {
  // Which thread gets in first varies from run to run, so the race is repeated, with a new step id
  // and a new request each round.
  for (int round = 0; round < 20; ++round) {
    const std::string id =
        *engine_.evaluate("m", "s" + std::to_string(round), "destructive_shell", "r", Json::object(), "x", false)
             .approval_id;
    // Each thread writes only its own entry, and the entries are read after the join, so they need
    // no lock.
    struct Decider {
      bool approve;
      std::optional<Json> record;
      std::string error;
    } deciders[2] = {{true, std::nullopt, ""}, {false, std::nullopt, ""}};
    std::atomic<int> ready{0};
    {
      std::vector<std::thread> threads;
      for (auto& d : deciders) {
        // Capturing d by reference outlasts the loop iteration because it refers to the array
        // element itself.
        threads.emplace_back([&] {
          runtime::PersistentStateStore own(dir_.path() / "state" / "kelvane-state.sqlite3", std::nullopt);
          ApprovalPolicyEngine engine(own);
          // Both threads open their connection first and then wait for each other, so that the
          // decisions overlap and not the slower setup.
          ready.fetch_add(1);
          while (ready.load() < 2) std::this_thread::yield();
          try {
            d.record = d.approve ? engine.approve(id) : engine.reject(id);
          } catch (const Error& e) {
            // An exception that left the thread function would end the whole process, so the
            // message is kept for the checks below.
            d.error = e.what();
          }
        });
      }
      for (auto& t : threads) t.join();
    }
    const std::string final_status = (*store_.get_approval(id))["status"];
    // Both deciders may succeed: if the rejection reads the record after the approval landed, it
    // overrides it, since no step has run. Then the record with the later updated_at must match
    // the stored status. If one was refused, its error must name the status that stands.
    const Decider* last = nullptr;
    for (const auto& d : deciders) {
      if (!d.record) {
        EXPECT_EQ(d.error, "Approval " + id + " was already " + final_status + ".") << "round " << round;
      } else if (!last || (*d.record)["updated_at"] > (*last->record)["updated_at"]) {
        last = &d;
      }
    }
    ASSERT_NE(last, nullptr) << "round " << round << ": nobody decided";
    EXPECT_EQ((*last->record)["status"], final_status) << "round " << round;
  }
}

}  // namespace
}  // namespace kelvane::mission
