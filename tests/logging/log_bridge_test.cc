/*
 * Tests DiagnosticsLogBridge, which decides by level and target whether a native log message is
 * admitted, turns admitted messages into JSON record lines on a log queue with the text scrubbed,
 * counts records a full queue refuses, and flushes by a round trip through the queue. Each test
 * makes its own queue with make_log_queue and gives its sender and dropped-record counter to the
 * bridge. BridgeProbe reads what the bridge enqueued from the receiving end. Each message carries
 * a formatting callback, and one test counts its calls to show that a rejected message is never
 * formatted.
 */
#include "logging/log_bridge.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/log/log.h"
#include "logging/log_queue.h"
#include "shell/log_targets.h"

namespace vandrel::logging {
namespace {

using json::Value;
using log::Level;

// A bridge over the test's own queue; what it enqueued is read back directly.
class BridgeProbe {
 public:
  // Members are built in declaration order, so queue_ exists before bridge_ takes its sender and
  // counter; swapping the two fields would give the bridge members that are not yet constructed.
  BridgeProbe() : queue_(make_log_queue()), bridge_(queue_.sender, queue_.dropped_records) {}

  DiagnosticsLogBridge& bridge() { return bridge_; }

  // The record the bridge put in the queue since the last call, if any.
  std::optional<Value> take() {
    // A marker behind whatever the bridge enqueued tells "nothing" from "not yet".
    EXPECT_FALSE(queue_.sender.try_send(LogMessage{LogMessage::Record{"marker"}}));
    std::optional<LogMessage> first = queue_.receiver.receive_blocking();
    const std::string& line = std::get<LogMessage::Record>(first->content).line;
    if (line == "marker") return std::nullopt;
    EXPECT_TRUE(line.ends_with("}\n")) << line;
    Value record = Value::parse(line);
    // Pops the marker so the queue is empty for the next call; a second record from the bridge
    // would show up here instead of the marker and fail the check.
    std::optional<LogMessage> marker = queue_.receiver.receive_blocking();
    EXPECT_EQ(std::get<LogMessage::Record>(marker->content).line, "marker");
    return record;
  }

 private:
  LogQueue queue_;
  DiagnosticsLogBridge bridge_;
};

TEST(DiagnosticsLogBridge, AdmitsAndWritesByLevelAndTarget) {
  struct Case {
    Level level;
    std::string target;
    std::string text;
    bool accepted;
    // Empty when the message is dropped.
    std::string expected_level;
    // Ordinary messages all get this event name; only the runtime target's exact reload text gets
    // another.
    std::string expected_event = "native_log";
  };
  const std::string runtime(shell::kRuntimeTarget);
  const std::string own = "vandrel_desktop";
  const std::string own_module = "vandrel_desktop::updater";
  const std::string glued = "vandrel_desktopx";
  const std::string short_prefix = "vandrel_deskto";
  const std::string other = "vandrel_shell::image";
  // ERROR and WARN pass from any target. INFO passes from the own target, its modules, the runtime
  // target and a longer name starting with the own target, but not from a shorter prefix or
  // another crate. DEBUG and TRACE from own and runtime targets are admitted, yet only the
  // runtime's exact "webview reloaded" is written, as WARN, at every level.
  const Case cases[] = {
      {Level::kError, own, "boom", true, "ERROR"},
      {Level::kError, runtime, "boom", true, "ERROR"},
      {Level::kError, other, "boom", true, "ERROR"},
      {Level::kWarn, own_module, "careful", true, "WARN"},
      {Level::kWarn, runtime, "careful", true, "WARN"},
      {Level::kWarn, other, "careful", true, "WARN"},
      {Level::kInfo, own, "hello", true, "INFO"},
      {Level::kInfo, own_module, "hello", true, "INFO"},
      {Level::kInfo, glued, "hello", true, "INFO"},
      {Level::kInfo, runtime, "hello", true, "INFO"},
      {Level::kInfo, short_prefix, "hello", false, ""},
      {Level::kInfo, other, "hello", false, ""},
      {Level::kDebug, own_module, "detail", true, ""},
      {Level::kDebug, runtime, "detail", true, ""},
      {Level::kDebug, other, "detail", false, ""},
      {Level::kTrace, own, "detail", true, ""},
      {Level::kTrace, other, "detail", false, ""},
      // The runtime layer's reload notice, at any level.
      {Level::kDebug, runtime, "webview reloaded", true, "WARN", "web_content_process_reloaded"},
      {Level::kTrace, runtime, "webview reloaded", true, "WARN", "web_content_process_reloaded"},
      {Level::kInfo, runtime, "webview reloaded", true, "WARN", "web_content_process_reloaded"},
      {Level::kError, runtime, "webview reloaded", true, "WARN", "web_content_process_reloaded"},
      // The same text elsewhere, or not exactly the same, is an ordinary message.
      {Level::kDebug, own, "webview reloaded", true, ""},
      {Level::kWarn, own, "webview reloaded", true, "WARN"},
      {Level::kDebug, runtime, "Webview reloaded", true, ""},
      {Level::kInfo, runtime, "webview reloaded ", true, "INFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(log::level_name(c.level)) + " " + c.target + " \"" + c.text + "\"");
    BridgeProbe probe;
    EXPECT_EQ(probe.bridge().accepts(c.level, c.target), c.accepted);

    int formatted = 0;
    std::function<std::string()> format = [&] {
      ++formatted;
      return c.text;
    };
    probe.bridge().forward_record(log::Message(c.level, c.target, format));
    std::optional<Value> record = probe.take();
    if (c.expected_level.empty()) {
      // gtest evaluates the streamed value only when the expectation fails, and that happens only
      // when record holds a value, so the dereference never touches an empty optional.
      EXPECT_FALSE(record.has_value()) << *record;
      // A message outside the admitted targets is not even formatted.
      if (!c.accepted) {
        // Only rejected cases assert zero calls; for admitted but unwritten DEBUG and TRACE
        // messages the count is not checked.
        EXPECT_EQ(formatted, 0);
      }
      continue;
    }
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ((*record)["level"], c.expected_level);
    EXPECT_EQ((*record)["msg"], c.expected_event);
    EXPECT_EQ((*record)["message"], c.text);
    EXPECT_EQ((*record)["context"], Value({{"target", c.target}}));
  }
}

// Only the formatted text is scrubbed: the URL loses its user info and query, and "token=abc"
// becomes "[redacted]". A target that looks like a secret still lands verbatim in context.
TEST(DiagnosticsLogBridge, ScrubsTheTextButNotTheTarget) {
  BridgeProbe probe;
  std::function<std::string()> format = [] {
    return std::string("updater_menu_failed: https://u:p@h/x?k=1 token=abc");
  };
  probe.bridge().forward_record(log::Message(Level::kError, "password=hunter2", format));
  std::optional<Value> record = probe.take();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["message"], "updater_menu_failed: https://h/x [redacted]");
  EXPECT_EQ((*record)["context"], Value({{"target", "password=hunter2"}}));
}

// With room for one message and no reader, the first record fills the queue and the next two are
// refused, so three sends give a count of 2.
TEST(DiagnosticsLogBridge, AFullQueueDropsAndCounts) {
  LogQueue queue = make_log_queue(1);
  DiagnosticsLogBridge bridge(queue.sender, queue.dropped_records);
  std::function<std::string()> format = [] { return std::string("x"); };
  for (int i = 0; i < 3; ++i) bridge.forward_record(log::Message(Level::kWarn, "any", format));
  EXPECT_EQ(queue.dropped_records->load(), 2u);
}

TEST(DiagnosticsLogBridge, FlushesThroughItsQueue) {
  LogQueue queue = make_log_queue();
  DiagnosticsLogBridge bridge(queue.sender, queue.dropped_records);
  std::thread writer([&] {
    std::optional<LogMessage> message = queue.receiver.receive_blocking();
    ASSERT_TRUE(message.has_value());
    // This thread plays the writer: the bridge's flush blocks until a FlushAck comes back on the
    // reply channel carried by the Flush message.
    auto* flush = std::get_if<LogMessage::Flush>(&message->content);
    ASSERT_NE(flush, nullptr);
    EXPECT_TRUE(flush->reply.send(FlushAck{}));
  });
  bridge.flush();  // returns once acknowledged
  writer.join();
}

}  // namespace
}  // namespace vandrel::logging
