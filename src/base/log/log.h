#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace vandrel::log {

enum class Level { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

// The global maximum level: messages above it are dropped before the sink sees them.
enum class LevelFilter { kOff = 0, kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// One message: a level, a target and a text that is formatted only when asked for.
class Message {
 public:
  Message(Level level, std::string_view target, const std::function<std::string()>& format)
      : level_(level), target_(target), format_(format) {}

  Level level() const { return level_; }
  std::string_view target() const { return target_; }
  std::string text() const { return format_(); }

 private:
  Level level_;
  std::string_view target_;
  const std::function<std::string()>& format_;
};

// The process-wide receiver of admitted messages. Called from any thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool accepts(Level level, std::string_view target) const = 0;
  virtual void forward(const Message& message) = 0;
  virtual void flush() = 0;
};

// Installs the one sink of the process; it must live until the process ends. A second install
// is refused. Before any install, messages are discarded.
Result<void> install_global_logger(Sink* sink);

// The global maximum level starts at kTrace, so that until it is narrowed the sink alone decides.
void set_max_log_level(LevelFilter filter);
LevelFilter max_log_level();

// Whether a message of this level and target would reach the sink.
bool enabled(Level level, std::string_view target);

// Writes one message; `format` runs only when the message is admitted.
void write(Level level, std::string_view target, const std::function<std::string()>& format);
void write(Level level, std::string_view target, std::string_view text);

inline void error(std::string_view target, std::string_view text) {
  write(Level::kError, target, text);
}
inline void warn(std::string_view target, std::string_view text) {
  write(Level::kWarn, target, text);
}
inline void info(std::string_view target, std::string_view text) {
  write(Level::kInfo, target, text);
}
inline void debug(std::string_view target, std::string_view text) {
  write(Level::kDebug, target, text);
}

// Asks the sink, if any, to flush.
void flush();

}  // namespace vandrel::log
