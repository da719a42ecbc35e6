// Host parsing as the diagnostics log meets it: every URL in a message is parsed, so a message
// full of international or punycode hosts must not cost much more than one of plain hosts.

#include <benchmark/benchmark.h>

#include <string>

#include "base/url/url.h"

namespace vandrel::url {
namespace {

constexpr size_t kMessage = 16384;

std::string repeat(std::string_view piece, size_t size) {
  std::string out;
  while (out.size() + piece.size() <= size) out += piece;
  return out;
}

// Parses `url` `count` times per iteration: once for a single host, as many times as fit in a
// message for a message of URLs, as the log's URL scrubbing parses them.
void parse(benchmark::State& state, const std::string& url, size_t count) {
  for (auto _ : state) {
    for (size_t i = 0; i < count; ++i) {
      auto parsed = Url::parse(url);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(count * url.size()));
}

void BM_Host(benchmark::State& state, const std::string& url) { parse(state, url, 1); }
void BM_Message(benchmark::State& state, const std::string& url) {
  parse(state, url, kMessage / url.size());
}

const std::string kAscii = "https://Books.Example/";
const std::string kInternational = "https://b\u00FCcher.example/";
const std::string kPunycode = "https://xn--bcher-kva.example/";
// One host that fills a message: a single long label, thousands of short labels, a long
// punycode label.
const std::string kLongLabel = "https://" + repeat("\u00FC", kMessage - 9) + "/";
const std::string kManyLabels = "https://" + repeat("\u00FC.", kMessage - 9) + "/";
const std::string kLongPunycode = "https://xn--" + repeat("a", kMessage - 13) + "/";

BENCHMARK_CAPTURE(BM_Host, ascii, kAscii);
BENCHMARK_CAPTURE(BM_Host, international, kInternational);
BENCHMARK_CAPTURE(BM_Host, punycode, kPunycode);
BENCHMARK_CAPTURE(BM_Message, ascii_hosts, kAscii);
BENCHMARK_CAPTURE(BM_Message, international_hosts, kInternational);
BENCHMARK_CAPTURE(BM_Message, punycode_hosts, kPunycode);
BENCHMARK_CAPTURE(BM_Host, one_long_label, kLongLabel);
BENCHMARK_CAPTURE(BM_Host, many_labels, kManyLabels);
BENCHMARK_CAPTURE(BM_Host, long_punycode_label, kLongPunycode);

}  // namespace
}  // namespace vandrel::url

BENCHMARK_MAIN();
