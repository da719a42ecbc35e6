#include "logging/diagnostics_log.h"

#include <signal.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/home/home.h"
#include "base/log/log.h"
#include "base/panic/panic.h"
#include "logging/log_directory.h"
#include "logging/log_writer.h"
#include "logging/log_writer_thread.h"
#include "logging/panic_hook.h"

namespace vandrel::logging {

DiagnosticsLoggerCell DIAGNOSTICS_LOGGER;

bool DiagnosticsLoggerCell::set(DiagnosticsLogBridge bridge) {
  auto owned = std::make_unique<DiagnosticsLogBridge>(std::move(bridge));
  DiagnosticsLogBridge* expected = nullptr;
  if (!bridge_.compare_exchange_strong(expected, owned.get(), std::memory_order_acq_rel))
    return false;
  // Kept until the process ends: the facade holds it as its sink.
  owned.release();
  return true;
}

bool diagnostics_logger_ready() { return DIAGNOSTICS_LOGGER.get() != nullptr; }

namespace {

void write_past_file_size_limit(int) {}

}  // namespace

Result<std::filesystem::path> locate_home_directory() {
  if (auto home = home::user_home_directory()) return *std::move(home);
  return fail(std::string(kNoHomeDirectory));
}

Result<void> init_diagnostics_log() {
  // A write past the file-size limit must fail with EFBIG, which the writer reports once, instead
  // of ending the process. Caught rather than ignored: an ignored signal would stay ignored in
  // every program the shell starts, a caught one is reset there.
  struct sigaction action = {};
  action.sa_handler = write_past_file_size_limit;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGXFSZ, &action, nullptr);

  auto home = locate_home_directory();
  if (!home) return std::unexpected(home.error());

  auto directory = open_private_log_directory(*home);
  if (!directory) return std::unexpected(directory.error());

  LogQueue queue = make_log_queue();
  auto writer = std::make_shared<LogWriter>(*std::move(directory), std::move(queue.receiver),
                                            queue.dropped_records);
  if (auto opened = writer->open_log_file(); !opened) return opened;

  // The thread is never joined: DIAGNOSTICS_LOGGER keeps the queue open until the process ends.
  auto thread = panic::start_thread<bool>(
      panic::ThreadOptions{.name = std::string(kWriterThreadName), .stack_size = 0},
      [writer = std::move(writer)] {
        run_log_writer(std::move(*writer));
        return true;
      });
  if (!thread) return std::unexpected(thread.error());

  if (!DIAGNOSTICS_LOGGER.set(
          DiagnosticsLogBridge(std::move(queue.sender), std::move(queue.dropped_records))))
    return fail(std::string(kAlreadyInitialized));

  if (auto installed = log::install_global_logger(DIAGNOSTICS_LOGGER.get()); !installed)
    return installed;
  log::set_max_log_level(log::LevelFilter::kDebug);

  panic::install_panic_hook(make_native_panic_hook(panic::take_panic_hook()));

  emit_log_record("INFO", "app_started", "", nullptr);
  return {};
}

void emit_log_record(std::string_view level, std::string_view event, std::string_view message,
                     json::Value context) {
  DiagnosticsLogBridge* logger = DIAGNOSTICS_LOGGER.get();
  if (logger == nullptr) return;
  // The line is written here, on the producer's thread, without building the record's object.
  enqueue_log_line(*logger, build_log_line(level, event, message, context));
}

void log_update_installed(json::Value context) {
  emit_log_record("INFO", "desktop_update_installed", "", std::move(context));
}

void flush_logs() {
  if (DiagnosticsLogBridge* logger = DIAGNOSTICS_LOGGER.get()) flush_logs(logger->sender());
}

}  // namespace vandrel::logging
