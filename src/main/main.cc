#include <string>
#include <utility>

#include "base/panic/panic.h"
#include "main/desktop_main.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/restart.h"

namespace {

constexpr char kBackendFailure[] = "could not initialize vandrel: ";

}  // namespace

int main() {
  vandrel::shell::capture_executable_path();
  return vandrel::panic::run_main([]() -> int {
    // The platform comes first: the main thread becomes its UI thread.
    auto backend = vandrel::shell::gtk::create_gtk_backend();
    if (!backend) vandrel::panic::panic(kBackendFailure + backend.error().text());
    vandrel::desktop::desktop_main(std::move(*backend));
  });
}
