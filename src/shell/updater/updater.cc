/*
 * Turns UpdaterSettings into an Updater that asks release feeds over HTTPS, and into an Update
 * that fetches and verifies the package offered. The builder validates endpoints, key and target
 * once. The Updater then tries the endpoints in order. Each Update it returns shares the same
 * settings through a shared pointer and carries the feed's url, signature and version.
 * download_update checks the URL and signing key before fetching and the signature after.
 */
#include "shell/updater/updater.h"

#include <utility>

#include "base/url/url.h"
#include "shell/updater/https_client.h"
#include "shell/updater/release_feed.h"

namespace vandrel::shell::updater {
namespace {

// A feed is a few hundred bytes; anything this large is not one.
constexpr size_t kMaxFeedBytes = 1 << 20;

// A parse failure, another scheme or a missing or empty host all give false.
bool is_https_url(const std::string& text) {
  auto parsed = url::Url::parse(text);
  return parsed && parsed->scheme() == "https" && parsed->host() && !parsed->host()->empty();
}

Result<std::optional<ReleaseOffer>> ask_feed(const std::string& endpoint,
                                             const UpdaterSettings& settings,
                                             std::chrono::milliseconds timeout) {
  HttpsRequest request;
  request.url = endpoint;
  request.timeout = timeout;
  request.extra_ca_bundle = settings.extra_ca_bundle;
  request.headers = {{"Accept", "application/json"}};
  request.max_body = kMaxFeedBytes;
  auto response = https_get(request);
  // A transport error is passed on unchanged, without the endpoint; only parse errors below get
  // the endpoint appended.
  if (!response) return std::unexpected(response.error());
  // 204 means the feed has nothing to offer and is treated like a version that is not newer.
  if (response->status == 204) return std::nullopt;
  if (response->status != 200) {
    return fail("the release feed " + endpoint + " answered HTTP status " +
                std::to_string(response->status));
  }
  std::string_view body(reinterpret_cast<const char*>(response->body.data()),
                        response->body.size());
  auto offer = parse_release_feed(body, settings.current_version, settings.target);
  // The endpoint is named so that, with several feeds configured, the error says which one gave
  // it.
  if (!offer) return fail(offer.error().text() + " (" + endpoint + ")");
  return offer;
}

}  // namespace

UpdaterBuilder::UpdaterBuilder(UpdaterSettings settings)
    : settings_(std::make_shared<const UpdaterSettings>(std::move(settings))) {}

UpdaterBuilder& UpdaterBuilder::set_timeout(std::chrono::milliseconds timeout) {
  timeout_ = timeout;
  return *this;
}

Result<Updater> UpdaterBuilder::build_updater() const {
  if (settings_->endpoints.empty()) return fail("no update endpoint is configured");
  for (const auto& endpoint : settings_->endpoints) {
    if (!is_https_url(endpoint)) {
      return fail("the update endpoint \"" + endpoint + "\" is not an https URL");
    }
  }
  if (settings_->pubkey.empty()) return fail("no update public key is configured");
  // The key is parsed only to prove that it decodes; the value is dropped, and the base64 text is
  // what later checks read.
  if (auto key = parse_minisign_public_key(settings_->pubkey); !key) {
    return std::unexpected(key.error());
  }
  if (settings_->target.empty()) return fail("no update target platform is configured");
  return Updater(settings_, timeout_);
}

UpdaterBuilder new_updater_builder(UpdaterSettings settings) {
  return UpdaterBuilder(std::move(settings));
}

Result<std::optional<Update>> Updater::check_for_release() const {
  // Only the most recent failure is kept: when three endpoints fail, the third one's error is
  // returned. The list is never empty here, because only build_updater constructs an Updater and
  // it refuses an empty list.
  Error last;
  for (const auto& endpoint : settings_->endpoints) {
    auto offer = ask_feed(endpoint, *settings_, timeout_);
    if (!offer) {
      last = offer.error();
      continue;
    }
    // An endpoint that answers with no newer release ends the search; later endpoints are not
    // asked.
    if (!*offer) return std::nullopt;
    Update update;
    update.version = (*offer)->version;
    // The copy stays fixed for the signature check, because the public `version` can be changed by
    // the caller.
    update.offered_version_ = std::move((*offer)->version);
    update.notes = std::move((*offer)->notes);
    update.pub_date = std::move((*offer)->pub_date);
    update.settings_ = settings_;
    update.url_ = std::move((*offer)->url);
    update.signature_ = std::move((*offer)->signature);
    update.timeout_ = timeout_;
    return update;
  }
  return std::unexpected(last);
}

Result<std::vector<uint8_t>> Update::download_update(const ChunkCallback& on_chunk,
                                                     const FinishCallback& on_finish) const {
  if (!is_https_url(url_)) {
    return fail("the update package URL \"" + url_ + "\" is not an https URL; nothing was fetched");
  }
  // The feed names the signing key: a package that no download could make verify is not fetched.
  if (auto same_key = check_signature_key(signature_, settings_->pubkey); !same_key) {
    return fail(same_key.error().text() + "; nothing was fetched");
  }
  HttpsRequest request;
  request.url = url_;
  request.timeout = timeout_;
  request.extra_ca_bundle = settings_->extra_ca_bundle;
  request.max_body = kMaxPackageBytes;
  request.on_chunk = on_chunk;
  auto response = https_get(request);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    return fail("the update package " + url_ + " answered HTTP status " +
                std::to_string(response->status));
  }
  // on_finish runs only after a 200 answer with the whole body, and before verification, so it may
  // be called for a package that is then refused.
  if (on_finish) on_finish();
  auto verified =
      verify_update_signature(response->body, signature_, settings_->pubkey,
                              settings_->require_signed_version ? offered_version_ : "");
  if (!verified) return std::unexpected(verified.error());
  return std::move(response->body);
}

}  // namespace vandrel::shell::updater
