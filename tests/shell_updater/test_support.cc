/*
 * Gives the updater tests real tools: temporary folders, file and base64 helpers over libsodium,
 * minisign keys and signatures, openssl certificates, and two kinds of child process. The keys and
 * certificates are made by running the real programs through run_program, which uses spawn to send
 * the tool's output to a log and returns that log's text when the tool fails. ChildProcess keeps
 * pipes to a child's standard input and output and splits the output into lines against a
 * deadline. HttpsServer starts the Python server and waits until it writes the port it listens on.
 * ChildProcess and HttpsServer each end a child that still runs when they are destroyed.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

// The test process's environment, handed unchanged to every child it spawns.
extern char** environ;

namespace vandrel::shell::updater::testing {
namespace {

// Python and minisign are named by absolute path; openssl has no slash, so it is found only
// because spawn uses posix_spawnp, which searches PATH.
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kMinisign[] = "/usr/bin/minisign";
constexpr char kOpenssl[] = "openssl";
// Matches the "15 s" in the error text HttpsServer::start gives when the limit passes.
constexpr auto kServerStartLimit = std::chrono::seconds(15);

// A file that is missing or cannot be opened reads as an empty string, and HttpsServer::start
// depends on that while it waits for the port file to appear.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `argv` as exec takes it: pointers into the strings, ended by a null pointer.
std::vector<char*> exec_arguments(const std::vector<std::string>& argv) {
  // The pointers point into `argv`'s strings, so `argv` must stay alive and unchanged until the
  // exec call. The const_cast only fits the exec signature, which does not write through the
  // pointers.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  return args;
}

// Sends `signal` to the child and waits until it has ended.
void end_child(pid_t pid, int signal) {
  ::kill(pid, signal);
  // Only EINTR restarts the wait. Any other failure ends the loop, so a child that was already
  // reaped does not make it spin. Reaping the child here keeps it from being left as a zombie.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<pid_t> spawn(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so a tool that reads input gets end of file instead of
  // waiting on the test's own input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The log is opened for appending because several runs share one log file (minisign.log,
  // openssl.log). A failure text therefore also holds the output of earlier runs.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // This runs after the open of descriptor 1, so standard error goes into the same log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args = exec_arguments(argv);
  pid_t pid = -1;
  // posix_spawnp returns an error number and does not set errno, which is why `error` is passed to
  // strerror.
  int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail("cannot start " + argv[0] + ": " + std::strerror(error));
  return pid;
}

}  // namespace

// mkdtemp replaces the six X's in place and creates the folder with mode 0700. A test that lets
// another user reach its files must widen that mode itself. The tests cannot run without this
// folder, hence the abort.
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "vandrel-updater-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<uint8_t> read_bytes(const fs::path& file) {
  std::string text = read_text(file);
  return std::vector<uint8_t>(text.begin(), text.end());
}

void write_bytes(const fs::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

void write_bytes(const fs::path& file, const std::vector<uint8_t>& bytes) {
  write_bytes(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string to_base64(std::string_view bytes) {
  // sodium_init returns 1 when libsodium was already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) std::abort();
  // The encoded length counts the terminating NUL, so the buffer is one byte longer than the text.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

std::string from_base64(std::string_view text) {
  // The decoded bytes are never more than the text's length, so that length is enough for the
  // buffer. With no characters to ignore, any line feed or other character outside the alphabet
  // makes the decode fail, and the result is then empty.
  std::string bytes(text.size(), '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  bytes.resize(length);
  return bytes;
}

// A child that was killed by a signal, or that exits with a code other than zero, counts as a
// failure. The failure text is the program name followed by the whole log.
Result<void> run_program(const std::vector<std::string>& argv, const fs::path& log) {
  auto pid = spawn(argv, log);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("cannot wait for " + argv[0]);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(argv[0] + " failed:\n" + read_text(log));
  }
  return {};
}

Result<MinisignKey> make_minisign_key(const fs::path& directory, const std::string& name) {
  // The setting stays empty until minisign has written the public-key file it is read from.
  MinisignKey key{directory / (name + ".pub"), directory / (name + ".key"), {}};
  auto made = run_program(
      {kMinisign, "-G", "-W", "-f", "-p", key.public_file.string(), "-s", key.secret_file.string()},
      directory / "minisign.log");
  if (!made) return std::unexpected(made.error());
  // The whole public-key file is encoded, comment line included.
  key.setting = to_base64(read_text(key.public_file));
  return key;
}

Result<std::string> minisign_signature(const MinisignKey& key, const fs::path& file,
                                       const std::string& trusted_comment, bool legacy) {
  // The signature file is written next to the signed file, with the same name plus ".minisig".
  fs::path signature = file.string() + ".minisig";
  std::vector<std::string> argv = {kMinisign,
                                   "-S",
                                   "-W",
                                   "-s",
                                   key.secret_file.string(),
                                   "-m",
                                   file.string(),
                                   "-x",
                                   signature.string(),
                                   "-t",
                                   trusted_comment};
  // Legacy signatures are made only on request. Otherwise minisign makes the pre-hashed kind that
  // the first test case is named after.
  if (legacy) argv.push_back("-l");
  auto signed_file = run_program(argv, file.parent_path() / "minisign.log");
  if (!signed_file) return std::unexpected(signed_file.error());
  // The whole signature file is encoded: both comment lines and the signature lines.
  return to_base64(read_text(signature));
}

Result<TestCertificates> make_test_certificates(const fs::path& directory) {
  // The CA key, request and extension file are also left in `directory`, next to the three files
  // returned.
  TestCertificates made{directory / "ca.pem", directory / "server.pem", directory / "server.key"};
  fs::path ca_key = directory / "ca.key";
  fs::path request = directory / "server.csr";
  fs::path extensions = directory / "server.ext";
  fs::path log = directory / "openssl.log";
  // The server certificate names only the IP address 127.0.0.1. A request made to the name
  // localhost therefore fails the certificate check.
  write_bytes(extensions,
              "subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n"
              "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
  // The order is required. The first step makes the self-signed CA, the second makes the server
  // key and its request, and the third needs both to sign the request with the CA key. Every
  // certificate is valid for two days.
  const std::vector<std::vector<std::string>> steps = {
      {kOpenssl,
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       ca_key.string(),
       "-out",
       made.ca.string(),
       "-days",
       "2",
       "-subj",
       "/CN=vandrel updater test CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {kOpenssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", made.server_key.string(), "-out", request.string(), "-subj", "/CN=127.0.0.1"},
      {kOpenssl, "x509", "-req", "-in", request.string(), "-CA", made.ca.string(), "-CAkey",
       ca_key.string(), "-set_serial", "2", "-days", "2", "-extfile", extensions.string(), "-out",
       made.server_cert.string()},
  };
  // The first failing step stops the loop. Its failure text includes the output of earlier steps
  // as well, since all steps append to one log.
  for (const auto& step : steps) {
    if (auto ran = run_program(step, log); !ran) return std::unexpected(ran.error());
  }
  return made;
}

// Both pipes are closed before the kill, so the child's standard input reaches end of file.
// end_child then reaps the child. `pid_` is positive only while the child has not been reaped by
// wait.
ChildProcess::~ChildProcess() {
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
  if (pid_ > 0) end_child(pid_, SIGKILL);
}

Result<void> ChildProcess::start(const std::vector<std::string>& argv) {
  int to_child[2];
  int from_child[2];
  // All four pipe ends are close-on-exec. Children started later do not inherit them, so a child's
  // output can reach end of file even while another ChildProcess still runs. The child keeps only
  // the copies made by dup2, which do not carry the flag.
  if (::pipe2(to_child, O_CLOEXEC) != 0) return fail("cannot make a pipe");
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return fail("cannot make a pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::vector<char*> args = exec_arguments(argv);
  // posix_spawn does no PATH search, so `argv[0]` must be a path. Standard error is not redirected
  // and goes to the test's own.
  int error = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  // Both ends are stored even when spawning failed, so the destructor closes them.
  input_ = to_child[1];
  output_ = from_child[0];
  if (error != 0) {
    // A pid of -1 keeps the destructor from killing anything.
    pid_ = -1;
    return fail("cannot start " + argv[0] + ": " + std::strerror(error));
  }
  return {};
}

std::optional<std::string> ChildProcess::read_line(Deadline deadline) {
  for (;;) {
    // Lines already buffered are returned before the pipe is read again. A child that restarts
    // itself keeps the same standard output, so lines from before and after the restart arrive in
    // order.
    if (size_t end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    // The cast truncates, so less than one millisecond left counts as none.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{output_, POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    // After an interrupted poll, the time left is worked out again from the deadline.
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the lines. Text that has no line feed after it stays in the
    // buffer and is not returned.
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

bool ChildProcess::send(std::string_view bytes) {
  // A partial write counts as failure. The tests send only single bytes.
  return ::write(input_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::optional<int> ChildProcess::wait(Deadline deadline) {
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child still runs, so the loop polls every 5 ms until the child
    // ends or the deadline passes.
    pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    // A failure other than EINTR, such as the child having been reaped already, gives no exit code
    // and leaves `pid_` as it was.
    if (ended < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) {
      // A child that outlives the deadline is killed and reaped. Clearing `pid_` keeps the
      // destructor from killing it a second time.
      end_child(pid_, SIGKILL);
      pid_ = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

HttpsServer::~HttpsServer() {
  // SIGTERM lets the Python server stop by itself, and end_child waits for it.
  if (pid_ > 0) end_child(pid_, SIGTERM);
}

Result<void> HttpsServer::start(const fs::path& root, const TestCertificates& certificates,
                                const fs::path& work_dir) {
  // The port file and the log are kept in `work_dir`. The served tree under `root` therefore does
  // not contain them.
  fs::path port_file = work_dir / "server.port";
  fs::path log = work_dir / "server.log";
  auto pid = spawn({kPython, VANDREL_UPDATER_TEST_SERVER, "--root", root.string(), "--cert",
                    certificates.server_cert.string(), "--key", certificates.server_key.string(),
                    "--port-file", port_file.string()},
                   log);
  if (!pid) return std::unexpected(pid.error());
  pid_ = *pid;
  auto deadline = std::chrono::steady_clock::now() + kServerStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The file stays empty until the server writes the port it is listening on. Polling every 10
    // ms catches the port shortly after it appears.
    std::string port = read_text(port_file);
    if (!port.empty()) {
      port_ = static_cast<uint16_t>(std::stoi(port));
      return {};
    }
    int status = 0;
    // If the server exits before it writes a port, it is reaped here. The server's log becomes the
    // failure text, and `pid_` is cleared so the destructor does nothing.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return fail("the test HTTPS server ended:\n" + read_text(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fail("the test HTTPS server wrote no port within 15 s:\n" + read_text(log));
}

std::string HttpsServer::url(std::string_view path) const {
  // The host is always the IP address, the only name the test server certificate carries.
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

}  // namespace vandrel::shell::updater::testing
