// The metrics endpoint: an HTTP server (libmicrohttpd, on a thread of its own) that answers
// GET and HEAD of /metrics with the page a callback renders, of /healthz with 200 while the
// process serves, and of /ready with 200 while scree loads and 503 while it is paused; 404 for
// other paths and 405 for other methods. Off unless metrics_listen is configured.
//
// The pages hold counts, states and the build, never a setting: the connection string may hold
// a password. There is no authentication: the endpoint belongs on a loopback address (or behind
// a proxy that authenticates), and is_loopback tells the start-up to warn otherwise.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tool/src/error.h"

struct MHD_Daemon;

namespace scree {

// A numeric listen address: "127.0.0.1:9187" or "[::1]:9187"; port 0 asks the kernel for a
// free one. Host names are not looked up: the address to listen on should not depend on
// name resolution at start-up.
struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};
// The error says what is wrong ("expected address:port", "port above 65535", ...).
tl::expected<ListenAddress, std::string> parse_listen_address(std::string_view text);
// "127.0.0.1:9187", "[::1]:9187".
std::string describe(const ListenAddress& address);
// Whether only this machine can reach the address: 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool is_loopback(const ListenAddress& address);

class MetricsServer {
 public:
  struct Readiness {
    bool ready = false;
    std::string text;  // the body: "ready", or why not
  };
  // What the server serves; called on its thread.
  struct Pages {
    std::function<std::string()> metrics;
    std::function<Readiness()> ready;
  };

  // Listens on `listen` (as parse_listen_address reads it) and serves `pages`.
  // MetricsServe naming the address when it cannot listen.
  static tl::expected<std::unique_ptr<MetricsServer>, Error> start(const std::string& listen, Pages pages);

  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The address listened on, with the port the kernel chose for port 0.
  const std::string& address() const { return address_; }

 private:
  MetricsServer(Pages pages, std::string address) : pages_(std::move(pages)), address_(std::move(address)) {}
  Pages pages_;
  std::string address_;
  int socket_ = -1;
  MHD_Daemon* daemon_ = nullptr;
};

}  // namespace scree
