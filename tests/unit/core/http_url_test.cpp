#include "core/http_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(percent_encode, keeps_unreserved_characters_and_writes_lowercase_hex) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"/?&=+%:@", "%2f%3f%26%3d%2b%25%3a%40"},
      {"\xc3\xa9", "%c3%a9"},
      {std::string("\x00\xff", 2), "%00%ff"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(core::percent_encode(c.input), c.expected);
  }
}

TEST(encode_query, joins_encoded_pairs_in_order) {
  EXPECT_EQ(core::encode_query({{"stream", "beta 1"}, {"a&b", "x=y"}, {"empty", ""}}),
            "stream=beta%201&a%26b=x%3dy&empty=");
  EXPECT_EQ(core::encode_query({}), "");
}

TEST(url_origin, is_scheme_host_and_port_with_the_default_port_written) {
  const struct {
    const char* url;
    std::optional<std::string> expected;
  } cases[] = {
      {"https://updates.example/", "https://updates.example:443"},
      {"https://updates.example:443/a/b?c=d", "https://updates.example:443"},
      {"HTTPS://Updates.EXAMPLE/", "https://updates.example:443"},
      {"https://updates.example:8443/", "https://updates.example:8443"},
      {"http://updates.example/", "http://updates.example:80"},
      {"updates.example/path", "https://updates.example:443"},
      {"https://user:pw@updates.example/", "https://updates.example:443"},
      {"https://127.0.0.1:5000/x", "https://127.0.0.1:5000"},
      {"https://[::1]:5000/", "https://[::1]:5000"},
      {"https://updates.example:99999/", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(core::url_origin(c.url), c.expected);
  }
}

TEST(split_proxy, keeps_the_credentials_out_of_the_address) {
  const struct {
    const char* proxy;
    bool parsed;
    bool has_credentials;
    const char* user;
    const char* password;
  } cases[] = {
      {"agent:hunter2@127.0.0.1:3128", true, true, "agent", "hunter2"},
      {"http://a%20b:p%40ss@proxy.example:8080", true, true, "a b", "p@ss"},
      {"proxy.example:3128", true, false, "", ""},
      {"agent:hunter2@[bad:3128", false, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    core::proxy_endpoint_t endpoint;
    EXPECT_EQ(core::split_proxy(c.proxy, endpoint), c.parsed);
    if (!c.parsed) continue;
    EXPECT_EQ(endpoint.has_credentials, c.has_credentials);
    EXPECT_EQ(endpoint.user, c.user);
    EXPECT_EQ(endpoint.password, c.password);
    EXPECT_EQ(endpoint.address.find('@'), std::string::npos) << endpoint.address;
    EXPECT_EQ(endpoint.address.find("hunter2"), std::string::npos) << endpoint.address;
  }
  EXPECT_EQ(core::without_userinfo("agent:hunter2@127.0.0.1:3128"), "127.0.0.1:3128");
  EXPECT_EQ(core::without_userinfo("127.0.0.1:3128"), "127.0.0.1:3128");
}

TEST(url_scheme, is_what_precedes_the_separator_or_http) {
  EXPECT_EQ(core::url_scheme("https://host/"), "https");
  EXPECT_EQ(core::url_scheme("host:3128"), "http");
}

}  // namespace
