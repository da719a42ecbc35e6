#include "logging/log_record.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "base/time/time.h"
#include "base/utf8/utf8.h"
#include "config/product_version.h"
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
  if (utf8::find_invalid(text) == std::string_view::npos) return text;
  storage = utf8::replace_invalid(text);
  return storage;
}

// What is fixed for the life of a process: its id, and the record's members from "pid" up to the
// value of "time", as they stand in every line.
struct ProcessFields {
  int64_t pid;
  std::string tail;
};

std::atomic<const ProcessFields*> g_process_fields{nullptr};

const ProcessFields& process_fields() {
  if (const ProcessFields* fields = g_process_fields.load(std::memory_order_acquire))
    return *fields;
  // A forked child is another process with another id. Its earlier fields are left to leak: a
  // thread of the parent may have been reading them.
  static const bool watching_forks = ::pthread_atfork(nullptr, nullptr, [] {
                                       g_process_fields.store(nullptr, std::memory_order_release);
                                     }) == 0;
  (void)watching_forks;
  auto* fields = new ProcessFields{.pid = static_cast<int64_t>(::getpid()), .tail = {}};
  std::string& tail = fields->tail;
  tail.append(",\"pid\":").append(std::to_string(fields->pid));
  tail.append(",\"runtime\":").append(json::write_json_string(kRuntimeWord));
  tail.append(",\"runtime_arch\":").append(json::write_json_string(runtime_arch()));
  tail.append(",\"runtime_os\":").append(json::write_json_string(runtime_os()));
  tail.append(",\"service\":").append(json::write_json_string(kServiceName));
  tail.append(",\"time\":");
  const ProcessFields* expected = nullptr;
  if (!g_process_fields.compare_exchange_strong(expected, fields, std::memory_order_acq_rel)) {
    delete fields;  // another thread was first
    return *expected;
  }
  return *fields;
}

// The record's texts, ready to be stored: stamped, valid UTF-8, the message cut and scrubbed.
struct RecordTexts {
  std::string time;
  std::string level_storage;
  std::string event_storage;
  std::string_view level;
  std::string_view event;
  std::string message;

  RecordTexts(std::string_view level_text, std::string_view event_text,
              std::string_view message_text)
      // Stamped before the scrubbing, which can take a while on a long message.
      : time(time::format_rfc3339_utc(time::now_wall_time())) {
    level = valid_utf8(level_text, level_storage);
    event = valid_utf8(event_text, event_storage);
    // Only what the first cut can keep is checked and copied: a replacement never shortens the
    // text, and how a byte is replaced depends on at most the three bytes after it.
    std::string message_storage;
    message = scrub_log_message(
        valid_utf8(message_text.substr(0, kMaxMessageBytes + 1), message_storage));
  }
};

}  // namespace

int64_t process_id() { return process_fields().pid; }

LogRecord build_log_record(std::string_view level, std::string_view event, std::string_view message,
                           json::Value context) {
  RecordTexts texts(level, event, message);
  LogRecord record(json::Value::value_t::object);
  auto& fields = record.get_ref<json::Value::object_t&>();
  // Inserted in their sorted order, each at the end.
  auto add = [&fields](std::string_view key, json::Value value) {
    fields.emplace_hint(fields.end(), key, std::move(value));
  };
  add("app_version", config::product_version());
  add("context", std::move(context));
  add("level", texts.level);
  add("message", std::move(texts.message));
  add("msg", texts.event);
  add("pid", process_id());
  add("runtime", kRuntimeWord);
  add("runtime_arch", runtime_arch());
  add("runtime_os", runtime_os());
  add("service", kServiceName);
  add("time", std::move(texts.time));
  return record;
}

std::string build_log_line(std::string_view level, std::string_view event, std::string_view message,
                           const json::Value& context) {
  RecordTexts texts(level, event, message);
  std::string line;
  line.reserve(256 + texts.message.size());
  line.append("{\"app_version\":").append(json::write_json_string(config::product_version()));
  line.append(",\"context\":");
  json::write_json_compact(context, line);
  line.append(",\"level\":");
  json::write_json_string(texts.level, line);
  line.append(",\"message\":");
  json::write_json_string(texts.message, line);
  line.append(",\"msg\":");
  json::write_json_string(texts.event, line);
  line.append(process_fields().tail);
  json::write_json_string(texts.time, line);
  line.append("}\n");
  return line;
}

}  // namespace vandrel::logging
