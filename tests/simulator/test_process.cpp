// kavlo-sim as a program: help, version, exit statuses, readiness, and stopping.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim_client.hpp"
#include "support/process.hpp"
#include "support/simulator_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using kavlo::test::ProcessResult;
using kavlo::test::run_process;
using kavlo::test::SimulatorProcess;

// args is taken by value, so putting the program path in front leaves the caller's vector
// untouched.
ProcessResult run_sim(std::vector<std::string> args) {
  args.insert(args.begin(), KAVLO_SIM_PATH);
  return run_process(std::move(args));
}

TEST(SimProgram, HelpDocumentsEveryOption) {
  const ProcessResult run = run_sim({"--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  // rfind at position 0 requires the usage line to open the output.
  EXPECT_EQ(run.out.rfind("Usage: kavlo-sim [OPTION]...\n", 0), 0U) << run.out;
  for (const char* option : {"--listen ADDR",
                             "--port N",
                             "--path PATH",
                             "--url-file FILE",
                             "--stop-after SECONDS",
                             "--send-timeout SECONDS",
                             "--outputs N",
                             "--name TEXT",
                             "--serial TEXT",
                             "--pulse-delay SECONDS",
                             "--user NAME:PASSWORD:rw|ro",
                             "--users-file FILE",
                             "--quiet",
                             "--journal FILE",
                             "--tls",
                             "--ca-out FILE",
                             "--cert FILE",
                             "--key FILE",
                             "--fault KIND",
                             "status:CODE",
                             "not-json",
                             "empty",
                             "hang",
                             "drip",
                             "huge",
                             "drop",
                             "--fault-method GET|POST",
                             "--fault-body TEXT",
                             "--fault-content-type TYPE",
                             "--drip-interval SECONDS",
                             "--huge-size BYTES",
                             "-h, --help",
                             "--version",
                             "admin, password admin, rw"}) {
    // Only presence is checked: each option and fault kind must appear somewhere in the help, in
    // any order.
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(run_sim({"-h"}).out, run.out);
}

TEST(SimProgram, PrintsItsVersion) {
  const ProcessResult run = run_sim({"--version"});
  EXPECT_EQ(run.exit_code, 0);
  // The expected text is the macro's string literal joined with the parts around it at compile
  // time.
  EXPECT_EQ(run.out, "kavlo-sim (version " KAVLO_SIM_EXPECTED_VERSION ")\n");
  EXPECT_EQ(run.err, "");
}

struct FailureCase {
  std::vector<std::string> args;
  int exit_code;
  std::string err;
};

TEST(SimProgram, ReportsFailuresOnOneLineWithTheirStatus) {
  // A fixed name that the test assumes does not exist.
  const std::filesystem::path missing = std::filesystem::temp_directory_path() / "kavlo-no-users";
  const std::string try_help = "Try 'kavlo-sim --help' for more information.\n";
  // The process id in the name keeps parallel runs of this test from sharing files.
  const std::filesystem::path empty =
      std::filesystem::temp_directory_path() / ("kavlo-empty-users-" + std::to_string(::getpid()));
  const std::filesystem::path comments = std::filesystem::temp_directory_path() /
                                         ("kavlo-comment-users-" + std::to_string(::getpid()));
  // The temporary ofstream creates the file empty and closes it at the end of the statement.
  std::ofstream(empty).flush();
  std::ofstream(comments) << "# nobody may use this device\n\n";
  const std::string no_user =
      " holds no user (expected lines NAME:PASSWORD:rw or NAME:PASSWORD:ro)\n";
  // Usage errors exit with 2 and add the try-help line; failures while starting exit with 1 and do
  // not. A users file without any user gets status 2, even alongside a valid --user.
  const FailureCase cases[] = {
      {{"--bogus"}, 2, "kavlo-sim: unknown option '--bogus'\n" + try_help},
      {{"--user", "bob:hunter2"},
       2,
       "kavlo-sim: invalid value for --user: expected NAME:PASSWORD:rw or NAME:PASSWORD:ro\n" +
           try_help},
      {{"--port", "0", "--users-file", missing.string()},
       1,
       "kavlo-sim: cannot read users file " + missing.string() + "\n"},
      {{"--port", "0", "--user", "bob:a:rw", "--user", "bob:b:ro"},
       1,
       "kavlo-sim: user 'bob' is given more than once\n"},
      // Emptied to lock the device: not a device that admin:admin may switch.
      {{"--port", "0", "--users-file", empty.string()},
       2,
       "kavlo-sim: users file " + empty.string() + no_user + try_help},
      {{"--port", "0", "--user", "bob:pw:rw", "--users-file", comments.string()},
       2,
       "kavlo-sim: users file " + comments.string() + no_user + try_help},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProcessResult run = run_sim(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  // Only EXPECT macros run above, so these removals are reached even when cases fail.
  std::filesystem::remove(empty);
  std::filesystem::remove(comments);
}

// It stands in for a device in CI: a journal that misses requests must not pass unnoticed.
TEST(SimProgram, StopsWithStatus1WhenItsJournalCannotBeWritten) {
  // Every write to /dev/full fails with "No space left on device", so the first journal entry
  // cannot be written.
  SimulatorProcess sim({"--journal", "/dev/full", "--quiet"});
  httplib::Client client = kavlo::test::http_client(sim);
  // Keep-alive leaves the connection open after the reply, so the simulator must exit even with a
  // client still connected.
  client.set_keep_alive(true);
  const httplib::Result first = client.Get(sim.path());
  ASSERT_TRUE(first);
  // The device did answer; what failed is the simulator's own record of it.
  EXPECT_EQ(first->status, 200);
  // cpp-httplib sets EXCEPTION_WHAT when a handler's exception reaches it; its absence shows the
  // journal failure did not spoil the reply.
  EXPECT_FALSE(first->has_header("EXCEPTION_WHAT"));
  EXPECT_EQ(sim.wait_for_exit(std::chrono::seconds(10)), std::optional<int>(1));
  // The process has exited, so the kept-alive client cannot get a second answer.
  EXPECT_FALSE(client.Get(sim.path()));
  EXPECT_EQ(sim.stderr_text(),
            "kavlo-sim: cannot write journal /dev/full: No space left on device\n");
}

TEST(SimProgram, AnswersAnInternalFailureWithAPlain500AndLogsIt) {
  // A name that isn't UTF-8 can't go into a JSON document.
  SimulatorProcess sim({"--name", "bad \xff name", "--quiet"});
  const httplib::Result result = kavlo::test::http_client(sim).Get(sim.path());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 500);
  EXPECT_FALSE(result->has_header("EXCEPTION_WHAT"));
  // The body is fixed and carries none of the exception's text.
  EXPECT_EQ(result->body, R"({"Error":"Internal error"})");
  // One failed request does not fail the program: unlike the journal failure, it still stops with
  // status 0.
  EXPECT_EQ(sim.stop(), 0);
  const std::vector<nlohmann::json> journal = sim.journal();
  ASSERT_EQ(journal.size(), 1U);
  EXPECT_EQ(journal[0].at("status"), 500);
  const std::string err = sim.stderr_text();
  // The message must start with the method and path, and the next check keeps it on one line.
  EXPECT_EQ(err.rfind("kavlo-sim: internal error while answering GET /kavlo.json: ", 0), 0U) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

TEST(SimProgram, FailsWhenItsPortIsTaken) {
  SimulatorProcess first({"--quiet"});
  // The second simulator asks for exactly the port the first holds. --stop-after keeps it from
  // lingering if it somehow starts.
  const ProcessResult run = run_sim({"--port", std::to_string(first.port()), "--stop-after", "5"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "kavlo-sim: cannot listen on 127.0.0.1 port " + std::to_string(first.port()) +
                         " (is the address available and the port free?)\n");
  EXPECT_EQ(run.out, "");
}

TEST(SimProgram, AnnouncesItsUrlOnceReadyAndStopsByItself) {
  // Long enough for the request below to arrive on a busy machine.
  SimulatorProcess sim({"--stop-after", "3"});
  // No <regex> here: GCC 12 warns about its insides (-Wmaybe-uninitialized) in sanitizer builds.
  const std::string prefix = "http://127.0.0.1:";
  const std::string suffix = "/kavlo.json";
  const std::string& url = sim.url();
  ASSERT_GT(url.size(), prefix.size() + suffix.size()) << url;
  const std::string port = url.substr(prefix.size(), url.size() - prefix.size() - suffix.size());
  EXPECT_TRUE(url.starts_with(prefix) && url.ends_with(suffix) &&
              port.find_first_not_of("0123456789") == std::string::npos)
      << url;
  // Without --quiet, stdout carries only the URL line, and request logs go to stderr.
  EXPECT_EQ(sim.stdout_text(), sim.url() + "\n");
  // Ready means serving: the first request is answered.
  const auto reply = kavlo::test::http_client(sim).Get(sim.path());
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->status, 200);
  // --stop-after 3 ends the process by itself, with status 0, within the wait.
  EXPECT_EQ(sim.wait_for_exit(std::chrono::seconds(20)), std::optional<int>(0));
  // The log holds one line for the single request, naming its user and status.
  EXPECT_EQ(sim.stderr_text(), "kavlo-sim: GET /kavlo.json user=admin status=200\n");
}

// A FIFO, a device or a terminal named as the URL file is written through, never replaced by a
// regular file (as root, that replaced /dev/full); a link to a regular file stays a link.
TEST(SimProgram, WritesItsUrlFileThroughFifosDevicesAndLinks) {
  const kavlo::test::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  // Port 0 and a 0.1 second stop let each run write the URL file and then end quickly.
  const auto run_with = [](const std::string& file) {
    return run_sim({"--port", "0", "--url-file", file, "--stop-after", "0.1", "--quiet"});
  };
  // lstat reports a link as S_IFLNK instead of following it, and any failure gives 0.
  const auto mode_of = [](const std::filesystem::path& file) {
    struct stat status {};
    return ::lstat(file.c_str(), &status) == 0 ? status.st_mode & S_IFMT : 0;
  };

  const std::filesystem::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Open first, without waiting, so that the simulator's open finds a reader; what it wrote
  // stays in the pipe after it has ended.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const ProcessResult through_fifo = run_with(fifo.string());
  char buffer[256] = {};
  // The reader is non-blocking, so this read returns at once with whatever the simulator left in
  // the pipe.
  const ssize_t got = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  EXPECT_EQ(through_fifo.exit_code, 0) << through_fifo.err;
  // A failed read (-1) or an empty pipe (0) both give an empty string.
  EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), through_fifo.out);
  // Nothing below may run while files are still put in place of nodes.
  ASSERT_EQ(mode_of(fifo), static_cast<mode_t>(S_IFIFO));
  // A FIFO that nothing reads holds the simulator no longer than the stop asked for.
  const ProcessResult unread = run_with(fifo.string());
  EXPECT_EQ(unread.exit_code, 0) << unread.err;
  EXPECT_EQ(unread.err, "kavlo-sim: stopped before anything read " + fifo.string() + "\n");

  const std::filesystem::path target = dir / "url";
  std::ofstream(target) << "old\n";
  // The link target is relative, so it resolves to the "url" file in the same directory.
  std::filesystem::create_symlink("url", dir / "link");
  const ProcessResult through_link = run_with((dir / "link").string());
  EXPECT_EQ(through_link.exit_code, 0) << through_link.err;
  EXPECT_EQ(mode_of(dir / "link"), static_cast<mode_t>(S_IFLNK));
  std::ifstream written(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), through_link.out);
  // Exactly fifo, url and link remain; a fourth entry would be a file left behind by the writes.
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 3) << "a file was left";

  const ProcessResult into_null = run_with("/dev/null");
  EXPECT_EQ(into_null.exit_code, 0) << into_null.err;
  EXPECT_EQ(mode_of("/dev/null"), static_cast<mode_t>(S_IFCHR));
  const ProcessResult into_full = run_with("/dev/full");
  // A write that fails on a device exits with 1 and names the file and the system's reason.
  EXPECT_EQ(into_full.exit_code, 1);
  EXPECT_EQ(into_full.err, "kavlo-sim: cannot write /dev/full: No space left on device\n");
  EXPECT_EQ(mode_of("/dev/full"), static_cast<mode_t>(S_IFCHR));
}

TEST(SimProgram, StopsCleanlyOnSigintAndSigterm) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    // Each signal gets a fresh simulator, since the stop ends the process.
    SimulatorProcess sim({"--quiet"});
    // A request first proves the process is serving before the signal arrives.
    EXPECT_EQ(kavlo::test::http_client(sim).Get(sim.path())->status, 200);
    EXPECT_EQ(sim.stop(signal_number), 0);
    // A stop by signal logs nothing.
    EXPECT_EQ(sim.stderr_text(), "");
    // It no longer listens.
    httplib::Client client = kavlo::test::http_client(sim);
    // A Connection error, not a timeout or HTTP status, shows the port is closed.
    EXPECT_EQ(client.Get(sim.path()).error(), httplib::Error::Connection);
  }
}

// The helper that the tool's end-to-end tests use as well.
TEST(SupportRunProcess, CollectsOutputExitStatusAndEnvironment) {
  // The second argument sets extra environment variables for the child.
  const ProcessResult run =
      run_process({"sh", "-c", "echo \"out $KAVLO_TEST_VALUE\"; echo err >&2; exit 3"},
                  {{"KAVLO_TEST_VALUE", "set here"}});
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out, "out set here\n");
  EXPECT_EQ(run.err, "err\n");
  EXPECT_FALSE(run.timed_out);
  // A program that cannot be started throws instead of returning a result.
  EXPECT_THROW((void)run_process({"/nonexistent/program"}), kavlo::test::ProcessError);
}

TEST(SupportRunProcess, KillsAProcessAtItsTimeLimit) {
  // exec makes sleep replace the shell, so the kill at the one-second limit reaches the sleeping
  // process itself.
  const ProcessResult run =
      run_process({"sh", "-c", "echo started; exec sleep 30"}, {}, std::chrono::seconds(1));
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.term_signal, SIGKILL);
  // A process ended by a signal has no exit status, shown as -1, and its output up to the kill is
  // kept.
  EXPECT_EQ(run.exit_code, -1);
  EXPECT_EQ(run.out, "started\n");
}

}  // namespace
