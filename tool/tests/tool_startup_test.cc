// Start-up and the watch loop of the real binary: what it logs on its standard error, in the
// logger's line format, and how it ends.
#include "tool/src/startup.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/errors/error.h"
#include "support/log/log.h"
#include "testing/temp_dir.h"
#include "tool/tests/scree_process.h"

namespace scree {
namespace {

using scree_testing::EnvChanges;
using scree_testing::run_scree;
using scree_testing::ScreeProcess;
using scree_testing::TempDir;
using scree_testing::without_stamps;
using scree_testing::write_file;

const char* const kTarnText =
    "general: {}\n"
    "output:\n"
    "  oid: 1\n"
    "table:\n"
    "  name: placeholder\n"
    "  fields:\n"
    "    instance_id: integer\n";

class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    write_file(tarn_path(), kTarnText);
    ::mkdir(csv_directory().c_str(), 0755);
  }
  std::string config_path() const { return dir_.file("config.yml"); }
  std::string tarn_path() const { return dir_.file("tarn.yml"); }
  std::string csv_directory() const { return dir_.file("in"); }

  // A tool configuration watching csv_directory(), plus `extra` lines.
  void write_config(const std::string& extra) {
    write_file(config_path(),
               "max_rotation_age: 1\ncsv_directory: " + csv_directory() + "\nmarl_connection: dbname=x\n" + extra);
  }

  TempDir dir_;
};

// Every configuration failure ends the process with status 78 and one error record holding the
// whole chain; with -v the debug records of the configuration paths come first.
TEST_F(StartupTest, ConfigurationFailuresAreLoggedAsChainsWithStatus78) {
  const std::string missing = dir_.file("missing.yml");
  const std::string broken_tarn = "general: {}\noutput: {oid: -1}\n";
  write_file(dir_.file("broken_tarn.yml"), broken_tarn);
  struct Case {
    const char* name;
    std::optional<std::string> config_text;  // nullopt: no configuration file
    std::vector<std::string> args;
    EnvChanges env;
    std::string log;
  };
  const std::string head = "[T][scree][ERROR] Terminating with error:\n";
  const std::string config_line = "[T][scree::config][DEBUG] SCREE config path: \"" + config_path() + "\"\n";
  const std::string tarn_line = "[T][scree::config][DEBUG] TARN config path: \"" + tarn_path() + "\"\n";
  const std::string valid = "max_rotation_age: 1\ncsv_directory: " + csv_directory() + "\nmarl_connection: x\n";
  const std::vector<Case> cases = {
      {"no configuration file",
       std::nullopt,
       {"load", "-c", missing},
       {},
       head + "Unable to read configuration file \"" + missing +
           "\"\nCaused by:\n  -> No such file or directory (os error 2)\n"},
      {"no configuration file, verbose",
       std::nullopt,
       {"load", "-v", "-c", missing},
       {},
       "[T][scree::config][DEBUG] SCREE config path: \"" + missing + "\"\n" + head +
           "Unable to read configuration file \"" + missing +
           "\"\nCaused by:\n  -> No such file or directory (os error 2)\n"},
      {"invalid configuration",
       "max_rotation_age: 4294967296\ncsv_directory: a\nmarl_connection: x\n",
       {"load", "-c", config_path()},
       {},
       head + "Configuration file is invalid: \"" + config_path() +
           "\"\nCaused by:\n"
           "  -> invalid value: integer `4294967296`, expected u32 at line 1 column 19\n"},
      {"no loader configuration",
       valid,
       {"load", "-v", "-c", config_path()},
       {},
       config_line + head + "TARN config not specified: no --tarn-config and no tarn_conf in \"" + config_path() +
           "\"\n"},
      {"broken loader configuration",
       valid,
       {"load", "-v", "-c", config_path(), "-t", dir_.file("broken_tarn.yml")},
       {},
       config_line + "[T][scree::config][DEBUG] TARN config path: \"" + dir_.file("broken_tarn.yml") + "\"\n" + head +
           "Unable to read TARN \"" + dir_.file("broken_tarn.yml") +
           "\"\nCaused by:\n"
           "  -> invalid value: integer `-1`, expected u32 at line 2 column 15\n"},
      {"no data directory",
       valid,
       {"load", "-v", "-c", config_path(), "-t", tarn_path()},
       {},
       config_line + tarn_line + head +
           "MARL data directory not found\nCaused by:\n  -> environment variable not found\n"},
      // Without -v a start that fails late still writes nothing but the one record.
      {"PGDATA not UTF-8",
       valid,
       {"load", "-c", config_path(), "-t", tarn_path()},
       {{"PGDATA", "\xff"}},
       head + "MARL data directory not found\nCaused by:\n"
              "  -> environment variable was not valid unicode: \"\xEF\xBF\xBD\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.config_text)
      write_file(config_path(), *c.config_text);
    else
      std::remove(config_path().c_str());
    const auto outcome = run_scree(c.args, c.env);
    EXPECT_EQ(outcome.status, kExitConfiguration);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(without_stamps(outcome.err), c.log);
  }
}

// The folders scree writes into must take files from its user: the data directory, the
// watched folder and, where they exist, scree_swap and scree_error. Each refusal names the
// folder; nothing is moved, and with all of them writable the start goes on to the server.
TEST_F(StartupTest, UnwritableFoldersAreRefusedWithStatus78) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run scree as " << scree_testing::kScreeUser;
  const passwd* user = ::getpwnam(scree_testing::kScreeUser);
  ASSERT_NE(user, nullptr);
  const std::string data = dir_.file("data");
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  scree_testing::give_to_scree_user(data);
  scree_testing::give_to_scree_user(csv_directory());
  write_config("tarn_conf: " + tarn_path() + "\nmarl_data: " + data + "\n");
  write_file(csv_directory() + "/waiting.csv", "1\n");
  const std::string swap = csv_directory() + "/scree_swap";
  const std::string error = csv_directory() + "/scree_error";
  const std::string who = fmt::format("uid {} ({})", user->pw_uid, scree_testing::kScreeUser);
  struct Case {
    const char* name;
    std::string folder;   // made read-only for the case
    std::string setting;  // as the refusal names it
  };
  const std::vector<Case> cases = {
      {"data directory", data, "marl_data"},
      {"watched folder", csv_directory(), "csv_directory"},
      {"scree_swap", swap, "scree_swap"},
      {"scree_error", error, "scree_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& folder : {swap, error}) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      scree_testing::give_to_scree_user(folder);
    }
    ASSERT_EQ(::chmod(c.folder.c_str(), 0500), 0);
    const auto outcome = run_scree({"load", "-c", config_path()});
    EXPECT_EQ(outcome.status, kExitConfiguration);
    EXPECT_EQ(without_stamps(outcome.err), "[T][scree][ERROR] Terminating with error:\nRefusing to start: " +
                                               c.setting + " \"" + c.folder + "\": expected a directory that " + who +
                                               " can write into, found one it cannot write into (Permission denied)\n");
    EXPECT_TRUE(scree_testing::exists(csv_directory() + "/waiting.csv"));
    ASSERT_EQ(::chmod(c.folder.c_str(), 0700), 0);
    ASSERT_EQ(::rmdir(swap.c_str()), 0);
    ASSERT_EQ(::rmdir(error.c_str()), 0);
  }
  // Missing destination folders are made when first needed: no refusal, the start goes on.
  const auto outcome = run_scree({"load", "-c", config_path()});
  EXPECT_EQ(outcome.err.find("Refusing to start"), std::string::npos) << outcome.err;
}

TEST_F(StartupTest, DefaultConfigurationPath) {
  struct stat info;
  if (::stat(config::kDefaultConfigPath, &info) == 0) GTEST_SKIP() << "this machine has a configuration file";
  const auto outcome = run_scree({"load", "-v"});
  EXPECT_EQ(outcome.status, kExitConfiguration);
  EXPECT_EQ(without_stamps(outcome.err),
            "[T][scree::config][DEBUG] SCREE config path: \"/etc/scree/config.yml\"\n"
            "[T][scree][ERROR] Terminating with error:\nUnable to read configuration file \"/etc/scree/config.yml\"\n"
            "Caused by:\n  -> No such file or directory (os error 2)\n");
}

// Under systemd, standard error is the journal when JOURNAL_STREAM names it: then every line,
// continuation lines included, carries the record's syslog priority, so that `journalctl -p err`
// finds the error. The shell names the pipe it hands scree as its standard error.
TEST_F(StartupTest, LinesToTheJournalCarryTheirPriority) {
  const std::string missing = dir_.file("missing.yml");
  const std::string command = fmt::format(
      "(JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec {} load -v -c {}) 2>&1 >/dev/null; echo status $?",
      scree_testing::scree_binary(), missing);
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  ::pclose(pipe);
  std::string unstamped;
  for (size_t begin = 0; begin < text.size();) {
    const size_t end = text.find('\n', begin) + 1;
    const std::string line = text.substr(begin, end - begin);
    // The priority first, then the line as without the journal.
    unstamped += line.rfind("<", 0) == 0 ? line.substr(0, 3) + without_stamps(line.substr(3)) : line;
    begin = end;
  }
  EXPECT_EQ(unstamped, "<7>[T][scree::config][DEBUG] SCREE config path: \"" + missing + "\"\n" +
                           "<3>[T][scree][ERROR] Terminating with error:\n<3>Unable to read configuration file \"" +
                           missing + "\"\n<3>Caused by:\n<3>  -> No such file or directory (os error 2)\nstatus 78\n");
}

// Only a value naming the very file open on the descriptor is the journal: a stale one (stderr
// redirected since systemd set it) and malformed ones are not.
TEST(JournalStream, NamesTheFileOpenOnTheDescriptor) {
  TempDir dir;
  write_file(dir.file("a"), "");
  const int fd = ::open(dir.file("a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat info;
  ASSERT_EQ(::fstat(fd, &info), 0);
  const std::string own = fmt::format("{}:{}", info.st_dev, info.st_ino);
  EXPECT_TRUE(support::log::is_journal_stream(own.c_str(), fd));
  for (const std::string& other : {fmt::format("{}:{}", info.st_dev, info.st_ino + 1), own + "x", own + ":1",
                                   fmt::format("{}", info.st_dev), std::string(), std::string(":")}) {
    EXPECT_FALSE(support::log::is_journal_stream(other.c_str(), fd)) << other;
  }
  EXPECT_FALSE(support::log::is_journal_stream(nullptr, fd));
  ::close(fd);
  EXPECT_EQ(support::log::with_priority(support::log::Level::kWarn, "one\ntwo"), "<4>one\n<4>two");
  EXPECT_EQ(support::log::with_priority(support::log::Level::kInfo, "one"), "<6>one");
}

TEST(InstallLogger, SecondInstallationIsLogInit) {
  ASSERT_TRUE(install_logger(false));
  const auto again = install_logger(true);
  support::log::reset_for_testing();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Error::Kind::kLogInit);
  EXPECT_EQ(support::error_chain(again.error()),
            "Failed to initialize log\nCaused by:\n"
            "  -> attempted to set a logger after the logging system was already initialized");
}

}  // namespace
}  // namespace scree
