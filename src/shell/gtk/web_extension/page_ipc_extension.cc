// The web-process extension: it alone knows which page and which frame a script runs in, so it
// decides what each document gets. The main frame of an application page gets its window's
// scripts, before the page's own scripts, and the IPC global when some capability covers the
// document there; any other page (a pop-up) gets only its own window's scripts and a policy that
// keeps its document off the network, and loads nothing remote; frames below the main frame get
// nothing. Scripts of a world of their own run in that world, which it makes under the world's
// name. The UI process hears of each new current document of an application page, and a call
// carries the page and the document that made it: only the current document's calls are served,
// each judged by that document. Runs on the web process's main thread only; it never waits for
// the UI process.

#include <dlfcn.h>
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/web_extension/page_ipc_protocol.h"

namespace vandrel::shell::gtk::page_ipc {
namespace {

constexpr char kScriptUri[] = "vandrel-initialization-script";
constexpr char kBadCommand[] = "invoke: the command must be a string";
constexpr char kBadCommandName[] = "invoke: the command name holds a NUL or a lone surrogate";
constexpr char kDocumentGone[] = "invoke: the document that made this call is gone";
constexpr char kBadArguments[] = "invoke: the arguments cannot be written as JSON";
constexpr char kPageGone[] = "invoke: the page is gone";
constexpr char kBadReply[] = "invoke: the reply could not be read";
constexpr char kTooManyCalls[] = "invoke: 64 calls of this page are already waiting for replies";

// The UI process holds every call it has not answered yet: a page that calls without waiting
// must not make it hold without end (64 calls of the largest size are 64 MiB).
constexpr size_t kMaxCallsInFlight = 64;

// A pop-up's document loads nothing from the network, frames included: the UI process cannot
// tell a sub-frame's navigation from the pop-up's own, which it hands to the system browser.
// Given before the opener can touch the document, as a policy that nothing in it can lift;
// inline scripts and styles, and data: and blob: content, stay as they were. Its first document
// begins before its setup comes, so a page that is not known yet counts as a pop-up when a page
// opened it. The document is still empty then: the head that the policy needs is made for it
// and taken away again, and the parser builds the page as it would have. Called with whether the
// page is known to be a pop-up.
constexpr char kPopupPolicyScript[] = R"(((popup) => {
  if (!popup && !window.opener) return;
  const made = !document.documentElement;
  if (made) {
    const root = document.createElement("html");
    root.append(document.createElement("head"), document.createElement("body"));
    document.append(root);
  }
  if (!document.head) return;
  const policy = document.createElement("meta");
  policy.httpEquiv = "Content-Security-Policy";
  policy.content = "default-src 'unsafe-inline' 'unsafe-eval' data: blob:";
  document.head.append(policy);
  policy.remove();
  if (made) document.documentElement.remove();
}))";

// One document of a page's main frame that got the IPC global, as its window object was made.
struct Document {
  uint64_t page_id = 0;
  uint64_t id = 0;
  std::string url;  // without its fragment
};

struct WorldScript {
  std::string world;
  std::string script;
};

struct PageState {
  bool application = false;
  bool set_up = false;
  std::vector<std::string> scripts;
  std::vector<WorldScript> world_scripts;
  std::vector<std::string> ipc_pages;
  size_t calls_in_flight = 0;
  uint64_t current_document = 0;      // the one the UI process was told of last
  WebKitFrame* main_frame = nullptr;  // weak: as its window objects are made
  // The main frame's current document, while its scripts have not run: a pop-up's first
  // document begins before its scripts can arrive.
  WebKitFrame* waiting = nullptr;
};

struct Extension {
  WebKitWebExtension* extension = nullptr;
  std::string build_id;
  std::map<uint64_t, PageState> pages;
  // By name, for the life of the process: the UI process evaluates in a world by its name, and
  // the engine takes the world of that name made here.
  std::map<std::string, WebKitScriptWorld*> worlds;
};

Extension* self = nullptr;  // lives as long as the web process

struct PendingCall {
  std::shared_ptr<const Document> document;
  JSCValue* resolve = nullptr;
  JSCValue* reject = nullptr;
  ~PendingCall() {
    g_clear_object(&resolve);
    g_clear_object(&reject);
  }
};

void run_script(JSCContext* context, const std::string& script) {
  JSCValue* result = jsc_context_evaluate_with_source_uri(
      context, script.c_str(), static_cast<gssize>(script.size()), kScriptUri, 1);
  g_clear_object(&result);
  // One failing script leaves the next ones their turn.
  jsc_context_clear_exception(context);
}

WebKitScriptWorld* world_named(const std::string& name) {
  auto [found, added] = self->worlds.try_emplace(name, nullptr);
  if (added) found->second = webkit_script_world_new_with_name(name.c_str());
  return found->second;
}

// Made as soon as a page names them, before anything can evaluate in a world of that name.
void make_worlds(const PageState& state) {
  for (const auto& script : state.world_scripts) world_named(script.world);
}

// The scripts of a page's main frame: first those of their own worlds, so that the listeners
// they add come before any of the page's world, then those of the page's world.
void run_scripts(WebKitFrame* frame, const PageState& state) {
  for (const auto& [world, script] : state.world_scripts) {
    JSCContext* own = webkit_frame_get_js_context_for_script_world(frame, world_named(world));
    run_script(own, script);
    g_object_unref(own);
  }
  JSCContext* context = webkit_frame_get_js_context(frame);
  for (const auto& script : state.scripts) run_script(context, script);
  g_object_unref(context);
}

// The "as" and "a(ss)" parts of a page's setup.
void read_scripts(PageState& state, GVariantIter* scripts, GVariantIter* world_scripts) {
  state.scripts.clear();
  const char* script = nullptr;
  while (g_variant_iter_next(scripts, "&s", &script)) state.scripts.emplace_back(script);
  state.world_scripts.clear();
  const char* world = nullptr;
  while (g_variant_iter_next(world_scripts, "(&s&s)", &world, &script))
    state.world_scripts.push_back({world, script});
  make_worlds(state);
}

void settle(PendingCall& call, bool fulfilled, JSCValue* value) {
  JSCValue* settle_with = fulfilled ? call.resolve : call.reject;
  if (settle_with == nullptr) return;
  JSCValue* result = jsc_value_function_call(settle_with, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  g_clear_object(&result);
}

void reject_with_text(PendingCall& call, const char* text) {
  if (call.reject == nullptr) return;
  JSCValue* reason = jsc_value_new_string(jsc_value_get_context(call.reject), text);
  settle(call, false, reason);
  g_object_unref(reason);
}

void take_settlers(JSCValue* resolve, JSCValue* reject, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  call->resolve = JSC_VALUE(g_object_ref(resolve));
  call->reject = JSC_VALUE(g_object_ref(reject));
}

// Random, so that no document of another web process for the same page (after a crash, or a
// process swap) has the id of one the UI process serves.
uint64_t new_document_id() {
  uint64_t id = 0;
  while (id == 0) id = (static_cast<uint64_t>(g_random_int()) << 32) | g_random_int();
  return id;
}

// Whether the document with this serialised URL is among `pages`: its scheme ("vandrel-start:")
// or its origin, scheme "://" and the authority without user info, as the engine serialises it
// ("https://app.example.test", with ":port" only where it is not the default).
bool among_ipc_pages(const std::vector<std::string>& pages, const std::string& url) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos) return false;
  const std::string scheme = url.substr(0, colon + 1);
  std::string origin;
  if (url.compare(colon, 3, "://") == 0) {
    const size_t start = colon + 3;
    std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
    if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (!authority.empty()) origin = url.substr(0, colon) + "://" + authority;
  }
  for (const auto& page : pages) {
    if (page == scheme || (!origin.empty() && page == origin)) return true;
  }
  return false;
}

// Tells the UI process which document of the page is current from now on; `url` is empty for a
// document without the IPC global.
void tell_current_document(WebKitWebPage* page, PageState& state, uint64_t document,
                           const std::string& url) {
  state.current_document = document;
  GVariant* parameters =
      g_variant_new(kDocumentType, webkit_web_page_get_id(page), document, url.c_str());
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kDocumentMessage, parameters),
                                       nullptr, nullptr, nullptr);
}

// Whether the function called belongs to the page's current document: the engine calls it with
// its own realm's context, and the main frame's current document has its own. A document back
// from the page cache is current again; one that was left is not.
bool is_current_document(const PageState& state) {
  if (state.main_frame == nullptr) return false;
  JSCContext* current = webkit_frame_get_js_context(state.main_frame);
  const bool same = current != nullptr && current == jsc_context_get_current();
  g_clear_object(&current);
  return same;
}

void follow_main_frame(PageState& state, WebKitFrame* frame) {
  if (state.main_frame == frame) return;
  if (state.main_frame != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(state.main_frame),
                                 reinterpret_cast<gpointer*>(&state.main_frame));
  state.main_frame = frame;
  if (frame != nullptr)
    g_object_add_weak_pointer(G_OBJECT(frame), reinterpret_cast<gpointer*>(&state.main_frame));
}

// The command's text, exactly: empty when it holds a NUL or a lone surrogate, where the engine's
// conversion would end the name early and serve what comes before.
std::optional<std::string> command_name(JSCValue* command) {
  GBytes* bytes = jsc_value_to_string_as_bytes(command);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data != nullptr ? data : "", data != nullptr ? size : 0);
  g_bytes_unref(bytes);
  JSCValue* length = jsc_value_object_get_property(command, "length");
  const int32_t units = jsc_value_is_number(length) ? jsc_value_to_int32(length) : -1;
  g_object_unref(length);
  // UTF-16 units of the UTF-8 text: a four-byte sequence is a pair, every other lead byte one.
  int64_t counted = 0;
  for (unsigned char byte : text) {
    if (byte == 0) return std::nullopt;
    if ((byte & 0xC0) != 0x80) counted += byte >= 0xF0 ? 2 : 1;
  }
  if (counted != units) return std::nullopt;
  return text;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  if (auto state = self->pages.find(call->document->page_id);
      state != self->pages.end() && state->second.calls_in_flight > 0)
    --state->second.calls_in_flight;
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (reply == nullptr) {
    reject_with_text(*call, error != nullptr ? error->message : kPageGone);
    g_clear_error(&error);
    return;
  }
  GVariant* parameters = webkit_user_message_get_parameters(reply);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kCallReplyType))) {
    reject_with_text(*call, kBadReply);
    g_object_unref(reply);
    return;
  }
  gboolean ok = FALSE;
  const char* text = nullptr;
  g_variant_get(parameters, "(b&s)", &ok, &text);
  if (!ok) {
    reject_with_text(*call, text);
  } else {
    // The engine's own JSON reader: the page's JSON.parse may have been replaced.
    JSCContext* context = jsc_value_get_context(call->resolve);
    JSCValue* value = jsc_value_new_from_json(context, text);
    if (value == nullptr || jsc_context_get_exception(context) != nullptr) {
      jsc_context_clear_exception(context);
      reject_with_text(*call, kBadReply);
    } else {
      settle(*call, true, value);
    }
    g_clear_object(&value);
  }
  g_object_unref(reply);
}

// invoke(command, args): a promise of the reply. The engine's own promise and JSON writer, so
// that a page that replaces Promise or JSON.stringify changes nothing here.
JSCValue* invoke(GPtrArray* arguments, gpointer data) {
  const auto& document = *static_cast<std::shared_ptr<const Document>*>(data);
  JSCContext* context = jsc_context_get_current();
  WebKitWebPage* page = webkit_web_extension_get_page(self->extension, document->page_id);
  auto state = self->pages.find(document->page_id);
  // Thrown, not a rejected promise: the realm of a document that was left runs no reactions, so
  // its promise would never settle for the caller.
  if (page != nullptr && state != self->pages.end() && !is_current_document(state->second)) {
    jsc_context_throw(context, kDocumentGone);
    return jsc_value_new_undefined(context);
  }
  auto call = std::make_unique<PendingCall>();
  call->document = document;
  JSCValue* promise = jsc_value_new_promise(context, take_settlers, call.get());

  JSCValue* command = arguments->len > 0 ? JSC_VALUE(arguments->pdata[0]) : nullptr;
  if (command == nullptr || !jsc_value_is_string(command)) {
    reject_with_text(*call, kBadCommand);
    return promise;
  }
  std::optional<std::string> name = command_name(command);
  // What costs nothing comes first: a call that would be refused writes no JSON.
  const char* refusal = !name                                                ? kBadCommandName
                        : page == nullptr || state == self->pages.end()      ? kPageGone
                        : name->size() > kMaxCallBytes                       ? kCallTooLarge
                        : state->second.calls_in_flight >= kMaxCallsInFlight ? kTooManyCalls
                                                                             : nullptr;
  if (refusal != nullptr) {
    reject_with_text(*call, refusal);
    return promise;
  }
  std::string json = "{}";
  JSCValue* args = arguments->len > 1 ? JSC_VALUE(arguments->pdata[1]) : nullptr;
  if (args != nullptr && !jsc_value_is_undefined(args)) {
    char* written = jsc_value_to_json(args, 0);
    if (written == nullptr || jsc_context_get_exception(context) != nullptr) {
      jsc_context_clear_exception(context);
      g_free(written);
      reject_with_text(*call, kBadArguments);
      return promise;
    }
    json = written;
    g_free(written);
  }
  if (name->size() + json.size() > kMaxCallBytes) {
    reject_with_text(*call, kCallTooLarge);
    return promise;
  }
  // Back from the page cache: the UI process still serves the document that followed it.
  if (state->second.current_document != document->id)
    tell_current_document(page, state->second, document->id, document->url);
  ++state->second.calls_in_flight;
  GVariant* parameters =
      g_variant_new(kCallType, document->page_id, document->id, name->c_str(), json.c_str());
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kCallMessage, parameters),
                                       nullptr, on_reply, call.release());
  return promise;
}

void release_document(gpointer data) { delete static_cast<std::shared_ptr<const Document>*>(data); }

void define_ipc_global(JSCContext* context, std::shared_ptr<const Document> document) {
  JSCValue* function = jsc_value_new_function_variadic(
      context, "invoke", G_CALLBACK(invoke),
      new std::shared_ptr<const Document>(std::move(document)), release_document, JSC_TYPE_VALUE);
  JSCValue* global = jsc_value_new_object(context, nullptr, nullptr);
  // Neither writable nor configurable: the page cannot swap either for its own.
  jsc_value_object_define_property_data(global, "invoke", JSC_VALUE_PROPERTY_ENUMERABLE, function);
  JSCValue* window = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(window, kGlobalName, JSC_VALUE_PROPERTY_ENUMERABLE, global);
  g_object_unref(window);
  g_object_unref(global);
  g_object_unref(function);
}

void forget_page(gpointer page_id_pointer, GObject*) {
  const uint64_t page_id = *static_cast<uint64_t*>(page_id_pointer);
  delete static_cast<uint64_t*>(page_id_pointer);
  auto found = self->pages.find(page_id);
  if (found == self->pages.end()) return;
  g_clear_object(&found->second.waiting);
  follow_main_frame(found->second, nullptr);
  self->pages.erase(found);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const uint64_t page_id = webkit_web_page_get_id(page);
  PageState& state = self->pages[page_id];
  g_clear_object(&state.waiting);
  follow_main_frame(state, frame);

  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (state.application) {
    auto document = std::make_shared<Document>();
    document->page_id = page_id;
    document->id = new_document_id();
    const char* uri = webkit_frame_get_uri(frame);
    std::string url = uri != nullptr ? uri : "";
    url.erase(std::min(url.find('#'), url.size()));
    // A document that could call nothing gets nothing to call.
    const bool ipc = url.size() <= kMaxDocumentUrlBytes && among_ipc_pages(state.ipc_pages, url);
    tell_current_document(page, state, document->id, ipc ? url : std::string());
    if (ipc) {
      document->url = std::move(url);
      define_ipc_global(context, std::move(document));
    }
  } else {
    run_script(context, std::string(kPopupPolicyScript) + (state.set_up ? "(true);" : "(false);"));
  }
  g_object_unref(context);
  if (state.set_up) {
    run_scripts(frame, state);
  } else {
    state.waiting = WEBKIT_FRAME(g_object_ref(frame));
  }
}

std::vector<std::string> read_texts(GVariantIter* texts) {
  std::vector<std::string> read;
  const char* text = nullptr;
  while (g_variant_iter_next(texts, "&s", &text)) read.emplace_back(text);
  g_variant_iter_free(texts);
  return read;
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (g_strcmp0(name, kPagesMessage) == 0) {
    if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE(kPagesType))) {
      GVariantIter* pages = nullptr;
      g_variant_get(parameters, "(as)", &pages);
      self->pages[webkit_web_page_get_id(page)].ipc_pages = read_texts(pages);
    }
    return TRUE;
  }
  if (g_strcmp0(name, kSetupMessage) != 0) return FALSE;
  if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE(kSetupType))) {
    PageState& state = self->pages[webkit_web_page_get_id(page)];
    gboolean application = FALSE;
    GVariantIter* scripts = nullptr;
    GVariantIter* world_scripts = nullptr;
    GVariantIter* pages = nullptr;
    g_variant_get(parameters, "(basa(ss)as)", &application, &scripts, &world_scripts, &pages);
    state.application = state.application || application;
    read_scripts(state, scripts, world_scripts);
    g_variant_iter_free(scripts);
    g_variant_iter_free(world_scripts);
    state.ipc_pages = read_texts(pages);
    state.set_up = true;
    // Only a pop-up's document can have begun before its scripts came (an application page
    // loads after this message); its scripts then run at once, and it never gets the IPC global.
    if (state.waiting != nullptr && !state.application) run_scripts(state.waiting, state);
    g_clear_object(&state.waiting);
  }
  webkit_user_message_send_reply(
      message, webkit_user_message_new(kSetupMessage,
                                       g_variant_new(kSetupReplyType, self->build_id.c_str())));
  return TRUE;
}

bool is_application_page(uint64_t page_id) {
  auto found = self->pages.find(page_id);
  return found != self->pages.end() && found->second.application;
}

// A pop-up never shows remote content. Its navigations are refused by the UI process, but what
// its opener writes into it (an image, a style sheet, a script) would load without asking: such
// requests end here, before they leave the engine. An application page registers before its
// first load, so nothing of its own is caught.
gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*,
                         gpointer) {
  if (is_application_page(webkit_web_page_get_id(page))) return FALSE;
  const char* uri = webkit_uri_request_get_uri(request);
  char* scheme = uri != nullptr ? g_uri_parse_scheme(uri) : nullptr;
  const bool remote = scheme != nullptr && (g_ascii_strcasecmp(scheme, "http") == 0 ||
                                            g_ascii_strcasecmp(scheme, "https") == 0);
  g_free(scheme);
  return remote ? TRUE : FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  g_object_weak_ref(G_OBJECT(page), forget_page, new uint64_t(webkit_web_page_get_id(page)));
}

// The SHA-256 of this extension's own file: the build id the UI process compares.
std::string own_build_id() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&own_build_id), &info) == 0 || info.dli_fname == nullptr)
    return {};
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(info.dli_fname, &contents, &length, nullptr)) return {};
  gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256,
                                              reinterpret_cast<const guchar*>(contents), length);
  std::string id = digest != nullptr ? digest : "";
  g_free(digest);
  g_free(contents);
  return id;
}

}  // namespace
}  // namespace vandrel::shell::gtk::page_ipc

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, GVariant* data) {
  using namespace vandrel::shell::gtk::page_ipc;
  const char* expected = nullptr;
  GVariantIter* pages = nullptr;
  if (data == nullptr || !g_variant_is_of_type(data, G_VARIANT_TYPE(kInitializationType))) {
    g_warning("vandrel page IPC: no initialization data; pages get no IPC");
    return;
  }
  g_variant_get(data, "(&sa(tbasa(ss)as))", &expected, &pages);
  std::string build_id = own_build_id();
  if (build_id.empty() || build_id != expected) {
    g_variant_iter_free(pages);
    g_warning("vandrel page IPC: the extension is not of the running build; pages get no IPC");
    return;
  }
  self = new Extension;
  self->extension = extension;
  self->build_id = std::move(build_id);
  guint64 page_id = 0;
  gboolean application = FALSE;
  GVariantIter* scripts = nullptr;
  GVariantIter* world_scripts = nullptr;
  GVariantIter* ipc_pages = nullptr;
  while (g_variant_iter_next(pages, "(tbasa(ss)as)", &page_id, &application, &scripts,
                             &world_scripts, &ipc_pages)) {
    PageState& state = self->pages[page_id];
    state.application = application;
    read_scripts(state, scripts, world_scripts);
    g_variant_iter_free(scripts);
    g_variant_iter_free(world_scripts);
    state.ipc_pages = read_texts(ipc_pages);
    state.set_up = true;
  }
  g_variant_iter_free(pages);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
