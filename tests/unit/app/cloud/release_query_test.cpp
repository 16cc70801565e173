/*
 * Checks how the query for the latest release is built, sent and read back. The release_parameters
 * tests call the builder directly with a length already used up, and so pin the order of the
 * parameters and the 2048 character budget. The parse_update_info tests feed it literal JSON
 * bodies and compare the members or the exact error text. The release_query_test fixture then runs
 * the whole path over HTTPS against a local update service, which records the request and can be
 * told to answer badly.
 */
#include "app/cloud/release_query.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/cloud/service_connection.h"
#include "support/test_support.h"
#include "support/update_service.h"

namespace {

using test_support::failure_text;

using cli::cloud::host_facts_t;
using cli::cloud::release_parameters;
using cli::cloud::release_query;

// Keeps only the names, in the order they would be sent, so one comparison covers both which
// parameters are present and their order.
std::vector<std::string> keys(const core::http_parameters& parameters) {
  std::vector<std::string> result;
  for (const auto& parameter : parameters) result.push_back(parameter.first);
  return result;
}

// The values are short on purpose: the budget tests below count their characters, so a longer
// product or version here changes which parameters fit.
release_query query_for(boost::optional<std::string> stream) {
  return {std::move(stream), "fennik", "2.6.4.0", "https://updates.corvane.example/"};
}

const host_facts_t debian_host{"6.1.0", "2.36", "Debian GNU/Linux 12 (bookworm)"};

TEST(release_parameters, follow_the_fixed_order_and_skip_unknown_host_facts) {
  using list = std::vector<std::string>;
  // Two kinds of absence are told apart here: boost::none drops the stream parameter, while an
  // empty string still sends it. An unset host fact drops only its own parameter, and the others
  // keep their relative order.
  const struct {
    const char* name;
    boost::optional<std::string> stream;
    host_facts_t host;
    list expected;
  } cases[] = {
      {"no stream", boost::none, debian_host,
       list{"product", "version", "os_version", "libc_version", "os_distro"}},
      {"stream", std::string("beta"), debian_host,
       list{"stream", "product", "version", "os_version", "libc_version", "os_distro"}},
      {"empty stream is still a stream", std::string(""), host_facts_t{},
       list{"stream", "product", "version"}},
      {"unknown kernel", boost::none, host_facts_t{std::nullopt, "2.36", "Arch Linux"},
       list{"product", "version", "libc_version", "os_distro"}},
      {"no distribution", boost::none, host_facts_t{"6.1.0", "2.36", std::nullopt},
       list{"product", "version", "os_version", "libc_version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parameters = release_parameters(query_for(c.stream), c.host, 60);
    EXPECT_EQ(keys(parameters), c.expected);
  }
  const auto parameters = release_parameters(query_for(std::string("beta")), debian_host, 60);
  // The indexes rely on the full list of six from the table above: stream comes first and
  // os_distro last. The values are still unencoded here, so encoding them at this stage as well
  // would encode them twice.
  EXPECT_EQ(parameters[0].second, "beta");
  EXPECT_EQ(parameters[5].second, "Debian GNU/Linux 12 (bookworm)");  // encoded when sent
}

TEST(release_parameters, a_long_stream_is_sent_but_leaves_no_room_for_the_rest) {
  // The stream is exempt from the budget. With 60 characters used, "?stream=" and 2000 more reach
  // 2068, past 2048, and it is still sent. Its length is counted all the same, so nothing after it
  // fits.
  const auto parameters = release_parameters(query_for(std::string(2000, 's')), debian_host, 60);
  EXPECT_EQ(keys(parameters), std::vector<std::string>{"stream"});
}

TEST(release_parameters, each_parameter_must_fit_the_budget_of_2048_on_its_own) {
  // product costs 6 + 9, version 7 + 9, os_version 5 + 12, libc_version
  // 4 + 14: from 2048 - 15 - 17 on, product fits, version does not, and
  // os_version fits exactly.
  host_facts_t host{"6.1.0", "2.36", std::nullopt};
  release_query query = query_for(boost::none);
  query.version = "2.6.4.0.1";  // 9 + 9
  // The third argument is the length used before any parameter, which leaves 32 characters here.
  // product takes 15, leaving 17; version needs 18 and is skipped; os_version needs exactly 17 and
  // goes in; libc_version finds nothing left. A parameter that does not fit must not end the loop,
  // or os_version would be lost.
  const auto parameters = release_parameters(query, host, 2048 - 15 - 17);
  EXPECT_EQ(keys(parameters), (std::vector<std::string>{"product", "os_version"}));
}

TEST(release_parameters, the_distribution_costs_its_encoded_length) {
  // "Debian GNU/Linux 12 (bookworm)" is 30 characters and 42 encoded; the
  // parameter costs 53 and does not fit into 52.
  const host_facts_t host{std::nullopt, std::nullopt, "Debian GNU/Linux 12 (bookworm)"};
  // After product (15) and version (16) exactly 52 characters are left. Counting the 30 raw
  // characters plus 11 for "&os_distro=" would give 41 and wrongly let the distribution in; three
  // spaces, a slash and two parentheses add two characters each.
  EXPECT_EQ(keys(release_parameters(query_for(boost::none), host, 2048 - 52 - 15 - 16)),
            (std::vector<std::string>{"product", "version"}));
  // One more free character makes the 53 fit, so the limit itself is inclusive.
  EXPECT_EQ(keys(release_parameters(query_for(boost::none), host, 2048 - 53 - 15 - 16)),
            (std::vector<std::string>{"product", "version", "os_distro"}));
}

TEST(release_parameters, the_stream_counts_with_its_encoded_length) {
  // 300 times "\xc3\xa9" is 600 bytes and 1800 characters encoded: with
  // "?stream=" it fills 1808 characters of the URL, product 15 more, and
  // then the budget is spent.
  std::string stream;
  // Each pair of bytes is one two-byte UTF-8 character, and each byte becomes three characters
  // such as %c3.
  for (int i = 0; i < 300; ++i) stream += "\xc3\xa9";
  const auto parameters =
      release_parameters(query_for(stream), host_facts_t{}, 2048 - 8 - 1800 - 15);
  // version would be next, but no characters are left. Had the stream counted as its 600 raw
  // bytes, 1200 would still be free and version would appear.
  EXPECT_EQ(keys(parameters), (std::vector<std::string>{"stream", "product"}));
}

TEST(parse_update_info, reads_the_five_members) {
  const auto info = cli::cloud::parse_update_info(
      R"({"version":"1.2.3","artifact_hash":"ab12","timestamp":"t","release_date":"d",)"
      R"("update_size":4096,"notes":["ignored"]})");
  EXPECT_EQ(info.version, "1.2.3");
  EXPECT_EQ(info.artifact_hash, "ab12");
  EXPECT_EQ(info.timestamp, "t");
  EXPECT_EQ(info.release_date, "d");
  EXPECT_EQ(info.update_size, 4096u);

  // Only the version is required; absent members become empty strings and a size of 0 instead of
  // an error.
  const auto minimal = cli::cloud::parse_update_info(R"({"version":"1.2.3"})");
  EXPECT_EQ(minimal.version, "1.2.3");
  EXPECT_EQ(minimal.artifact_hash, "");
  EXPECT_EQ(minimal.timestamp, "");
  EXPECT_EQ(minimal.release_date, "");
  EXPECT_EQ(minimal.update_size, 0u);
}

TEST(parse_update_info, converts_any_number_to_a_size) {
  // Fractions are cut off, so 12.9 gives 12. Negative numbers give 0, and 1e30, which is beyond 64
  // bits, is held at the largest value. Converting such doubles to an unsigned type without a
  // range check is undefined in C++.
  const struct {
    const char* size;
    std::uint64_t expected;
  } cases[] = {
      {"12", 12},
      {"12.9", 12},
      {"18446744073709551615", 18446744073709551615ull},
      // Meaningless sizes count as unknown rather than wrapping around.
      {"-5", 0},
      {"-5.5", 0},
      {"1e30", 18446744073709551615ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The size is spliced in without quotes, so the parser sees a JSON number and picks the
    // integer or floating form itself.
    const auto info = cli::cloud::parse_update_info(
        std::string(R"({"version":"1","update_size":)") + c.size + "}");
    EXPECT_EQ(info.update_size, c.expected);
  }
}

TEST(parse_update_info, rejects_bodies_without_a_version_or_with_wrong_types) {
  // A body that is not an object gets the same message as an object without a version, so the
  // shape has to be checked before any member is read. A member that is present with the wrong
  // type, null included, is an error and does not fall back to its default. Comments are not
  // accepted as JSON: the parser stops at the slash in column 17.
  const struct {
    const char* body;
    const char* expected;
  } cases[] = {
      {"[]", "update response is missing version/artifact data"},
      {R"("1.2.3")", "update response is missing version/artifact data"},
      {R"({"artifact_hash":"ab12"})", "update response is missing version/artifact data"},
      {R"({"version":1})", "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"version":"1","artifact_hash":null})",
       "[json.exception.type_error.302] type must be string, but is null"},
      {R"({"version":"1.2.3","update_size":"12"})",
       "[json.exception.type_error.302] type must be number, but is string"},
      {R"({"version":"1","update_size":true})",
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {R"({"version":"1", // comment
          })",
       "[json.exception.parse_error.101] parse error at line 1, column 17: syntax error while "
       "parsing object key - invalid literal; last read: '\"1\", /'; expected string literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(failure_text([&] { cli::cloud::parse_update_info(c.body); }), c.expected);
  }
}

// Starts a fresh service in the test's own directory for each test, with different content for the
// default and beta packages so that an answer shows which stream was asked for. The download base
// uses the reserved .invalid domain, which does not resolve, so a query sent there by mistake
// fails.
class release_query_test : public test_support::temp_dir_test {
 protected:
  void SetUp() override {
    // The base has to run first because the service is given path(), and the settings below need
    // the running service for its CA file and URL.
    temp_dir_test::SetUp();
    service_.emplace(path(), "operator", "pw");
    service_->add_package("default", "the package");
    service_->add_package("beta", "the beta package");
    settings_.user = "operator";
    settings_.password = "pw";
    settings_.options = core::cloud_config::custom_ca;
    settings_.ca_bundle_path = service_->ca_file();
    // The account belongs to the service's origin.
    settings_.service_url = service_->base_url();
    // The query must not take the download base.
    settings_.server_uri = "https://downloads.invalid/";
  }

  cli::cloud::update_info_t query(boost::optional<std::string> stream,
                                  const host_facts_t& host = debian_host) {
    core::http_session session;
    cli::cloud::configure_session(settings_, session, "fennik 2.6.4.0", "application/json");
    // query_for supplies an address that is not the local service, so service_url has to be
    // replaced before the query is sent.
    release_query request = query_for(std::move(stream));
    // Without the final '/', which the query adds.
    request.service_url = "https://127.0.0.1:" + std::to_string(service_->port());
    return cli::cloud::query_latest_release(session, request, host);
  }

  core::cloud_config settings_;
  std::optional<test_support::update_service> service_;
};

TEST_F(release_query_test, asks_the_service_with_the_encoded_parameters_in_order) {
  const auto info = query(std::string("beta"));
  EXPECT_EQ(info.version, "1.0.0");
  // sha256 of "the beta package"
  EXPECT_EQ(info.artifact_hash, "ce091df6b5646b82ef81157a0f37899c86195f04aac1645692c41814a6e59a6f");
  // 16 bytes, against 11 for the default package, so the size also shows that the stream reached
  // the service.
  EXPECT_EQ(info.update_size, std::string("the beta package").size());
  EXPECT_EQ(info.timestamp, "2024-05-01T12:00:00Z");
  EXPECT_EQ(info.release_date, "2024-05-01");

  const auto requests = service_->requests();
  // One query must cost exactly one request; the lookups below also depend on there being an
  // entry.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/api/qup/cli/update/v1/version/linux");
  EXPECT_EQ(requests[0]["query"],
            "stream=beta&product=fennik&version=2.6.4.0&os_version=6.1.0&libc_version=2.36"
            "&os_distro=Debian%20GNU%2fLinux%2012%20%28bookworm%29");
}

TEST_F(release_query_test, reports_statuses_and_bad_answers) {
  // 410 has a message of its own, while the other statuses share one that carries the number. The
  // text after "message: " stays empty even for the 404 with a body, so the body is not quoted. A
  // cut body and an empty object arrive with a good status and fail only in parsing.
  const struct {
    nlohmann::json control;
    const char* expected;
  } cases[] = {
      {{{"query_status", 410}},
       "This version of the software has been deprecated. Upgrade if possible or contact "
       "support@corvane.example to get the newest version of the software."},
      {{{"query_status", 429}}, "GET failed... status code: 429, message: "},
      {{{"query_status", 503}}, "GET failed... status code: 503, message: "},
      {{{"query_status", 404}, {"query_body", "not here"}},
       "GET failed... status code: 404, message: "},
      {{{"query_body", "{\"version\": "}},
       "[json.exception.parse_error.101] parse error at line 1, column 13: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {{{"query_body", "{}"}}, "update response is missing version/artifact data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control.dump());
    // Each control takes the place of the one before: the cut body that follows the 404 case is
    // expected to reach the parser, which a leftover status would prevent.
    service_->control(c.control);
    EXPECT_EQ(failure_text([&] { query(boost::none); }), c.expected);
  }
}

}  // namespace
