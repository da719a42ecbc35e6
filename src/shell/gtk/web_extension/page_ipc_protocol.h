#pragma once

#include <cstddef>

// What the UI process and the web-process extension say to each other. Both sides are built
// from this one header; the build id in the initialization data makes sure they are the same
// build.

namespace vandrel::shell::gtk::page_ipc {

// The extension's initialization data: its build id (the SHA-256 of the extension file, in
// lower-case hex) and every page already set up, as the setup message gave it: page id, whether
// it is an application page, and its main frame's scripts. A web process that starts for such a
// page (after its first process crashed) knows it before its first document.
inline constexpr char kInitializationType[] = "(sa(tbasa(ss)))";

// UI -> page, before the page loads: whether it is an application page and the scripts of its
// main frame, in order: those of the page's own world, then those of worlds of their own (world
// name, script), which run first. Answered with kSetupReplyType: the extension's build id.
inline constexpr char kSetupMessage[] = "vandrel.page-setup";
inline constexpr char kSetupType[] = "(basa(ss))";
inline constexpr char kSetupReplyType[] = "(s)";

// Page -> view, one IPC call: page id, document URL (both captured when that document's window
// object was made), command, arguments as JSON. Answered with kCallReplyType:
// true and the reply's JSON, or false and the error text.
inline constexpr char kCallMessage[] = "vandrel.call";
inline constexpr char kCallType[] = "(tsss)";
inline constexpr char kCallReplyType[] = "(bs)";

// The page's IPC global, defined in the main frame of application pages only.
inline constexpr char kGlobalName[] = "__VANDREL_IPC__";

// A call's command and arguments together; larger calls are refused on both sides.
inline constexpr size_t kMaxCallBytes = 1024 * 1024;
inline constexpr char kCallTooLarge[] = "the IPC call exceeds 1048576 bytes";

}  // namespace vandrel::shell::gtk::page_ipc
