#pragma once

#include <cstddef>

// What the UI process and the web-process extension say to each other. Both sides are built
// from this one header; the build id in the initialization data makes sure they are the same
// build.

namespace vandrel::shell::gtk::page_ipc {

// The extension's initialization data: its build id (the SHA-256 of the extension file, in
// lower-case hex) and every page already set up, as the setup message gave it: page id, whether
// it is an application page, its main frame's scripts (those of the page's own world, then those
// of worlds of their own) and its IPC pages. A web process that starts for such a page (after its
// first process crashed) knows it before its first document.
inline constexpr char kInitializationType[] = "(sa(tbasa(ss)as))";

// UI -> page, before the page loads: whether it is an application page, the scripts of its
// main frame, in order: those of the page's own world, then those of worlds of their own (world
// name, script), which run first; and its IPC pages: the origins ("https://app.example.test") and
// whole schemes ("vandrel-start:") whose documents some capability covers in the page's window.
// Only a document of an application page among its IPC pages gets the IPC global. Answered with
// kSetupReplyType: the extension's build id.
inline constexpr char kSetupMessage[] = "vandrel.page-setup";
inline constexpr char kSetupType[] = "(basa(ss)as)";
inline constexpr char kSetupReplyType[] = "(s)";

// UI -> page, whenever the capabilities change: the page's IPC pages anew, for the documents
// that begin afterwards. Not answered.
inline constexpr char kPagesMessage[] = "vandrel.ipc-pages";
inline constexpr char kPagesType[] = "(as)";

// Page -> view, whenever an application page's main frame has a new current document (a new one
// began, or one came back from the page cache): page id, the document's id (random, never
// reused) and its URL without the fragment, or "" when it has no IPC global. Calls are then
// served only for that document. Not answered.
inline constexpr char kDocumentMessage[] = "vandrel.document";
inline constexpr char kDocumentType[] = "(tts)";

// Page -> view, one IPC call: page id, the id of the document that made it, command, arguments
// as JSON. Answered with kCallReplyType: true and the reply's JSON, or false and the error text.
inline constexpr char kCallMessage[] = "vandrel.call";
inline constexpr char kCallType[] = "(ttss)";
inline constexpr char kCallReplyType[] = "(bs)";

// The page's IPC global, defined in the main frame of application pages only.
inline constexpr char kGlobalName[] = "__VANDREL_IPC__";

// A call's command and arguments together; larger calls are refused on both sides.
inline constexpr size_t kMaxCallBytes = 1024 * 1024;
inline constexpr char kCallTooLarge[] = "the IPC call exceeds 1048576 bytes";

// A document whose URL, without its fragment, is longer has no IPC global: the UI process keeps
// and parses each document's URL once, and no page makes it keep more.
inline constexpr size_t kMaxDocumentUrlBytes = 1024 * 1024;

}  // namespace vandrel::shell::gtk::page_ipc
