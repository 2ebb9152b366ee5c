/*
 * Runs ContextMemory on top of a real MemoryGraph database file in a temporary folder, with a fake
 * clock for timestamps. Tests store preferences, constraints and executions, then read them back
 * in one of two ways: straight from the graph, to see how they were stored, or through
 * retrieve_relevant and build_context, to see how a query picks and ranks them. Order depends on
 * time, so a test that checks it calls tick() between writes.
 */
#include "memory/context_memory.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/test_env.h"

namespace kelvane::memory {
namespace {

using kelvane::testing::FakeClock;
using kelvane::testing::TempDir;

class ContextMemoryTest : public ::testing::Test {
 protected:
  ContextMemoryTest() : graph_(dir_.path() / "memory.db", MemoryGraphOptions{5000, &clock_}), memory_(graph_) {}
  // Facts one second apart, so newest-first order is unambiguous.
  void tick() { clock_.advance(1.0); }

  // Declaration order matters: graph_ is built from the folder and the clock's address, and
  // memory_ from graph_. Destruction runs in reverse, so nothing outlives what it refers to.
  TempDir dir_;
  FakeClock clock_;
  MemoryGraph graph_;
  ContextMemory memory_;
};

TEST_F(ContextMemoryTest, FixedSubjectsAndSources) {
  memory_.remember_preference("tone", "brief");
  tick();
  memory_.remember_constraint("never push to main");
  tick();
  memory_.remember_execution("file-reader", "read 3 files");
  const auto facts = graph_.recent_facts(10);
  ASSERT_EQ(facts.size(), 3u);
  EXPECT_EQ(facts[0].entity_type, "skill");
  EXPECT_EQ(facts[0].entity_name, "file-reader");
  EXPECT_EQ(facts[0].source, "execution");
  EXPECT_EQ(facts[1].entity_type + ":" + facts[1].entity_name, "constraint:active");
  EXPECT_EQ(facts[1].content, "never push to main");
  EXPECT_EQ(facts[2].entity_type + ":" + facts[2].entity_name, "preference:user");
  EXPECT_EQ(facts[2].content, "tone=brief");
  EXPECT_EQ(facts[2].source, "conversation");
}

TEST_F(ContextMemoryTest, ArabicOnlyQueryRetrievesNothing) {
  memory_.remember_constraint("\u0627\u0644\u0645\u0644\u0641 \u0645\u0647\u0645");
  memory_.remember_execution("file-reader", "report");
  // The query and the constraint share a whole Arabic word, yet nothing comes back: Arabic letters
  // form no tokens here.
  EXPECT_TRUE(memory_.retrieve_relevant("\u0627\u0642\u0631\u0623 \u0627\u0644\u0645\u0644\u0641").empty());
  EXPECT_EQ(memory_.build_context("\u0627\u0644\u0645\u0644\u0641"), "");
}

TEST_F(ContextMemoryTest, EntityNameTokensMatchAndMoreOverlapRanksFirst) {
  memory_.remember_execution("file-reader", "listed the folder");
  tick();
  memory_.remember_constraint("read output carefully");
  tick();
  memory_.remember_preference("format", "markdown");
  // The constraint shares "read" and "output" and scores two, and the execution shares one token.
  // The preference shares none, so it is left out rather than ranked last.
  const auto relevant = memory_.retrieve_relevant("read file-reader output");
  ASSERT_EQ(relevant.size(), 2u);
  EXPECT_EQ(relevant[0], "read output carefully") << "two shared tokens beat one";
  EXPECT_EQ(relevant[1], "listed the folder") << "file-reader comes from the entity name";
}

TEST_F(ContextMemoryTest, EqualScoresKeepNewestFirstAndLimitApplies) {
  memory_.remember_constraint("alpha one");
  tick();
  memory_.remember_constraint("beta two");
  tick();
  memory_.remember_constraint("gamma three");
  EXPECT_EQ(memory_.retrieve_relevant("alpha beta"), (std::vector<std::string>{"beta two", "alpha one"}));
  // Three facts tie with one token each, so the limit of 2 drops the oldest.
  EXPECT_EQ(memory_.retrieve_relevant("alpha beta gamma", 2), (std::vector<std::string>{"gamma three", "beta two"}));
  EXPECT_EQ(memory_.build_context("alpha beta gamma"), "- gamma three\n- beta two\n- alpha one");
}

TEST_F(ContextMemoryTest, TokensKeepSlashesAndHyphens) {
  memory_.remember_constraint("edit docs/readme only");
  tick();
  memory_.remember_constraint("readme is long");
  tick();
  memory_.remember_constraint("docs folder");
  // The dot ends a token but the slash does not, so the query yields "docs/readme", which equals
  // neither "readme" nor "docs".
  EXPECT_EQ(memory_.retrieve_relevant("open docs/readme.md"), (std::vector<std::string>{"edit docs/readme only"}));
}

TEST_F(ContextMemoryTest, FactsOlderThanTheWindowAreNeverRetrieved) {
  memory_.remember_constraint("zebra stripes");
  // Exactly kFactWindow newer facts are enough to push the first one out.
  for (int i = 0; i < ContextMemory::kFactWindow; ++i) {
    tick();
    memory_.remember_execution("noise", "filler " + std::to_string(i));
  }
  EXPECT_TRUE(memory_.retrieve_relevant("zebra").empty());
  tick();
  memory_.remember_constraint("zebra crossing");
  EXPECT_EQ(memory_.retrieve_relevant("zebra"), (std::vector<std::string>{"zebra crossing"}));
}

TEST_F(ContextMemoryTest, SessionValuesLiveInMemoryOnly) {
  EXPECT_TRUE(memory_.get_session_value("mission").is_null());
  EXPECT_EQ(memory_.get_session_value("mission", "none"), "none");
  memory_.set_session_value("mission", Json{{"id", "m-1"}});
  EXPECT_EQ(memory_.get_session_value("mission")["id"], "m-1");
  // No observation row was written, so session values do not reach the graph.
  EXPECT_EQ(graph_.stats().observations, 0);
}

}  // namespace
}  // namespace kelvane::memory
