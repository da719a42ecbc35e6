/*
 * Checks how downloads are named, placed and reported. The plain helpers come first.
 * download_file_name turns a suggested name into a plain visible file name, numbered_download_name
 * puts a counter before the extension, and download_folder picks and creates the target folder.
 * PartialDownload writes into a hidden folder inside the target, and keep moves the file to a free
 * numbered name. DownloadFixture builds an App on the in-memory backend whose on_download listener
 * collects every DownloadReport. The Downloads tests simulate downloads from windows to check
 * refusals, saved files, failures and the notifications sent.
 */
#include "shell/downloads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/folder_files.h"
#include "shell/app.h"
#include "shell/testing/recording_notifications.h"
#include "shell/testing/test_backend.h"
#include "shell/webview_window.h"
#include "test_context.h"

namespace vandrel::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A fresh, empty folder of the test's own.
fs::path fresh_folder(const std::string& name) {
  // Removing first makes each run start empty, even when an earlier run left files under the same
  // name.
  const fs::path folder = fs::path(::testing::TempDir()) / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

using ::vandrel::test::folder_contents;
using ::vandrel::test::read_file;
using ::vandrel::test::write_file;

TEST(DownloadFileName, KeepsOnlyAPlainVisibleName) {
  // 300 bytes, well over the limit; the long expected names below all come out at exactly 200
  // bytes.
  const std::string long_stem(300, 'a');
  struct Case {
    const char* name;
    std::string suggested;
    std::string saved;
  };
  // Folder parts with either slash kind are dropped, and leading dots and spaces are stripped so
  // no hidden name results. Control characters vanish, an ill-formed byte is replaced rather than
  // dropped, and a name that ends up empty becomes "download".
  const Case cases[] = {
      {"plain", "report.pdf", "report.pdf"},
      {"folder parts", "../../thesis.odt", "thesis.odt"},
      {"absolute path", "/home/user/.ssh/id_rsa", "id_rsa"},
      {"backslashes", "..\\..\\notes.txt", "notes.txt"},
      {"leading dots", ".bashrc", "bashrc"},
      {"dots and spaces", " . .profile", "profile"},
      {"trailing space", "report.pdf  ", "report.pdf"},
      {"control characters", "re\x01po\nrt\x7f.pdf", "report.pdf"},
      {"ill-formed UTF-8", "caf\xe9.txt", "caf\xef\xbf\xbd.txt"},
      {"nothing", "", "download"},
      {"only a folder", "/", "download"},
      {"only dots", "...", "download"},
      {"too long, the extension kept", long_stem + ".pdf", std::string(196, 'a') + ".pdf"},
      {"too long, a long extension cut", "a." + long_stem, "a." + std::string(198, 'a')},
  };
  // In the long cases the extension is kept whole when it fits, leaving 196 bytes of stem before
  // ".pdf". An extension that is itself too long is cut: "a." plus 300 bytes becomes "a." plus
  // 198.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(download_file_name(c.suggested), c.saved);
  }
  // The limit counts bytes: 150 x, two 2-byte characters and 100 y make a 254-byte stem. With
  // ".txt" kept, 196 bytes remain, so 150 + 4 + 42 of them survive.
  const std::string cut = download_file_name(std::string(150, 'x') + "\xc3\xa9\xc3\xa9" +
                                             std::string(100, 'y') + ".txt");
  EXPECT_LE(cut.size(), kMaxDownloadNameBytes);
  EXPECT_TRUE(cut.ends_with(".txt"));
  EXPECT_EQ(cut, std::string(150, 'x') + "\xc3\xa9\xc3\xa9" + std::string(42, 'y') + ".txt");
  // A name cut within a character loses the whole character.
  EXPECT_EQ(download_file_name(std::string(195, 'x') + "\xc3\xa9.pdf"),
            std::string(195, 'x') + ".pdf");
}

TEST(NumberedDownloadName, PutsTheNumberBeforeTheExtension) {
  struct Case {
    const char* name;
    unsigned n;
    const char* numbered;
  };
  const Case cases[] = {
      {"report.pdf", 0, "report.pdf"},
      {"report.pdf", 1, "report (1).pdf"},
      {"report.pdf", 12, "report (12).pdf"},
      {"README", 2, "README (2)"},
      {"archive.tar.gz", 1, "archive.tar (1).gz"},
  };
  // n of 0 leaves the name as it is. The number goes before the last extension only, so
  // "archive.tar.gz" becomes "archive.tar (1).gz", and a name without an extension gets the number
  // at its end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.numbered);
    EXPECT_EQ(numbered_download_name(c.name, c.n), c.numbered);
  }
}

TEST(DownloadFolder, IsTheXdgFolderElseDownloadsInTheHomeCreatedWhenMissing) {
  const fs::path root = fresh_folder("download-folder");
  // A plain file for the last case's XDG folder to point at; its content is checked at the end to
  // show it was not replaced.
  write_file(root / "a-file", "not a folder");
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<fs::path> home;
    std::optional<fs::path> folder;  // empty: an error
  };
  // An absolute XDG folder is used and created. A relative or missing one gives way to Downloads
  // in the home. With neither, or with an XDG path that is a file, the result is an error, with no
  // fallback to the home.
  const Case cases[] = {
      {"the XDG folder", (root / "xdg" / "Fetched").string(), root / "home",
       root / "xdg" / "Fetched"},
      {"a relative XDG folder", "Fetched", root / "home", root / "home" / "Downloads"},
      {"no XDG folder", std::nullopt, root / "home2", root / "home2" / "Downloads"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"a file in the way", (root / "a-file").string(), root / "home", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null XDG text stands for an unset variable.
    auto folder = download_folder(c.xdg ? c.xdg->c_str() : nullptr, c.home);
    if (!c.folder) {
      EXPECT_FALSE(folder.has_value());
      continue;
    }
    ASSERT_TRUE(folder.has_value()) << folder.error().text();
    EXPECT_EQ(*folder, *c.folder);
    // None of these folders exists beforehand, so download_folder must have created it.
    EXPECT_TRUE(fs::is_directory(*folder));
  }
  EXPECT_EQ(read_file(root / "a-file"), "not a folder");
}

TEST(PartialDownload, IsWrittenApartAndKeptWithoutReplacingAnyFile) {
  const fs::path folder = fresh_folder("partial-download");
  // report.pdf and report (1).pdf are taken, so keep must pick report (2).pdf and leave both
  // untouched.
  write_file(folder / "report.pdf", "the user's own report");
  write_file(folder / "report (1).pdf", "an older download");

  auto partial = PartialDownload::create(folder, "report.pdf");
  ASSERT_TRUE(partial.has_value()) << partial.error().text();
  // The partial file sits in a folder inside the target whose name starts with a dot and which
  // only its owner may read, write or enter.
  const fs::path hidden = partial->path().parent_path();
  EXPECT_EQ(hidden.parent_path(), folder);
  EXPECT_TRUE(hidden.filename().string().starts_with("."));
  EXPECT_EQ(fs::status(hidden).permissions(), fs::perms::owner_all);
  // create makes only the folder; the file appears when something writes to path().
  EXPECT_FALSE(fs::exists(partial->path()));
  write_file(partial->path(), "the page's report");

  // keep returns the chosen file name, not a full path.
  auto kept = partial->keep();
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  EXPECT_EQ(*kept, "report (2).pdf");
  EXPECT_EQ(folder_contents(folder),
            (std::map<std::string, std::string>{{"report.pdf", "the user's own report"},
                                                {"report (1).pdf", "an older download"},
                                                {"report (2).pdf", "the page's report"}}));
}

TEST(PartialDownload, LeavesNothingBehindWhenNotKept) {
  const fs::path folder = fresh_folder("partial-download-dropped");
  write_file(folder / "notes.txt", "mine");
  {
    // Destroying a PartialDownload without calling keep removes what was written, so only the
    // user's notes.txt remains.
    auto partial = PartialDownload::create(folder, "notes.txt");
    ASSERT_TRUE(partial.has_value()) << partial.error().text();
    write_file(partial->path(), "half a down");
  }
  {
    // Never written: there is nothing to keep.
    auto partial = PartialDownload::create(folder, "notes.txt");
    ASSERT_TRUE(partial.has_value()) << partial.error().text();
    // keep fails when nothing was written at the partial path.
    EXPECT_FALSE(partial->keep().has_value());
  }
  EXPECT_EQ(folder_contents(folder), (std::map<std::string, std::string>{{"notes.txt", "mine"}}));
  // create fails for a target folder that does not exist instead of making it.
  EXPECT_FALSE(PartialDownload::create(folder / "missing", "x").has_value());
}

// A page on the hosted origin, which the test context's capability covers.
constexpr char kHostedPage[] = "https://app.example.test/files";

// An application on the in-memory backend whose download listener records what it hears, with
// a download folder of its own.
struct DownloadFixture {
  std::shared_ptr<testing::TestBackend> backend = std::make_shared<testing::TestBackend>();
  std::shared_ptr<testing::RecordingNotifications> notifications =
      std::make_shared<testing::RecordingNotifications>();
  // Every report the listener received, in order; tests clear it between cases.
  std::vector<DownloadReport> heard;
  fs::path folder;
  App app;

  explicit DownloadFixture(const std::string& name) : folder(fresh_folder(name)) {
    backend->set_notification_service(notifications);
    backend->set_download_folder(folder.string());
    Builder builder;
    builder.register_custom_protocol(test::kStartScheme,
                                     [](const App&, const SchemeRequest&, SchemeResponder) {});
    builder.on_download(
        [this](const App&, const DownloadReport& report) { heard.push_back(report); });
    auto built = builder.build(backend, test::test_context());
    EXPECT_TRUE(built.has_value()) << built.error().text();
    if (built) app = *built;
  }
  // Members are destroyed after this body, so the requested exit runs while the folder and the
  // recorders it writes to still exist.
  ~DownloadFixture() {
    app.request_exit(0);
    app.run({});
  }
};

TEST(Downloads, ARefusedDownloadWritesNothingAndIsReported) {
  DownloadFixture f("downloads-refused");
  ASSERT_TRUE(build_webview_window(f.app, new_window_attributes("main", kHostedPage)));
  auto popup = new_window_attributes("external-popup-main-1", "about:blank");
  // The opener label makes this a pop-up window, and pop-ups may not download even from a covered
  // page.
  popup.opener_label = "main";
  ASSERT_TRUE(build_webview_window(f.app, std::move(popup)));
  // The popup's page would be covered, were it not a pop-up.
  f.backend->simulate_page_load("external-popup-main-1", kHostedPage);
  ASSERT_TRUE(build_webview_window(f.app, new_window_attributes("window-1", kHostedPage)));
  f.backend->simulate_page_load("window-1", "https://elsewhere.example.test/");
  struct Case {
    const char* label;
    const char* reason;
  };
  const Case cases[] = {
      {"external-popup-main-1", "pop-ups download nothing"},
      {"window-1", "no capability covers the page that started it"},
      {"gone", "no window of the application started it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    f.heard.clear();
    f.backend->simulate_download(c.label, "https://app.example.test/report.pdf", "report.pdf",
                                 "content");
    // A download from an unknown label is reported with an empty window label.
    const std::string label = std::string(c.label) == "gone" ? "" : c.label;
    EXPECT_THAT(f.heard, ElementsAre(DownloadReport{.window_label = label,
                                                    .url = "https://app.example.test/report.pdf",
                                                    .outcome = DownloadOutcome::kRefused,
                                                    .error = c.reason}));
  }
  // No refused download wrote a file or notified the user.
  EXPECT_TRUE(fs::is_empty(f.folder));
  EXPECT_TRUE(f.notifications->shown().empty());
}

TEST(Downloads, ASavedDownloadTakesAFreeNameAndTellsTheUserWhere) {
  DownloadFixture f("downloads-saved");
  write_file(f.folder / "report.pdf", "the user's own report");
  ASSERT_TRUE(build_webview_window(f.app, new_window_attributes("main", kHostedPage)));
  // A page the start scheme serves is the shell's own, covered as a local page.
  ASSERT_TRUE(build_webview_window(
      f.app, new_window_attributes("window-1", "vandrel-start://localhost/?to=x")));
  // The suggested "../report.pdf" becomes report.pdf, which the user's file holds, so it is saved
  // as report (1).pdf, and the next download takes report (2).pdf. The failure with empty content
  // reports the backend's error text and keeps no file.
  f.backend->simulate_download("main", "https://cdn.example.test/r?sig=1", "../report.pdf",
                               "first");
  f.backend->simulate_download("window-1", "blob:https://app.example.test/9", "report.pdf",
                               "second");
  f.backend->simulate_download("main", "https://app.example.test/broken", "report.pdf", "",
                               "Connection reset");

  const std::string folder = f.folder.string();
  EXPECT_THAT(f.heard, ElementsAre(DownloadReport{.window_label = "main",
                                                  .url = "https://cdn.example.test/r?sig=1",
                                                  .outcome = DownloadOutcome::kSaved,
                                                  .file_name = "report (1).pdf",
                                                  .folder = folder},
                                   DownloadReport{.window_label = "window-1",
                                                  .url = "blob:https://app.example.test/9",
                                                  .outcome = DownloadOutcome::kSaved,
                                                  .file_name = "report (2).pdf",
                                                  .folder = folder},
                                   DownloadReport{.window_label = "main",
                                                  .url = "https://app.example.test/broken",
                                                  .outcome = DownloadOutcome::kFailed,
                                                  .error = "Connection reset"}));
  EXPECT_EQ(folder_contents(f.folder),
            (std::map<std::string, std::string>{{"report.pdf", "the user's own report"},
                                                {"report (1).pdf", "first"},
                                                {"report (2).pdf", "second"}}));
  // Only saved downloads notify, naming the file and the folder; the failed one does not.
  const auto shown = f.notifications->shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Download finished");
  EXPECT_EQ(shown[0].body, "report (1).pdf was saved in " + folder);
  EXPECT_EQ(shown[1].body, "report (2).pdf was saved in " + folder);
}

TEST(Downloads, WithoutADownloadFolderTheDownloadFails) {
  DownloadFixture f("downloads-no-folder");
  // With no folder from the backend, the download folder falls back to Downloads under HOME.
  f.backend->set_download_folder(std::nullopt);
  const char* home = std::getenv("HOME");
  const std::optional<std::string> saved_home =
      home != nullptr ? std::optional<std::string>(home) : std::nullopt;
  // A home that is a file: no Downloads folder can be made in it.
  write_file(f.folder / "home", "a file");
  // The last argument asks setenv to overwrite any existing HOME, and 0 means success.
  ASSERT_EQ(setenv("HOME", (f.folder / "home").c_str(), 1), 0);
  ASSERT_TRUE(build_webview_window(f.app, new_window_attributes("main", kHostedPage)));
  f.backend->simulate_download("main", "https://app.example.test/r", "r.txt", "content");
  // HOME is restored before the assertions, so later tests see the caller's value, or none if it
  // was unset.
  if (saved_home) {
    setenv("HOME", saved_home->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  ASSERT_EQ(f.heard.size(), 1u);
  EXPECT_EQ(f.heard[0].outcome, DownloadOutcome::kFailed);
  EXPECT_THAT(f.heard[0].error, HasSubstr("download folder"));
  // Nothing was written besides the home file.
  EXPECT_EQ(folder_contents(f.folder), (std::map<std::string, std::string>{{"home", "a file"}}));
}

}  // namespace
}  // namespace vandrel::shell
