/*
 * Parses the embedded desktop configuration, a JSON object with the six fields url, name, width,
 * height, minWidth and minHeight, and words its problems with a line and column. nlohmann's SAX
 * parser is fed through TrackingIterator, which advances a shared ReadPosition; ConfigReader
 * receives the parser's events, fills a DesktopConfig, and reads that position when it rejects
 * something. Unknown keys and everything nested under them are skipped, while a wrong type, a
 * duplicate or missing field, or a top-level value other than an object stop the parse.
 * desktop_config and hosted_url parse the text anew on each call and panic on failure.
 */
#include "main/desktop_config.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/panic/panic.h"
#include "config_texts.h"

namespace vandrel::desktop {
namespace {

constexpr std::string_view kConfigFailure = "validated desktop configuration: ";
constexpr std::string_view kUrlFailure = "validated hosted URL: ";

// How far the JSON lexer has read: the handler's own errors have no position from the parser.
struct ReadPosition {
  std::string_view text;
  size_t consumed = 0;
  bool hit_end = false;  // the lexer asked for a byte past the end
};

// Feeds the lexer byte by byte and counts what it takes.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  // Copies share one ReadPosition, so the begin and end iterators and any post-increment copy all
  // see the same count.
  explicit TrackingIterator(ReadPosition* position) : position_(position) {}

  // The lexer reads this byte only after == has found input left.
  reference operator*() const { return position_->text[position_->consumed]; }
  TrackingIterator& operator++() {
    ++position_->consumed;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  // The lexer only ever asks whether its input is at the end.
  friend bool operator==(const TrackingIterator& a, const TrackingIterator&) {
    ReadPosition& position = *a.position_;
    // Only the left side's position is consulted; the right-hand end iterator is ignored, and
    // reaching the end is recorded for number_end.
    if (position.consumed < position.text.size()) return false;
    position.hit_end = true;
    return true;
  }

 private:
  ReadPosition* position_ = nullptr;
};

std::string line_and_column(std::string_view text, size_t consumed) {
  std::string_view read = text.substr(0, std::min(consumed, text.size()));
  size_t line = 1 + static_cast<size_t>(std::count(read.begin(), read.end(), '\n'));
  size_t line_start = read.rfind('\n');
  size_t column = line_start == std::string_view::npos ? read.size() : read.size() - line_start - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

enum Field : size_t { kUrl, kName, kWidth, kHeight, kMinWidth, kMinHeight, kFieldCount };

// Also the order in which a missing field is reported.
constexpr std::array<std::string_view, kFieldCount> kFieldKeys = {
    "url", "name", "width", "height", "minWidth", "minHeight"};

bool is_text_field(size_t field) { return field == kUrl || field == kName; }

class ConfigReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ConfigReader(ReadPosition& position) : position_(position) {}

  bool null() override { return scalar(std::nullopt, std::nullopt, "null", position_.consumed); }
  bool boolean(bool value) override {
    return scalar(std::nullopt, std::nullopt,
                  std::string("boolean `") + (value ? "true" : "false") + "`", position_.consumed);
  }
  bool number_integer(number_integer_t value) override {
    // Integers are stored as doubles, so "width": 800 becomes 800.0.
    return scalar(std::nullopt, static_cast<double>(value),
                  "integer `" + std::to_string(value) + "`", number_end());
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar(std::nullopt, static_cast<double>(value),
                  "integer `" + std::to_string(value) + "`", number_end());
  }
  bool number_float(number_float_t value, const string_t& text) override {
    return scalar(std::nullopt, value, "floating point `" + text + "`", number_end());
  }
  bool string(string_t& value) override {
    // The value is quoted as JSON with escapes and invalid UTF-8 replaced, so an error message
    // shows it printably.
    std::string shown = "string " + nlohmann::json(value).dump(
                                        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    return scalar(std::move(value), std::nullopt, std::move(shown), position_.consumed);
  }
  bool binary(binary_t&) override {
    return scalar(std::nullopt, std::nullopt, "byte array", position_.consumed);
  }

  bool start_object(std::size_t) override {
    // The first object opened is the configuration itself; any later one is a nested value and
    // goes through enter_container.
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return enter_container("map");
  }
  bool key(string_t& key) override {
    if (depth_ > 1) return true;
    auto known = std::find(kFieldKeys.begin(), kFieldKeys.end(), key);
    if (known == kFieldKeys.end()) {
      // An unknown key clears pending_ so that scalar and enter_container skip its value; unknown
      // keys may repeat.
      pending_.reset();
      return true;
    }
    auto field = static_cast<size_t>(known - kFieldKeys.begin());
    // A known key fails at its second occurrence.
    if (seen_[field]) {
      return fail("duplicate field `" + key + "`", position_.consumed);
    }
    seen_[field] = true;
    pending_ = field;
    return true;
  }
  bool end_object() override {
    if (--depth_ > 0) return true;
    // Checked in kFieldKeys order, so an object lacking both name and width reports name.
    for (size_t field = 0; field < kFieldCount; ++field) {
      if (!seen_[field]) {
        return fail("missing field `" + std::string(kFieldKeys[field]) + "`", position_.consumed);
      }
    }
    return true;
  }
  bool start_array(std::size_t) override { return enter_container("sequence"); }
  bool end_array() override {
    --depth_;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) override {
    // The parser's own text, less its "[json.exception...] parse error at ...: " preamble.
    std::string_view what = error.what();
    // Keeps the text after the first ": " that follows "parse error", or the whole text when
    // either is absent; the parser's own position locates it.
    size_t preamble = what.find("parse error");
    size_t colon = preamble == std::string_view::npos ? preamble : what.find(": ", preamble);
    if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
    return fail(std::string(what), position);
  }

  DesktopConfig& config() { return config_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // Where a number ended: the lexer read one byte beyond it unless the text ended there.
  size_t number_end() const {
    // For "800," the lexer has consumed 4 bytes when the number is reported, and 3 points at its
    // last digit; a number that ends the text needed no extra byte.
    return position_.hit_end ? position_.consumed : position_.consumed - 1;
  }

  bool fail(std::string description, size_t consumed) {
    error_ = std::move(description) + line_and_column(position_.text, consumed);
    return false;
  }

  bool unexpected(const std::string& shown, size_t consumed) {
    // Callers reach this only at depth 0 or with a pending field, so pending_ is set whenever
    // depth is not 0.
    std::string expected = depth_ == 0                ? "a desktop configuration object"
                           : is_text_field(*pending_) ? "a string"
                                                      : "a number";
    return fail("invalid type: " + shown + ", expected " + expected, consumed);
  }

  bool scalar(std::optional<std::string> text, std::optional<double> number, std::string shown,
              size_t consumed) {
    // Values inside skipped containers and a value after an unknown key are accepted unread, while
    // a scalar as the whole document is rejected.
    if (depth_ > 1) return true;
    if (depth_ == 0) return unexpected(shown, consumed);
    if (!pending_) return true;
    size_t field = *pending_;
    // A mismatch such as "width": "800" fails with invalid type: string "800", expected a number.
    if (is_text_field(field) ? !text : !number) return unexpected(shown, consumed);
    pending_.reset();
    switch (field) {
      case kUrl:
        config_.url = std::move(*text);
        break;
      case kName:
        config_.name = std::move(*text);
        break;
      case kWidth:
        config_.width = *number;
        break;
      case kHeight:
        config_.height = *number;
        break;
      case kMinWidth:
        config_.min_width = *number;
        break;
      default:
        config_.min_height = *number;
        break;
    }
    return true;
  }

  bool enter_container(const char* shown) {
    // A top-level array, or an object or array as a known field's value, is rejected; a container
    // after an unknown key only deepens the skip.
    if (depth_ == 0 || (depth_ == 1 && pending_)) return unexpected(shown, position_.consumed);
    ++depth_;
    return true;
  }

  ReadPosition& position_;
  int depth_ = 0;  // 1 inside the configuration object, more inside an ignored value
  std::optional<size_t> pending_;  // the field whose value comes next; empty for an ignored key
  std::array<bool, kFieldCount> seen_{};
  DesktopConfig config_;
  std::optional<std::string> error_;
};

}  // namespace

Result<DesktopConfig> parse_desktop_config(std::string_view text) {
  ReadPosition position{.text = text};
  ConfigReader reader(position);
  // Not strict: trailing text is reported here, in the reader's own words.
  bool read = nlohmann::json::sax_parse(TrackingIterator(&position), TrackingIterator(&position),
                                        &reader, nlohmann::json::input_format_t::json,
                                        /*strict=*/false);
  // Strict mode is off, so the parser stops after the first value; the fallback text applies only
  // when it failed without the reader recording a message.
  if (!read) return fail(reader.error().value_or("unreadable desktop configuration"));
  // Only space, tab, CR and LF may follow the object; passing trailing + 1 makes the column point
  // at the offending byte.
  size_t trailing = text.find_first_not_of(" \t\n\r", position.consumed);
  if (trailing != std::string_view::npos) {
    return fail("trailing characters" + line_and_column(text, trailing + 1));
  }
  return std::move(reader.config());
}

Result<url::Url> parse_hosted_url(const DesktopConfig& config) {
  auto parsed = url::Url::parse(config.url);
  if (!parsed) return fail(std::string(parsed.error().name()));
  return std::move(*parsed);
}

DesktopConfig desktop_config() {
  // The embedded text is parsed afresh on each call.
  auto config = parse_desktop_config(config::desktop_config_json);
  if (!config) panic::panic(std::string(kConfigFailure) + config.error().text());
  return std::move(*config);
}

url::Url hosted_url() {
  auto url = parse_hosted_url(desktop_config());
  if (!url) panic::panic(std::string(kUrlFailure) + url.error().text());
  return std::move(*url);
}

}  // namespace vandrel::desktop
