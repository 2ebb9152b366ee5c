/*
 * Decides whether a plan step acts on the outside world, and what a mission journal knows of an
 * earlier send of the same action. The first test gives a step, its payload and the request text
 * to outward_action() and compares the effect, target, key and fingerprint that come back. The
 * second takes one hand-built action through a journal in a temporary directory, writing intent,
 * failure and delivery records and reading the state back with prior_send(). The order of those
 * writes matters, because the state read back depends on the records already in the journal.
 */
#include "mission/send_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "common/http_client.h"
#include "support/publisher_env.h"

namespace kelvane::mission {
namespace {

// The id is fixed to "step_2" so that it agrees with the step_id the test puts into the payload.
contracts::PlanStep step_for(const std::string& skill, Json input_spec = Json::object()) {
  contracts::PlanStep step;
  step.id = "step_2";
  step.skill = skill;
  step.tool = skill;
  step.input_spec = std::move(input_spec);
  return step;
}

TEST(SendGuard, WhichStepsActOutward) {
  testing::PublisherEnv env;
  const struct {
    const char* name;
    std::string skill;
    Json input_spec;
    std::string request;
    std::string effect;  // "" when the step does not act outward
    std::string target;
  } cases[] = {
      {"webhook",
       "external-publisher",
       {{"target_url", "https://hooks.example/in"}, {"content", "hi"}},
       "",
       "webhook",
       "https://hooks.example/in"},
      {"wordpress at a site the request names",
       "wordpress-publisher",
       {{"site_url", "https://blog.example"}},
       "",
       "publish",
       "https://blog.example"},
      {"destructive command",
       "shell-executor",
       {{"command", "rm -rf build"}},
       "",
       "shell",
       "the command `rm -rf build`"},
      {"a POST by command",
       "shell-executor",
       {{"command", "curl -X POST https://x"}},
       "",
       "shell",
       "the command `curl -X POST https://x`"},
      {"a read-only command", "shell-executor", {{"command", "git status"}}, "", "", ""},
      {"a click",
       "browser-executor",
       {{"start_url", "https://shop.example"}},
       R"(open it and click "Submit")",
       "browser",
       "https://shop.example"},
      {"a fill",
       "browser-executor",
       {{"start_url", "https://x.example"}},
       "fill `Email` with `a@b.c`",
       "browser",
       "https://x.example"},
      {"only a look",
       "browser-executor",
       {{"start_url", "https://x.example"}},
       "visit it and extract \"Title\"",
       "",
       ""},
      {"a file edit", "file-editor", {{"target_path", "notes.md"}}, "", "", ""},
  };
  for (const auto& c : cases) {
    Json payload = c.input_spec;
    payload["objective"] = "o";
    payload["step_id"] = "step_2";
    const auto action = outward_action(step_for(c.skill, c.input_spec), c.skill, payload, c.request, env.settings());
    // An empty effect means that no action may come back; the checks further down dereference it,
    // so the row ends here.
    if (c.effect.empty()) {
      EXPECT_FALSE(action) << c.name;
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below would dereference an empty result.
    ASSERT_TRUE(action) << c.name;
    EXPECT_EQ(action->effect, c.effect) << c.name;
    EXPECT_EQ(action->target, c.target) << c.name;
    EXPECT_EQ(action->fingerprint.size(), 16u) << c.name;
    // Runs of the same action share the key; another action gets another.
    const auto again = outward_action(step_for(c.skill, c.input_spec), c.skill, payload, c.request, env.settings());
    EXPECT_EQ(again->key, action->key) << c.name;
    if (c.effect == "webhook" || c.effect == "publish") {
      // Only the payload changes here, not the step, so a different fingerprint must come from the
      // content. The wordpress row has no content of its own; there the assignment adds the field.
      Json other = payload;
      other["content"] = "other text";
      EXPECT_NE(outward_action(step_for(c.skill, c.input_spec), c.skill, other, c.request, env.settings())->fingerprint,
                action->fingerprint)
          << c.name << ": the fingerprint covers what is sent";
    }
  }
}

TEST(SendGuard, JournalStatesOfOneSend) {
  testing::TempDir dir;
  MissionJournal journal(dir.path() / "m.journal");
  // The fingerprint has 16 characters, the length the first test requires of a computed one.
  OutwardAction action{"webhook", "step_1:external-publisher:abc", "https://hooks.example/in", "0123456789abcdef"};
  EXPECT_EQ(prior_send(journal, action).state, PriorSend::State::kNone);

  const std::uint64_t intent = record_send_intent(journal, "step_1", action, 1);
  PriorSend prior = prior_send(journal, action);
  EXPECT_EQ(prior.state, PriorSend::State::kInFlight) << "an intent alone: it may have landed";
  EXPECT_EQ(prior.intent_sequence, intent);
  // The resend fingerprint depends on the intent's sequence number as well as on the action, so a
  // value made for one open intent does not match a later intent of the same action.
  EXPECT_NE(resend_fingerprint(action, intent), resend_fingerprint(action, intent + 1));

  // A failure that never reached the peer frees the step to try again; one
  // that may have reached it leaves the intent open.
  record_send_failure(journal, "step_1", action, HttpTransportError(HttpTransportError::Kind::kTimedOut, "t", true));
  EXPECT_EQ(prior_send(journal, action).state, PriorSend::State::kInFlight);
  // Both failures concern the one intent recorded above: the timeout left it open, and the refused
  // connection now closes it, so the state moves from kInFlight to kNone.
  record_send_failure(journal, "step_1", action, HttpTransportError(HttpTransportError::Kind::kRefused, "r", false));
  EXPECT_EQ(prior_send(journal, action).state, PriorSend::State::kNone);

  // The refused attempt was closed, so a fresh intent comes before the delivery record, as in a
  // real second try.
  record_send_intent(journal, "step_1", action, 2);
  const Json output = {{"status", "completed"}, {"response_status", 202}};
  record_send_delivered(journal, "step_1", action, output);
  prior = prior_send(journal, action);
  EXPECT_EQ(prior.state, PriorSend::State::kDelivered);
  // The output must survive the journal unchanged, including the number 202.
  EXPECT_EQ(prior.output, output);
  EXPECT_EQ(delivery_unknown_text(action),
            "Delivery to https://hooks.example/in is unknown: the connection ended after the request was sent. Check "
            "https://hooks.example/in, then approve to send again or reject.");
}

}  // namespace
}  // namespace kelvane::mission
