#include "tool/src/watch.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/errors/error.h"
#include "support/sync/mutex.h"
#include "testing/temp_dir.h"
#include "tool/src/load_metrics.h"

namespace scree {
namespace {

using scree_testing::TempDir;
using scree_testing::write_file;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(DestinationFolders, AppendOneComponentToTheWatchedDirectory) {
  struct Case {
    std::string csv_directory, swap, error;
  };
  const std::vector<Case> cases = {
      {"/data/in", "/data/in/scree_swap", "/data/in/scree_error"},
      {"/data/in/", "/data/in/scree_swap", "/data/in/scree_error"},
      {"in", "in/scree_swap", "in/scree_error"},
      {"", "scree_swap", "scree_error"},
  };
  for (const auto& c : cases) {
    const DestinationFolders folders = destination_folders(c.csv_directory);
    EXPECT_EQ(folders.swap.string(), c.swap) << c.csv_directory;
    EXPECT_EQ(folders.error.string(), c.error) << c.csv_directory;
  }
}

// Which changes in the watched directory yield names. Each case ends by writing "last.csv",
// so that one read is sure to have something to return.
TEST(DirectoryWatch, NamesFilesClosedAfterWritingOrMovedIn) {
  struct Case {
    const char* name;
    std::function<void(const TempDir& watched, const TempDir& elsewhere)> act;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"written and closed",
       [](const TempDir& w, const TempDir&) { write_file(w.file("a.csv"), "x"); },
       {"a.csv", "last.csv"}},
      {"written twice, in order",
       [](const TempDir& w, const TempDir&) {
         write_file(w.file("b.csv"), "x");
         write_file(w.file("a.csv"), "x");
         write_file(w.file("b.csv"), "y");
       },
       {"b.csv", "a.csv", "b.csv", "last.csv"}},
      {"moved in from elsewhere",
       [](const TempDir& w, const TempDir& e) {
         write_file(e.file("m.csv"), "x");
         ASSERT_EQ(std::rename(e.file("m.csv").c_str(), w.file("m.csv").c_str()), 0);
       },
       {"m.csv", "last.csv"}},
      {"renamed within the folder: the new name",
       [](const TempDir& w, const TempDir& e) {
         write_file(e.file(".m.csv.tmp"), "x");
         ASSERT_EQ(std::rename(e.file(".m.csv.tmp").c_str(), w.file(".m.csv.tmp").c_str()), 0);
         ASSERT_EQ(std::rename(w.file(".m.csv.tmp").c_str(), w.file("m.csv").c_str()), 0);
       },
       {".m.csv.tmp", "m.csv", "last.csv"}},
      {"moved out",
       [](const TempDir& w, const TempDir& e) {
         write_file(e.file("o.csv"), "x");
         ASSERT_EQ(std::rename(e.file("o.csv").c_str(), w.file("o.csv").c_str()), 0);
         ASSERT_EQ(std::rename(w.file("o.csv").c_str(), e.file("o.csv").c_str()), 0);
       },
       {"o.csv", "last.csv"}},
      {"opened for reading",
       [](const TempDir& w, const TempDir& e) {
         write_file(e.file("r.csv"), "x");
         ASSERT_EQ(std::rename(e.file("r.csv").c_str(), w.file("r.csv").c_str()), 0);
         scree_testing::read_file(w.file("r.csv"));
       },
       {"r.csv", "last.csv"}},
      {"written in a subfolder",
       [](const TempDir& w, const TempDir&) {
         ASSERT_EQ(::mkdir(w.file("sub").c_str(), 0755), 0);
         write_file(w.file("sub/s.csv"), "x");
       },
       {"last.csv"}},
      {"names are raw bytes",
       [](const TempDir& w, const TempDir&) { write_file(w.file("caf\xC3\xA9 \xFF.csv"), "x"); },
       {"caf\xC3\xA9 \xFF.csv", "last.csv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir watched, elsewhere;
    auto watch = DirectoryWatch::open(watched.path());
    ASSERT_TRUE(watch) << support::error_chain(watch.error());
    c.act(watched, elsewhere);
    write_file(watched.file("last.csv"), "x");
    const auto names = watch->read_names();
    ASSERT_TRUE(names) << support::error_chain(names.error());
    EXPECT_THAT(*names, ElementsAreArray(c.names));
  }
}

TEST(DirectoryWatch, RemovedDirectoryYieldsAReadWithoutNames) {
  TempDir parent;
  const std::string watched = parent.file("in");
  ASSERT_EQ(::mkdir(watched.c_str(), 0755), 0);
  auto watch = DirectoryWatch::open(watched);
  ASSERT_TRUE(watch);
  ASSERT_EQ(::rmdir(watched.c_str()), 0);
  const auto names = watch->read_names();
  ASSERT_TRUE(names) << support::error_chain(names.error());
  EXPECT_THAT(*names, IsEmpty());
}

TEST(DirectoryWatch, RefusesDirectoriesTheKernelCannotWatch) {
  TempDir dir;
  write_file(dir.file("plain"), "x");
  struct Case {
    std::string path;
    std::string chain;
  };
  const std::vector<Case> cases = {
      {dir.file("missing"), "TODO\nCaused by:\n  -> No such file or directory (os error 2)"},
      {dir.file("plain/x"), "TODO\nCaused by:\n  -> Not a directory (os error 20)"},
      // Cut at the NUL this would be the existing folder itself.
      {dir.path() + std::string("\0x", 2), "TODO\nCaused by:\n  -> path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    const auto watch = DirectoryWatch::open(c.path);
    ASSERT_FALSE(watch) << c.path;
    EXPECT_EQ(watch.error().kind(), Error::Kind::kWatchAdd);
    EXPECT_EQ(support::error_chain(watch.error()), c.chain);
  }
}

// The settle rule on its own, with a clock the test moves: a moved-in name is due at once; a
// closed one a settle time after its last event, and only if the file has not changed since;
// a changed one waits again, a vanished one is forgotten.
TEST(SettlingFiles, ClosedFilesAreDueOnceUnchangedForTheSettleTime) {
  using Clock = SettlingFiles::Clock;
  using std::chrono::milliseconds;
  TempDir dir;
  const milliseconds settle(1000);
  const Clock::time_point t0 = Clock::now();
  SettlingFiles settling;
  write_file(dir.file("closed.csv"), "a");
  write_file(dir.file("growing.csv"), "a");
  write_file(dir.file("gone.csv"), "a");
  write_file(dir.file("moved.csv"), "a");
  write_file(dir.file("again.csv"), "a");
  for (const char* name : {"closed.csv", "growing.csv", "gone.csv", "again.csv"}) {
    settling.add(dir.path(), WatchEvent{name, EventKind::kClosedAfterWrite}, settle, t0);
  }
  settling.add(dir.path(), WatchEvent{"moved.csv", EventKind::kMovedIn}, settle, t0);
  EXPECT_THAT(settling.take_due(dir.path(), settle, t0), ElementsAre("moved.csv"));
  EXPECT_EQ(settling.next_due(), t0 + settle);

  write_file(dir.file("growing.csv"), "ab");
  ASSERT_EQ(std::remove(dir.file("gone.csv").c_str()), 0);
  // A second close of again.csv starts its wait again.
  settling.add(dir.path(), WatchEvent{"again.csv", EventKind::kClosedAfterWrite}, settle, t0 + milliseconds(500));
  EXPECT_THAT(settling.take_due(dir.path(), settle, t0 + milliseconds(999)), IsEmpty());
  EXPECT_THAT(settling.take_due(dir.path(), settle, t0 + settle), ElementsAre("closed.csv"));
  EXPECT_EQ(settling.size(), 2u);  // growing.csv waits again, again.csv still waits
  EXPECT_EQ(settling.next_due(), t0 + milliseconds(1500));
  EXPECT_THAT(settling.take_due(dir.path(), settle, t0 + milliseconds(1500)), ElementsAre("again.csv"));
  EXPECT_THAT(settling.take_due(dir.path(), settle, t0 + milliseconds(2000)), ElementsAre("growing.csv"));
  EXPECT_EQ(settling.next_due(), std::nullopt);

  // Without a settle time a closed file is due at once, unlooked at.
  settling.add(dir.path(), WatchEvent{"closed.csv", EventKind::kClosedAfterWrite}, milliseconds(0), t0);
  EXPECT_THAT(settling.take_due(dir.path(), milliseconds(0), t0), ElementsAre("closed.csv"));
}

// The kind of each event: a close after writing, or a rename into the folder.
TEST(DirectoryWatch, EventsSayWhetherAFileWasClosedOrMovedIn) {
  TempDir watched, elsewhere;
  auto watch = DirectoryWatch::open(watched.path());
  ASSERT_TRUE(watch) << support::error_chain(watch.error());
  write_file(watched.file("w.csv"), "x");
  write_file(elsewhere.file("m.csv"), "x");
  ASSERT_EQ(std::rename(elsewhere.file("m.csv").c_str(), watched.file("m.csv").c_str()), 0);
  const auto events = watch->read_events();
  ASSERT_TRUE(events) << support::error_chain(events.error());
  EXPECT_THAT(*events,
              ElementsAre(WatchEvent{"w.csv", EventKind::kClosedAfterWrite}, WatchEvent{"m.csv", EventKind::kMovedIn}));
}

// One call of the injected pass, as the loop made it.
struct PassCall {
  std::vector<std::string> names;
  std::string swap, error;
};

// Runs watch_and_run on a thread with a pass that records its calls and answers with the
// outcome the test chooses per call.
class WatchLoopTest : public ::testing::Test {
 protected:
  using Answer = std::function<tl::expected<void, Error>(const PassCall&)>;

  // These tests are about the passes, not about waiting for files to settle: a closed file is
  // named at once unless a test sets a settle time.
  WatchLoopTest() { config_.settle_time = 0; }

  void start(Answer answer) {
    config_.csv_directory = dir_.path();
    answer_ = std::move(answer);
    thread_ = std::thread([this] {
      Pass pass = [this](config::Config& config, const std::vector<std::string>& names,
                         const std::filesystem::path& swap, const std::filesystem::path& error) {
        EXPECT_EQ(&config, &config_);
        PassCall call{names, swap.string(), error.string()};
        support::sync::MutexLock lock(mutex_);
        if (stopping_) return tl::expected<void, Error>(tl::unexpect, Error::csv_empty());
        calls_.push_back(call);
        changed_.notify_all();
        return answer_(call);
      };
      LoopControl nothing_asked;
      auto ended = watch_and_run(config_, pass, nothing_asked);
      support::sync::MutexLock lock(mutex_);
      if (!ended) result_ = std::move(ended.error());
      changed_.notify_all();
    });
  }

  ~WatchLoopTest() override {
    if (thread_.joinable()) {
      // A test that failed early left the loop waiting: end it through its next pass.
      {
        support::sync::MutexLock lock(mutex_);
        stopping_ = true;
      }
      write_file(dir_.file("stop.csv"), "x");
      thread_.join();
    }
  }

  // Waits until at least `count` passes ran; returns whether they did within 10 seconds.
  bool wait_for_calls(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    support::sync::MutexLock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&]() REQUIRES(mutex_) { return calls_.size() >= count; });
  }
  // Waits until at least `count` passes named `name`; whether they did within 10 seconds.
  bool wait_for_calls_naming(const std::string& name, size_t count) {
    support::sync::MutexLock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&]() REQUIRES(mutex_) {
      return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const PassCall& c) {
               return std::find(c.names.begin(), c.names.end(), name) != c.names.end();
             })) >= count;
    });
  }
  std::vector<PassCall> calls() {
    support::sync::MutexLock lock(mutex_);
    return calls_;
  }
  std::optional<Error> wait_for_result() {
    thread_.join();
    support::sync::MutexLock lock(mutex_);
    return result_;
  }

  // Writes probe files until the loop has run one more pass: the watch is registered just
  // after the first pass returns, and nothing outside tells when.
  void probe_until_watching() {
    for (int i = 0; i < 500 && calls().size() < 2; ++i) {
      write_file(dir_.file("probe.csv"), "x");
      wait_for_calls(2, std::chrono::milliseconds(20));
    }
    ASSERT_GE(calls().size(), 2u);
  }

  TempDir dir_;
  config::Config config_;
  Answer answer_;
  std::thread thread_;
  support::sync::Mutex mutex_;
  support::sync::CondVar changed_;
  std::vector<PassCall> calls_ GUARDED_BY(mutex_);
  std::optional<Error> result_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
};

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> without_probes(std::vector<std::string> names) {
  std::erase(names, "probe.csv");
  return names;
}

TEST_F(WatchLoopTest, FirstPassWithoutNamesThenOnePassPerRead) {
  TempDir elsewhere;
  start([](const PassCall& call) -> tl::expected<void, Error> {
    if (contains(call.names, "b.csv")) return tl::unexpected(Error::csv_empty());
    return {};
  });
  ASSERT_TRUE(wait_for_calls(1));
  probe_until_watching();
  // A file moved in is named like a closed one.
  write_file(elsewhere.file("moved.csv"), "x");
  ASSERT_EQ(std::rename(elsewhere.file("moved.csv").c_str(), dir_.file("moved.csv").c_str()), 0);
  ASSERT_TRUE(wait_for_calls_naming("moved.csv", 1));
  write_file(dir_.file("b.csv"), "x");

  const auto result = wait_for_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind(), Error::Kind::kCsvEmpty);
  const auto all = calls();
  ASSERT_GE(all.size(), 4u);
  EXPECT_THAT(all.front().names, IsEmpty());
  EXPECT_THAT(without_probes(all[1].names), IsEmpty());
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const PassCall& c) { return contains(c.names, "moved.csv"); }), 1);
  EXPECT_THAT(without_probes(all.back().names), ElementsAre("b.csv"));
  for (const auto& call : all) {
    EXPECT_EQ(call.swap, dir_.file("scree_swap"));
    EXPECT_EQ(call.error, dir_.file("scree_error"));
  }
}

// A pass that cannot reach the server runs again with the same names after a pause, and again
// until it gets through; other errors still end the loop.
TEST_F(WatchLoopTest, UnreachableServerRepeatsThePassWithItsNamesAfterAPause) {
  int unreachable = 2;
  start([&](const PassCall& call) -> tl::expected<void, Error> {
    if (contains(call.names, "a.csv") && unreachable > 0) {
      --unreachable;
      return tl::unexpected(Error::server_unreachable(support::share(support::TextError("connection refused"))));
    }
    if (contains(call.names, "end.csv")) return tl::unexpected(Error::csv_empty());
    return {};
  });
  ASSERT_TRUE(wait_for_calls(1));
  probe_until_watching();
  write_file(dir_.file("a.csv"), "x");
  const auto written = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for_calls_naming("a.csv", 3));
  // Pauses of 1 s and then 2 s.
  EXPECT_GE(std::chrono::steady_clock::now() - written, std::chrono::milliseconds(2900));
  write_file(dir_.file("end.csv"), "x");
  const auto result = wait_for_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind(), Error::Kind::kCsvEmpty);
  std::vector<std::vector<std::string>> naming_a;
  for (const PassCall& call : calls()) {
    if (contains(call.names, "a.csv")) naming_a.push_back(without_probes(call.names));
  }
  EXPECT_THAT(naming_a, ElementsAre(ElementsAre("a.csv"), ElementsAre("a.csv"), ElementsAre("a.csv")));
  EXPECT_THAT(without_probes(calls().back().names), ElementsAre("end.csv"));
}

// A producer that closes its file and opens it again to append, with pauses shorter than the
// settle time: the file is named once, a settle time after its last piece; a file renamed in
// meanwhile is named at once, without waiting for it.
TEST_F(WatchLoopTest, ClosedFilesAreNamedOnceSettledAndMovedOnesAtOnce) {
  config_.settle_time = 700;
  TempDir elsewhere;
  start([](const PassCall& call) -> tl::expected<void, Error> {
    if (contains(call.names, "end.csv")) return tl::unexpected(Error::csv_empty());
    return {};
  });
  ASSERT_TRUE(wait_for_calls(1));
  // The watch is registered once the first pass returned; a file moved in is named at once.
  for (int i = 0; i < 500 && calls().size() < 2; ++i) {
    write_file(elsewhere.file("probe.csv"), "x");
    ASSERT_EQ(std::rename(elsewhere.file("probe.csv").c_str(), dir_.file("probe.csv").c_str()), 0);
    wait_for_calls(2, std::chrono::milliseconds(20));
  }
  ASSERT_GE(calls().size(), 2u);

  const std::string piecewise = dir_.file("pieces.csv");
  std::chrono::steady_clock::time_point last_piece;
  for (int piece = 0; piece < 4; ++piece) {
    FILE* file = std::fopen(piecewise.c_str(), "a");
    ASSERT_NE(file, nullptr);
    std::fputs(piece == 0 ? "header\n" : "row\n", file);
    // Read before the close: the settle time runs from the close's event, which the loop may
    // see before this thread reads the clock again.
    last_piece = std::chrono::steady_clock::now();
    std::fclose(file);
    if (piece == 1) {
      write_file(elsewhere.file("moved.csv"), "x");
      ASSERT_EQ(std::rename(elsewhere.file("moved.csv").c_str(), dir_.file("moved.csv").c_str()), 0);
      ASSERT_TRUE(wait_for_calls_naming("moved.csv", 1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(wait_for_calls_naming("pieces.csv", 1));
  EXPECT_GE(std::chrono::steady_clock::now() - last_piece, std::chrono::milliseconds(700));
  EXPECT_EQ(scree_testing::read_file(piecewise), "header\nrow\nrow\nrow\n");
  write_file(dir_.file("end.csv"), "x");
  ASSERT_TRUE(wait_for_result());
  const auto all = calls();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const PassCall& c) { return contains(c.names, "pieces.csv"); }),
            1);
  // The moved file did not wait for the one being written.
  const auto moved =
      std::find_if(all.begin(), all.end(), [](const PassCall& c) { return contains(c.names, "moved.csv"); });
  const auto pieces =
      std::find_if(all.begin(), all.end(), [](const PassCall& c) { return contains(c.names, "pieces.csv"); });
  EXPECT_LT(moved - all.begin(), pieces - all.begin());
}

// A pass stopped by a fault outside the files other than the server (here a full disk) is
// repeated after the same pauses, each counted by its cause.
TEST_F(WatchLoopTest, OtherFaultsOutsideTheFilesRepeatThePassAndAreCounted) {
  const uint64_t before = load_metrics().snapshot().retries[static_cast<size_t>(RetryCause::kNoSpace)];
  bool full = true;
  start([&](const PassCall& call) -> tl::expected<void, Error> {
    if (contains(call.names, "a.csv") && full) {
      full = false;
      return tl::unexpected(Error::retry_later(RetryCause::kNoSpace, support::share(support::SystemError(ENOSPC))));
    }
    if (contains(call.names, "end.csv")) return tl::unexpected(Error::csv_empty());
    return {};
  });
  ASSERT_TRUE(wait_for_calls(1));
  probe_until_watching();
  write_file(dir_.file("a.csv"), "x");
  ASSERT_TRUE(wait_for_calls_naming("a.csv", 2));
  write_file(dir_.file("end.csv"), "x");
  ASSERT_TRUE(wait_for_result());
  EXPECT_EQ(load_metrics().snapshot().retries[static_cast<size_t>(RetryCause::kNoSpace)], before + 1);
}

// Without events, a pass without names runs every rescan_interval seconds.
TEST_F(WatchLoopTest, RescanRunsPassesWithoutNames) {
  config_.rescan_interval = 1;
  start([](const PassCall& call) -> tl::expected<void, Error> {
    if (contains(call.names, "end.csv")) return tl::unexpected(Error::csv_empty());
    return {};
  });
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for_calls(3, std::chrono::seconds(10)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
  write_file(dir_.file("end.csv"), "x");
  ASSERT_TRUE(wait_for_result());
  const auto all = calls();
  EXPECT_THAT(all[1].names, IsEmpty());
  EXPECT_THAT(all[2].names, IsEmpty());
}

TEST_F(WatchLoopTest, FailedFirstPassEndsTheLoopBeforeTheWatch) {
  start([](const PassCall&) -> tl::expected<void, Error> { return tl::unexpected(Error::csv_empty()); });
  const auto result = wait_for_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind(), Error::Kind::kCsvEmpty);
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(WatchLoopTest, UnwatchableDirectoryEndsTheLoopAfterTheFirstPass) {
  config_.csv_directory = dir_.file("missing");
  // start() sets csv_directory; run the loop here with the missing one instead.
  Pass pass = [this](config::Config&, const std::vector<std::string>& names, const std::filesystem::path&,
                     const std::filesystem::path&) -> tl::expected<void, Error> {
    support::sync::MutexLock lock(mutex_);
    calls_.push_back({names, "", ""});
    return {};
  };
  LoopControl nothing_asked;
  const auto ended = watch_and_run(config_, pass, nothing_asked);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), Error::Kind::kWatchAdd);
  EXPECT_EQ(calls().size(), 1u);
}

// A control that answers each call of between_passes with the next step of a script; each
// step may act first (write a file, wake the loop, move the configuration to another folder).
class ScriptedControl : public LoopControl {
 public:
  struct Step {
    std::function<void(config::Config&, std::optional<DirectoryWatch>&)> act;
    Turn turn;
  };
  explicit ScriptedControl(std::vector<Step> steps) : steps_(std::move(steps)), wake_(::eventfd(0, EFD_NONBLOCK)) {}
  ~ScriptedControl() override { ::close(wake_); }
  int wake_fd() const override { return wake_; }
  void wake() const {
    const uint64_t one = 1;
    ASSERT_EQ(::write(wake_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }
  Turn between_passes(config::Config& config, std::optional<DirectoryWatch>& watch) override {
    uint64_t drained;
    [[maybe_unused]] const ssize_t got = ::read(wake_, &drained, sizeof drained);
    if (next_ == steps_.size()) {
      ADD_FAILURE() << "the loop went on past the script";
      return Turn::kStop;
    }
    const Step& step = steps_[next_++];
    if (step.act) step.act(config, watch);
    return step.turn;
  }
  size_t steps_taken() const { return next_; }

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
  int wake_;
};

// Requests: one that arrives while the loop waits wakes it without a pass; a reload repeats the
// pass it may have cut short with the same names; a new folder starts with a pass without
// names there; a stop ends the loop with a value.
TEST(WatchLoopControl, RequestsRepeatCutPassesMoveToNewFoldersAndStop) {
  using Turn = LoopControl::Turn;
  TempDir first, second;
  config::Config config;
  config.csv_directory = first.path();
  ScriptedControl* self = nullptr;
  ScriptedControl control({
      // After the first pass: nothing asked, but a request arrives while the loop waits.
      {[&](config::Config&, std::optional<DirectoryWatch>&) { self->wake(); }, Turn::kNothing},
      // That request asks for nothing either; a file is closed in the watched folder meanwhile.
      {[&](config::Config&, std::optional<DirectoryWatch>& watch) {
         EXPECT_TRUE(watch.has_value()) << "the watch is open once the loop waits";
         write_file(first.file("a.csv"), "x");
       },
       Turn::kNothing},
      // After the pass for a.csv: a reload that may have cut it short.
      {nullptr, Turn::kReloaded},
      // After the repeated pass: the configuration moves to another folder.
      {[&](config::Config& c, std::optional<DirectoryWatch>& watch) {
         c.csv_directory = second.path();
         auto opened = DirectoryWatch::open(second.path());
         ASSERT_TRUE(opened);
         watch.emplace(std::move(*opened));
       },
       Turn::kNewFolder},
      {nullptr, Turn::kStop},
  });
  self = &control;
  std::vector<PassCall> calls;
  Pass pass = [&](config::Config& c, const std::vector<std::string>& names, const std::filesystem::path& swap,
                  const std::filesystem::path& error) -> tl::expected<void, Error> {
    EXPECT_EQ(&c, &config);
    calls.push_back({names, swap.string(), error.string()});
    return {};
  };
  const auto ended = watch_and_run(config, pass, control);
  ASSERT_TRUE(ended) << support::error_chain(ended.error());
  EXPECT_EQ(control.steps_taken(), 5u);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_THAT(calls[0].names, IsEmpty());
  EXPECT_THAT(calls[1].names, ElementsAre("a.csv"));
  EXPECT_THAT(calls[2].names, ElementsAre("a.csv"));
  EXPECT_THAT(calls[3].names, IsEmpty());
  EXPECT_EQ(calls[2].swap, first.file("scree_swap"));
  EXPECT_EQ(calls[3].swap, second.file("scree_swap"));
}

}  // namespace
}  // namespace scree
