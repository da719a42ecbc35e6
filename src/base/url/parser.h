#pragma once

// The URL Standard's basic URL parser (internal to vandrel_base_url).

#include <string_view>

#include "base/url/expected.h"
#include "base/url/url.h"

namespace vandrel::url {

class Parser {
 public:
  // The basic URL parser without url or state override.
  static Expected<Url, ParseError> run(std::string_view input, const Url* base);
};

}  // namespace vandrel::url
