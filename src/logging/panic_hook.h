#pragma once

#include <string>

#include "base/panic/panic.h"
#include "logging/log_bridge.h"

namespace vandrel::logging {

// "panicked at <file>:<line>:<column>", then ":\n" and the payload when it is a text; without a
// known location (an exception that is not a panic) "panicked" alone stands before them.
std::string native_panic_message(const panic::PanicInfo& info);

// The panic hook's body, on the panicking thread: records the panic as an ERROR "native_panic"
// through DIAGNOSTICS_LOGGER when it is set, flushes (at most 2 seconds), and then, always and
// last, runs `previous` with the same information.
void log_native_panic(const panic::PanicHook& previous, const panic::PanicInfo& info);
// The same through a given logger; null stands for one that is not ready.
void log_native_panic(const panic::PanicHook& previous, const panic::PanicInfo& info,
                      DiagnosticsLogBridge* logger);

// The consuming form of the hook: runs log_native_panic, then releases `previous`.
void panic_hook_entry(panic::PanicHook previous, const panic::PanicInfo& info);

// The hook that init_diagnostics_log installs, holding `previous` for its whole life.
panic::PanicHook make_native_panic_hook(panic::PanicHook previous);

}  // namespace vandrel::logging
