#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "temporary_folder.h"
#include "varnok/kiosk_metrics.h"
#include "varnok/monitoring.h"

namespace varnok::monitoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> folderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class TextfileWriterTest : public testing::Test {
 protected:
  TextfileWriter writer(const fs::path& folder, std::chrono::milliseconds retryAfter = 15s) {
    return TextfileWriter(
        folder, "k.prom", [this](const std::string& line) { lines_.push_back(line); }, retryAfter);
  }
  test::TemporaryFolder dir_{"varnok-textfile"};
  std::vector<std::string> lines_;
};

TEST_F(TextfileWriterTest, ReplacesTheFileAndLeavesNothingBeside) {
  TextfileWriter out = writer(dir_.path());
  ASSERT_TRUE(out.write("a 1\n"));
  ASSERT_TRUE(out.write("a 2\n"));
  EXPECT_EQ(readBytes(dir_.path() / "k.prom"), "a 2\n");
  EXPECT_EQ(folderEntries(dir_.path()), std::vector<std::string>{"k.prom"});
  EXPECT_TRUE(lines_.empty());
#ifndef _WIN32
  // The exporter reads it as a user of its own.
  EXPECT_EQ(fs::status(dir_.path() / "k.prom").permissions() & fs::perms::others_read,
            fs::perms::others_read);
#endif
}

// A missing folder: one log line, no further attempt until the pause is over, then the
// file is written as soon as the folder is there; a new failure is a new line.
TEST_F(TextfileWriterTest, AMissingFolderCostsOneLineAndNoRetryBeforeThePause) {
  const fs::path folder = dir_.path() / "missing";
  TextfileWriter patient = writer(folder, 1h);
  EXPECT_FALSE(patient.write("a 1\n"));
  fs::create_directory(folder);
  EXPECT_FALSE(patient.write("a 2\n"));
  EXPECT_FALSE(fs::exists(folder / "k.prom")) << "tried again before the pause was over";
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find((folder / "k.prom.tmp").string()), std::string::npos) << lines_[0];
#ifndef _WIN32
  EXPECT_NE(lines_[0].find(std::strerror(ENOENT)), std::string::npos) << lines_[0];
#endif

  fs::remove(folder);
  lines_.clear();
  TextfileWriter eager = writer(folder, 0ms);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(eager.write("a 1\n"));
  EXPECT_EQ(lines_.size(), 1u) << "one line for a failure that lasts";
  fs::create_directory(folder);
  EXPECT_TRUE(eager.write("a 3\n"));
  EXPECT_EQ(readBytes(folder / "k.prom"), "a 3\n");
  fs::remove_all(folder);
  EXPECT_FALSE(eager.write("a 4\n"));
  EXPECT_EQ(lines_.size(), 2u) << "a failure after a success is news again";
}

TEST_F(TextfileWriterTest, AFileWhereTheFolderBelongsFails) {
  std::ofstream(dir_.path() / "plain") << "not a folder";
  TextfileWriter out = writer(dir_.path() / "plain");
  EXPECT_FALSE(out.write("a 1\n"));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find((dir_.path() / "plain" / "k.prom.tmp").string()), std::string::npos)
      << lines_[0];
#ifndef _WIN32
  EXPECT_NE(lines_[0].find(std::strerror(ENOTDIR)), std::string::npos) << lines_[0];
#endif
}

TEST_F(TextfileWriterTest, ALoggerThatThrowsDoesNotReachTheCaller) {
  TextfileWriter out(dir_.path() / "missing", "k.prom",
                     [](const std::string&) { throw std::runtime_error("log is full"); });
  EXPECT_NO_THROW(EXPECT_FALSE(out.write("a 1\n")));
}

#ifndef _WIN32
std::string readAll(int fd) {
  std::string bytes;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// Runs body in a child process with a tmpfs of its own on mountPoint (a private mount
// namespace: nothing outside sees it) and returns what body reports, or "skip: ..." when
// this machine lets no process mount one.
std::string withOwnTmpfs(const fs::path& mountPoint, unsigned long flags, const char* options,
                         const std::function<std::string()>& body) {
  int channel[2];
  if (pipe(channel) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(channel[0]);
    std::string report;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("varnok-metrics", mountPoint.c_str(), "tmpfs", flags, options) != 0) {
      report = std::string("skip: ") + std::strerror(errno);
    } else {
      // The child must end here whatever happens, or it would go on with the other tests.
      try {
        report = body();
      } catch (const std::exception& error) {
        report = std::string("child failed: ") + error.what();
      }
    }
    (void)!::write(channel[1], report.data(), report.size());
    _exit(0);
  }
  ::close(channel[1]);
  std::string report = readAll(channel[0]);
  ::close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return report;
}

// A read-only file system refuses even root, which a folder's mode does not.
TEST_F(TextfileWriterTest, AReadOnlyFolderCostsOneLine) {
  const fs::path mountPoint = dir_.path() / "ro";
  fs::create_directory(mountPoint);
  const std::string report = withOwnTmpfs(mountPoint, MS_RDONLY, "size=64k", [&] {
    std::vector<std::string> lines;
    TextfileWriter out(
        mountPoint, "k.prom", [&](const std::string& l) { lines.push_back(l); }, 0ms);
    std::string result = out.write("a 1\n") ? "written" : "refused";
    out.write("a 2\n");
    result += " " + std::to_string(lines.size()) + " " + (lines.empty() ? "" : lines[0]);
    return result;
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << "cannot mount a tmpfs here (" << report << ")";
  EXPECT_EQ(report, "refused 1 cannot create " + (mountPoint / "k.prom.tmp").string() + ": " +
                        std::strerror(EROFS));
}

// A full disk: the new text cannot be written whole, so the old file stays as it was, the
// half-written temporary file is removed (it would hold the last free blocks), and once
// space is free again the next write goes through.
TEST_F(TextfileWriterTest, AFullDiskKeepsTheLastWholeFile) {
  const fs::path mountPoint = dir_.path() / "full";
  fs::create_directory(mountPoint);
  const std::string report = withOwnTmpfs(mountPoint, 0, "size=64k", [&] {
    std::vector<std::string> lines;
    TextfileWriter out(
        mountPoint, "k.prom", [&](const std::string& l) { lines.push_back(l); }, 0ms);
    if (!out.write("old 1\n")) return std::string("first write failed");
    {
      std::ofstream filler(mountPoint / "filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (filler.write(block.data(), block.size())) {
      }
    }
    const std::string big(16 * 1024, 'x');
    std::string result = out.write(big) ? "written" : "refused";
    result += "|" + readBytes(mountPoint / "k.prom");
    result += "|" + std::to_string(fs::exists(mountPoint / "k.prom.tmp"));
    result += "|" + std::to_string(lines.size()) + "|" + (lines.empty() ? "" : lines[0]);
    fs::remove(mountPoint / "filler");
    result += out.write("new 2\n") ? "|written again|" : "|refused again|";
    return result + readBytes(mountPoint / "k.prom");
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << "cannot mount a tmpfs here (" << report << ")";
  EXPECT_EQ(report, "refused|old 1\n|0|1|cannot write " + (mountPoint / "k.prom.tmp").string() +
                        ": " + std::strerror(ENOSPC) + "|written again|new 2\n");
}

// promtool, the Prometheus project's own linter, reads what the kiosk writes with the
// worst label values a settings file can hold.
TEST_F(TextfileWriterTest, PromtoolAcceptsTheKioskFileWithHostileLabels) {
  const std::string hostile = std::string("Loja \"1\" \\ fim\nsegunda linha\r\t\x01") +
                              "\xFF\xC0\xAF\xED\xA0\x80" + std::string(10240, 'z');
  KioskMetrics metrics({"0.1.0", hostile, hostile + "é"}, 1765550000);
  metrics.recordLookup(LookupOutcome::found, 0.02, true, 1765550001);
  metrics.recordLookup(LookupOutcome::failed, 30, false, 1765550002);
  TextfileWriter out = writer(dir_.path());
  ASSERT_TRUE(out.write(metrics.render(1765550003, 2, SilenceRule{}, 1765550000.0)));
  const fs::path kioskFile = dir_.path() / "kiosk.prom";
  fs::rename(dir_.path() / "k.prom", kioskFile);
  ASSERT_TRUE(out.write(renderSessionMetrics({hostile, hostile, 4})));
  for (const fs::path& file : {kioskFile, dir_.path() / "k.prom"}) {
    const std::string command =
        std::string(VARNOK_PROMTOOL) + " check metrics < '" + file.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    const std::string output = readAll(fileno(pipe));
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << file << ": " << output;
    EXPECT_EQ(output, "") << file;
  }
}
#endif

}  // namespace
}  // namespace varnok::monitoring
