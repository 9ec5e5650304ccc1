/*
 * Sends one HTTP/1.0 request over a blocking IPv4 socket and returns the raw answer, which
 * http_body then splits at the end of the headers. HTTP/1.0 has the server close the connection
 * when it is done, so reading to the end of the stream gets the whole answer.
 */
#include "testing/http_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace scree_testing {

std::optional<std::string> http_request(const std::string& host_port, const std::string& method,
                                        const std::string& path) {
  const size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(host_port.substr(colon + 1))));
  if (::inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &address.sin_addr) != 1) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const timeval timeout = {5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::optional<std::string> answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = method + " " + path + " HTTP/1.0\r\nHost: " + host_port + "\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::string text;
      char buffer[4096];
      ssize_t got;
      while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) text.append(buffer, static_cast<size_t>(got));
      // Only a clean close, where recv returns 0, yields an answer; a timeout or error ends the
      // loop with a negative count and leaves nullopt.
      if (got == 0) answer = std::move(text);
    }
  }
  ::close(fd);
  return answer;
}

std::string http_body(const std::string& answer) {
  // The first blank line ends the headers; adding 4 skips the \r\n\r\n itself.
  const size_t blank = answer.find("\r\n\r\n");
  return blank == std::string::npos ? answer : answer.substr(blank + 4);
}

}  // namespace scree_testing
