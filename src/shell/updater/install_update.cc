// The Linux install: the package is the new executable itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "shell/updater/updater.h"

namespace vandrel::shell::updater {
namespace {

namespace fs = std::filesystem;

std::string os_error(int error_number) { return std::generic_category().message(error_number); }

Result<fs::path> target_executable(const UpdaterSettings& settings) {
  if (!settings.install_path.empty()) return fs::path(settings.install_path);
  std::error_code error;
  fs::path running = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot find the running executable: " + error.message());
  return running;
}

bool write_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Result<void> install_update(const Update& update, std::vector<uint8_t> bytes) {
  if (!update.settings_) return fail("the update was not offered by an updater");
  // The bytes normally come verified from download_update; checking again costs little and keeps
  // any other path from installing unsigned code.
  auto verified = verify_update_signature(
      bytes, update.signature_, update.settings_->pubkey,
      update.settings_->require_signed_version ? update.offered_version_ : "");
  if (!verified) return std::unexpected(verified.error());

  auto target = target_executable(*update.settings_);
  if (!target) return std::unexpected(target.error());
  fs::path directory = target->parent_path();
  if (directory.empty()) directory = ".";
  // In the target's directory, so that the rename stays on one file system and is atomic.
  std::string temporary =
      (directory / ("." + target->filename().string() + ".update-XXXXXX")).string();
  auto failed = [&](const std::string& step, int error_number) {
    return fail("could not install the update as " + target->string() + ": " + step + ": " +
                os_error(error_number));
  };

  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return failed("cannot create a file in " + directory.string(), errno);
  auto discard = [&](const std::string& step) {
    int error_number = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return failed(step, error_number);
  };
  if (!write_all(fd, bytes)) return discard("cannot write the new executable");
  if (::fchmod(fd, 0755) != 0) return discard("cannot make the new executable executable");
  // The data must be on disk before the rename makes it the executable, or a crash could leave
  // an empty program behind.
  if (::fsync(fd) != 0) return discard("cannot sync the new executable");
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return discard("cannot close the new executable");
  if (::rename(temporary.c_str(), target->c_str()) != 0) {
    return discard("cannot replace the executable");
  }

  // Makes the rename itself durable; the new executable is in place even if this fails.
  int directory_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd >= 0) {
    ::fsync(directory_fd);
    ::close(directory_fd);
  }
  return {};
}

}  // namespace vandrel::shell::updater
