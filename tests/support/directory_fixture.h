// The fixture of the file layer's directory tests: a temporary directory
// holding "dir", open as dir_, and "outside" with the file "outside/keep",
// which nothing a test does in "dir" may reach; and another user to give
// entries away to, where the tests run as root.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "core/directory_handle.h"
#include "support/test_support.h"

namespace test_support {

class directory_fixture : public temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("outside").c_str(), 0755), 0);
    write_file(path("outside/keep"), "keep");
    ASSERT_NO_ERROR(cwd().open_directory(path("dir"), dir_));
  }

  static const core::fs::directory_handle& cwd() { return core::fs::directory_handle::current(); }

  core::fs::directory_handle dir_;
};

/// Another user, for entries given away to them.
namespace other_users {

inline constexpr uid_t nobody = 65534;

/// Whether this process may give an entry away (chown) to another user.
inline bool can_give_away() { return ::geteuid() == 0; }

}  // namespace other_users

}  // namespace test_support
