// Runs the real scree binary for tests: its standard output and error go to files of their own,
// so a test sees exactly what went to which stream, and its exit status.
//
// scree refuses to run as root and must run as the owner of the server's data directory, as
// in production. Tests run as root, so the child switches to the stand-in's OS user
// (kScreeUser) before it starts scree, unless a test asks for another user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace scree_testing {

inline const char* scree_binary() { return SCREE_BINARY_DIR "/tool/scree"; }

// The OS user that owns the stand-in's data directory, and so the user scree runs as.
inline constexpr const char* kScreeUser = "postgres";

// Gives a folder (a watched folder, say) to kScreeUser, so that scree can move files out of it.
// Does nothing when the tests do not run as root.
inline void give_to_scree_user(const std::string& path) {
  if (::geteuid() != 0) return;
  const passwd* user = ::getpwnam(kScreeUser);
  ASSERT_NE(user, nullptr) << "no user " << kScreeUser;
  ASSERT_EQ(::chown(path.c_str(), user->pw_uid, user->pw_gid), 0) << path;
}

// Environment variables to set (a value) or remove (nullopt) in the child. MARL_DATA and
// PGDATA are always removed first, so that the machine's own setting never leaks into a test.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The environment that makes the child's `call` (fdatasync, fsync, open or read) fail with `error` for every
// path under `path_prefix` (testing/failing_calls). ASan would refuse a library loaded ahead
// of its own runtime; it is told that this one is meant to be.
inline EnvChanges failing_call(const std::string& call, const std::string& path_prefix, int error) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {{"LD_PRELOAD", SCREE_BINARY_DIR "/testing/libfailing_calls.so"},
          {"FAILING_CALL", call},
          {"FAILING_PATH", path_prefix},
          {"FAILING_ERRNO", std::to_string(error)},
          {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
}

class ScreeProcess {
 public:
  // `user` is the OS user scree runs as when the tests run as root ("root" keeps root);
  // `file_size_limit` is its RLIMIT_FSIZE in bytes (SIGXFSZ ignored, so a write past it fails
  // with EFBIG instead of killing it).
  ScreeProcess(const std::vector<std::string>& args, const EnvChanges& env = {}, const std::string& user = kScreeUser,
               std::optional<rlim_t> file_size_limit = std::nullopt) {
    const std::string out_path = dir_.file("stdout");
    const std::string err_path = dir_.file("stderr");
    // Created here, so that reading them never races with the child's start.
    write_file(out_path, "");
    write_file(err_path, "");
    std::vector<std::string> argv_text = {scree_binary()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Looked up before fork(): the child may only make async-signal-safe calls.
    std::optional<std::pair<uid_t, gid_t>> switch_to;
    if (::geteuid() == 0 && user != "root") {
      const passwd* entry = ::getpwnam(user.c_str());
      if (entry == nullptr) {
        ADD_FAILURE() << "no user " << user;
      } else {
        switch_to.emplace(entry->pw_uid, entry->pw_gid);
      }
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::unsetenv("MARL_DATA");
      ::unsetenv("PGDATA");
      for (const auto& [name, value] : env) {
        if (value)
          ::setenv(name.c_str(), value->c_str(), 1);
        else
          ::unsetenv(name.c_str());
      }
      // Opened while still root: the files belong to the test.
      const int out = ::open(out_path.c_str(), O_WRONLY | O_TRUNC);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_TRUNC);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (file_size_limit) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {*file_size_limit, *file_size_limit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
      }
      if (switch_to) {
        const gid_t group = switch_to->second;
        if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(switch_to->first) != 0) ::_exit(126);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~ScreeProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ScreeProcess(const ScreeProcess&) = delete;
  ScreeProcess& operator=(const ScreeProcess&) = delete;

  bool running() const { return pid_ > 0 && !status_; }
  pid_t pid() const { return pid_; }

  // Waits up to `timeout` for the process to end; returns whether it did.
  bool wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The exit status, or minus the signal that ended it; nullopt while running.
  std::optional<int> status() const { return status_; }

  std::string out() const { return read_file(dir_.file("stdout")); }
  std::string err() const { return read_file(dir_.file("stderr")); }

  // Waits up to `timeout` for `text` to appear on the standard error.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (err().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  TempDir dir_{"sp"};
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// What a finished run of the binary left behind.
struct Outcome {
  int status = -1000;
  std::string out;
  std::string err;
};

// Runs scree to its end (at most 30 seconds) and collects its streams and status.
inline Outcome run_scree(const std::vector<std::string>& args, const EnvChanges& env = {},
                         const std::string& user = kScreeUser) {
  ScreeProcess process(args, env, user);
  if (!process.wait_for_exit()) {
    ADD_FAILURE() << "scree did not end";
    return {};
  }
  return Outcome{*process.status(), process.out(), process.err()};
}

// How often `piece` occurs in `text`.
inline size_t occurrences(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
  return count;
}

// The log text with each record's time stamp "[20240131_235959]" written as "[T]". A line that
// starts with a bracket but has no well-formed stamp is left alone, so it shows in a diff.
inline std::string without_stamps(const std::string& text) {
  std::string out;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(begin, end - begin);
    bool stamped = line.size() >= 17 && line[0] == '[' && line[9] == '_' && line[16] == ']';
    for (size_t i = 1; stamped && i < 16; ++i) stamped = i == 9 || std::isdigit(static_cast<unsigned char>(line[i]));
    out += stamped ? "[T]" + line.substr(17) : line;
    begin = end;
  }
  return out;
}

// Whether the process holds an inotify instance with a watch (its loop has begun to wait).
// Descriptors come and go while a pass runs, so one that is gone by the time it is read is
// simply not the watch.
inline bool watching(pid_t pid) {
  const std::string fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
  for (const std::string& fd : files_in(fdinfo)) {
    const int file = ::open((fdinfo + "/" + fd).c_str(), O_RDONLY);
    if (file < 0) continue;
    char text[4096];
    const ssize_t got = ::read(file, text, sizeof text);
    ::close(file);
    if (got > 0 && std::string_view(text, static_cast<size_t>(got)).find("inotify wd:") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace scree_testing
