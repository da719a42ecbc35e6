#pragma once

#include <optional>
#include <string_view>

#include "shell/app.h"

namespace vandrel::logging {

inline constexpr std::string_view kRecordDiagnosticCommand = "record_diagnostic";
inline constexpr std::string_view kRecordArgument = "record";
// The refusal of a call whose window is not a web-view window.
inline constexpr std::string_view kNotAWebviewWindow = "the caller is not a web-view window";

// The application's IPC command handler: serves record_diagnostic (one page event into the
// diagnostics log, replied with null) and no other command. Never blocks, never throws. Main
// thread.
std::optional<shell::InvokeReply> record_diagnostic(const shell::App& app,
                                                    const shell::InvokeRequest& request);

}  // namespace vandrel::logging
