#include "shell/updater/https_client.h"

// libsoup is the one GLib library used outside the GTK backend: the web engine maps it anyway,
// and it keeps a second HTTP and TLS stack out of the process. Nothing of it leaves this file.
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <memory>

#include "base/url/url.h"

namespace vandrel::shell::updater {
namespace {

constexpr int kMaxRedirects = 5;
constexpr char kUserAgent[] = "vandrel-updater";
constexpr size_t kReadSize = 64 * 1024;
// Pending work that a closed session may leave on its context; enough for its clean-up.
constexpr int kContextDrainLimit = 64;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

struct StringFree {
  void operator()(char* text) const { g_free(text); }
};

// The request's own main context, thread-default while the request runs: libsoup 3 binds a
// session to the context it was created under, and only this thread iterates it.
class PrivateContext {
 public:
  PrivateContext() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
  }
  ~PrivateContext() {
    for (int i = 0; i < kContextDrainLimit && g_main_context_iteration(context_, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;

  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

// One asynchronous step, waited for by iterating the private context.
class AsyncStep {
 public:
  static void done(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<AsyncStep*>(self)->result_.reset(G_ASYNC_RESULT(g_object_ref(result)));
  }
  GAsyncResult* wait(GMainContext* context) {
    while (!result_) g_main_context_iteration(context, TRUE);
    return result_.get();
  }

 private:
  GObjectPtr<GAsyncResult> result_;
};

// Cancels every step of the request once its time limit has passed.
class Deadline {
 public:
  Deadline(GMainContext* context, std::chrono::milliseconds limit, GCancellable* cancellable)
      : source_(g_timeout_source_new(static_cast<guint>(
            std::clamp<std::chrono::milliseconds::rep>(limit.count(), 1, G_MAXUINT)))),
        cancellable_(cancellable) {
    g_source_set_callback(source_, &Deadline::expire, this, nullptr);
    g_source_attach(source_, context);
  }
  ~Deadline() {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool expired() const { return expired_; }

 private:
  static gboolean expire(gpointer self) {
    auto* deadline = static_cast<Deadline*>(self);
    deadline->expired_ = true;
    g_cancellable_cancel(deadline->cancellable_);
    return G_SOURCE_REMOVE;
  }

  GSource* source_;
  GCancellable* cancellable_;
  bool expired_ = false;
};

// A response body. Closed before it is dropped: GIO would otherwise close it synchronously,
// and libsoup's close reads the rest of the body first, without any time limit.
class BodyStream {
 public:
  BodyStream(GInputStream* stream, GMainContext* context, GCancellable* cancellable)
      : stream_(stream), context_(context), cancellable_(cancellable) {}
  ~BodyStream() {
    if (closed_) return;
    // Abandoned early: a cancelled close leaves the stream closed without reading on.
    g_cancellable_cancel(cancellable_);
    close();
  }
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  GInputStream* get() const { return stream_.get(); }
  void close() {
    closed_ = true;
    AsyncStep step;
    g_input_stream_close_async(stream_.get(), G_PRIORITY_DEFAULT, cancellable_, &AsyncStep::done,
                               &step);
    g_input_stream_close_finish(stream_.get(), step.wait(context_), nullptr);
  }

 private:
  GObjectPtr<GInputStream> stream_;
  GMainContext* context_;
  GCancellable* cancellable_;
  bool closed_ = false;
};

// libsoup asks only when the system's trust store refused the certificate.
gboolean accept_with_extra_ca(SoupMessage* message, GTlsCertificate* certificate,
                              GTlsCertificateFlags errors, gpointer extra_database) {
  // The extra bundle may vouch for an issuer unknown to the system; every other fault stands.
  if (errors != G_TLS_CERTIFICATE_UNKNOWN_CA) return FALSE;
  GUri* uri = soup_message_get_uri(message);
  const int port = g_uri_get_port(uri);
  GObjectPtr<GSocketConnectable> identity(
      g_network_address_new(g_uri_get_host(uri), static_cast<guint16>(port > 0 ? port : 443)));
  GError* raw = nullptr;
  GTlsCertificateFlags found =
      g_tls_database_verify_chain(static_cast<GTlsDatabase*>(extra_database), certificate,
                                  G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity.get(),
                                  nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &raw);
  ErrorPtr error(raw);
  return !error && found == 0;
}

bool is_redirect(guint status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Doubling, but never past the limit, and straight to it once a doubling would pass half of
// it: the last copy then moves at most half the limit, whatever sizes the reads came in, so a
// body that nears the limit never holds twice its room.
void append_capped(std::vector<uint8_t>& body, const uint8_t* data, size_t length, size_t limit) {
  if (body.capacity() - body.size() < length) {
    const size_t doubled = body.capacity() > limit / 4 ? limit : body.capacity() * 2;
    body.reserve(std::min(std::max(body.size() + length, doubled), limit));
  }
  body.insert(body.end(), data, data + length);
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
  // The UI thread is the one that owns the default context while the event loop runs.
  if (g_main_context_is_owner(g_main_context_default())) {
    return fail("refusing " + parsed->href() + ": an HTTPS transfer would block the UI thread");
  }
  const std::string what = "GET " + parsed->href() + " failed: ";
  const long long limit_ms = std::max<std::chrono::milliseconds::rep>(request.timeout.count(), 1);

  PrivateContext context;
  GObjectPtr<GTlsDatabase> extra_ca;
  if (!request.extra_ca_bundle.empty()) {
    GError* raw = nullptr;
    extra_ca.reset(g_tls_file_database_new(request.extra_ca_bundle.c_str(), &raw));
    ErrorPtr error(raw);
    if (!extra_ca) {
      return fail("cannot read the extra CA bundle " + request.extra_ca_bundle + ": " +
                  (error ? error->message : "no certificates"));
    }
  }
  // The whole-transfer deadline below is the only limit, as for every other step.
  GObjectPtr<SoupSession> session(
      soup_session_new_with_options("user-agent", kUserAgent, "timeout", 0u, nullptr));
  // The announced length and the limits count the bytes on the wire.
  soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_CONTENT_DECODER);
  GObjectPtr<GCancellable> cancellable(g_cancellable_new());
  Deadline deadline(context.get(), std::chrono::milliseconds(limit_ms), cancellable.get());

  auto transfer_failed = [&](GError* raw) {
    ErrorPtr error(raw);
    if (deadline.expired()) {
      return fail(what + "no complete answer within the time limit of " + std::to_string(limit_ms) +
                  " ms");
    }
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT)) {
      return fail(what + "the answer ended before its announced length");
    }
    return fail(what + (error ? error->message : "the transfer failed"));
  };

  std::string current = parsed->href();
  for (int redirects = 0;; ++redirects) {
    GObjectPtr<SoupMessage> message(soup_message_new("GET", current.c_str()));
    if (!message) return fail(what + "libsoup cannot request " + current);
    // Followed here instead, so that only https locations are.
    soup_message_set_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
    SoupMessageHeaders* request_headers = soup_message_get_request_headers(message.get());
    for (const auto& [name, value] : request.headers) {
      soup_message_headers_append(request_headers, name.c_str(), value.c_str());
    }
    if (extra_ca) {
      g_signal_connect(message.get(), "accept-certificate", G_CALLBACK(accept_with_extra_ca),
                       extra_ca.get());
    }

    AsyncStep sent;
    soup_session_send_async(session.get(), message.get(), G_PRIORITY_DEFAULT, cancellable.get(),
                            &AsyncStep::done, &sent);
    GError* raw = nullptr;
    GInputStream* stream = soup_session_send_finish(session.get(), sent.wait(context.get()), &raw);
    if (stream == nullptr) return transfer_failed(raw);
    BodyStream body(stream, context.get(), cancellable.get());

    const guint status = soup_message_get_status(message.get());
    SoupMessageHeaders* headers = soup_message_get_response_headers(message.get());
    if (is_redirect(status)) {
      const char* location = soup_message_headers_get_one(headers, "Location");
      if (location == nullptr) {
        return fail(what + "the server answered HTTP status " + std::to_string(status) +
                    " without a location");
      }
      if (redirects == kMaxRedirects) {
        return fail(what + "more than " + std::to_string(kMaxRedirects) + " redirects");
      }
      std::unique_ptr<GUri, UriUnref> next(
          g_uri_parse_relative(soup_message_get_uri(message.get()), location,
                               static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
      if (!next) return fail(what + "redirected to \"" + location + "\", which is not a URL");
      if (g_ascii_strcasecmp(g_uri_get_scheme(next.get()), "https") != 0) {
        return fail(what + "redirected to a URL that is not https");
      }
      body.close();
      std::unique_ptr<char, StringFree> text(g_uri_to_string(next.get()));
      current = text.get();
      continue;
    }
    if (status < 200 || status > 299) {
      return fail(what + "the server answered HTTP status " + std::to_string(status));
    }

    std::optional<uint64_t> total;
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
      total = static_cast<uint64_t>(soup_message_headers_get_content_length(headers));
    }
    const std::string too_large =
        what + "the answer is larger than " + std::to_string(request.max_body) + " bytes";
    if (total && *total > request.max_body) {
      return fail(too_large + ": it announces " + std::to_string(*total));
    }

    HttpsResponse response{.status = static_cast<int>(status), .body = {}};
    // Announced within the limit: one buffer of that size, no copying as it grows.
    if (total) response.body.reserve(*total);
    std::vector<uint8_t> buffer(kReadSize);
    for (;;) {
      const size_t room = request.max_body - response.body.size();
      // One byte past the room tells a body that ends at the limit from one that goes on.
      const size_t wanted = room < kReadSize ? room + 1 : kReadSize;
      AsyncStep read;
      g_input_stream_read_async(body.get(), buffer.data(), wanted, G_PRIORITY_DEFAULT,
                                cancellable.get(), &AsyncStep::done, &read);
      const gssize got = g_input_stream_read_finish(body.get(), read.wait(context.get()), &raw);
      if (got < 0) return transfer_failed(raw);
      if (got == 0) break;
      const auto length = static_cast<size_t>(got);
      if (length > room) return fail(too_large);
      if (request.on_chunk) request.on_chunk(length, total);
      append_capped(response.body, buffer.data(), length, request.max_body);
    }
    if (total && response.body.size() < *total) {
      return fail(what + "the answer ended before its announced length");
    }
    body.close();
    return response;
  }
}

}  // namespace vandrel::shell::updater
