#include "tool/src/cli.h"

#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tool/src/version.h"

namespace scree {
namespace {

constexpr const char* kAbout = "SCREE uploads metrics data to MARL";
constexpr const char* kLoad = "load";
constexpr const char* kCheck = "check";

// The help of `app` alone. CLI::App::help() would show the help of a selected subcommand
// instead, which is the `help` subcommand itself when that was asked for.
std::string help_text(const CLI::App& app, const std::string& path) {
  return app.get_formatter()->make_help(&app, path, CLI::AppFormatMode::Normal);
}

// "Usage: scree load [OPTIONS]" and a line feed.
std::string usage_line(const CLI::App& app, const std::string& path) { return CLI::Formatter().make_usage(&app, path); }

void add_help_and_version(CLI::App& app, const std::string& version_line) {
  app.set_help_flag("-h,--help", "Prints help information");
  app.set_version_flag("-V,--version", version_line, "Prints version information");
}

// The command line defined on CLI11. CLI11 parses into plain values; the Option pointers tell
// which options were given at all.
class Parser {
 public:
  Parser() : app_(kAbout, kAppName) {
    add_help_and_version(app_, std::string(kAppName) + " " + app_version());
    // One subcommand at most: the names after `help` are then topics, never a second
    // subcommand to run (CLI11 would otherwise hand `help load` to `load`).
    app_.require_subcommand(0, 1);
    add_load();
    add_check();
    add_help();
    app_.failure_message([this](const CLI::App*, const CLI::Error& e) { return usage_error(e); });
  }
  // The failure callback above holds `this`.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  std::variant<Cli, Exit> parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    try {
      app_.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
      // CLI11 has a status per kind of usage error; the tool's callers know only 0 and 1.
      return Exit{app_.exit(e, out, err) == 0 ? 0 : 1};
    }
    if (help_->parsed()) return answer_help(out, err);
    if (check_->parsed()) return Cli{Param{}, Command::kCheck, check_param()};
    if (!load_->parsed()) {
      err << app_.help();
      return Exit{1};
    }
    return Cli{param(), Command::kLoad, CheckParam{}};
  }

 private:
  void add_load() {
    load_ = app_.add_subcommand(kLoad, "Watches the CSV directory and loads its files into MARL");
    add_help_and_version(*load_, std::string(kAppName) + "-" + kLoad + " " + kLoadVersion);
    config_ = load_->add_option("-c,--config", config_value_, "Configuration file path")->type_name("PATH");
    tarn_config_ =
        load_->add_option("-t,--tarn-config", tarn_config_value_, "TARN configuration file path")->type_name("PATH");
    marl_data_ = load_->add_option("-D,--marl-data", marl_data_value_, "MARL data directory")->type_name("PATH");
    load_->add_flag("--once", once_, "Run one pass over the CSV directory, then exit (status 1 if a file failed)");
    load_->add_flag("-v,--verbose", verbose_, "Print verbose output");
  }

  void add_check() {
    check_ = app_.add_subcommand(
        kCheck, "Validates CSV files against the configuration, without a server; without files, the set-up");
    add_help_and_version(*check_, std::string(kAppName) + "-" + kCheck + " " + kLoadVersion);
    check_config_ =
        check_->add_option("-c,--config", check_config_value_, "Configuration file path")->type_name("PATH");
    check_tarn_config_ =
        check_->add_option("-t,--tarn-config", check_tarn_config_value_, "TARN configuration file path")
            ->type_name("PATH");
    check_marl_data_ =
        check_->add_option("-D,--marl-data", check_marl_data_value_, "MARL data directory")->type_name("PATH");
    check_->add_flag("-v,--verbose", check_verbose_, "Print verbose output");
    // The data directory serves the check of the set-up alone: files are checked without one.
    check_marl_data_->excludes(
        check_
            ->add_option("FILE", check_files_,
                         "CSV files to check; without any, the configuration, the server and the start-up checks")
            ->type_name("FILE"));
  }

  void add_help() {
    help_ = app_.add_subcommand("help", "Prints this message or the help of the given subcommand(s)");
    help_->add_option("SUBCOMMAND", help_topics_, "The subcommand(s) whose help to print");
  }

  Exit answer_help(std::ostream& out, std::ostream& err) const {
    if (help_topics_.empty()) {
      out << help_text(app_, kAppName);
      return Exit{0};
    }
    std::vector<const CLI::App*> subs;
    for (const std::string& topic : help_topics_) {
      const CLI::App* sub = find_subcommand(topic);
      if (sub == nullptr) {
        err << "The subcommand '" << topic << "' wasn't recognized\n"
            << usage_line(app_, kAppName) << "For more information try --help\n";
        return Exit{1};
      }
      subs.push_back(sub);
    }
    for (const CLI::App* sub : subs) out << help_text(*sub, std::string(kAppName) + " " + sub->get_name());
    return Exit{0};
  }

  const CLI::App* find_subcommand(const std::string& name) const {
    for (const CLI::App* sub : app_.get_subcommands({})) {
      if (sub->get_name() == name) return sub;
    }
    return nullptr;
  }

  // The library's own message, then the usage of the command it was parsing.
  std::string usage_error(const CLI::Error& e) const {
    const std::vector<CLI::App*> selected = app_.get_subcommands();
    const CLI::App& app = selected.empty() ? app_ : *selected.front();
    const std::string path = selected.empty() ? kAppName : std::string(kAppName) + " " + app.get_name();
    return std::string(e.what()) + "\n" + usage_line(app, path) + "For more information try --help\n";
  }

  Param param() const {
    Param p;
    if (config_->count() > 0) p.config = config_value_;
    if (tarn_config_->count() > 0) p.tarn_config = tarn_config_value_;
    if (marl_data_->count() > 0) p.marl_data = marl_data_value_;
    p.verbose = verbose_;
    p.once = once_;
    return p;
  }

  CheckParam check_param() const {
    CheckParam p;
    if (check_config_->count() > 0) p.config = check_config_value_;
    if (check_tarn_config_->count() > 0) p.tarn_config = check_tarn_config_value_;
    if (check_marl_data_->count() > 0) p.marl_data = check_marl_data_value_;
    p.files = check_files_;
    p.verbose = check_verbose_;
    return p;
  }

  CLI::App app_;
  CLI::App* load_ = nullptr;
  CLI::App* help_ = nullptr;
  CLI::Option* config_ = nullptr;
  CLI::Option* tarn_config_ = nullptr;
  CLI::Option* marl_data_ = nullptr;
  std::string config_value_;
  std::string tarn_config_value_;
  std::string marl_data_value_;
  bool verbose_ = false;
  bool once_ = false;
  CLI::App* check_ = nullptr;
  CLI::Option* check_config_ = nullptr;
  CLI::Option* check_tarn_config_ = nullptr;
  std::string check_config_value_;
  std::string check_tarn_config_value_;
  CLI::Option* check_marl_data_ = nullptr;
  std::string check_marl_data_value_;
  std::vector<std::string> check_files_;
  bool check_verbose_ = false;
  std::vector<std::string> help_topics_;
};

}  // namespace

std::variant<Cli, Exit> parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  Parser parser;
  return parser.parse(argc, argv, out, err);
}

}  // namespace scree
