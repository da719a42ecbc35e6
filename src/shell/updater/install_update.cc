// The Linux install: the package is the new executable itself.
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "shell/updater/updater.h"

namespace vandrel::shell::updater {
namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__)
constexpr uint16_t kThisMachine = EM_X86_64;
constexpr char kThisMachineName[] = "x86-64";
#elif defined(__aarch64__)
constexpr uint16_t kThisMachine = EM_AARCH64;
constexpr char kThisMachineName[] = "AArch64";
#else
#error "no ELF machine for this architecture"
#endif

// mkostemp fills the six X with letters and digits.
constexpr std::string_view kTemporarySuffix = ".update-";
constexpr size_t kTemporaryRandomLength = 6;

std::string os_error(int error_number) { return std::generic_category().message(error_number); }

// The name of the temporary files an install of `target` writes: "." + name + ".update-XXXXXX".
std::string temporary_prefix(const fs::path& target) {
  std::string prefix = ".";
  prefix.append(target.filename().string()).append(kTemporarySuffix);
  return prefix;
}

bool is_temporary_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTemporaryRandomLength || !name.starts_with(prefix)) {
    return false;
  }
  for (char c : name.substr(prefix.size())) {
    bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alphanumeric) return false;
  }
  return true;
}

// A file installed as the program must be one the system can start here: an empty or foreign
// package, however well signed, would leave a program that no longer runs.
Result<void> check_executable_for_this_machine(const std::vector<uint8_t>& bytes) {
  const std::string refused =
      "the update package is not an ELF executable for " + std::string(kThisMachineName) + ": ";
  Elf64_Ehdr header;
  if (bytes.size() < sizeof header) {
    return fail(refused + "it has " + std::to_string(bytes.size()) +
                " bytes, fewer than an ELF header");
  }
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return fail(refused + "no ELF magic");
  if (header.e_ident[EI_CLASS] != ELFCLASS64) return fail(refused + "not a 64-bit ELF file");
  if (header.e_ident[EI_DATA] != ELFDATA2LSB) return fail(refused + "not little-endian");
  if (header.e_machine != kThisMachine) {
    return fail(refused + "it is for machine " + std::to_string(header.e_machine));
  }
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) {
    return fail(refused + "it is an ELF file of type " + std::to_string(header.e_type));
  }
  return {};
}

// The file at `target`, which must still be the running image: a package manager's rename or a
// deletion since the start would send the update to a file that nobody runs.
Result<struct stat> running_program_at(const fs::path& target, const std::string& running_image) {
  const std::string refused = "could not install the update as " + target.string() + ": ";
  struct stat running {};
  if (::stat(running_image.c_str(), &running) != 0) {
    return fail(refused + "cannot inspect the running program: " + os_error(errno));
  }
  struct stat at_target {};
  if (::stat(target.c_str(), &at_target) != 0) {
    return fail(refused + "the program is no longer there (" + os_error(errno) +
                "): it was moved or deleted since it started; nothing was written");
  }
  if (at_target.st_dev != running.st_dev || at_target.st_ino != running.st_ino) {
    return fail(refused +
                "it is no longer the running program: the file was replaced since the program "
                "started; nothing was written");
  }
  return at_target;
}

// What a kill during an earlier install left behind; only names of this installer's own
// pattern, only regular files.
void remove_stale_temporaries(const fs::path& directory, const fs::path& target) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), &::closedir);
  if (!listing) return;
  const std::string prefix = temporary_prefix(target);
  const int directory_fd = ::dirfd(listing.get());
  while (const dirent* entry = ::readdir(listing.get())) {
    if (!is_temporary_name(entry->d_name, prefix)) continue;
    struct stat info {};
    if (::fstatat(directory_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode)) ::unlinkat(directory_fd, entry->d_name, 0);
  }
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
  const UpdaterSettings& settings = *update.settings_;
  // The bytes normally come verified from download_update; checking again costs little and keeps
  // any other path from installing unsigned code.
  auto verified =
      verify_update_signature(bytes, update.signature_, settings.pubkey,
                              settings.require_signed_version ? update.offered_version_ : "");
  if (!verified) return std::unexpected(verified.error());
  if (auto executable = check_executable_for_this_machine(bytes); !executable) {
    return std::unexpected(executable.error());
  }

  if (settings.install_path.empty()) {
    return fail("could not install the update: the running program's path is not known");
  }
  const fs::path target = settings.install_path;
  auto program = running_program_at(target, settings.running_image);
  if (!program) return std::unexpected(program.error());

  fs::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  remove_stale_temporaries(directory, target);
  // In the target's directory, so that the rename stays on one file system and is atomic.
  std::string temporary = (directory / (temporary_prefix(target) + "XXXXXX")).string();
  auto failed = [&](const std::string& step, int error_number) {
    return fail("could not install the update as " + target.string() + ": " + step + ": " +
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
  // The program's own permission bits: who may run it stays as its owner set it.
  if (::fchmod(fd, program->st_mode & 07777) != 0) {
    return discard("cannot give the new executable the program's mode");
  }
  // The data must be on disk before the rename makes it the executable, or a crash could leave
  // an empty program behind.
  if (::fsync(fd) != 0) return discard("cannot sync the new executable");
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return discard("cannot close the new executable");
  // Writing took a while; the program may have been replaced meanwhile.
  if (auto still = running_program_at(target, settings.running_image); !still) {
    ::unlink(temporary.c_str());
    return std::unexpected(still.error());
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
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
