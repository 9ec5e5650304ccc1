/*
 * Serves the metrics, health and readiness pages over HTTP, and reads and prints the listen
 * addresses they use. start parses the address, then opens, binds and listens on the socket itself
 * and records the bound address. It then hands the socket to a libmicrohttpd daemon with its own
 * polling thread. answer runs on that thread for each request and calls the Pages callbacks stored
 * in the server, whose address is the daemon's closure, so the server object must outlive the
 * daemon. parse_listen_address, describe and is_loopback all work on the same sockaddr_storage
 * form.
 */
#include "tool/src/metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <microhttpd.h>

#include "tool/src/metrics_text.h"

namespace scree {

namespace {

constexpr const char* kText = "text/plain; charset=utf-8";

MHD_Result respond(MHD_Connection* connection, unsigned int status, std::string body, const char* content_type) {
  // MUST_COPY because body is a local string that is gone when respond returns.
  MHD_Response* response = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  // Returning MHD_NO makes the library close the connection.
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  // Destroying here only drops this reference; the queued response lives until it is sent.
  MHD_destroy_response(response);
  return queued;
}

MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*, const char*,
                  size_t*, void**) {
  // cls is &server->pages_, set in start.
  const auto& pages = *static_cast<const MetricsServer::Pages*>(cls);
  const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
  const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
  const std::string_view path = url;
  // The path is checked before the method, so POST /x gets 404 while POST /metrics gets 405.
  if (path != "/metrics" && path != "/healthz" && path != "/ready") {
    return respond(connection, MHD_HTTP_NOT_FOUND, "Not found\n", kText);
  }
  if (!get && !head) return respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET and HEAD\n", kText);
  if (path == "/metrics") return respond(connection, MHD_HTTP_OK, pages.metrics(), kMetricsContentType);
  // The HTTP thread answering is what alive means here.
  if (path == "/healthz") return respond(connection, MHD_HTTP_OK, "ok\n", kText);
  // Asked on each request, so the answer follows the loader's current state: 503 with the reason
  // while not ready.
  const MetricsServer::Readiness readiness = pages.ready();
  return respond(connection, readiness.ready ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE, readiness.text + "\n",
                 kText);
}

tl::unexpected<Error> cannot_serve(const std::string& listen, support::SystemError cause) {
  return tl::unexpected(Error::metrics_serve(support::share(std::move(cause)), listen));
}

}  // namespace

tl::expected<ListenAddress, std::string> parse_listen_address(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return tl::unexpected(std::string("expected address:port"));
  }
  std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  for (const char c : port_text) {
    if (c < '0' || c > '9') return tl::unexpected(fmt::format("port `{}` is not a number", port_text));
    // Checked after each digit, so the value never grows past 65535: "70000" fails on its fifth
    // digit. Leading zeros pass ("09187" is 9187), and "0" lets the kernel choose.
    port = port * 10 + static_cast<unsigned>(c - '0');
    if (port > 65535) return tl::unexpected(std::string("port above 65535"));
  }
  ListenAddress result;
  // Only a bracketed host is read as IPv6; the brackets are stripped before inet_pton.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6.sin6_addr) != 1) {
      return tl::unexpected(fmt::format("`{}` is not an IPv6 address", host));
    }
    // length records the real size of the address, which bind needs.
    std::memcpy(&result.address, &v6, sizeof v6);
    result.length = sizeof v6;
    return result;
  }
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<uint16_t>(port));
  // Without brackets the host must be a dotted IPv4 address; "localhost" fails, since no lookup is
  // done.
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) {
    return tl::unexpected(fmt::format("`{}` is not an IPv4 address (IPv6 addresses go in brackets)", host));
  }
  std::memcpy(&result.address, &v4, sizeof v4);
  result.length = sizeof v4;
  return result;
}

std::string describe(const ListenAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  // Any family other than AF_INET6 is read as IPv4.
  if (address.address.ss_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &address.address, sizeof v6);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    // The brackets let the text be read back by parse_listen_address.
    return fmt::format("[{}]:{}", text, ntohs(v6.sin6_port));
  }
  sockaddr_in v4;
  std::memcpy(&v4, &address.address, sizeof v4);
  ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(v4.sin_port));
}

bool is_loopback(const ListenAddress& address) {
  if (address.address.ss_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &address.address, sizeof v6);
    if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) && v6.sin6_addr.s6_addr[12] == 127;
  }
  sockaddr_in v4;
  std::memcpy(&v4, &address.address, sizeof v4);
  return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
}

// The socket is made here rather than by the library, so that a failure carries the system's
// own reason and a port chosen by the kernel can be read back.
tl::expected<std::unique_ptr<MetricsServer>, Error> MetricsServer::start(const std::string& listen, Pages pages) {
  auto address = parse_listen_address(listen);
  if (!address) {
    return tl::unexpected(Error::metrics_serve(support::share(support::TextError(address.error())), listen));
  }
  const int family = address->address.ss_family;
  // SOCK_CLOEXEC keeps the socket out of any child process started with exec.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return cannot_serve(listen, support::SystemError::last());
  // The server exists before any later step can fail, so its destructor closes fd on each of those
  // failures while daemon_ is still null.
  std::unique_ptr<MetricsServer> server(new MetricsServer(std::move(pages), listen));
  server->socket_ = fd;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps an IPv6 socket from also taking the IPv4 port, as [::] would otherwise do.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0 || ::listen(fd, 16) != 0) {
    return cannot_serve(listen, support::SystemError::last());
  }
  ListenAddress bound;
  // getsockname reads the length in and writes the real length back.
  bound.length = sizeof bound.address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound.address), &bound.length) == 0) {
    server->address_ = describe(bound);
  }
  // poll() rather than select() avoids select's limit on descriptor numbers.
  unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  if (family == AF_INET6) flags |= MHD_USE_IPv6;
  // With MHD_OPTION_LISTEN_SOCKET the library uses fd and ignores the port argument 0. At most 16
  // connections, and an idle connection is dropped after 10 seconds.
  server->daemon_ =
      MHD_start_daemon(flags, 0, nullptr, nullptr, &answer, &server->pages_, MHD_OPTION_LISTEN_SOCKET, fd,
                       MHD_OPTION_CONNECTION_LIMIT, 16u, MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
  if (server->daemon_ == nullptr) {
    return tl::unexpected(Error::metrics_serve(
        support::share(support::TextError("the HTTP server library could not start its thread")), listen));
  }
  return server;
}

MetricsServer::~MetricsServer() {
  // The daemon closes the listen socket it was given.
  if (daemon_ != nullptr)
    MHD_stop_daemon(daemon_);
  else if (socket_ >= 0)
    ::close(socket_);
}

}  // namespace scree
