// Runs the WPT URL test data (urltestdata.json) through the parser.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/url/url.h"

namespace vandrel::url {
namespace {

// VANDREL_SHARED_DIR must expand to a string literal so that the two adjacent literals join into
// one path.
constexpr const char* kDataPath = VANDREL_SHARED_DIR "/testdata/url/urltestdata.json";

// JSON "\uD800"-style escapes of lone surrogates, which a JavaScript string may hold but UTF-8
// cannot, become "\uFFFD", as the URL API's USVString conversion does.
std::string replace_lone_surrogates(const std::string& json) {
  auto hex4 = [&](size_t at, unsigned* value) {
    if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u') return false;
    unsigned v = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
      const char c = json[i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    *value = v;
    return true;
  };
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    // A plain character, or a backslash that is the last character, is copied as it stands.
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out.push_back(json[i]);
      continue;
    }
    unsigned unit = 0;
    if (!hex4(i, &unit)) {
      out.append(json, i, 2);  // another escape, e.g. "\\"
      ++i;
      continue;
    }
    unsigned next = 0;
    // A high surrogate followed directly by an escaped low surrogate forms a valid pair, and its
    // 12 characters pass through; the loop's own increment supplies the twelfth step.
    if (unit >= 0xD800 && unit <= 0xDBFF && hex4(i + 6, &next) && next >= 0xDC00 &&
        next <= 0xDFFF) {
      out.append(json, i, 12);
      i += 11;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out.append(json, i, 6);
      i += 5;
    }
  }
  return out;
}

// What went wrong with one case, or "" when it passes.
std::string run_case(const nlohmann::json& entry) {
  // An entry holds the input, a base that is null or a string, an optional failure flag and
  // expected values for the URL's parts. Keys the entry leaves out are not checked.
  const std::string input = entry.at("input").get<std::string>();
  const bool expect_failure = entry.value("failure", false);
  std::optional<Url> base;
  if (!entry.at("base").is_null()) {
    auto parsed_base = Url::parse(entry.at("base").get<std::string>());
    if (!parsed_base) {
      // An entry that expects failure counts as passed when even its base does not parse.
      return expect_failure ? ""
                            : "base does not parse: " + std::string(parsed_base.error().name());
    }
    base = std::move(*parsed_base);
  }
  const auto url = Url::parse(input, base ? &*base : nullptr);
  if (expect_failure) return url ? "parses as " + url->href() + " but should fail" : "";
  if (!url) return "fails: " + std::string(url.error().name());

  // Every mismatching part is collected rather than only the first, so one report shows them all.
  std::string problems;
  auto check = [&](const char* key, const std::string& actual) {
    if (!entry.contains(key)) return;
    const std::string expected = entry.at(key).get<std::string>();
    if (actual != expected) {
      problems += std::string(" ") + key + ": \"" + actual + "\" expected \"" + expected + "\";";
    }
  };
  check("href", url->href());
  check("protocol", url->protocol());
  check("username", std::string(url->username()));
  check("password", std::string(url->password()));
  check("host", url->host_with_port());
  check("hostname", url->hostname());
  check("port", url->port_text());
  check("pathname", url->pathname());
  check("search", url->search());
  check("hash", url->hash());
  check("origin", url->origin().ascii_serialization());
  return problems;
}

TEST(UrlConformanceTest, WptUrlTestData) {
  std::ifstream file(kDataPath, std::ios::binary);
  if (!file) GTEST_SKIP() << "WPT URL test data not found at " << kDataPath;
  std::stringstream text;
  text << file.rdbuf();
  // The JSON parser rejects escapes of lone surrogates, so they are replaced before parsing.
  const nlohmann::json data = nlohmann::json::parse(replace_lone_surrogates(text.str()));
  ASSERT_TRUE(data.is_array());

  int passed = 0;
  int failed = 0;
  for (const nlohmann::json& entry : data) {
    if (!entry.is_object()) continue;  // a comment
    const std::string problem = run_case(entry);
    if (problem.empty()) {
      ++passed;
      continue;
    }
    ++failed;
    const std::string input = entry.at("input").get<std::string>();
    const std::string base =
        entry.at("base").is_null() ? std::string() : entry.at("base").get<std::string>();
    ADD_FAILURE() << "<" << input << ">" << (base.empty() ? "" : " against <" + base + ">") << ": "
                  << problem;
  }
  // Printing both counts shows how much of the data passes, not only which cases fail.
  std::cout << passed << " passed, " << failed << " failed" << std::endl;
}

}  // namespace
}  // namespace vandrel::url
