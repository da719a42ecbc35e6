#include "base/log/log.h"

#include <atomic>

namespace vandrel::log {
namespace {

constexpr char kAlreadyInitialized[] =
    "attempted to set a logger after the logging system was already initialized";

// Read on every message from any thread, so plain atomics and no lock.
std::atomic<Sink*> g_sink{nullptr};
// Trace by default: until someone narrows it, the sink alone decides what it takes.
std::atomic<int> g_max_level{static_cast<int>(LevelFilter::kTrace)};

bool passes_max_level(Level level) {
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

// The sink the message goes to, or null when it is dropped before any formatting.
Sink* admitting_sink(Level level, std::string_view target) {
  if (!passes_max_level(level)) return nullptr;
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || !sink->accepts(level, target)) return nullptr;
  return sink;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
  }
  return "TRACE";
}

Result<void> install_global_logger(Sink* sink) {
  if (sink == nullptr) return fail("no logger given");
  Sink* expected = nullptr;
  if (!g_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel)) {
    return fail(kAlreadyInitialized);
  }
  return {};
}

void set_max_log_level(LevelFilter filter) {
  g_max_level.store(static_cast<int>(filter), std::memory_order_relaxed);
}

LevelFilter max_log_level() {
  return static_cast<LevelFilter>(g_max_level.load(std::memory_order_relaxed));
}

bool enabled(Level level, std::string_view target) {
  return admitting_sink(level, target) != nullptr;
}

void write(Level level, std::string_view target, const std::function<std::string()>& format) {
  if (Sink* sink = admitting_sink(level, target)) sink->forward(Message(level, target, format));
}

void write(Level level, std::string_view target, std::string_view text) {
  Sink* sink = admitting_sink(level, target);
  if (sink == nullptr) return;
  const std::function<std::string()> format = [text] { return std::string(text); };
  sink->forward(Message(level, target, format));
}

void flush() {
  if (Sink* sink = g_sink.load(std::memory_order_acquire)) sink->flush();
}

}  // namespace vandrel::log
