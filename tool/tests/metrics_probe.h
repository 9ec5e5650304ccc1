// What the end-to-end tests read of a running scree besides its log: the metrics endpoint's
// address and samples, promtool's verdict on a page, and the messages scree sends to a stand-in
// for systemd's notification socket.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace scree_testing {

// The address in scree's "Serving metrics on http://<address>/metrics" record; nullopt before it.
inline std::optional<std::string> metrics_address(const std::string& log) {
  std::smatch match;
  if (!std::regex_search(log, match, std::regex("Serving metrics on http://([0-9.:\\[\\]]+)/metrics\n"))) {
    return std::nullopt;
  }
  return match[1].str();
}

// The value of an unlabelled sample in a metrics page; -1 when it is missing.
inline double sample(const std::string& page, const std::string& name) {
  const std::string text = "\n" + page;
  const size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + name.size() + 2));
}

// Whether promtool accepts the page; any complaint is added to the failure.
inline void expect_promtool_clean(const std::string& page) {
  struct stat info;
  if (::stat("/usr/bin/promtool", &info) != 0) return;  // tool_metrics_test says it is missing
  TempDir dir;
  write_file(dir.file("page.txt"), page);
  const int raw = std::system(
      ("/usr/bin/promtool check metrics < " + dir.file("page.txt") + " > " + dir.file("out.txt") + " 2>&1").c_str());
  EXPECT_EQ(raw, 0) << read_file(dir.file("out.txt")) << page;
  EXPECT_EQ(read_file(dir.file("out.txt")), "") << page;
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    ::chmod(path.c_str(), 0666);  // scree runs as another user
    const timeval timeout = {30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  // Receives messages until one holds `text`; all received are kept in messages().
  bool wait_for(const std::string& text) {
    for (;;) {
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got < 0) return false;
      messages_.emplace_back(buffer, static_cast<size_t>(got));
      if (messages_.back().find(text) != std::string::npos) return true;
    }
  }
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> messages_;
};

}  // namespace scree_testing
