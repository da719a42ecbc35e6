#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"

namespace vandrel::shell::updater {

struct HttpsRequest {
  std::string url;
  std::chrono::milliseconds timeout{0};  // on the whole transfer, redirects included
  std::string extra_ca_bundle;           // trusted besides the system's CAs; empty: none
  std::vector<std::pair<std::string, std::string>> headers;
  // An answer that announces more is refused before its body is read; one that brings more is
  // aborted at the first byte past the limit.
  size_t max_body = std::numeric_limits<size_t>::max();
  // Called with each body chunk's length and the announced total before the chunk is kept.
  std::function<void(size_t chunk_len, std::optional<uint64_t> total)> on_chunk;
};

struct HttpsResponse {
  int status = 0;  // 2xx
  std::vector<uint8_t> body;
};

// A GET over https only, redirects followed to https only; a final status outside 2xx is an
// error. Refuses any other scheme before a connection is made. Blocks its thread, which must not
// be the UI thread: every call runs its own session on its own main context.
Result<HttpsResponse> https_get(const HttpsRequest& request);

}  // namespace vandrel::shell::updater
