#include "app/cloud/package_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "app/cloud/service_connection.h"
#include "app/interruption.h"
#include "core/directory_handle.h"
#include "core/fs.h"
#include "core/interrupt.h"
#include "core/unique_fd.h"
#include "support/fake_retry_clock.h"
#include "support/test_support.h"
#include "support/update_service.h"

namespace {

using test_support::failure_text;

using test_support::read_file;

// Both codes are six characters long, which the tests that cut them out of the output by length
// rely on.
constexpr const char* hide_cursor = "\x1b[?25l";
constexpr const char* show_cursor = "\x1b[?25h";

/// A package of mixed bytes, larger than one gathering buffer.
std::string make_package(std::size_t size) {
  // The bytes come from a fixed seed and unsigned arithmetic that wraps, so each run builds the
  // same package. A piece that is lost, repeated or written at the wrong offset then shows up in a
  // comparison, as it would not in a package of one repeated byte.
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

/// Keeps the bytes it was shown since the last start over.
class recording_observer : public cli::cloud::package_observer {
 public:
  void update(const char* data, std::size_t size) override { seen.append(data, size); }
  void start_over() override {
    seen.clear();
    ++start_overs;
  }

  std::string seen;
  int start_overs = 0;
};

/// One existing file, resumed or not, recording what the download told it.
class recording_destination : public cli::cloud::download_destination {
 public:
  recording_destination(std::string path, bool resume,
                        cli::cloud::package_observer* observer = nullptr)
      : path_(std::move(path)), resume_(resume), observer_(observer) {}
  cli::cloud::download_target_t open(const cli::cloud::update_info_t&) override {
    int fd = -1;
    // open_always leaves the existing bytes in place, so the tests can prepare the start of a
    // resumed file beforehand. file_ keeps the descriptor; the download is handed only its number.
    EXPECT_FALSE(core::fs::open_file(path_, fd, core::fs::creation_disposition::open_always,
                                     core::fs::fa_read | core::fs::fa_write, core::fs::of_none));
    file_.reset(fd);
    return {file_.get(), path_, resume_, false, observer_};
  }
  // Only the call is noted and the file stays, so a test can still look at what had been written
  // when the download gave up.
  void discard() override { discarded = true; }
  void commit() override { committed = true; }

  bool discarded = false;
  bool committed = false;

 private:
  std::string path_;
  bool resume_;
  cli::cloud::package_observer* observer_;
  core::unique_fd file_;
};

class package_download_test : public test_support::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    // The service comes first because its port, base URL and CA file are needed for the settings,
    // and the settings are complete before the session is configured from them.
    service_.emplace(path("service"), "operator", "pw");
    service_->add_package("default", package_);
    service_->add_package("beta", beta_package_);
    settings_.user = "operator";
    settings_.password = "pw";
    settings_.options = core::cloud_config::custom_ca;
    settings_.ca_bundle_path = service_->ca_file();
    settings_.service_url = service_->base_url();
    settings_.server_uri = "127.0.0.1:" + std::to_string(service_->port());
    // One request each: the tests of retries give their own.
    settings_.retries = 0;
    cli::cloud::configure_session(settings_, session_, "fennik 2.6.4.0", "application/json");
  }

  /// Runs fetch_latest_package as the install command does, into the new
  /// file `target` below its open directory (a file left there by an
  /// earlier call is removed first). Returns what it printed on standard
  /// output.
  std::string fetch(const std::string& target, boost::optional<std::string> stream = boost::none,
                    bool no_tracking = true) {
    const std::filesystem::path file(target);
    std::filesystem::remove(file);
    core::fs::directory_handle directory;
    if (const std::error_code ec = core::fs::directory_handle::current().open_directory(
            file.parent_path().string(), directory)) {
      throw std::system_error(ec, "the target's directory");
    }
    cli::cloud::file_destination destination(directory, file.filename().string(), target);
    return capture([&] { run_fetch(destination, stream, no_tracking); });
  }

  /// fetch_latest_package with the settings' retries on the system's clock.
  void run_fetch(cli::cloud::download_destination& destination,
                 const boost::optional<std::string>& stream, bool no_tracking) {
    cli::cloud::transfer_retries retries(settings_.retries, settings_.max_time,
                                         cli::cloud::system_retry_clock());
    cli::cloud::fetch_latest_package(session_, settings_, stream, destination, "2.6.4.0",
                                     no_tracking, retries);
  }

  /// What `run` printed on standard output, also when it threw.
  std::string capture(const std::function<void()>& run) {
    testing::internal::CaptureStdout();
    try {
      run();
    } catch (...) {
      // The capture has to be ended on this path too: googletest allows one capture of standard
      // output at a time, and the next one would abort. Storing the text before rethrowing lets a
      // test examine what a failed download had printed.
      last_output_ = testing::internal::GetCapturedStdout();
      throw;
    }
    return last_output_ = testing::internal::GetCapturedStdout();
  }

  /// Download requests the service has logged; 0 while its log is being
  /// written.
  std::size_t download_requests() const {
    try {
      std::size_t count = 0;
      for (const auto& request : service_->requests()) {
        if (request["path"] == "/api/qup/cli/update/v1/download/linux") ++count;
      }
      return count;
    } catch (const std::exception&) {
      // The log may be caught half written while another thread polls it; reporting none makes the
      // poller simply try again.
      return 0;
    }
  }

  /// Runs fetch_latest_package into `destination`; returns the failure
  /// text, or "" on success.
  std::string fetch_into(cli::cloud::download_destination& destination) {
    testing::internal::CaptureStdout();
    const std::string failure = failure_text([&] { run_fetch(destination, boost::none, true); });
    testing::internal::GetCapturedStdout();
    return failure == "(no exception)" ? "" : failure;
  }

  /// Runs fetch_latest_package into `destination` with `retries` on the
  /// fake clock; returns the failure text, or "" on success. The retry
  /// lines go to notices_, standard output to last_output_.
  std::string fetch_retrying(cli::cloud::download_destination& destination, unsigned retries,
                             bool no_tracking = true) {
    // A temporary stream keeps the retry lines apart from standard output. It is read before it is
    // closed, because closing a tmpfile deletes it.
    std::FILE* notices = std::tmpfile();
    cli::cloud::transfer_retries loop(retries, 0, clock_, {}, notices);
    testing::internal::CaptureStdout();
    const std::string failure = failure_text([&] {
      cli::cloud::fetch_latest_package(session_, settings_, boost::none, destination, "2.6.4.0",
                                       no_tracking, loop);
    });
    last_output_ = testing::internal::GetCapturedStdout();
    notices_ = test_support::read_stream(notices);
    std::fclose(notices);
    return failure == "(no exception)" ? "" : failure;
  }

  /// The Range header of each download request ("" for none), in order.
  std::vector<std::string> download_ranges() const {
    std::vector<std::string> ranges;
    // Release queries are left out, so entry n belongs to download attempt n, whatever was asked
    // before it.
    for (const auto& request : service_->requests()) {
      if (request["path"] == "/api/qup/cli/update/v1/download/linux") {
        ranges.push_back(request["headers"].value("Range", ""));
      }
    }
    return ranges;
  }

  std::string fetch_failure(const std::string& target, bool no_tracking = true) {
    return failure_text([&] { fetch(target, boost::none, no_tracking); });
  }

  // 1572881 bytes: the odd 17 at the end keep the size off any round block boundary, and half of
  // it rounds down to 786440, the offset seen in the resume tests.
  std::string package_ = make_package(1536 * 1024 + 17);
  std::string beta_package_ = "beta package bytes";
  core::cloud_config settings_;
  core::http_session session_;
  test_support::fake_retry_clock clock_;
  std::string last_output_;
  std::string notices_;
  // Optional because it can only be built in SetUp, after the base fixture has run. As the last
  // member it is also destroyed first, before the session and settings.
  std::optional<test_support::update_service> service_;
};

TEST_F(package_download_test, writes_the_package_and_prints_nothing_without_tracking) {
  const std::string target = path("pkg");
  EXPECT_EQ(fetch(target), "");
  EXPECT_TRUE(read_file(target) == package_);

  const auto requests = service_->requests();
  // The release query is entry 0 and the download entry 1.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["path"], "/api/qup/cli/update/v1/download/linux");
  // The release query's parameters do not follow the download.
  EXPECT_EQ(requests[1]["query"], "");
  EXPECT_EQ(requests[1]["headers"]["Authorization"], "Basic b3BlcmF0b3I6cHc=");
}

TEST_F(package_download_test, asks_for_the_stream_when_one_is_given) {
  const std::string target = path("beta.pkg");
  fetch(target, std::string("beta"));
  EXPECT_EQ(read_file(target), beta_package_);
  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["query"], "stream=beta");
}

TEST_F(package_download_test, shows_the_bar_between_cursor_codes_when_tracking) {
  const std::string output = fetch(path("pkg"), boost::none, false);
  // The hidden cursor has to come before the first drawing, and the code that shows it again has
  // to be the very last output, after the bar's line has ended.
  EXPECT_THAT(output, testing::StartsWith(hide_cursor));
  EXPECT_THAT(output, testing::EndsWith(std::string("] 100% [00m:00s] \n") + show_cursor));
  EXPECT_THAT(output, testing::HasSubstr("\rDownloading [" + std::string(50, '=') + "]"));
}

TEST_F(package_download_test, a_body_without_length_takes_its_total_from_the_release) {
  service_->control({{"download_mode", "no_length"}});
  const std::string output = fetch(path("pkg"), boost::none, false);
  EXPECT_TRUE(read_file(path("pkg")) == package_);
  EXPECT_THAT(output, testing::HasSubstr("] 100% ["));
}

TEST_F(package_download_test, rejects_a_package_whose_digest_differs_and_keeps_the_file) {
  for (const char* mode : {"wrong", "upper", "missing"}) {
    SCOPED_TRACE(mode);
    service_->control({{"hash", mode}});
    // The package itself arrives whole each time and only the hash announced for it is changed.
    // fetch removes the file of the previous mode first, so the comparison below sees newly
    // written bytes.
    EXPECT_EQ(fetch_failure(path("pkg")), "downloaded file hash mismatch");
    EXPECT_TRUE(read_file(path("pkg")) == package_);
  }
}

TEST_F(package_download_test, an_error_status_writes_nothing_of_its_body) {
  const struct {
    int status;
    const char* expected;
  } cases[] = {
      {404, "GET failed... status code: 404, message: "},
      {503, "GET failed... status code: 503, message: "},
      {410,
       "This version of the software has been deprecated. Upgrade if possible or contact "
       "support@corvane.example to get the newest version of the software."},
  };
  // The expected texts for 404 and 503 end right after "message: ", so the body sent by the
  // service must appear neither in the failure nor in the file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    service_->control({{"download_status", c.status}, {"download_body", "no package here\n"}});
    EXPECT_EQ(fetch_failure(path("pkg")), c.expected);
    EXPECT_EQ(read_file(path("pkg")), "");
  }
}

TEST_F(package_download_test, a_resumed_file_asks_only_for_the_rest) {
  // 1572881 / 2 rounds down to 786440, so the rest to ask for is 786441 bytes, one more than the
  // first half.
  const std::size_t half = package_.size() / 2;
  // The existing length decides the request: up to the release's size a range starting at that
  // length is asked for, even if nothing is left, and beyond it the Range header is dropped.
  // Existing bytes are part of the digest, so a start of other bytes passes the transfer and fails
  // only at the hash.
  const struct {
    const char* name;
    std::string existing;
    bool ranges;        // the service answers ranges
    const char* range;  // the Range header sent, or nullptr
    std::string failure;
  } cases[] = {
      {"the first half, answered 206", package_.substr(0, half), true, "bytes=786440-", ""},
      {"the first half, answered 200", package_.substr(0, half), false, "bytes=786440-", ""},
      {"the whole package, answered 416", package_, true, "bytes=1572881-", ""},
      {"longer than the release: asked for whole", package_ + "x", true, nullptr, ""},
      {"a start of other bytes", std::string(half, 'x'), true, "bytes=786440-",
       "downloaded file hash mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_file(path("pkg"), c.existing);
    service_->control({{"ranges", c.ranges}});
    // The log grows across the cases, so the two requests of this fetch are counted from its
    // earlier length, and the last entry is the download.
    const std::size_t earlier = service_->requests().size();
    recording_destination destination(path("pkg"), true);
    EXPECT_EQ(fetch_into(destination), c.failure);
    // A run ends in exactly one of the two calls: commit on success, discard on a hash mismatch.
    EXPECT_EQ(destination.committed, c.failure.empty());
    EXPECT_EQ(destination.discarded, !c.failure.empty());
    if (c.failure.empty()) {
      EXPECT_TRUE(read_file(path("pkg")) == package_);
    }
    const auto requests = service_->requests();
    ASSERT_EQ(requests.size(), earlier + 2);
    const auto& headers = requests.back()["headers"];
    if (c.range) {
      EXPECT_EQ(headers.value("Range", ""), c.range);
    } else {
      EXPECT_FALSE(headers.contains("Range"));
    }
  }
}

TEST_F(package_download_test, a_cut_download_goes_on_from_where_its_file_ends) {
  const std::size_t size = package_.size();
  // cut_at counts from the start of each answer, not of the package: a file of 50000 bytes grows
  // to 150000 before the next request, and two cuts of a new file lead to offsets 100000 and
  // 200000. In the last case the announced total is 2^64, which no 64-bit number holds, so the
  // partial answer is not used and the package is asked for again without a range.
  const struct {
    const char* name;
    std::string existing;  // the start of a file resumed from an earlier run
    nlohmann::json control;
    std::vector<std::string> ranges;
    std::size_t waits;
    int start_overs;
  } cases[] = {
      {"a new file",
       "",
       {{"download_mode", "cut"}, {"cut_at", 100000}, {"faulty_downloads", 1}},
       {"", "bytes=100000-"},
       1,
       0},
      {"cut twice",
       "",
       {{"download_mode", "cut"}, {"cut_at", 100000}, {"faulty_downloads", 2}},
       {"", "bytes=100000-", "bytes=200000-"},
       2,
       0},
      {"a file of an earlier run",
       package_.substr(0, 50000),
       {{"download_mode", "cut"}, {"cut_at", 100000}, {"faulty_downloads", 1}},
       {"bytes=50000-", "bytes=150000-"},
       1,
       0},
      {"the rest sent whole: started over",
       "",
       {{"download_mode", "cut"}, {"cut_at", 100000}, {"faulty_downloads", 1}, {"ranges", false}},
       {"", "bytes=100000-"},
       1,
       1},
      {"a rest of another range: emptied and asked for whole",
       "",
       {{"download_mode", "cut"},
        {"cut_at", 100000},
        {"faulty_downloads", 1},
        {"announced_total", "18446744073709551616"}},
       {"", "bytes=100000-", ""},
       1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_file(path("pkg"), c.existing);
    service_->control(c.control);
    // The requests and the recorded sleeps are cleared for each case, as the expected lists and
    // counts cover one download only.
    service_->forget_requests();
    clock_.sleeps.clear();
    recording_observer observer;
    recording_destination destination(path("pkg"), !c.existing.empty(), &observer);
    EXPECT_EQ(fetch_retrying(destination, 3), "");
    EXPECT_TRUE(destination.committed);
    EXPECT_TRUE(read_file(path("pkg")) == package_);
    EXPECT_EQ(download_ranges(), c.ranges);
    // One wait for each cut (the whole package asked for again at once),
    // and the payload digest's observer saw the package once, in order,
    // unless the file began in an earlier run.
    EXPECT_EQ(clock_.sleeps.size(), c.waits);
    EXPECT_EQ(observer.start_overs, c.start_overs);
    // For a file of an earlier run the observer is expected to have seen nothing at all, not even
    // the bytes that arrived in this run.
    EXPECT_TRUE(observer.seen == (c.existing.empty() ? package_ : ""));
  }
  // notices_ holds the lines of the last case only, since each fetch_retrying replaces it. The
  // resume offset of 100000 bytes is shown as 0 MB, and 1472881 of the 1572881 bytes are still to
  // come. Finding the text at position 0 means the notices begin with it.
  EXPECT_EQ(notices_.rfind(fmt::format("Retrying in 1.0 s (retry 1 of 3, resuming at 0 MB): "
                                       "transfer closed with {} bytes remaining to read\n",
                                       size - 100000),
                           0),
            0u)
      << notices_;
}

TEST_F(package_download_test, a_download_cut_past_its_retries_keeps_what_arrived) {
  // No number of faulty downloads is given, so each answer is cut. Two retries make three attempts
  // of 100000 bytes, which leaves 300000 bytes in the file and 1272881 missing in the message of
  // the last attempt.
  service_->control({{"download_mode", "cut"}, {"cut_at", 100000}});
  recording_destination destination(path("pkg"), false);
  EXPECT_EQ(fetch_retrying(destination, 2),
            fmt::format("failed to connect to cloud (6): transfer closed with {} bytes remaining "
                        "to read",
                        package_.size() - 300000));
  // A lost connection is no reason to discard: the bytes that arrived are a correct start of the
  // package and can be resumed from later.
  EXPECT_FALSE(destination.discarded);
  EXPECT_TRUE(read_file(path("pkg")) == package_.substr(0, 300000));
  EXPECT_EQ(download_ranges(), (std::vector<std::string>{"", "bytes=100000-", "bytes=200000-"}));
}

TEST_F(package_download_test, the_release_query_is_tried_again_too) {
  service_->control({{"query_status", 503}, {"faulty_queries", 2}, {"retry_after", "3"}});
  recording_destination destination(path("pkg"), false);
  EXPECT_EQ(fetch_retrying(destination, 3), "");
  EXPECT_TRUE(read_file(path("pkg")) == package_);
  // The wait is the three seconds the service asked for, both times, in place of the one second
  // seen after a cut download.
  EXPECT_EQ(clock_.sleeps,
            (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(3000))));
  EXPECT_EQ(notices_,
            "Retrying in 3.0 s (retry 1 of 3): the service answered with status 503\n"
            "Retrying in 3.0 s (retry 2 of 3): the service answered with status "
            "503\n");
  // Two failed queries, one answered query and one download.
  EXPECT_EQ(service_->requests().size(), 4u);
}

TEST_F(package_download_test, each_attempt_ends_its_bar_and_shows_the_cursor_before_the_wait) {
  service_->control({{"download_mode", "cut"}, {"cut_at", 100000}, {"faulty_downloads", 1}});
  recording_destination destination(path("pkg"), false);
  EXPECT_EQ(fetch_retrying(destination, 3, false), "");
  // The output is split just after the first code that shows the cursor; the 6 is that code's
  // length. What follows has to begin by hiding the cursor again, so the second attempt draws a
  // bar of its own.
  const std::string first_attempt = last_output_.substr(0, last_output_.find(show_cursor) + 6);
  EXPECT_THAT(first_attempt, testing::StartsWith(hide_cursor));
  EXPECT_THAT(first_attempt, testing::EndsWith(std::string("] \n") + show_cursor));
  EXPECT_EQ(last_output_.substr(first_attempt.size(), 6), hide_cursor);
  EXPECT_THAT(last_output_, testing::EndsWith(std::string("] 100% [00m:00s] \n") + show_cursor));
}

TEST_F(package_download_test, a_body_past_its_announced_size_is_stopped_and_discarded) {
  service_->control({{"download_mode", "endless"}});
  recording_destination destination(path("pkg"), false);
  EXPECT_EQ(fetch_into(destination),
            fmt::format("download exceeds the announced size of {} bytes", package_.size()));
  EXPECT_TRUE(destination.discarded);
  // The surplus must be caught before it is written. The size can still be measured after the
  // discard because recording_destination leaves the file where it is.
  EXPECT_LE(std::filesystem::file_size(path("pkg")), package_.size());
}

TEST_F(package_download_test, an_answer_announcing_more_than_the_release_is_refused_unwritten) {
  const std::size_t half = package_.size() / 2;
  const std::string exceeds =
      fmt::format("download exceeds the announced size of {} bytes", package_.size());
  // The large values sit on both sides of the signed and unsigned 64-bit limits, so that a length
  // which overflows while being parsed cannot slip through as a small or negative one. For the
  // resumed half, 786442 announced bytes are one too many and 786441 are just right. The same 2^64
  // is refused as a length but, as a range total, only makes the download begin again.
  const struct {
    const char* name;
    std::string existing;  // a resumed file's start, or "" for a download from the start
    nlohmann::json control;
    std::string failure;
  } cases[] = {
      {"a Content-Length 300 MiB too large",
       "",
       {{"announced_length", package_.size() + (300u << 20)}},
       exceeds},
      {"a Content-Length of 2^63 - 1", "", {{"announced_length", "9223372036854775807"}}, exceeds},
      {"a Content-Length of 2^63", "", {{"announced_length", "9223372036854775808"}}, exceeds},
      {"a Content-Length of 2^64 - 1", "", {{"announced_length", "18446744073709551615"}}, exceeds},
      {"a Content-Length of 2^64", "", {{"announced_length", "18446744073709551616"}}, exceeds},
      {"a rest one byte too long",
       package_.substr(0, half),
       {{"announced_length", package_.size() - half + 1}},
       exceeds},
      {"a range total one byte too large",
       package_.substr(0, half),
       {{"announced_total", package_.size() + 1}},
       exceeds},
      // No range that can be read: the whole package is asked for instead.
      {"a range total of 2^64",
       package_.substr(0, half),
       {{"announced_total", "18446744073709551616"}},
       ""},
      {"a Content-Length of exactly the size", "", {{"announced_length", package_.size()}}, ""},
      {"a rest of exactly the size",
       package_.substr(0, half),
       {{"announced_length", package_.size() - half}, {"announced_total", package_.size()}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_file(path("pkg"), c.existing);
    service_->control(c.control);
    recording_destination destination(path("pkg"), !c.existing.empty());
    EXPECT_EQ(fetch_into(destination), c.failure);
    if (c.failure.empty()) {
      EXPECT_TRUE(destination.committed);
      EXPECT_TRUE(read_file(path("pkg")) == package_);
    } else {
      // Every refusal in the table is for size, and each one is expected to discard.
      EXPECT_EQ(destination.discarded, c.failure == exceeds);
      // Refused at the answer's head: the file is as it was.
      EXPECT_TRUE(read_file(path("pkg")) == c.existing);
    }
  }
}

TEST_F(package_download_test, a_failure_before_any_drawing_ends_the_bar_and_shows_the_cursor) {
  service_->control({{"download_status", 503}, {"download_body", ""}});
  EXPECT_EQ(fetch_failure(path("pkg"), false), "GET failed... status code: 503, message: ");
  // With no progress drawn, the closing line is the empty bar at 0%: the arrow head and 49 spaces
  // fill the same 50 columns that a finished bar fills with equals signs.
  EXPECT_EQ(last_output_, std::string(hide_cursor) + "\rDownloading [>" + std::string(49, ' ') +
                              "] 0% [00:00s] \n" + show_cursor);

  service_->control({{"download_mode", "cut"}, {"update_size", "missing"}});
  fetch_failure(path("pkg"), false);
  // Whatever the bar showed last, its line is ended before the cursor returns.
  EXPECT_THAT(last_output_, testing::EndsWith(std::string("] \n") + show_cursor));
}

TEST_F(package_download_test, a_cut_body_is_a_connection_failure_and_the_part_stays) {
  // Without cut_at the answer stops after half of the package, 786440 bytes, and 786441 are
  // reported missing. The fixture allows no retries, so this first cut is already the failure.
  service_->control({{"download_mode", "cut"}});
  const std::string message = fetch_failure(path("pkg"));
  EXPECT_EQ(message,
            fmt::format("failed to connect to cloud (6): transfer closed with {} bytes remaining "
                        "to read",
                        package_.size() - package_.size() / 2));
  EXPECT_TRUE(read_file(path("pkg")) == package_.substr(0, package_.size() / 2));
}

TEST_F(package_download_test, a_failed_write_names_the_target_file) {
  recording_destination destination("/dev/full", false);
  EXPECT_EQ(fetch_into(destination), "downloader failed to write to local file /dev/full");
  EXPECT_TRUE(destination.discarded);
}

TEST_F(package_download_test, a_full_file_system_gives_the_write_message) {
  const std::string mount_point = path("small");
  std::filesystem::create_directory(mount_point);
  // 256 KiB hold only a part of the package of about 1.5 MiB, so the write fails midway. Mounting
  // needs privileges that a test run may lack, hence the skip.
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "mounting a small tmpfs is not permitted here: " << std::strerror(errno);
  }
  const std::string target = mount_point + "/pkg";
  const std::string message = fetch_failure(target);
  // The size has to be read before the unmount, which takes the file away. A size above zero shows
  // that the failure came from running out of space and not from the first write.
  const auto written = std::filesystem::file_size(target);
  ::umount(mount_point.c_str());
  EXPECT_EQ(message, "downloader failed to write to local file " + target);
  EXPECT_GT(written, 0u);
}

TEST_F(package_download_test, an_interrupting_signal_ends_a_stalled_download) {
  // The service holds the body back, so only the signal can end this download; without it the
  // child would not get to its exit.
  service_->control({{"download_mode", "stall"}});
  // The recorded signal stays for the process: run in a child.
  EXPECT_EXIT(
      {
        if (core::record_interrupting_signals()) std::_Exit(99);
        // Raised once the download has begun (the cursor is hidden by then),
        // however slowly a loaded machine gets there.
        std::thread([this] {
          // Polling the service's log instead of sleeping for a fixed time makes sure that the
          // signal meets a download under way and not the release query before it.
          while (download_requests() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          std::raise(SIGINT);
        }).detach();
        std::string message;
        try {
          // Tracking is on so that the output contains the cursor codes. When the interruption is
          // thrown, capture() has already stored that output in last_output_, where the check
          // below finds it.
          fetch(path("pkg"), boost::none, false);
        } catch (const cli::interrupted_error& e) {
          message = e.what();
        } catch (...) {}
        const bool cursor_shown =
            last_output_.size() > 6 &&
            last_output_.compare(last_output_.size() - 6, 6, show_cursor) == 0;
        std::fprintf(stderr, "%s|%d\n", message.c_str(), cursor_shown ? 1 : 0);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "interrupted by SIGINT\\|1");
}

// The destination of the install command: a new file below an open
// directory, never through a link, kept open once committed.
class file_destination_test : public test_support::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    std::filesystem::create_directory(path("dir"));
    ASSERT_NO_ERROR(core::fs::directory_handle::current().open_directory(path("dir"), directory_));
  }

  // Opened once in SetUp and handed to each destination, which finds its file by a bare name below
  // it.
  core::fs::directory_handle directory_;
};

TEST_F(file_destination_test, creates_the_file_in_the_opened_directory_and_hands_it_over) {
  // The directory is the one opened, wherever its name leads by now.
  std::filesystem::rename(path("dir"), path("moved"));
  // A new directory now has the old name, so a destination that looked up the path again would put
  // its file there. The checks below want it in "moved" and nowhere else; "dir/pkg" serves only as
  // the name shown in messages.
  std::filesystem::create_directory(path("dir"));
  const mode_t old_mask = ::umask(022);
  cli::cloud::file_destination destination(directory_, "pkg", path("dir/pkg"));
  const cli::cloud::download_target_t target = destination.open({});
  ::umask(old_mask);
  EXPECT_EQ(target.name, path("dir/pkg"));
  EXPECT_FALSE(target.resume);
  ASSERT_NO_ERROR(core::fs::write_native_file(target.fd, "abc", 3));
  destination.commit();

  const core::unique_fd file = destination.take_file();
  // take_file hands over the very descriptor that open gave out, still open after commit. The
  // caller owns it from here on and can use the file without looking up its name again.
  EXPECT_EQ(file.get(), target.fd);
  EXPECT_EQ(read_file(path("moved/pkg")), "abc");
  EXPECT_FALSE(test_support::exists_no_follow(path("dir/pkg")));
  struct stat created {};
  ASSERT_EQ(::fstat(file.get(), &created), 0);
  EXPECT_EQ(created.st_mode & 07777, 0644u);
}

TEST_F(file_destination_test, anything_already_at_the_name_is_refused_and_left_alone) {
  namespace stdfs = std::filesystem;
  test_support::write_file(path("target"), "theirs");
  // Each kind of entry is planted at the name itself. Creation has to fail without following a
  // link, so neither the file a link may lead to nor a missing one may be touched or created.
  for (const auto& c : test_support::planted_entries) {
    SCOPED_TRACE(c.kind);
    test_support::plant_entry(c.kind, path("dir/pkg"), path("target"));
    cli::cloud::file_destination destination(directory_, "pkg", path("dir/pkg"));
    EXPECT_EQ(failure_text([&] { (void)destination.open({}); }), path("dir/pkg") + ": File exists");
    // symlink_status looks at the entry and not at what it points to, so a link that had been
    // replaced by a regular file would be noticed.
    EXPECT_EQ(stdfs::symlink_status(path("dir/pkg")).type(), c.type);
    EXPECT_EQ(read_file(path("target")), "theirs");
    EXPECT_FALSE(stdfs::exists(path("nowhere")));
    if (c.type == stdfs::file_type::regular) {
      EXPECT_EQ(read_file(path("dir/pkg")), "theirs");
    }
  }
}

}  // namespace
