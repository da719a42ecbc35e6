// Host parsing as the diagnostics log meets it: every URL in a message is parsed, so a message
// full of international or punycode hosts must not cost much more than one of plain hosts.

#include <benchmark/benchmark.h>

#include <string>

#include "base/url/url.h"

namespace vandrel::url {
namespace {

std::string repeat(std::string_view piece, size_t size) {
  std::string out;
  while (out.size() + piece.size() <= size) out += piece;
  return out;
}

constexpr size_t kMessage = 16384;

void parse_one(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    auto url = Url::parse(input);
    benchmark::DoNotOptimize(url);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}

void BM_Host_Ascii(benchmark::State& state) { parse_one(state, "https://Books.Example/"); }
void BM_Host_International(benchmark::State& state) {
  parse_one(state,
            "https://b\xC3\xBC"
            "cher.example/");
}
void BM_Host_Punycode(benchmark::State& state) {
  parse_one(state, "https://xn--bcher-kva.example/");
}

// 16 KiB of URLs, one parse each, as the log's URL scrubbing does them.
void parse_each(benchmark::State& state, std::string_view url) {
  const size_t count = kMessage / url.size();
  const std::string input(url);
  for (auto _ : state) {
    for (size_t i = 0; i < count; ++i) {
      auto parsed = Url::parse(input);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(count * url.size()));
}

void BM_Message_AsciiHosts(benchmark::State& state) { parse_each(state, "https://books.example/"); }
void BM_Message_InternationalHosts(benchmark::State& state) {
  parse_each(state,
             "https://b\xC3\xBC"
             "cher.example/");
}
void BM_Message_PunycodeHosts(benchmark::State& state) {
  parse_each(state, "https://xn--bcher-kva.example/");
}

// One host that fills a message: a single long label, and thousands of short labels.
void BM_Message_OneLongLabel(benchmark::State& state) {
  static const std::string input = "https://" + repeat("\xC3\xBC", kMessage - 9) + "/";
  parse_one(state, input);
}
void BM_Message_ManyLabels(benchmark::State& state) {
  static const std::string input = "https://" + repeat("\xC3\xBC.", kMessage - 9) + "/";
  parse_one(state, input);
}
void BM_Message_LongPunycodeLabel(benchmark::State& state) {
  static const std::string input = "https://xn--" + repeat("a", kMessage - 13) + "/";
  parse_one(state, input);
}

BENCHMARK(BM_Host_Ascii);
BENCHMARK(BM_Host_International);
BENCHMARK(BM_Host_Punycode);
BENCHMARK(BM_Message_AsciiHosts);
BENCHMARK(BM_Message_InternationalHosts);
BENCHMARK(BM_Message_PunycodeHosts);
BENCHMARK(BM_Message_OneLongLabel);
BENCHMARK(BM_Message_ManyLabels);
BENCHMARK(BM_Message_LongPunycodeLabel);

}  // namespace
}  // namespace vandrel::url

BENCHMARK_MAIN();
