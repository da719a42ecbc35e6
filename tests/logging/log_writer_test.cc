#include "logging/log_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log_test_support.h"
#include "logging/log_record.h"

namespace vandrel::logging {
namespace {

using json::Value;
using Record = json::Value;
using testing::archive_file;
using testing::FileSizeLimit;
using testing::line_length;
using testing::live_file;
using testing::read_file;
using testing::record_with_line_length;
using testing::TempDir;
using testing::write_file;

// A live file of `size` bytes that ends with a whole line.
void set_size(const std::filesystem::path& path, uint64_t size) {
  write_file(path, "");
  std::filesystem::resize_file(path, size - 1);
  std::ofstream(path, std::ios::binary | std::ios::app) << '\n';
}

LogWriter opened_writer(const std::filesystem::path& directory, LogFileLimits limits = {}) {
  LogWriter writer(directory, {}, nullptr, limits);
  auto opened = writer.open_log_file();
  EXPECT_TRUE(opened) << opened.error().text();
  return writer;
}

TEST(LogWriter, WritesOneEscapedCompactLinePerRecord) {
  struct Case {
    const char* name;
    Value record;
    std::string line;
  };
  const Case cases[] = {
      {"keys sorted, numbers in decimal, no spaces",
       {{"b", 1}, {"a", Value::array({true, nullptr, -3})}, {"c", {{"y", 2.5}, {"x", "s"}}}},
       R"({"a":[true,null,-3],"b":1,"c":{"x":"s","y":2.5}})"
       "\n"},
      {"quotes, backslashes and the named controls",
       {{"m", "q\"b\\n\nr\rt\tb\bf\f"}},
       R"({"m":"q\"b\\n\nr\rt\tb\bf\f"})"
       "\n"},
      {"other controls as \\u00xx in lower case",
       {{"m", std::string("\x01\x1f\x00\x7f", 4)}},
       "{\"m\":\"\\u0001\\u001f\\u0000\x7f\"}\n"},
      {"the slash and non-ASCII unchanged",
       {{"m", "a/b \u00e9\u20ac\U0001F600"}},
       "{\"m\":\"a/b \u00e9\u20ac\U0001F600\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogWriter writer = opened_writer(dir.path());
    ASSERT_TRUE(writer.write_record(c.record));
    EXPECT_EQ(read_file(live_file(dir.path())), c.line);
    EXPECT_EQ(writer.current_size(), c.line.size());
  }
}

TEST(LogWriter, KeepsARecordWithLineBreaksOnOneLine) {
  TempDir dir;
  LogWriter writer = opened_writer(dir.path());
  ASSERT_TRUE(writer.write_record(
      build_log_record("ERROR", "native_panic", "first\nsecond\r\n", {{"k", "a\nb"}})));
  ASSERT_TRUE(writer.write_record(build_log_record("INFO", "app_exited", "", nullptr)));
  auto records = testing::read_records(live_file(dir.path()));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["message"], "first\nsecond\r\n");
  EXPECT_EQ(records[0]["context"]["k"], "a\nb");
  EXPECT_EQ(records[1]["msg"], "app_exited");
}

TEST(LogWriter, OpenAppendsToAnExistingFileAndCountsItsLength) {
  TempDir dir;
  write_file(live_file(dir.path()), "earlier line\n");
  LogWriter writer = opened_writer(dir.path());
  EXPECT_EQ(writer.current_size(), 13u);
  Value record = {{"m", 1}};
  ASSERT_TRUE(writer.write_record(record));
  EXPECT_EQ(read_file(live_file(dir.path())), "earlier line\n{\"m\":1}\n");
  EXPECT_EQ(writer.current_size(), 21u);
}

TEST(LogWriter, CreatesTheLiveFileWithMode0600) {
  TempDir dir;
  mode_t old_mask = ::umask(0);
  LogWriter writer = opened_writer(dir.path());
  ::umask(old_mask);
  struct stat status;
  ASSERT_EQ(::stat(live_file(dir.path()).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(LogWriter, OpenFailureLeavesTheWriterAsItWas) {
  TempDir dir;
  LogWriter writer(dir.path() / "missing", {}, nullptr);
  auto opened = writer.open_log_file();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "No such file or directory (os error 2)");
  EXPECT_FALSE(writer.has_file());
  auto written = writer.write_record(Value{{"m", 1}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "desktop log file is unavailable");
  EXPECT_TRUE(writer.sync_file());
}

// Every line of the file, the cut piece included, as text.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::string content = read_file(path);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(content.substr(start, end - start));
  if (start < content.size()) lines.push_back(content.substr(start) + " <no line feed>");
  return lines;
}

TEST(LogWriter, ARecordAfterACutLineStartsOnAFreshLine) {
  const std::string whole = "{\"msg\":\"earlier\"}\n";
  const std::string cut = "{\"app_version\":\"0.1.4\",\"context\":nu";
  struct Case {
    const char* name;
    std::string before;  // the live file when the writer opens it
    // The file-size limit during the first write, as bytes past the file's length; none if absent.
    std::optional<uint64_t> room;
    std::vector<std::string> lines;  // after the first record and a second one
  };
  const Record first = {{"msg", "first"}};
  const Record second = {{"msg", "second"}};
  const Case cases[] = {
      {"a piece left by a killed process",
       whole + cut,
       std::nullopt,
       {R"({"msg":"earlier"})", cut, R"({"msg":"first"})", R"({"msg":"second"})"}},
      {"the piece is the whole file",
       cut,
       std::nullopt,
       {cut, R"({"msg":"first"})", R"({"msg":"second"})"}},
      {"a file that ends with a line feed gains no empty line",
       whole,
       std::nullopt,
       {R"({"msg":"earlier"})", R"({"msg":"first"})", R"({"msg":"second"})"}},
      {"an empty file", "", std::nullopt, {R"({"msg":"first"})", R"({"msg":"second"})"}},
      {"a write the size limit cuts short",
       whole,
       5,
       {R"({"msg":"earlier"})", R"({"msg)", R"({"msg":"second"})"}},
      {"a write the size limit refuses whole",
       whole,
       0,
       {R"({"msg":"earlier"})", R"({"msg":"second"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(live_file(dir.path()), c.before);
    LogWriter writer = opened_writer(dir.path());
    EXPECT_EQ(writer.current_size(), c.before.size());
    if (c.room) {
      FileSizeLimit limit(c.before.size() + *c.room);
      auto written = writer.write_record(first);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().text(), "File too large (os error 27)");
    } else {
      ASSERT_TRUE(writer.write_record(first));
    }
    EXPECT_EQ(writer.current_size(), std::filesystem::file_size(live_file(dir.path())));
    ASSERT_TRUE(writer.write_record(second));
    EXPECT_EQ(lines_of(live_file(dir.path())), c.lines);
    EXPECT_EQ(writer.current_size(), std::filesystem::file_size(live_file(dir.path())));
  }
}

TEST(LogWriter, ACutLineBeforeARotationEndsTheArchiveWithALineFeed) {
  TempDir dir;
  write_file(live_file(dir.path()), "{\"msg\":\"earlier\"}\n{\"cut");
  LogWriter writer = opened_writer(dir.path(), LogFileLimits{.max_bytes = 40, .max_archives = 5});
  ASSERT_TRUE(writer.write_record(record_with_line_length(30)));
  EXPECT_EQ(read_file(archive_file(dir.path(), 1)), "{\"msg\":\"earlier\"}\n{\"cut\n");
  EXPECT_EQ(read_file(live_file(dir.path())),
            json::write_json_compact(record_with_line_length(30)) + "\n");
  EXPECT_EQ(writer.current_size(), 30u);
}

TEST(LogWriter, RefusesWhatIsNotARegularFileAtTheLivePath) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& live)> make;
    std::string error;
  };
  const Case cases[] = {
      {"a symlink to a file is not followed",
       [](const std::filesystem::path& live) {
         write_file(live.parent_path() / "elsewhere", "kept\n");
         std::filesystem::create_symlink(live.parent_path() / "elsewhere", live);
       },
       "Too many levels of symbolic links (os error 40)"},
      {"a symlink to a device",
       [](const std::filesystem::path& live) {
         std::filesystem::create_symlink("/dev/full", live);
       },
       "Too many levels of symbolic links (os error 40)"},
      {"a FIFO neither blocks nor is taken",
       [](const std::filesystem::path& live) { ASSERT_EQ(::mkfifo(live.c_str(), 0600), 0); },
       "desktop log file is not a regular file"},
      {"a directory",
       [](const std::filesystem::path& live) { std::filesystem::create_directory(live); },
       "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(live_file(dir.path()));
    // Opened on a thread of its own, so that an open that blocks fails the test instead of
    // hanging it.
    auto outcome = std::make_shared<std::promise<std::string>>();
    std::future<std::string> error = outcome->get_future();
    std::thread([directory = dir.path(), outcome] {
      LogWriter writer(directory, {}, nullptr);
      auto opened = writer.open_log_file();
      outcome->set_value(opened ? "opened" : opened.error().text());
    }).detach();
    ASSERT_EQ(error.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(error.get(), c.error);
    if (std::filesystem::exists(dir.path() / "elsewhere")) {
      EXPECT_EQ(read_file(dir.path() / "elsewhere"), "kept\n");
    }
  }
}

TEST(LogWriter, RotatesAnExistingFileThatTheFirstLineWouldTakePastTheLimit) {
  TempDir dir;
  set_size(live_file(dir.path()), 10'485'700);
  LogWriter writer = opened_writer(dir.path());
  Value record = record_with_line_length(100);
  ASSERT_TRUE(writer.write_record(record));
  EXPECT_EQ(std::filesystem::file_size(archive_file(dir.path(), 1)), 10'485'700u);
  EXPECT_EQ(read_file(live_file(dir.path())), json::write_json_compact(record) + "\n");
  EXPECT_EQ(writer.current_size(), 100u);
}

TEST(LogWriter, FillsTheFileToExactlyTheLimitAndRotatesOnTheNextLine) {
  TempDir dir;
  Value record = record_with_line_length(300);
  set_size(live_file(dir.path()), kMaxLogBytes - 300);
  LogWriter writer = opened_writer(dir.path());
  ASSERT_TRUE(writer.write_record(record));
  EXPECT_EQ(std::filesystem::file_size(live_file(dir.path())), kMaxLogBytes);
  EXPECT_FALSE(std::filesystem::exists(archive_file(dir.path(), 1)));

  Value small = record_with_line_length(9);
  ASSERT_TRUE(writer.write_record(small));
  EXPECT_EQ(std::filesystem::file_size(archive_file(dir.path(), 1)), kMaxLogBytes);
  EXPECT_EQ(read_file(live_file(dir.path())), "{\"m\":\"\"}\n");
}

TEST(LogWriter, WritesALineLargerThanTheLimitWholeIntoAnEmptyFile) {
  TempDir dir;
  LogWriter writer = opened_writer(dir.path());
  Value big = {{"context", std::string(kMaxLogBytes + 1000, 'c')}};
  ASSERT_TRUE(writer.write_record(big));
  EXPECT_EQ(std::filesystem::file_size(live_file(dir.path())), line_length(big));
  EXPECT_FALSE(std::filesystem::exists(archive_file(dir.path(), 1)));

  ASSERT_TRUE(writer.write_record(Value{{"m", 2}}));
  EXPECT_EQ(std::filesystem::file_size(archive_file(dir.path(), 1)), line_length(big));
  EXPECT_EQ(read_file(live_file(dir.path())), "{\"m\":2}\n");
}

TEST(LogWriter, ShiftsTheArchivesOnRotation) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> before;  // suffix ("" for the live file) to content
    std::map<std::string, std::string> after;
  };
  const std::string next = "{\"m\":\"next\"}\n";
  const Case cases[] = {
      {"no archives: the live file becomes .1", {{"", "live\n"}}, {{"", next}, {".1", "live\n"}}},
      {"five archives: the oldest goes, the others move up",
       {{"", "live\n"}, {".1", "a1"}, {".2", "a2"}, {".3", "a3"}, {".4", "a4"}, {".5", "a5"}},
       {{"", next}, {".1", "live\n"}, {".2", "a1"}, {".3", "a2"}, {".4", "a3"}, {".5", "a4"}}},
      {"missing archives are skipped",
       {{"", "live\n"}, {".2", "a2"}, {".4", "a4"}},
       {{"", next}, {".1", "live\n"}, {".3", "a2"}, {".5", "a4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [suffix, content] : c.before)
      write_file(dir.path() / (log_file_name() + suffix), content);
    LogWriter writer = opened_writer(dir.path(), LogFileLimits{.max_bytes = 16, .max_archives = 5});
    ASSERT_TRUE(writer.write_record(Value{{"m", "next"}}));

    std::map<std::string, std::string> after;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::string name = entry.path().filename().string();
      ASSERT_TRUE(name.starts_with(log_file_name())) << name;
      after[name.substr(log_file_name().size())] = read_file(entry.path());
    }
    EXPECT_EQ(after, c.after);
  }
}

// What each file of the log holds, by suffix ("" for the live file); a folder shows as "<folder>".
std::map<std::string, std::string> log_files(const std::filesystem::path& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.starts_with(log_file_name())) << name;
    files[name.substr(log_file_name().size())] =
        entry.is_directory() ? "<folder>" : read_file(entry.path());
  }
  return files;
}

void make_obstacle(const std::filesystem::path& path) {
  std::filesystem::create_directory(path);
  write_file(path / "inside", "x");
}

// An archive that cannot be removed or replaced (here a folder that is not empty) stays; the
// rotation moves everything below it, and with no slot left the live file goes on past the limit.
// Nothing is lost but the archive that drops off the end.
TEST(LogWriter, ARotationRotatesWhatItCanAroundArchivesThatCannotBeRemoved) {
  struct Case {
    const char* name;
    std::vector<std::string> obstacles;  // suffixes
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;
  };
  const std::string next = "{\"m\":\"next\"}\n";
  const Case cases[] = {
      {"the oldest cannot go: the one below it takes its place",
       {".5"},
       {{"", "live\n"}, {".1", "a1"}, {".2", "a2"}, {".3", "a3"}, {".4", "a4"}},
       {{"", next},
        {".1", "live\n"},
        {".2", "a1"},
        {".3", "a2"},
        {".4", "a3"},
        {".5", "<folder>"}}},
      {"two at the top cannot go",
       {".4", ".5"},
       {{"", "live\n"}, {".1", "a1"}, {".2", "a2"}, {".3", "a3"}},
       {{"", next},
        {".1", "live\n"},
        {".2", "a1"},
        {".3", "a2"},
        {".4", "<folder>"},
        {".5", "<folder>"}}},
      {"no slot can be emptied: the live file goes on",
       {".1", ".2", ".3", ".4", ".5"},
       {{"", "live\n"}},
       {{"", "live\n" + next},
        {".1", "<folder>"},
        {".2", "<folder>"},
        {".3", "<folder>"},
        {".4", "<folder>"},
        {".5", "<folder>"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const std::string& suffix : c.obstacles)
      make_obstacle(dir.path() / (log_file_name() + suffix));
    for (const auto& [suffix, content] : c.before)
      write_file(dir.path() / (log_file_name() + suffix), content);
    LogWriter writer = opened_writer(dir.path(), LogFileLimits{.max_bytes = 16, .max_archives = 5});
    ASSERT_TRUE(writer.write_record(Value{{"m", "next"}}));
    EXPECT_TRUE(writer.has_file());
    EXPECT_EQ(log_files(dir.path()), c.after);
    EXPECT_EQ(writer.current_size(), std::filesystem::file_size(live_file(dir.path())));
    std::optional<Error> problem = writer.take_rotation_problem();
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->text(), "Is a directory (os error 21)");
    EXPECT_FALSE(writer.take_rotation_problem());
  }
}

TEST(LogWriter, KeepsEveryRecordPastAnUndeletableOldestArchiveAndRotatesFullyWhenItIsGone) {
  TempDir dir;
  const std::filesystem::path obstacle = archive_file(dir.path(), 5);
  make_obstacle(obstacle);
  LogWriter writer = opened_writer(dir.path(), LogFileLimits{.max_bytes = 100, .max_archives = 5});
  // Each record fills most of a file: every write after the first rotates.
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(writer.write_record(Value{{"i", i}, {"pad", std::string(60, 'p')}}));
  }
  auto records_in = [&](const std::filesystem::path& path) {
    std::vector<int> numbers;
    for (const Value& record : testing::read_records(path)) numbers.push_back(record["i"]);
    return numbers;
  };
  EXPECT_EQ(records_in(live_file(dir.path())), std::vector<int>{11});
  for (int k = 1; k <= 4; ++k)
    EXPECT_EQ(records_in(archive_file(dir.path(), k)), std::vector{11 - k});
  EXPECT_TRUE(writer.take_rotation_problem());

  std::filesystem::remove_all(obstacle);
  ASSERT_TRUE(writer.write_record(Value{{"i", 12}, {"pad", std::string(60, 'p')}}));
  EXPECT_FALSE(writer.take_rotation_problem());
  for (int k = 1; k <= 5; ++k)
    EXPECT_EQ(records_in(archive_file(dir.path(), k)), std::vector{12 - k});
}

TEST(LogWriter, WritesAndRotatesInTheFolderItOpenedWhenItsPathIsSwapped) {
  TempDir dir;
  const std::filesystem::path opened = dir.path() / "logs";
  std::filesystem::create_directory(opened);
  LogWriter writer = opened_writer(opened, LogFileLimits{.max_bytes = 40, .max_archives = 5});
  ASSERT_TRUE(writer.write_record(record_with_line_length(30)));
  // Someone moves the folder away and puts another under its name.
  const std::filesystem::path moved = dir.path() / "moved";
  std::filesystem::rename(opened, moved);
  std::filesystem::create_directory(opened);
  // Past the limit: the rotation too happens in the folder that was opened.
  ASSERT_TRUE(writer.write_record(record_with_line_length(20)));
  EXPECT_TRUE(std::filesystem::is_empty(opened));
  EXPECT_EQ(std::filesystem::file_size(archive_file(moved, 1)), 30u);
  EXPECT_EQ(std::filesystem::file_size(live_file(moved)), 20u);
}

}  // namespace
}  // namespace vandrel::logging
