// The provider table is the one place of each provider fact; these pin the
// figures and preferences routing and quotas read from it, so a slip in the
// table shows here rather than as a quietly different ranking.
#include "models/providers/provider_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "common/errors.h"
#include "models/model_router.h"
#include "models/providers/provider_registry.h"
#include "models/quota_guardian.h"

namespace kelvane::models {
namespace {

// The list is compared in order, so adding or moving a provider in the table has to be repeated
// here.
TEST(ProviderTable, RegistryOrderTraitsAndKeyVariablesComeFromIt) {
  EXPECT_EQ(providers::supported_provider_names(),
            (std::vector<std::string>{"ollama", "groq", "gemini", "deepseek", "openrouter", "mistral", "together",
                                      "nvidia", "cloudflare", "anthropic", "openai"}));
  const auto classes = providers::iter_provider_classes();
  ASSERT_EQ(classes.size(), 11u);
  // Adapters can be built without a key, so the loop can compare each listed name and type with
  // what the adapter itself reports.
  for (const auto& cls : classes) {
    const auto adapter = cls.create(std::nullopt, {}, false);
    EXPECT_EQ(adapter->name(), cls.name);
    EXPECT_EQ(adapter->type_name(), cls.type_name);
  }
  // Order is part of this check: the KELVANE_ variable stands ahead of the provider's general
  // names.
  EXPECT_EQ(providers::provider_entry("nvidia").key_variables(),
            (std::vector<std::string>{"KELVANE_NVIDIA_KEY", "NVIDIA_API_KEY", "NVIDIA_KEY", "NGC_API_KEY"}));
  EXPECT_TRUE(providers::provider_entry("ollama").key_variables().empty());
  EXPECT_EQ(providers::provider_entry("cloudflare").key_fields,
            (std::vector<std::string>{"api_key", "api_base", "account_id", "global_key", "email"}));
  // An unknown name is an error and not an empty entry, so a misspelt provider cannot pass as one
  // without keys.
  EXPECT_THROW(providers::provider_entry("nosuch"), NotFound);
}

TEST(ProviderTable, FreeTierFiguresAndDailyLimits) {
  struct Row {
    long long tokens_day, tokens_month, requests_day, requests_month;
    std::string resets;
  };
  // Daily and monthly figures are separate columns, and a provider with a monthly allowance, such
  // as mistral, has 0 in the daily ones.
  const std::map<std::string, Row> expected{{"groq", {500000, 0, 14400, 0, "daily_utc_midnight"}},
                                            {"gemini", {1000000, 0, 1500, 0, "daily_utc_midnight"}},
                                            {"mistral", {0, 1000000, 0, 10000, "monthly"}},
                                            {"deepseek", {500000, 0, 50, 0, "daily_utc_midnight"}},
                                            {"together", {0, 0, 0, 0, "one_time"}},
                                            {"openrouter", {200000, 0, 0, 0, "daily_utc_midnight"}},
                                            {"ollama", {0, 0, 0, 0, "never"}},
                                            {"huggingface", {0, 0, 1000, 0, "daily_utc_midnight"}},
                                            {"nvidia", {0, 0, 0, 0, "one_time"}}};
  // Collected by name, so the order of the rows in FREE_TIER_LIMITS does not matter.
  std::map<std::string, Row> seen;
  for (const auto& limit : FREE_TIER_LIMITS) {
    seen[std::string(limit.provider)] = {limit.tokens_per_day, limit.tokens_per_month, limit.requests_per_day,
                                         limit.requests_per_month, std::string(limit.resets)};
  }
  // The loop below walks the expected rows and would not notice an additional provider, so the
  // sizes are compared first.
  ASSERT_EQ(seen.size(), expected.size());
  for (const auto& [name, row] : expected) {
    ASSERT_TRUE(seen.contains(name)) << name;
    const Row& got = seen[name];
    // Row has no equality operator, so std::tie compares the five fields in one step.
    EXPECT_EQ(std::tie(got.tokens_day, got.tokens_month, got.requests_day, got.requests_month, got.resets),
              std::tie(row.tokens_day, row.tokens_month, row.requests_day, row.requests_month, row.resets))
        << name;
  }
  // An adapter's daily limits are its free tier's daily figures.
  for (const auto& cls : providers::iter_provider_classes()) {
    const auto adapter = cls.create(std::nullopt, {}, false);
    const auto it = expected.find(cls.name);
    // Adapters without a free-tier row, here cloudflare, anthropic and openai, must report 0.
    // mistral reports 0 as well, because its 1000000 tokens are a monthly figure. huggingface has
    // a row but no adapter class, so this loop does not reach it.
    EXPECT_EQ(adapter->daily_token_limit(), it == expected.end() ? 0 : it->second.tokens_day) << cls.name;
    EXPECT_EQ(adapter->daily_request_limit(), it == expected.end() ? 0 : it->second.requests_day) << cls.name;
  }
}

TEST(ProviderTable, TaskAffinityPrefersTheSameProviders) {
  using Set = std::set<std::string>;
  // Converting to a set leaves the order of the preferred providers open; what is pinned is which
  // ones a task type favours.
  const auto preferred = [](TaskType task) {
    const auto& list = task_affinity(task).preferred_providers;
    return Set(list.begin(), list.end());
  };
  EXPECT_EQ(preferred(TaskType::CODE), (Set{"groq", "deepseek", "mistral", "together"}));
  EXPECT_EQ(preferred(TaskType::MATH), (Set{"deepseek", "groq", "gemini"}));
  EXPECT_EQ(preferred(TaskType::RESEARCH), (Set{"gemini", "openrouter", "together"}));
  EXPECT_EQ(preferred(TaskType::CREATIVE), (Set{"gemini", "mistral", "together"}));
  EXPECT_EQ(preferred(TaskType::FAST), (Set{"groq", "together", "deepseek"}));
  EXPECT_EQ(preferred(TaskType::REASONING), (Set{"deepseek", "groq", "gemini"}));
  // GENERAL and VISION name no provider, so for these two the ranking gets no provider preference
  // from the table.
  EXPECT_TRUE(preferred(TaskType::GENERAL).empty());
  EXPECT_TRUE(preferred(TaskType::VISION).empty());
}

}  // namespace
}  // namespace kelvane::models
