#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error/error.h"
#include "shell/updater_service.h"

namespace vandrel::desktop::test {

// A release feed that is never reached: the update check fails at once, without a network.
class UnreachableFeed final : public shell::UpdaterService {
 public:
  std::unique_ptr<shell::AppUpdaterBuilder> new_updater_builder(const shell::App&) override {
    return std::make_unique<Builder>();
  }
  Result<void> check_installable(shell::OfferedUpdate&) override {
    return fail("no installs in tests");
  }
  Result<void> install_update(shell::OfferedUpdate&, std::vector<uint8_t>) override {
    return fail("no installs in tests");
  }

 private:
  class Builder final : public shell::AppUpdaterBuilder {
   public:
    void set_timeout(std::chrono::milliseconds) override {}
    Result<std::unique_ptr<shell::AppUpdater>> build_updater() override {
      return fail("no release feed in tests");
    }
  };
};

}  // namespace vandrel::desktop::test
