/*
 * Builds small trees in the temporary directory and checks which installation_state
 * cli::probe_installation reports for them, with the path it settles on and whether it hands over
 * an open location and a record. The cases differ in which of config.info, a record, a journal and
 * a held lock are present, either in the location itself or in a .velqor-new container next to a
 * directory that does not exist yet. Each case starts from an emptied directory with no lock held.
 */
#include "app/installation_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/fs.h"
#include "support/test_support.h"

namespace {

using cli::installation_state;

class installation_state_test : public test_support::temp_dir_test {
 protected:
  void make_directories(const std::string& relative) {
    std::filesystem::create_directories(path(relative));
  }
  /// Holds the lock of the directory `relative` as a run does.
  void hold_lock(const std::string& relative) {
    ASSERT_NO_ERROR(core::fs::directory_handle::current().open_directory(path(relative), held_));
    ASSERT_NO_ERROR(core::fs::lock_exclusively(held_.descriptor()));
  }

  // Keeps the locked directory open while the probe runs; a local handle in hold_lock() would be
  // gone before the probe could meet the lock.
  core::fs::directory_handle held_;
};

TEST_F(installation_state_test, tells_each_state_from_what_is_there) {
  // `location` need not be something that `make` creates. For "new/loc" there is no directory new,
  // and the answer comes from .new.velqor-new beside it: a journal there means unfinished, a held
  // lock in_use, and an empty container not_installed.
  const struct {
    const char* name;
    std::function<void()> make;
    const char* location;
    installation_state expected;
  } cases[] = {
      {"missing", [] {}, "no/such/loc", installation_state::not_installed},
      {"empty", [this] { make_directories("loc"); }, "loc", installation_state::not_installed},
      {"a file", [this] { test_support::write_file(path("loc"), "x"); }, "loc",
       installation_state::not_installed},
      {"config.info alone",
       [this] {
         make_directories("loc/.velqor-work");
         test_support::write_file(path("loc/config.info"), "");
       },
       "loc", installation_state::no_record},
      {"config.info and a record",
       [this] {
         make_directories("loc/.velqor-work");
         test_support::write_file(path("loc/config.info"), "");
         // An empty file is enough for `installed`: the probe does not refuse it, although reading
         // a record from an empty file fails.
         test_support::write_file(path("loc/.velqor-work/record.jsonl"), "");
       },
       "loc", installation_state::installed},
      {"a killed run's journal",
       [this] {
         // There is no config.info in this tree, so the journal alone is what tells an unfinished
         // run from the bare work directory of the next case.
         make_directories("loc/.velqor-work/unpublished/tree");
         test_support::write_file(path("loc/.velqor-work/unpublished/journal"), "");
       },
       "loc", installation_state::unfinished},
      {"a work directory alone", [this] { make_directories("loc/.velqor-work"); }, "loc",
       installation_state::not_installed},
      {"a run in it",
       [this] {
         make_directories("loc");
         hold_lock("loc");
       },
       "loc", installation_state::in_use},
      {"a killed first install",
       [this] {
         make_directories(".new.velqor-new/tree/new/loc");
         test_support::write_file(path(".new.velqor-new/journal"), "");
       },
       "new/loc", installation_state::unfinished},
      {"a first install running",
       [this] {
         make_directories(".new.velqor-new/tree");
         hold_lock(".new.velqor-new");
       },
       "new/loc", installation_state::in_use},
      {"an empty container", [this] { make_directories(".new.velqor-new"); }, "new/loc",
       installation_state::not_installed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This removes the temporary directory itself along with its content, so it has to be made
    // again before `make` can build in it.
    std::filesystem::remove_all(path());
    std::filesystem::create_directories(path());
    // Lets go of the directory locked by an earlier case, so that in_use can only come from the
    // lock this case takes.
    held_ = core::fs::directory_handle();
    c.make();
    // Trimmed as an install trims it.
    std::string spelled(1, ' ');
    spelled.append(path(c.location)).append("\n");
    const cli::installation_probe_t probe = cli::probe_installation(spelled);
    EXPECT_EQ(probe.path, path(c.location));
    EXPECT_EQ(probe.state, c.expected);
    // Only an installation is handed over open, with its record.
    const bool installed = c.expected == installation_state::installed;
    EXPECT_EQ(probe.location.is_open(), installed);
    EXPECT_EQ(static_cast<bool>(probe.record), installed);
  }
}

TEST_F(installation_state_test, a_record_of_another_kind_is_refused) {
  make_directories("loc/.velqor-work");
  test_support::write_file(path("loc/config.info"), "");
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so the probe has
  // to refuse it without blocking or the test would hang.
  ASSERT_EQ(::mkfifo(path("loc/.velqor-work/record.jsonl").c_str(), 0600), 0);
  EXPECT_EQ(test_support::failure_text([&] { (void)cli::probe_installation(path("loc")); }),
            "Installation record " + path("loc/.velqor-work/record.jsonl") +
                " is not a regular file with one link of the installation's owner");
}

}  // namespace
