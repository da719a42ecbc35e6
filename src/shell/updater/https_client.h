#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace vandrel::shell::updater {

struct HttpsRequest {
  std::string url;
  std::chrono::milliseconds timeout{0};  // on the whole transfer, redirects included
  std::string extra_ca_bundle;
  std::vector<std::string> headers;  // "Name: value"
  size_t max_body = std::numeric_limits<size_t>::max();
  // Called with each body chunk's length and the announced total before the chunk is kept.
  std::function<void(size_t chunk_len, std::optional<uint64_t> total)> on_chunk;
};

struct HttpsResponse {
  long status = 0;
  std::vector<uint8_t> body;
};

// A GET over https only, redirects followed to https only; an HTTP error status (400 and up) is an
// error. Refuses any other scheme before a connection is made.
Result<HttpsResponse> https_get(const HttpsRequest& request);

}  // namespace vandrel::shell::updater
