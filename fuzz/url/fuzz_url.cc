// libFuzzer target: parses the input alone and against fixed bases, serialises, and re-parses
// the href, which must parse to the same href. Also checks the form-urlencoded round trip.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url/url.h"

namespace {

using vandrel::url::Url;

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view href,
                       std::string_view detail) {
  std::fprintf(stderr, "%s\n  input: <%.*s>\n  href: <%.*s>\n  detail: <%.*s>\n", what,
               static_cast<int>(input.size()), input.data(), static_cast<int>(href.size()),
               href.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The href of `url` parses, alone, to the same href.
void check_reparse(const Url& url, std::string_view input) {
  const auto again = Url::parse(url.href());
  if (!again) fail("href does not parse", input, url.href(), again.error().name());
  if (again->href() != url.href())
    fail("href changes when parsed", input, url.href(), again->href());
}

void check(const Url& parsed, std::string_view input) {
  check_reparse(parsed, input);
  // The getters and the origin must not crash; the origin of the re-parse is the same.
  std::string all = parsed.protocol() + parsed.host_with_port() + parsed.hostname() +
                    parsed.port_text() + parsed.pathname() + parsed.search() + parsed.hash();
  const std::string origin = parsed.origin().ascii_serialization();
  if (origin != Url::parse(parsed.href())->origin().ascii_serialization()) {
    fail("origin changes when parsed", input, parsed.href(), origin);
  }
  Url changed = parsed;
  changed.clear_fragment();
  check_reparse(changed, input);
  changed.append_query_pair(all.substr(0, 8), input.substr(0, 8));
  check_reparse(changed, input);
  changed.clear_username();
  check_reparse(changed, input);
  changed.clear_password();
  check_reparse(changed, input);
  changed.clear_query();
  check_reparse(changed, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const Url kBases[] = {
      *Url::parse("https://user:pw@base.example:8443/a/b/c?q=1#f"),
      *Url::parse("file:///C:/dir/file.txt"),
      *Url::parse("vandrel-start://localhost/dir/page?to=x"),
      *Url::parse("sc:opaque?q"),
  };
  if (auto url = Url::parse(input)) check(*url, input);
  for (const Url& base : kBases) {
    if (auto url = Url::parse(input, &base)) check(*url, input);
  }

  const auto pairs = vandrel::url::form_urldecode(input);
  const std::string encoded = vandrel::url::form_urlencode_pairs(pairs);
  if (vandrel::url::form_urldecode(encoded) != pairs) {
    fail("form-urlencoded round trip differs", input, encoded, "");
  }
  return 0;
}
