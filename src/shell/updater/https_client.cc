#include "shell/updater/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/url/url.h"

namespace vandrel::shell::updater {
namespace {

constexpr long kMaxRedirects = 5;
constexpr char kUserAgent[] = "vandrel-updater";

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

struct Transfer {
  const HttpsRequest* request = nullptr;
  CURL* handle = nullptr;
  HttpsResponse response;
  std::optional<std::string> abort_reason;
};

// No exception may unwind through libcurl: a failure here aborts the transfer instead.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  size_t length = size * count;
  try {
    if (length > transfer.request->max_body - transfer.response.body.size()) {
      transfer.abort_reason =
          "the answer is larger than " + std::to_string(transfer.request->max_body) + " bytes";
      return CURL_WRITEFUNC_ERROR;
    }
    if (transfer.request->on_chunk) {
      curl_off_t announced = -1;
      std::optional<uint64_t> total;
      if (curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
              CURLE_OK &&
          announced >= 0) {
        total = static_cast<uint64_t>(announced);
      }
      transfer.request->on_chunk(length, total);
    }
    transfer.response.body.insert(transfer.response.body.end(), data, data + length);
    return length;
  } catch (const std::exception& e) {
    transfer.abort_reason = e.what();
  } catch (...) {
    transfer.abort_reason = "the transfer was aborted";
  }
  return CURL_WRITEFUNC_ERROR;
}

// The extra bundle is trusted besides the system's, so a test build still reaches real hosts.
Result<std::string> ca_bundle_with_extra(CURL* handle, const std::string& extra_path) {
  auto extra = read_file(extra_path);
  if (!extra) return fail("cannot read the extra CA bundle " + extra_path);
  std::string bundle;
  char* system_bundle = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &system_bundle) == CURLE_OK && system_bundle) {
    bundle = read_file(system_bundle).value_or("");
  }
  bundle += "\n";
  bundle += *extra;
  return bundle;
}

}  // namespace

Result<HttpsResponse> https_get(const HttpsRequest& request) {
  auto parsed = url::Url::parse(request.url);
  if (!parsed) {
    return fail("\"" + request.url + "\" is not a URL: " + std::string(parsed.error().name()));
  }
  if (parsed->scheme() != "https") {
    return fail("refusing " + parsed->href() + ": only https URLs are fetched");
  }
  if (!curl_ready()) return fail("libcurl could not be initialised");
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return fail("libcurl could not create a transfer");
  CURL* h = handle.get();

  Transfer transfer;
  transfer.request = &request;
  transfer.handle = h;
  char error_text[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& header : request.headers) {
    curl_slist* appended = curl_slist_append(headers.get(), header.c_str());
    if (!appended) return fail("libcurl could not store a request header");
    headers.release();
    headers.reset(appended);
  }

  std::string ca_bundle;
  curl_blob ca_blob{};
  if (!request.extra_ca_bundle.empty()) {
    auto bundle = ca_bundle_with_extra(h, request.extra_ca_bundle);
    if (!bundle) return std::unexpected(bundle.error());
    ca_bundle = std::move(*bundle);
    ca_blob = curl_blob{ca_bundle.data(), ca_bundle.size(), CURL_BLOB_NOCOPY};
  }

  // curl reads a zero limit as none; the smallest real limit is 1 ms.
  long timeout_ms =
      static_cast<long>(std::max<std::chrono::milliseconds::rep>(request.timeout.count(), 1));

  bool options_set =
      curl_easy_setopt(h, CURLOPT_URL, parsed->href().c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK &&
      // libcurl's signal-based resolver timeout is unsafe in a multi-threaded process.
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
      (ca_bundle.empty() || curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca_blob) == CURLE_OK);
  if (!options_set) return fail("libcurl refused the transfer options");

  CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = status;
  if (code == CURLE_OK) return std::move(transfer.response);

  std::string what = "GET " + parsed->href() + " failed: ";
  if (transfer.abort_reason) return fail(what + *transfer.abort_reason);
  switch (code) {
    case CURLE_HTTP_RETURNED_ERROR:
      return fail(what + "the server answered HTTP status " + std::to_string(status));
    case CURLE_OPERATION_TIMEDOUT:
      return fail(what + "no complete answer within the time limit of " +
                  std::to_string(timeout_ms) + " ms");
    case CURLE_PARTIAL_FILE:
      return fail(what + "the answer ended before its announced length");
    case CURLE_UNSUPPORTED_PROTOCOL:
      return fail(what + "redirected to a URL that is not https");
    default:
      return fail(what + (error_text[0] ? std::string(error_text) : curl_easy_strerror(code)));
  }
}

}  // namespace vandrel::shell::updater
