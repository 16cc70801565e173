// Runs the project's test update service (tools/update_service) for a unit
// test: its own certificates, packages, control file and request log in a
// directory of the test, on a port that the system chose.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.h"

extern char** environ;

namespace test_support {

/// The checkout holding the tools (FENNIK_SOURCE_DIR, set by CTest).
inline std::string source_dir() {
  const char* dir = std::getenv("FENNIK_SOURCE_DIR");
  if (dir == nullptr) throw std::runtime_error("FENNIK_SOURCE_DIR is not set; run through ctest");
  return dir;
}

/// Runs a program to its end; returns its exit status (-1 when it could not run).
inline int run_program(std::vector<std::string> args, pid_t* started = nullptr,
                       const std::string& output = "") {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return -1;
  if (started != nullptr) {
    *started = pid;
    return 0;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {}
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class update_service {
 public:
  /// Starts the service in `directory`, expecting `user`:`password`.
  update_service(const std::string& directory, const std::string& user = "",
                 const std::string& password = "")
      : dir_(directory) {
    const std::string python = "/usr/bin/python3";
    std::filesystem::create_directories(packages());
    if (run_program({python, source_dir() + "/tests/e2e/support/certs.py", dir_ + "/certs"}) != 0) {
      throw std::runtime_error("could not make test certificates");
    }
    run_program({python, source_dir() + "/tools/update_service/update_service.py", "--packages",
                 packages(), "--cert", dir_ + "/certs/server.pem", "--key",
                 dir_ + "/certs/server.key", "--user", user, "--password", password, "--control",
                 dir_ + "/control.json", "--log", log_path(), "--port-file", dir_ + "/port"},
                &pid_, dir_ + "/service.out");
    wait_for_port();
  }

  ~update_service() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) == -1 && errno == EINTR) {}
  }

  update_service(const update_service&) = delete;
  update_service& operator=(const update_service&) = delete;

  int port() const { return port_; }
  /// "https://127.0.0.1:PORT/"
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string ca_file() const { return dir_ + "/certs/ca.pem"; }
  std::string packages() const { return dir_ + "/packages"; }
  std::string log_path() const { return dir_ + "/requests.jsonl"; }

  /// Makes `contents` the package of `stream` ("default": no stream).
  void add_package(const std::string& stream, const std::string& contents) const {
    write_file(packages() + "/" + stream, contents);
  }

  /// Replaces the control file (see update_service.py for its keys).
  void control(const nlohmann::json& settings) const {
    write_file(dir_ + "/control.json", settings.dump());
  }

  /// Forgets the requests logged so far (the counts of faulty_queries and
  /// faulty_downloads start again).
  void forget_requests() const { std::filesystem::remove(log_path()); }

  /// The requests received so far, oldest first.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> entries;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) entries.push_back(nlohmann::json::parse(line));
    return entries;
  }

 private:
  void wait_for_port() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(dir_ + "/port");
      if (in >> port_) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the test update service ended early: " +
                                 read_file(dir_ + "/service.out"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the test update service did not start");
  }

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace test_support
