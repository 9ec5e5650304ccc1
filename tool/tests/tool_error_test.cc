#include "tool/src/error.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/errors/error.h"
#include "tool/src/marl_client.h"
#include "tool/src/setup_fault.h"
#include "tool/src/watch.h"

namespace scree {
namespace {

using support::ErrorPtr;
using support::share;
using support::TextError;

ErrorPtr os_error() { return share(support::SystemError(2)); }

// Every kind with the message it renders by itself. Several texts are matched by operators'
// log filters exactly as they stand, misspellings included.
TEST(ToolError, MessagesShowTheirCarriedData) {
  struct Case {
    Error error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Error::log_init(share(TextError("already set"))), "Failed to initialize log"},
      {Error::db_connect(os_error()), "Unable to connect to database"},
      {Error::marl_execution(os_error(), "SELECT 1;\nSELECT 2"), "MARL unable to execute query\nSELECT 1;\nSELECT 2"},
      {Error::marl_get_value(os_error(), 0), "MARL unable to get value of field #0 in query"},
      {Error::marl_get_value(os_error(), 18446744073709551615ull),
       "MARL unable to get value of field #18446744073709551615 in query"},
      {Error::sql_generation(os_error()), "Unable to generate SQL"},
      {Error::sql_encoding(os_error()), "Unable to encode SQL as UTF-8"},
      {Error::archive_sql_parse('('), "Unable to parse SQL for the archive generation: character '(' not found"},
      {Error::archive_sql_parse(')'), "Unable to parse SQL for the archive generation: character ')' not found"},
      {Error::csv_open(os_error()), "Unable to read CSV"},
      {Error::directory_examine(os_error(), "/data/in"), "Unable to examine directory \"/data/in\""},
      {Error::directory_examine(os_error(), "a \"b\"\n"), "Unable to examine directory \"a \\\"b\\\"\\n\""},
      // The configuration errors name their file after the message.
      {Error::tarn_config_read(os_error(), "/etc/scree/tarn.yml"), "Unable to read TARN \"/etc/scree/tarn.yml\""},
      {Error::tarn_config_missing("/etc/scree/config.yml"),
       "TARN config not specified: no --tarn-config and no tarn_conf in \"/etc/scree/config.yml\""},
      {Error::config_read(os_error(), "/etc/scree/config.yml"),
       "Unable to read configuration file \"/etc/scree/config.yml\""},
      {Error::config_invalid(os_error(), "a\"b.yml"), "Configuration file is invalid: \"a\\\"b.yml\""},
      {Error::swap_directory_create(os_error()), "Unable to create a swap directory"},
      {Error::swap_file(os_error(), "a.csv"), "Unable to swap a succsefully processsed data file"},
      {Error::tarn_insert(os_error()), "TARN unable to insert data"},
      {Error::data_directory_missing(share(TextError("environment variable not found"))),
       "MARL data directory not found"},
      {Error::oid_parse(os_error()), "Unable to parse OID"},
      {Error::relation_path_invalid(), "Relation filepath is invalid"},
      {Error::csv_empty(), "Input CSV is empty"},
      {Error::csv_unreadable(os_error()), "Input CSV is not readable"},
      {Error::instance_id_missing(), "Unable to get instance_id from input CSV"},
      {Error::watch_init(os_error()), "TODO"},
      {Error::watch_read(os_error()), "TODO"},
      {Error::watch_add(os_error()), "TODO"},
      {Error::folder_locked("/data/in"),
       "Refusing to start: another scree is watching directory \"/data/in\" (it holds the directory's lock)"},
      {Error::load_incomplete(1), "The load skipped rows or cut data short (1 delayed message)"},
      {Error::load_incomplete(3), "The load skipped rows or cut data short (3 delayed messages)"},
      {Error::directory_sync(os_error(), "/data/in/scree_swap"), "Unable to sync directory \"/data/in/scree_swap\""},
      {Error::signal_watch(os_error()), "Unable to watch for signals"},
      {Error::metrics_serve(os_error(), "127.0.0.1:9187"), "Unable to serve metrics on \"127.0.0.1:9187\""},
      {Error::server_unreachable(os_error()), "The server cannot be reached"},
      {Error::retry_later(RetryCause::kNoSpace, os_error()),
       "Loading must wait: no space is left on a file system scree writes to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.error.kind()));
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(ToolError, ChainsRenderCausesBelowTheMessage) {
  struct Case {
    Error error;
    std::string chain;
  };
  const ErrorPtr nested = share(TextError("db error: relation \"x\" does not exist", share(TextError("ERROR 42P01"))));
  const std::vector<Case> cases = {
      // Without a cause: the message only, no trailing line feed.
      {Error::tarn_config_missing("c.yml"),
       "TARN config not specified: no --tarn-config and no tarn_conf in \"c.yml\""},
      {Error::config_read(os_error(), "c.yml"),
       "Unable to read configuration file \"c.yml\"\nCaused by:\n  -> No such file or directory (os error 2)"},
      // A multi-line message stays intact; every further cause gets its own arrow line.
      {Error::marl_execution(nested, "SELECT *\nFROM x"),
       "MARL unable to execute query\nSELECT *\nFROM x\nCaused by:\n"
       "  -> db error: relation \"x\" does not exist\n  -> ERROR 42P01"},
      // A tool error as the cause of another renders alone, then its own cause follows.
      {Error::tarn_insert(share(Error::csv_open(os_error()))),
       "TARN unable to insert data\nCaused by:\n  -> Unable to read CSV\n  -> No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    EXPECT_EQ(support::error_chain(c.error), c.chain);
  }
}

// A watch step that hits a kernel limit names the setting to raise after the message: the
// system's text alone ("Too many open files") points at the open-file limit instead. Other
// causes add nothing.
TEST(ToolError, WatchLimitsNameTheKernelSetting) {
  struct Case {
    Error error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Error::watch_init(share(support::SystemError(EMFILE))),
       "TODO: the user's inotify instances have reached the kernel setting fs.inotify.max_user_instances, or the "
       "process its open-file limit"},
      {Error::watch_init(share(support::SystemError(ENFILE))),
       "TODO: the system's open files have reached the kernel setting fs.file-max"},
      {Error::watch_add(share(support::SystemError(ENOSPC))),
       "TODO: the user's inotify watches have reached the kernel setting fs.inotify.max_user_watches"},
      // The same codes from the other steps mean something else.
      {Error::watch_add(share(support::SystemError(EMFILE))), "TODO"},
      {Error::watch_read(share(support::SystemError(ENOSPC))), "TODO"},
      {Error::watch_init(share(support::SystemError(ENOMEM))), "TODO"},
      {Error::watch_add(share(support::SystemError(ENOENT))), "TODO"},
      {Error::watch_add(share(TextError("path contains a NUL byte"))), "TODO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(support::error_chain(c.error));
    EXPECT_EQ(c.error.message(), c.message);
  }
  EXPECT_EQ(support::error_chain(cases[2].error),
            "TODO: the user's inotify watches have reached the kernel setting fs.inotify.max_user_watches\n"
            "Caused by:\n  -> No space left on device (os error 28)");
}

// The instance limit itself is per user and machine-wide, so it is provoked here through the
// process's own open-file limit, which gives inotify_init1 the same EMFILE.
TEST(ToolError, WatchOpenedAtTheOpenFileLimitNamesTheSetting) {
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor: every one below it is open, so a limit equal to it leaves none.
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto watch = DirectoryWatch::open("/tmp");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().kind(), Error::Kind::kWatchInit);
  EXPECT_THAT(support::error_chain(watch.error()),
              ::testing::HasSubstr("fs.inotify.max_user_instances, or the process its open-file limit\n"
                                   "Caused by:\n  -> Too many open files (os error 24)"));
}

TEST(ToolError, SwapFileKeepsTheNameItDoesNotShow) {
  const Error error = Error::swap_file(os_error(), "b.csv");
  EXPECT_EQ(error.text(), "b.csv");
  EXPECT_EQ(error.message().find("b.csv"), std::string::npos);
}

}  // namespace
}  // namespace scree

namespace scree {
namespace {

// A start-up failure is the set-up's (status 78) when an operator must change something; a
// server that is down or busy is not, since a restart gets past it. The login texts are the
// server's and libpq's own, as they reach the tool.
TEST(SetupFault, ToldFromFaultsARestartGetsPast) {
  const auto login = [](const char* text) { return Error::db_connect(share(TextError(text))); };
  const auto statement = [](const char* sqlstate) {
    return Error::marl_execution(share(StatementError("ERROR:  x", sqlstate)), "SELECT 1");
  };
  struct Case {
    const char* name;
    Error error;
    bool setup;
  };
  const std::vector<Case> cases = {
      {"missing folder", Error::directory_examine(share(support::SystemError(ENOENT)), "/in"), true},
      {"folder not a folder", Error::directory_examine(share(support::SystemError(ENOTDIR)), "/in"), true},
      {"folder I/O error", Error::directory_examine(share(support::SystemError(EIO)), "/in"), false},
      {"wrong password",
       login("connection to server on socket \"/s/.s.PGSQL.5432\" failed: FATAL:  password authentication failed for "
             "user \"scree\""),
       true},
      {"no hba entry",
       login("connection to server at \"::1\", port 5432 failed: FATAL:  no pg_hba.conf entry for host"), true},
      {"missing role", login("connection to server failed: FATAL:  role \"scree\" does not exist"), true},
      {"missing database", login("connection to server failed: FATAL:  database \"metrics\" does not exist"), true},
      {"no CONNECT", login("connection to server failed: FATAL:  permission denied for database \"metrics\""), true},
      {"no password", login("connection to server failed: fe_sendauth: no password supplied"), true},
      {"server down",
       login("connection to server at \"127.0.0.1\", port 5432 failed: Connection refused\n\tIs the server running on "
             "that host and accepting TCP/IP connections?"),
       false},
      {"no socket", login("connection to server on socket \"/run/x/.s.PGSQL.5432\" failed: No such file or directory"),
       false},
      {"starting up", login("connection to server failed: FATAL:  the database system is starting up"), false},
      {"too many", login("connection to server failed: FATAL:  sorry, too many clients already"), false},
      {"no privilege", statement("42501"), true},
      {"no database", statement("3D000"), true},
      {"no function", statement("42883"), true},
      {"no table", statement("42P01"), true},
      {"connection lost", statement("08006"), false},
      {"no SQLSTATE", statement(""), false},
      {"refused check", Error::startup_check("x"), false},  // the configuration's already
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_setup_fault(c.error), c.setup);
    EXPECT_EQ(classify_startup_failure(c.error).is_configuration(), c.setup || c.error.is_configuration());
    EXPECT_EQ(classify_startup_failure(c.error).message(), c.error.message());
  }
}

}  // namespace
}  // namespace scree
