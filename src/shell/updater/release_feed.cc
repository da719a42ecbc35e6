/*
 * Parses a release feed's JSON answer into a ReleaseOffer for one platform target, or into none
 * when the offered version does not take precedence over the running one. text_member reads
 * optional text members. parse_release_feed parses the body, bounds and parses the version and
 * compares it with the current one. Only then does it look up the target's url and signature under
 * "platforms".
 */
#include "shell/updater/release_feed.h"

#include <string>

#include "base/json/json.h"

namespace vandrel::shell::updater {
namespace {

// The version is shown in the update dialog: a long text would stall the UI thread laying it out.
constexpr size_t kMaxVersionBytes = 256;

// An absent member and a member that is not a JSON string both give none, so a caller cannot tell
// the two apart.
std::optional<std::string> text_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<std::optional<ReleaseOffer>> parse_release_feed(std::string_view body,
                                                       const version::Version& current,
                                                       std::string_view target) {
  json::Value feed;
  try {
    feed = json::Value::parse(body);
  } catch (const json::Value::exception& e) {
    return fail(std::string("the release feed is not valid JSON: ") + e.what());
  }
  if (!feed.is_object()) return fail("the release feed is not a JSON object");

  ReleaseOffer offer;
  auto version_text = text_member(feed, "version");
  if (!version_text) return fail("the release feed names no version");
  // The length is checked before parsing, so an oversized text never reaches parse_version and its
  // error message.
  if (version_text->size() > kMaxVersionBytes) {
    return fail("the release feed's version is longer than " + std::to_string(kMaxVersionBytes) +
                " bytes");
  }
  auto offered = version::parse_version(*version_text);
  if (!offered) {
    return fail("the release feed's version \"" + *version_text +
                "\" is not a semantic version: " + offered.error().text());
  }
  // The comparison comes before "platforms" is read. A feed offering the running version or an
  // older one therefore gives none even when it has no entry for this target. For example, current
  // 1.2.0 against an offered 1.2.0 compares to 0, which gives none.
  if (version::compare_precedence(*offered, current) <= 0) return std::nullopt;
  offer.version = std::move(*version_text);
  // A notes or pub_date member of the wrong type becomes none instead of an error, unlike url and
  // signature below.
  offer.notes = text_member(feed, "notes");
  offer.pub_date = text_member(feed, "pub_date");

  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) {
    return fail("the release feed has no platforms object");
  }
  std::string key(target);
  auto entry = platforms->find(key);
  if (entry == platforms->end()) {
    return fail("the release feed offers version " + offer.version + " but no package for " + key);
  }
  if (!entry->is_object()) return fail("the release feed's entry for " + key + " is not an object");
  auto url = text_member(*entry, "url");
  if (!url) return fail("the release feed's entry for " + key + " has no url text");
  auto signature = text_member(*entry, "signature");
  if (!signature) return fail("the release feed's entry for " + key + " has no signature text");
  offer.url = std::move(*url);
  offer.signature = std::move(*signature);
  return offer;
}

}  // namespace vandrel::shell::updater
