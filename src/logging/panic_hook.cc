#include "logging/panic_hook.h"

#include <string>
#include <utility>

#include "logging/diagnostics_log.h"

namespace vandrel::logging {

std::string native_panic_message(const panic::PanicInfo& info) {
  // The same words as the report on standard error, less the thread's name.
  return panic::describe_panic(info);
}

void log_native_panic(const panic::PanicHook& previous, const panic::PanicInfo& info,
                      DiagnosticsLogBridge* logger) {
  if (logger) {
    enqueue_log_line(*logger,
                     build_log_line("ERROR", "native_panic", native_panic_message(info), nullptr));
    // The record must be on disk before the previous hook's report, which may end the process.
    flush_logs(logger->sender());
  }
  if (previous) previous(info);
}

void log_native_panic(const panic::PanicHook& previous, const panic::PanicInfo& info) {
  log_native_panic(previous, info, DIAGNOSTICS_LOGGER.get());
}

void panic_hook_entry(panic::PanicHook previous, const panic::PanicInfo& info) {
  log_native_panic(previous, info);
}

panic::PanicHook make_native_panic_hook(panic::PanicHook previous) {
  return [previous = std::move(previous)](const panic::PanicInfo& info) {
    log_native_panic(previous, info);
  };
}

}  // namespace vandrel::logging
