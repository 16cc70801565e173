#include "app/cloud/package_download.h"

#include <charconv>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <fmt/core.h>

#include "app/cloud/download_sink.h"
#include "app/cloud/download_worker.h"
#include "app/cloud/service_connection.h"
#include "app/cloud/service_settings.h"
#include "app/interruption.h"
#include "app/terminal/progress_bar.h"
#include "core/directory_handle.h"
#include "core/fs.h"
#include "core/small_vector.h"
#include "core/system_error.h"

namespace cli::cloud {

namespace {

// A larger receive buffer means fewer, larger blocks for the sink.
constexpr long receive_buffer_size = 512 * 1024;

void create_parent_directories(const std::string& target) {
  core::small_vector<char, 256> parent;
  core::twine(target).to_vector(parent);
  core::fs::path::remove_filename(parent);
  if (parent.empty()) return;
  if (const std::error_code ec = core::fs::create_directories(parent, true, 0770)) {
    core::throw_system_error(ec, "Failed to create directory " + core::twine(parent));
  }
}

/// The byte positions of a Content-Range value "bytes FIRST-LAST/TOTAL"
/// (TOTAL may be "*").
struct content_range_t {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};

/// Reads one decimal number at the front of `text` and removes it; none
/// when there is none or it does not fit in 64 bits.
std::optional<std::uint64_t> take_number(std::string_view& text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

/// Whether `text` starts with `prefix`, which is then removed.
bool take_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

/// The positions of a Content-Range value, or none when it is not one.
std::optional<content_range_t> parse_content_range(std::string_view range) {
  if (!take_prefix(range, "bytes ")) return std::nullopt;
  const std::optional<std::uint64_t> first = take_number(range);
  if (!first || !take_prefix(range, "-")) return std::nullopt;
  const std::optional<std::uint64_t> last = take_number(range);
  if (!last || *last < *first || !take_prefix(range, "/")) return std::nullopt;
  content_range_t parsed{*first, *last, std::nullopt};
  if (range == "*") return parsed;
  parsed.total = take_number(range);
  if (!parsed.total || !range.empty() || *parsed.total <= parsed.last) return std::nullopt;
  return parsed;
}

/// Hides the terminal cursor while the bar is drawn and shows it again on
/// every way out.
class hidden_cursor {
 public:
  explicit hidden_cursor(bool active) : active_(active) {
    if (active_) write("\x1b[?25l");
  }
  ~hidden_cursor() {
    if (active_) write("\x1b[?25h");
  }
  hidden_cursor(const hidden_cursor&) = delete;
  hidden_cursor& operator=(const hidden_cursor&) = delete;

 private:
  static void write(const char* code) {
    std::fputs(code, stdout);
    std::fflush(stdout);
  }
  bool active_;
};

/// The bar and the state of its transfer callback.
struct download_progress {
  explicit download_progress(const update_info_t& release)
      : bar("Downloading ", 50, true, true, {terminal::text_attribute::bold}),
        callback(bar, timer, completions, release.update_size) {}

  /// Draws the final state unless the transfer's completion was drawn.
  void complete(bool succeeded) {
    if (completions != 0) return;
    if (succeeded) {
      bar.set_value(100);
    } else {
      bar.finished = true;
    }
    bar.render();
  }

  terminal::progress_bar bar;
  terminal::progress_timer_t timer;
  int completions = 0;
  terminal::transfer_progress callback;
};

/// Removes the download's callbacks from the session, which outlives them.
class installed_callbacks {
 public:
  explicit installed_callbacks(core::http_session& session) : session_(session) {}
  ~installed_callbacks() {
    session_.set_write_callback({});
    session_.set_progress_callback({});
    session_.set_range_start(0);
  }
  installed_callbacks(const installed_callbacks&) = delete;
  installed_callbacks& operator=(const installed_callbacks&) = delete;

 private:
  core::http_session& session_;
};

std::string download_url(const core::cloud_config& settings) {
  return service_base_url(settings) + "api/qup/cli/update/v1/download/linux";
}

/// An error body is never written; it is read up to this size only.
constexpr std::uint64_t error_body_limit = 1024 * 1024;

/// What the transfer's body turned out to be, decided at its first block.
/// The package's blocks go to the sink through the worker; the sink itself
/// is touched here only while the worker holds nothing of it (before the
/// first block is handed over, and once the worker is joined).
class body_receiver {
 public:
  body_receiver(core::http_session& session, download_sink& sink, download_worker& worker,
                std::uint64_t resumed, std::uint64_t update_size)
      : session_(session),
        sink_(sink),
        worker_(worker),
        resumed_(resumed),
        update_size_(update_size) {}

  /// The write callback: false stops the transfer.
  bool take(const char* data, std::size_t size) {
    if (!started_ && !start()) return false;
    received_ += size;
    if (limit_ && received_ > *limit_) {
      too_large_ = true;
      return false;
    }
    if (!package_) return true;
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
    if (!started_ && status == 200 && resumed_ > 0 && sink_.restart()) write_failed_ = true;
  }

  [[nodiscard]] bool package() const { return package_; }
  [[nodiscard]] std::uint64_t offset() const { return offset_; }
  /// The body ran past its Content-Length, the release's size or, when it
  /// is not the package, the limit of an error body; or the answer
  /// announced a package larger than the release's size.
  [[nodiscard]] bool too_large() const { return too_large_; }
  [[nodiscard]] std::uint64_t limit() const { return limit_.value_or(0); }
  [[nodiscard]] bool write_failed() const { return write_failed_; }
  [[nodiscard]] bool unexpected_range() const { return unexpected_range_; }

 private:
  bool start() {
    started_ = true;
    const core::http_response_head_t head = session_.response_head();
    std::optional<content_range_t> range;
    if (head.status_code == 206) {
      // Only the rest that was asked for may be appended.
      range = parse_content_range(head.content_range);
      if (resumed_ == 0 || !range || range->first != resumed_) {
        unexpected_range_ = true;
        return false;
      }
      package_ = true;
      offset_ = resumed_;
    } else if (head.status_code == 200) {
      package_ = true;
      offset_ = 0;
    }
    // Before anything is written, not once the file has grown past it.
    if (package_ && exceeds_release(head, range)) {
      limit_ = update_size_;
      too_large_ = true;
      return false;
    }
    if (head.status_code == 200 && resumed_ > 0 && sink_.restart()) {
      write_failed_ = true;
      return false;
    }
    if (head.content_length) {
      limit_ = head.content_length;
    } else if (!package_) {
      limit_ = error_body_limit;
    } else if (update_size_ > offset_) {
      limit_ = update_size_ - offset_;
    }
    return true;
  }

  /// Whether the package answer announces more than the release's size
  /// (when it is known): a length from offset_ on, or a range, that ends
  /// past it. Phrased so that no size the peer sends can overflow.
  [[nodiscard]] bool exceeds_release(const core::http_response_head_t& head,
                                     const std::optional<content_range_t>& range) const {
    if (update_size_ == 0) return false;
    if (offset_ > update_size_ || head.content_length_overflow) return true;
    if (head.content_length && *head.content_length > update_size_ - offset_) return true;
    return range && (range->last >= update_size_ || range->total.value_or(0) > update_size_);
  }

  core::http_session& session_;
  download_sink& sink_;
  download_worker& worker_;
  std::uint64_t resumed_;
  std::uint64_t update_size_;
  bool started_ = false;
  bool package_ = false;
  std::uint64_t offset_ = 0;
  std::optional<std::uint64_t> limit_;
  std::uint64_t received_ = 0;
  bool too_large_ = false;
  bool write_failed_ = false;
  bool unexpected_range_ = false;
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

file_destination::file_destination(const core::twine& path)
    : path_(path.str()),
      directory_(core::fs::directory_handle::current()),
      name_(path_),
      // As open(2) opens a path: followed, of any type, waiting if need be.
      options_(core::fs::open_option::follow_link | core::fs::open_option::any_type |
               core::fs::open_option::may_wait),
      by_path_(true) {}

file_destination::file_destination(const core::fs::directory_handle& directory, std::string name,
                                   std::string path)
    : path_(std::move(path)), directory_(directory), name_(std::move(name)) {}

download_target_t file_destination::open(const update_info_t& /*release*/) {
  using core::fs::creation_disposition;
  if (by_path_) create_parent_directories(path_);
  if (const std::error_code ec = directory_.open_file(
          name_, file_,
          by_path_ ? creation_disposition::create_always : creation_disposition::create_new,
          core::fs::fa_read | core::fs::fa_write, 0644, options_)) {
    core::throw_system_error(ec, path_);
  }
  return {file_.get(), path_, false, false, nullptr};
}

void file_destination::commit() {
  if (!by_path_) return;
  if (const std::error_code ec = file_.close()) core::throw_system_error(ec, path_);
}

void download(core::http_session& session, const core::cloud_config& settings,
              const boost::optional<std::string>& stream, download_destination& destination,
              const update_info_t& release, const update_options_t& options) {
  const std::string url = download_url(settings);
  const download_target_t target = destination.open(release);
  download_sink sink(target.fd, download_worker::write_slice);
  const std::uint64_t resumed = take_existing(sink, target, release);
  // Hashes and writes while the transfer goes on; declared after the sink,
  // so that it is stopped and joined before the sink goes.
  download_worker worker(sink, target.name, target.durable ? writeback::early : writeback::at_end,
                         download_sink::default_gather_size, download_worker::default_buffers,
                         resumed == 0 ? target.observer : nullptr);

  const hidden_cursor cursor(!options.no_progress);
  // Timing starts now: the bar's timer is read when it is created.
  std::unique_ptr<download_progress> progress;
  if (!options.no_progress) progress = std::make_unique<download_progress>(release);

  body_receiver body(session, sink, worker, resumed, release.update_size);
  const installed_callbacks callbacks(session);
  if (progress) {
    // Only the package is progress, counted from where a resumed file ends.
    session.set_progress_callback([&](void* user_data, std::int64_t total, std::int64_t now,
                                      std::int64_t upload_total, std::int64_t upload_now) {
      if (!body.package()) return 0;
      const auto offset = static_cast<std::int64_t>(body.offset());
      return progress->callback(user_data, total > 0 ? total + offset : 0, now + offset,
                                upload_total, upload_now);
    });
  }
  session.set_write_callback(
      [&body](const char* data, std::size_t size) { return body.take(data, size); });
  session.set_receive_buffer_size(receive_buffer_size);
  session.set_range_start(resumed);
  session.set_url(url);
  session.set_parameters(stream ? core::http_parameters{{"stream", *stream}}
                                : core::http_parameters{});

  const core::http_response_t response = session.get();
  // The file keeps whatever arrived, also after a failure.
  std::exception_ptr handing_failure;
  try {
    worker.finish();
  } catch (...) {
    handing_failure = std::current_exception();
  }
  body.finish(response.status_code);
  const bool written = sink.finish() && !body.write_failed();
  const bool transferred = response.error == core::http_error::ok;
  const long status = response.status_code;
  // A resumed file that is already whole has no rest to send: its digest
  // decides below.
  const bool whole_already = status == 416 && resumed > 0;
  // The bar's line is ended before any message follows it.
  if (progress) progress->complete(transferred && (body.package() || whole_already));

  if (!transferred) throw_if_interrupted();
  // An error body past its limit is only cut short: its status tells.
  if (body.too_large() && body.package()) {
    reject(destination,
           fmt::format("download exceeds the announced size of {} bytes", body.limit()));
  }
  // The file could not be written.
  if (handing_failure) {
    destination.discard();
    std::rethrow_exception(handing_failure);
  }
  if (!written) reject(destination, write_failure_message(target.name));
  if (body.unexpected_range()) {
    throw std::runtime_error("the service answered with another range than was asked for");
  }
  if (status != 200 && status != 206 && status != 0 && !whole_already) {
    throw_unless_ok(response);
  }
  throw_if_transport_failed(response);
  if (sink.hex_digest() != release.artifact_hash) {
    reject(destination, "downloaded file hash mismatch");
  }
  destination.commit();
}

namespace {

update_info_t query_release(core::http_session& session, const core::cloud_config& settings,
                            const boost::optional<std::string>& stream, std::string_view version) {
  release_query query;
  query.stream = stream;
  query.product = "fennik";
  query.version = std::string(version);
  query.service_url =
      settings.service_url.empty() ? std::string(default_service_url) : settings.service_url;
  return query_latest_release(session, query);
}

}  // namespace

void fetch_latest_package(core::http_session& session, const core::cloud_config& settings,
                          const boost::optional<std::string>& stream,
                          download_destination& destination, std::string_view version,
                          bool no_tracking) {
  const update_info_t release = query_release(session, settings, stream, version);
  update_options_t options;
  options.no_progress = no_tracking;
  download(session, settings, stream, destination, release, options);
}

void fetch_latest_package(core::http_session& session, const core::cloud_config& settings,
                          const boost::optional<std::string>& stream, const core::twine& target,
                          std::string_view version, bool no_tracking) {
  file_destination destination(target);
  fetch_latest_package(session, settings, stream, destination, version, no_tracking);
}

}  // namespace cli::cloud
