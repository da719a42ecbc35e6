#include "logging/log_record.h"

#include <unistd.h>

#include <string>
#include <utility>

#include "base/time/time.h"
#include "logging/message_scrubbing.h"

namespace vandrel::logging {

std::string_view runtime_os() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string_view runtime_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

namespace {

// Texts from the platform's libraries arrive unchecked. An invalid byte would end a URL or a
// credential match early and let the rest through, so the builder sees valid UTF-8 only.
std::string_view valid_utf8(std::string_view text, std::string& storage) {
  if (json::find_invalid_utf8(text) == std::string_view::npos) return text;
  storage = json::replace_invalid_utf8(text);
  return storage;
}

}  // namespace

LogRecord build_log_record(std::string_view level, std::string_view event, std::string_view message,
                           json::Value context) {
  // Stamped before the scrubbing, which can take a while on a long message.
  std::string time = time::format_rfc3339_utc(time::now_wall_time());
  std::string level_storage, event_storage, message_storage;
  level = valid_utf8(level, level_storage);
  event = valid_utf8(event, event_storage);
  message = valid_utf8(message, message_storage);
  LogRecord record(json::Value::value_t::object);
  auto& fields = record.get_ref<json::Value::object_t&>();
  // Inserted in their sorted order, each at the end.
  auto add = [&fields](std::string_view key, json::Value value) {
    fields.emplace_hint(fields.end(), key, std::move(value));
  };
  add("app_version", kAppVersion);
  add("context", std::move(context));
  add("level", level);
  add("message", scrub_log_message(message));
  add("msg", event);
  add("pid", static_cast<int64_t>(getpid()));
  add("runtime", kRuntimeWord);
  add("runtime_arch", runtime_arch());
  add("runtime_os", runtime_os());
  add("service", kServiceName);
  add("time", std::move(time));
  return record;
}

}  // namespace vandrel::logging
