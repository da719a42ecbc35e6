#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

// Real tools for the updater tests: temporary folders, openssl certificates, minisign keys and
// signatures, and the local HTTPS server.
namespace vandrel::shell::updater::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<uint8_t> read_bytes(const fs::path& file);
void write_bytes(const fs::path& file, std::string_view bytes);
void write_bytes(const fs::path& file, const std::vector<uint8_t>& bytes);

std::string to_base64(std::string_view bytes);
std::string from_base64(std::string_view text);  // empty when it is not base64

// Runs a program with the given arguments, its output into `log`; fails with the log's text.
Result<void> run_program(const std::vector<std::string>& argv, const fs::path& log);

struct MinisignKey {
  fs::path public_file;
  fs::path secret_file;
  std::string setting;  // the public-key file as base64 text, as the updater settings hold it
};

Result<MinisignKey> make_minisign_key(const fs::path& directory, const std::string& name);

// The signature file of `file` as base64 text, as a release feed carries it.
Result<std::string> minisign_signature(const MinisignKey& key, const fs::path& file,
                                       const std::string& trusted_comment, bool legacy = false);

// A self-signed CA and a server certificate for 127.0.0.1 signed by it.
struct TestCertificates {
  fs::path ca;
  fs::path server_cert;
  fs::path server_key;
};
Result<TestCertificates> make_test_certificates(const fs::path& directory);

// A child process with its standard input and output on pipes, its standard error the test's;
// killed by the destructor while it still runs.
class ChildProcess {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  Result<void> start(const std::vector<std::string>& argv);
  // Its next line of output without the line feed; none at the end of its output or once
  // `deadline` has passed.
  std::optional<std::string> read_line(Deadline deadline);
  bool send(std::string_view bytes);
  // Its exit code once it ended; none when it was killed by a signal, or outlived `deadline` and
  // was killed then.
  std::optional<int> wait(Deadline deadline);

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
};

// https_server.py as a child process serving `root`; stopped by the destructor.
class HttpsServer {
 public:
  HttpsServer() = default;
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  Result<void> start(const fs::path& root, const TestCertificates& certificates,
                     const fs::path& work_dir);
  uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>/" followed by `path`.
  std::string url(std::string_view path) const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace vandrel::shell::updater::testing
