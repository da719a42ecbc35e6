// A program that updates itself through the shell's updater service and then restarts the way
// the shell does, telling each step on standard output. Built twice: as the running version and
// as the release the test's feed offers.
//
//   restart_probe <feed URL> <CA bundle> <public key setting> [--pause]
//
// With --pause it waits for one byte on standard input between the download and the install.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/version/version.h"
#include "shell/app.h"
#include "shell/restart.h"
#include "shell/testing/test_backend.h"
#include "shell/updater_service.h"

#ifndef VANDREL_PROBE_VERSION
#error "VANDREL_PROBE_VERSION names the version this build of the probe reports"
#endif

namespace {

namespace shell = vandrel::shell;

// A restart that started the old program again would install and restart for ever.
constexpr char kRunsVariable[] = "VANDREL_RESTART_PROBE_RUNS";
constexpr int kMaxRuns = 3;
constexpr auto kLimit = std::chrono::seconds(20);

void report(const std::string& line) {
  std::string text = line + "\n";
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

int run(int argc, char** argv) {
  if (argc < 4) {
    report("usage: restart_probe <feed URL> <CA bundle> <public key setting> [--pause]");
    return 2;
  }
  const bool pause = argc > 4 && std::string_view(argv[4]) == "--pause";
  const char* runs_text = std::getenv(kRunsVariable);
  const int runs = (runs_text != nullptr ? std::atoi(runs_text) : 0) + 1;
  if (runs > kMaxRuns) {
    report("too many runs");
    return 3;
  }
  ::setenv(kRunsVariable, std::to_string(runs).c_str(), 1);
  report("started " VANDREL_PROBE_VERSION);

  shell::ApplicationContext context;
  context.shell_config.product_name = "vandrel";
  context.shell_config.version = VANDREL_PROBE_VERSION;
  context.package_identity.name = "vandrel";
  context.package_identity.version = *vandrel::version::parse_version(VANDREL_PROBE_VERSION);
  context.shell_config.plugins = {
      {"updater", {{"endpoints", {argv[1]}}, {"pubkey", argv[3]}, {"requireSignedVersion", true}}}};
  auto app = shell::Builder().build(std::make_shared<shell::testing::TestBackend>(), context);
  if (!app) {
    report("no application: " + app.error().text());
    return 1;
  }
  auto service = shell::make_shell_updater_service({.extra_ca_bundle = argv[2]});

  auto builder = service->new_updater_builder(*app);
  builder->set_timeout(kLimit);
  auto updater = builder->build_updater();
  if (!updater) {
    report("no updater: " + updater.error().text());
    return 1;
  }
  auto update = (*updater)->check_for_release();
  if (!update) {
    report("check failed: " + update.error().text());
    return 1;
  }
  if (!*update) {
    report("up to date");
    return 0;
  }
  report("offered " + (*update)->version());
  if (auto installable = service->check_installable(**update); !installable) {
    report("not installable: " + installable.error().text());
    return 0;
  }
  (*update)->set_timeout(kLimit);
  auto bytes = (*update)->download_update([](size_t, std::optional<uint64_t>) {}, [] {});
  if (!bytes) {
    report("download failed: " + bytes.error().text());
    return 1;
  }
  if (pause) {
    report("downloaded");
    char go = 0;
    if (::read(STDIN_FILENO, &go, 1) != 1) return 1;
  }
  auto installed = service->install_update(**update, std::move(*bytes));
  if (!installed) {
    report("install failed: " + installed.error().text());
    return 0;
  }
  report("installed");
  // What the shell's restart does once the event loop has ended.
  std::string error = shell::exec_self(shell::read_process_arguments());
  report("restart failed: " + error);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  shell::capture_executable_path();
  return run(argc, argv);
}
