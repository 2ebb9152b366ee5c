#include "models/providers/provider_hosts.h"

#include <gtest/gtest.h>

namespace kelvane::models::providers {
namespace {

TEST(ProviderHosts, HttpsAnywhereHttpOnlyToThisMachineOrAPrivateNetwork) {
  for (const char* allowed :
       {"https://api.example.com", "https://api.example.com:8443/v1", "HTTPS://Example.com/", "http://127.0.0.1:11434",
        "http://localhost:11434", "http://[::1]:8080/", "http://10.1.2.3", "http://172.16.0.9:80",
        "http://172.31.255.1", "http://192.168.1.20:11434", "http://[fd12::1]:11434", "http://[::ffff:192.168.0.2]"}) {
    EXPECT_EQ(api_base_refusal(allowed), std::nullopt) << allowed;
  }
  for (const char* refused :
       {"http://api.example.com", "http://8.8.8.8", "http://172.32.0.1", "http://172.15.0.1", "http://192.169.0.1",
        "http://[2001:db8::1]", "http://localhost.example.com", "http://127.0.0.1@evil.example.com", "ftp://127.0.0.1",
        "127.0.0.1:11434", "https://", "http://[::1"}) {
    EXPECT_NE(api_base_refusal(refused), std::nullopt) << refused;
  }
  EXPECT_EQ(api_base_refusal("http://api.example.com").value(),
            "api_base must use https: plain http would send the key and prompts unencrypted to api.example.com. "
            "http is allowed only for this machine or a private network address (such as http://127.0.0.1:11434).");
}

}  // namespace
}  // namespace kelvane::models::providers
