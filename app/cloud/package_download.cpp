#include "app/cloud/package_download.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <fmt/core.h>

#include "app/cloud/body_plan.h"
#include "app/cloud/download_sink.h"
#include "app/cloud/download_worker.h"
#include "app/cloud/service_connection.h"
#include "app/cloud/service_settings.h"
#include "app/interruption.h"
#include "app/terminal/download_display.h"
#include "core/direct_writer.h"
#include "core/directory_handle.h"
#include "core/fs.h"
#include "core/system_error.h"

namespace cli::cloud {

namespace {

// A larger receive buffer means fewer, larger blocks for the sink.
constexpr long receive_buffer_size = 512 * 1024;

/// Removes the download's callbacks from the session, which outlives them.
class installed_callbacks {
 public:
  explicit installed_callbacks(core::http_session& session) : session_(session) {}
  ~installed_callbacks() {
    session_.set_write_callback({});
    session_.set_progress_callback({});
    session_.set_range_start(0);
    session_.set_time_limit(std::nullopt);
  }
  installed_callbacks(const installed_callbacks&) = delete;
  installed_callbacks& operator=(const installed_callbacks&) = delete;

 private:
  core::http_session& session_;
};

std::string download_url(const core::cloud_config& settings) {
  return service_base_url(settings) + "api/qup/cli/update/v1/download/linux";
}

/// What one answer's body turned out to be, decided at its first block
/// (body_plan.h). The package's blocks go to the sink through the worker;
/// the sink itself is touched here only while the worker holds nothing of
/// it (before the first block is handed over, and once the worker is
/// joined).
class body_receiver {
 public:
  /// `start_over` empties the file and forgets its digests; false when the
  /// file could not be emptied.
  body_receiver(core::http_session& session, download_worker& worker, std::uint64_t resumed,
                std::uint64_t update_size, std::function<bool()> start_over)
      : session_(session),
        worker_(worker),
        resumed_(resumed),
        update_size_(update_size),
        start_over_(std::move(start_over)) {}

  /// The write callback: false stops the transfer.
  bool take(const char* data, std::size_t size) {
    if (!plan_ && !start()) return false;
    if (!within_limit(*plan_, received_, size)) {
      ran_past_ = true;
      return false;
    }
    received_ += size;
    if (plan_->use != body_use::package) return true;
    try {
      worker_.append(data, size);
    } catch (...) {
      // The worker's finish() throws the same failure again.
      return false;
    }
    return true;
  }

  /// Called after the transfer, once the worker is joined: a 200 without
  /// any body still empties a resumed file.
  void finish(long status) {
    if (!plan_ && status == 200 && resumed_ > 0 && !start_over_()) write_failed_ = true;
  }

  [[nodiscard]] bool package() const { return plan_ && plan_->use == body_use::package; }
  [[nodiscard]] std::uint64_t offset() const { return plan_ ? plan_->offset : 0; }
  [[nodiscard]] bool other_range() const { return plan_ && plan_->use == body_use::other_range; }
  [[nodiscard]] bool write_failed() const { return write_failed_; }

  /// The failure of a package answer that announced, or sent, more than
  /// it may; none for any other answer (an error body past its limit is
  /// only cut short: its status tells).
  [[nodiscard]] std::optional<std::string> size_failure() const {
    if (!plan_) return std::nullopt;
    if (plan_->use == body_use::too_large) {
      if (update_size_ == 0) {
        return fmt::format("download exceeds the largest possible size of {} bytes",
                           plan_->exceeded);
      }
      return fmt::format("download exceeds the announced size of {} bytes", plan_->exceeded);
    }
    if (plan_->use == body_use::package && ran_past_) {
      // The plan keeps offset + limit within a file's size.
      return fmt::format("download exceeds the announced size of {} bytes",
                         plan_->offset + plan_->limit.value_or(0));
    }
    return std::nullopt;
  }

 private:
  bool start() {
    plan_ = plan_body(session_.response_head(), resumed_, update_size_);
    if (plan_->use == body_use::too_large || plan_->use == body_use::other_range) return false;
    if (plan_->start_over && !start_over_()) {
      write_failed_ = true;
      return false;
    }
    return true;
  }

  core::http_session& session_;
  download_worker& worker_;
  std::uint64_t resumed_;
  std::uint64_t update_size_;
  std::function<bool()> start_over_;
  std::optional<body_plan_t> plan_;
  std::uint64_t received_ = 0;
  bool ran_past_ = false;
  bool write_failed_ = false;
};

/// Digests what a resumed target holds; 0 when it must start over.
std::uint64_t take_existing(download_sink& sink, const download_target_t& target,
                            const update_info_t& release) {
  if (!target.resume) return 0;
  std::uint64_t size = 0;
  if (const std::error_code ec = sink.take_existing(size)) {
    core::throw_system_error(ec, "Failed to read " + core::twine(target.name));
  }
  // More than the whole package cannot be its start.
  if (release.update_size > 0 && size > release.update_size) {
    if (const std::error_code ec = sink.restart()) {
      core::throw_system_error(ec, "Failed to empty " + core::twine(target.name));
    }
    return 0;
  }
  return size;
}

[[noreturn]] void reject(download_destination& destination, const std::string& message) {
  destination.discard();
  throw std::runtime_error(message);
}

}  // namespace

file_destination::file_destination(const core::fs::directory_handle& directory, std::string name,
                                   std::string path)
    : path_(std::move(path)), directory_(directory), name_(std::move(name)) {}

download_target_t file_destination::open(const update_info_t& /*release*/) {
  if (const std::error_code ec =
          directory_.open_file(name_, file_, core::fs::creation_disposition::create_new,
                               core::fs::fa_read | core::fs::fa_write, 0644)) {
    core::throw_system_error(ec, path_);
  }
  return {file_.get(), path_, false, false, nullptr};
}

namespace {

/// One package download into one open file, request after request: each
/// asks for what the file still lacks, and the file's digests go on from
/// where it ends.
class package_transfer {
 public:
  package_transfer(core::http_session& session, const core::cloud_config& settings,
                   const boost::optional<std::string>& stream, download_destination& destination,
                   const update_info_t& release, const update_options_t& options)
      : session_(session),
        url_(download_url(settings)),
        stream_(stream),
        destination_(destination),
        release_(release),
        options_(options),
        target_(destination.open(release)),
        sink_(target_.fd, download_worker::write_slice,
              // A file that is synced anyway gains nothing from the page
              // cache but a copy; one read back at once (the install's)
              // does.
              target_.durable ? core::fs::write_path::direct_where_allowed
                              : core::fs::write_path::page_cache),
        observed_(take_existing(sink_, target_, release) == 0 ? target_.observer : nullptr) {}

  /// One attempt: a request for the rest, and when its answer is a range
  /// of another start, the file emptied and one more request for the
  /// whole package, within what is then left of the run's time limit.
  /// Throws as download() says.
  void attempt(std::optional<std::chrono::milliseconds> time_left, transfer_retries& retries) {
    if (request(time_left)) (void)request(retries.time_left());
  }

  /// The bytes the file holds: where the next request starts.
  [[nodiscard]] std::uint64_t kept() const { return sink_.size(); }

  /// Checks the whole file's digest and hands it to the destination.
  void commit() {
    if (!sink_.finish()) reject(destination_, write_failure_message(target_.name));
    if (sink_.hex_digest() != release_.artifact_hash) {
      reject(destination_, "downloaded file hash mismatch");
    }
    destination_.commit();
  }

 private:
  /// One request; true when the file was emptied to be asked for whole.
  bool request(std::optional<std::chrono::milliseconds> time_left);
  /// The request for the package from `resumed` on, its body handed to
  /// `body` and drawn on `progress` (may be null).
  core::http_response_t perform(body_receiver& body, terminal::download_progress* progress,
                                std::uint64_t resumed,
                                std::optional<std::chrono::milliseconds> time_left);
  /// Throws for a failed answer, once the file holds what arrived; true
  /// when the file was emptied to be asked for whole.
  bool settle(const core::http_response_t& response, const body_receiver& body,
              std::uint64_t resumed, const std::exception_ptr& handing_failure, bool written);

  [[nodiscard]] download_worker::content_observer content_observer() const {
    if (observed_ == nullptr) return {};
    return [seen = observed_](const char* data, std::size_t size) { seen->update(data, size); };
  }

  bool start_over() {
    if (sink_.restart()) return false;
    if (observed_ != nullptr) observed_->start_over();
    return true;
  }

  core::http_session& session_;
  std::string url_;
  const boost::optional<std::string>& stream_;
  download_destination& destination_;
  const update_info_t& release_;
  const update_options_t& options_;
  download_target_t target_;
  download_sink sink_;
  package_observer* observed_;
};

// A resumed file that is already whole has no rest to send: its digest
// decides.
bool whole_already(const core::http_response_t& response, std::uint64_t resumed) {
  return response.status_code == 416 && resumed > 0;
}

bool package_transfer::request(std::optional<std::chrono::milliseconds> time_left) {
  const std::uint64_t resumed = sink_.size();
  // Hashes and writes while the transfer goes on; the sink outlives it.
  download_worker worker(
      sink_, target_.name, target_.durable ? writeback::early : writeback::at_end,
      download_sink::default_gather_size, download_worker::default_buffers, content_observer());
  const terminal::hidden_cursor cursor(!options_.no_progress);
  // Timing starts now: the bar's timer is read when it is created.
  std::unique_ptr<terminal::download_progress> progress;
  if (!options_.no_progress)
    progress = std::make_unique<terminal::download_progress>(release_.update_size);
  body_receiver body(session_, worker, resumed, release_.update_size,
                     [this] { return start_over(); });

  const core::http_response_t response = perform(body, progress.get(), resumed, time_left);
  // The file keeps whatever arrived, also after a failure: a later request
  // goes on from its end.
  std::exception_ptr handing_failure;
  try {
    worker.finish();
  } catch (...) {
    handing_failure = std::current_exception();
  }
  body.finish(response.status_code);
  const bool written = sink_.write_gathered() && !body.write_failed();
  // The bar's line is ended before any message follows it.
  if (progress) {
    progress->complete(!response.error && (body.package() || whole_already(response, resumed)));
  }
  return settle(response, body, resumed, handing_failure, written);
}

core::http_response_t package_transfer::perform(
    body_receiver& body, terminal::download_progress* progress, std::uint64_t resumed,
    std::optional<std::chrono::milliseconds> time_left) {
  const installed_callbacks callbacks(session_);
  if (progress != nullptr) {
    // Only the package is progress, counted from where the file ended.
    session_.set_progress_callback([&body, progress](void* user_data, std::int64_t total,
                                                     std::int64_t now, std::int64_t upload_total,
                                                     std::int64_t upload_now) {
      if (!body.package()) return 0;
      return progress->callback(user_data, total > 0 ? count_past(total, body.offset()) : 0,
                                count_past(now, body.offset()), upload_total, upload_now);
    });
  }
  session_.set_write_callback(
      [&body](const char* data, std::size_t size) { return body.take(data, size); });
  session_.set_receive_buffer_size(receive_buffer_size);
  session_.set_range_start(resumed);
  session_.set_time_limit(time_left);
  session_.set_url(url_);
  session_.set_parameters(stream_ ? core::http_parameters{{"stream", *stream_}}
                                  : core::http_parameters{});
  return session_.get();
}

bool package_transfer::settle(const core::http_response_t& response, const body_receiver& body,
                              std::uint64_t resumed, const std::exception_ptr& handing_failure,
                              bool written) {
  if (response.error) throw_if_interrupted();
  if (const std::optional<std::string> failure = body.size_failure()) {
    reject(destination_, *failure);
  }
  // The file could not be written.
  if (handing_failure) {
    destination_.discard();
    std::rethrow_exception(handing_failure);
  }
  if (!written) reject(destination_, write_failure_message(target_.name));
  if (body.other_range()) {
    if (resumed == 0) {
      throw std::runtime_error("the service answered with another range than was asked for");
    }
    // The service does not send the rest that was asked for: the whole
    // package then, from an empty file.
    if (!start_over()) reject(destination_, write_failure_message(target_.name));
    return true;
  }
  const long status = response.status_code;
  if (status != 200 && status != 206 && status != 0 && !whole_already(response, resumed)) {
    throw_unless_ok(response);
  }
  throw_if_transport_failed(response);
  return false;
}

}  // namespace

void download(core::http_session& session, const core::cloud_config& settings,
              const boost::optional<std::string>& stream, download_destination& destination,
              const update_info_t& release, const update_options_t& options,
              transfer_retries& retries) {
  package_transfer transfer(session, settings, stream, destination, release, options);
  retries.run(
      [&](std::optional<std::chrono::milliseconds> time_left) {
        transfer.attempt(time_left, retries);
      },
      {[&transfer] { return transfer.kept(); }, release.update_size});
  transfer.commit();
}

namespace {

update_info_t query_release(core::http_session& session, const core::cloud_config& settings,
                            const boost::optional<std::string>& stream, std::string_view version) {
  release_query query;
  query.stream = stream;
  query.product = "fennik";
  query.version = std::string(version);
  query.service_url = query_base_url(settings);
  return query_latest_release(session, query);
}

}  // namespace

void fetch_latest_package(core::http_session& session, const core::cloud_config& settings,
                          const boost::optional<std::string>& stream,
                          download_destination& destination, std::string_view version,
                          bool no_tracking, transfer_retries& retries) {
  update_info_t release;
  retries.run([&](std::optional<std::chrono::milliseconds> time_left) {
    session.set_time_limit(time_left);
    release = query_release(session, settings, stream, version);
  });
  session.set_time_limit(std::nullopt);
  update_options_t options;
  options.no_progress = no_tracking;
  download(session, settings, stream, destination, release, options, retries);
}

}  // namespace cli::cloud
