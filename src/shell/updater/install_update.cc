// The Linux install: the package is the new executable itself.
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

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

// Another shell of the same program writes its 35 MB and syncs them meanwhile; far longer means
// it hangs, and this install gives up instead of hanging with it.
constexpr auto kLockWait = std::chrono::seconds(60);
constexpr auto kLockPoll = std::chrono::milliseconds(20);

std::string os_error(int error_number) { return std::generic_category().message(error_number); }

// A descriptor closed when it goes out of scope; closing also releases a flock taken on it.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; the close's own result, or 0 when nothing was open.
  int reset() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

 private:
  int fd_;
};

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

fs::path directory_of(const fs::path& target) {
  fs::path directory = target.parent_path();
  return directory.empty() ? fs::path(".") : directory;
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

std::string refused_text(const fs::path& target) {
  return "could not install the update as " + target.string() + ": ";
}

// What is at the program's path compared with the running image.
struct ProgramAtTarget {
  struct stat info {};
  bool replaced = false;  // a file is there, but not the running image
};

// The file at `target`, which must still be the running image: a package manager's rename or a
// deletion since the start would send the update to a file that nobody runs.
Result<ProgramAtTarget> program_at(const fs::path& target, const std::string& running_image) {
  struct stat running {};
  if (::stat(running_image.c_str(), &running) != 0) {
    return fail(refused_text(target) + "cannot inspect the running program: " + os_error(errno));
  }
  ProgramAtTarget found;
  if (::stat(target.c_str(), &found.info) != 0) {
    return fail(refused_text(target) + "the program is no longer there (" + os_error(errno) +
                "): it was moved or deleted since it started; nothing was written");
  }
  found.replaced = found.info.st_dev != running.st_dev || found.info.st_ino != running.st_ino;
  return found;
}

Error replaced_error(const fs::path& target) {
  return Error(refused_text(target) +
               "it is no longer the running program: the file was replaced since the program "
               "started; nothing was written");
}

// The mode the new file keeps is the program's: one its owner may not run would install a
// program that cannot start.
Result<void> check_owner_may_run(const fs::path& target, mode_t mode) {
  if ((mode & S_IXUSR) != 0) return {};
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  return fail(refused_text(target) + "its mode " + octal +
              " would not let its owner run the new program; nothing was written");
}

// Everything an install needs but the package: a program at a known path in a folder this
// process may write, with a mode its owner may run unless it is no longer the running one.
Result<ProgramAtTarget> check_target(const UpdaterSettings& settings) {
  if (settings.install_path.empty()) {
    return fail("could not install the update: the running program's path is not known");
  }
  const fs::path target = settings.install_path;
  auto program = program_at(target, settings.running_image);
  if (!program) return std::unexpected(program.error());
  if (auto runnable = check_owner_may_run(target, program->info.st_mode);
      !runnable && !program->replaced) {
    return std::unexpected(runnable.error());
  }
  const fs::path directory = directory_of(target);
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return fail(refused_text(target) + "cannot write the folder " + directory.string() + ": " +
                os_error(errno));
  }
  return program;
}

// Whether the file at `path` holds exactly `bytes`.
bool holds_exactly(const fs::path& path, const std::vector<uint8_t>& bytes) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<uint64_t>(info.st_size) != bytes.size()) {
    return false;
  }
  std::vector<uint8_t> chunk(1 << 20);
  size_t compared = 0;
  while (compared < bytes.size()) {
    ssize_t n = ::read(fd.get(), chunk.data(), std::min(chunk.size(), bytes.size() - compared));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || std::memcmp(chunk.data(), bytes.data() + compared, static_cast<size_t>(n)) != 0)
      return false;
    compared += static_cast<size_t>(n);
  }
  return true;
}

enum class Locked { kYes, kBusy, kUnsupported };

// An exclusive flock on `fd`, waited for until `deadline` (none: not waited for).
Locked lock_exclusive(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Locked::kYes;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Locked::kUnsupported;
    if (!deadline || std::chrono::steady_clock::now() >= *deadline) return Locked::kBusy;
    std::this_thread::sleep_for(kLockPoll);
  }
}

// What a kill during an earlier install left behind: only names of this installer's own pattern,
// only regular files, and only those no live install holds its lock on.
void remove_stale_temporaries(int directory_fd, const fs::path& target) {
  // A descriptor of its own: the listing owns and closes it, and the caller's lock stays.
  const int listing_fd = ::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), &::closedir);
  if (!listing) {
    ::close(listing_fd);
    return;
  }
  const std::string prefix = temporary_prefix(target);
  while (const dirent* entry = ::readdir(listing.get())) {
    if (!is_temporary_name(entry->d_name, prefix)) continue;
    Descriptor file(::openat(directory_fd, entry->d_name,
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    if (lock_exclusive(file.get(), std::nullopt) == Locked::kBusy) continue;
    // Still the file that was opened and checked, not one a rename put there meanwhile.
    struct stat named {};
    if (::fstatat(directory_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
      continue;
    }
    ::unlinkat(directory_fd, entry->d_name, 0);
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

Result<void> check_installable(const Update& update) {
  if (!update.settings_) return fail("the update was not offered by an updater");
  // A program replaced meanwhile is left to the install, which can tell whether it is this
  // package already.
  auto program = check_target(*update.settings_);
  if (!program) return std::unexpected(program.error());
  return {};
}

void remove_stale_install_files(const std::string& install_path) {
  if (install_path.empty()) return;
  const fs::path target = install_path;
  Descriptor directory(::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return;
  // An install running now removes them itself, once it holds the folder.
  if (lock_exclusive(directory.get(), std::nullopt) == Locked::kBusy) return;
  remove_stale_temporaries(directory.get(), target);
}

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
  if (auto ready = check_target(settings); !ready) return std::unexpected(ready.error());
  const fs::path target = settings.install_path;
  const fs::path directory = directory_of(target);

  // One install at a time into the folder, among the shells of this program: a second one that
  // waited finds the program already replaced. Where the file system has no flock on folders,
  // the temporaries' own locks still keep each install's file from the others.
  Descriptor directory_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory_fd) {
    return fail(refused_text(target) + "cannot open the folder " + directory.string() + ": " +
                os_error(errno));
  }
  if (lock_exclusive(directory_fd.get(), std::chrono::steady_clock::now() + kLockWait) ==
      Locked::kBusy) {
    return fail(refused_text(target) + "another install into " + directory.string() +
                " has not finished; nothing was written");
  }

  auto program = check_target(settings);
  if (!program) return std::unexpected(program.error());
  if (program->replaced) {
    // Another shell of this program installed this very package meanwhile: restarting runs it.
    if (check_owner_may_run(target, program->info.st_mode) && holds_exactly(target, bytes))
      return {};
    return std::unexpected(replaced_error(target));
  }

  remove_stale_temporaries(directory_fd.get(), target);
  // In the target's directory, so that the rename stays on one file system and is atomic.
  std::string temporary = (directory / (temporary_prefix(target) + "XXXXXX")).string();
  auto failed = [&](const std::string& step, int error_number) {
    return fail(refused_text(target) + step + ": " + os_error(error_number));
  };

  Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return failed("cannot create a file in " + directory.string(), errno);
  // Marks the file as this live install's until it is closed, renamed or not: a clean-up that
  // cannot take the lock leaves the file alone.
  lock_exclusive(fd.get(), std::nullopt);
  auto discard = [&](const std::string& step) {
    int error_number = errno;
    ::unlink(temporary.c_str());
    fd.reset();
    return failed(step, error_number);
  };
  if (!write_all(fd.get(), bytes)) return discard("cannot write the new executable");
  // The program's own permission bits: who may run it stays as its owner set it.
  if (::fchmod(fd.get(), program->info.st_mode & 07777) != 0) {
    return discard("cannot give the new executable the program's mode");
  }
  // The data must be on disk before the rename makes it the executable, or a crash could leave
  // an empty program behind.
  if (::fsync(fd.get()) != 0) return discard("cannot sync the new executable");
  // Writing took a while; the program may have been replaced meanwhile.
  auto still = check_target(settings);
  if (!still || still->replaced) {
    ::unlink(temporary.c_str());
    return std::unexpected(still ? replaced_error(target) : still.error());
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return discard("cannot replace the executable");
  }
  fd.reset();

  // Makes the rename itself durable; the new executable is in place even if this fails.
  ::fsync(directory_fd.get());
  return {};
}

}  // namespace vandrel::shell::updater
