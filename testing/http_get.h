// A plain HTTP/1.0 request over loopback for tests of the metrics endpoint: the whole answer
// as the server sent it, status line and headers included.
#pragma once

#include <optional>
#include <string>

namespace scree_testing {

// Sends `method path` to `host_port` ("127.0.0.1:9187") and reads until the server closes the
// connection; nullopt when it cannot connect or the exchange fails (5 s timeouts).
std::optional<std::string> http_request(const std::string& host_port, const std::string& method,
                                        const std::string& path);

// The body of an answer (after the blank line); the whole text when there is none.
std::string http_body(const std::string& answer);

}  // namespace scree_testing
