/*
 * Exercises the helpers that run the hotspot script and read its result. Pure functions such as
 * output classification, Windows argument quoting and parsing, program lookup, exit-status text
 * and Windows path cleaning are checked against tables of inputs and expected results. The
 * ProcessRun fixture starts real child processes. For each test it sets up a fresh temporary
 * directory and keeps PATH and XDG_RUNTIME_DIR so they can be put back afterwards. This lets a
 * test point lookups and the script file at its own directory without touching other tests.
 */
#include "cmd/vexlogw/hotspot_runner.hpp"
#include "pkg/platform/hotspot_script_file.hpp"
#include "pkg/platform/process_runner.hpp"
#include "pkg/platform/process_runner_rules.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexlo {
namespace {

using namespace platform;

// Per the cases, output is trimmed at both ends, and the text after an exact leading "ERR|"
// becomes the error, which may be empty or contain further bars. "ERR" without a bar, lower case,
// or "ERR|" on a later line yields no error. A run error replaces any script error, even when the
// output also holds one.
TEST(ScriptOutput, ClassifiesByTheErrPrefix) {
  struct Case {
    std::string raw;
    std::optional<std::string> run_error;
    std::string output;
    std::optional<std::string> error;
  };
  // The escaped bytes around "ERR|x" are trimmed just as spaces are: the expected output is bare
  // "ERR|x" and the error is "x".
  const Case cases[] = {
      {"OK|On|home|pw\r\n", {}, "OK|On|home|pw", {}},
      {"ERR|NO_INTERNET\n", {}, "ERR|NO_INTERNET", "NO_INTERNET"},
      {"ERR|", {}, "ERR|", ""},
      {"ERR|a|b|c", {}, "ERR|a|b|c", "a|b|c"},
      {"ERR", {}, "ERR", {}},
      {"ER", {}, "ER", {}},
      {"err|lower", {}, "err|lower", {}},
      {"warning\nERR|late", {}, "warning\nERR|late", {}},
      {"\xC2\xA0 ERR|x \xE3\x80\x80", {}, "ERR|x", "x"},
      {" ERR|trapped\n", "exit status 1", "ERR|trapped", "exit status 1"},
      {"", "exec: \"sh\": executable file not found in $PATH", "",
       "exec: \"sh\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    const auto got = classify_script_output(c.raw, c.run_error);
    EXPECT_EQ(got.output, c.output) << c.raw;
    // Asserting on presence first keeps the dereference below from running on an empty optional.
    ASSERT_EQ(got.error.has_value(), c.error.has_value()) << c.raw;
    if (c.error) {
      EXPECT_EQ(got.error->text(), *c.error) << c.raw;
    }
  }
}

// An argument is quoted only when it is empty or holds a space or tab. A quote gets a backslash
// before it, and backslashes are doubled only before a quote. For example, `dir with\` needs
// quoting, so its trailing backslash is doubled to avoid escaping the closing quote. The unquoted
// `tail\\` is left as it is.
TEST(WindowsQuoting, FollowsTheRunTimeRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"Bypass", "Bypass"},
      {"my lab", R"("my lab")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(C:\Temp\x.ps1)", R"(C:\Temp\x.ps1)"},
      {R"(dir with\)", R"("dir with\\")"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(tail\\)", R"(tail\\)"},
  };
  for (const auto& [arg, quoted] : cases)
    EXPECT_EQ(quote_windows_argument(arg), quoted) << arg;
}

// The arguments cover every quoting branch: empty, lone quote, lone backslash, trailing backslash,
// backslash before a quote, and blanks. The parser must get each one back exactly.
TEST(WindowsQuoting, RoundTripsThroughTheRunTimeParser) {
  const std::vector<std::string> args = {
      "-NoProfile",       "",       "my lab", R"(pa"ss)", R"(back\slash)",          R"(trail\)",
      R"(both \" and\\)", "\"",     "\\",     " ",        R"(\\server\share\x y\)", "\t",
      "multi  blank",     R"(q""q)"};
  const auto line = windows_command_line("powershell.exe", args);
  auto parsed = parse_windows_command_line(line);
  ASSERT_FALSE(parsed.empty());
  EXPECT_EQ(parsed.front(), "powershell.exe");
  // The program name is dropped so that only the arguments are compared with the input list.
  parsed.erase(parsed.begin());
  EXPECT_EQ(parsed, args) << line;
}

// Only absolute entries can produce a hit. Empty entries are skipped, and a trailing separator on
// an entry is not doubled. A file reachable only through the current directory or a relative entry
// gives the "relative" error, but an absolute hit still wins over it. Drive-relative `C:tools`
// counts as relative, and a UNC share counts as absolute.
TEST(ProgramLookup, SearchesAbsoluteEntriesOnly) {
  struct Case {
    const char* name;
    PathRules rules;
    std::string path;
    std::set<std::string> files;
    std::string found;
    std::string error;
  };
  // The Windows rules word the not-found error with %PATH%, while the POSIX case further down uses
  // $PATH.
  const std::string missing = R"(exec: "powershell.exe": executable file not found in %PATH%)";
  const std::string relative =
      R"(exec: "powershell.exe": cannot run executable found relative to current directory)";
  const Case cases[] = {
      {"first_absolute_wins",
       windows_path_rules,
       R"(C:\a;;C:\b\;C:\c)",
       {R"(C:\b\powershell.exe)", R"(C:\c\powershell.exe)"},
       R"(C:\b\powershell.exe)",
       ""},
      {"not_found", windows_path_rules, R"(C:\a;D:\b)", {}, "", missing},
      {"empty_path", windows_path_rules, "", {}, "", missing},
      {"only_in_current_directory",
       windows_path_rules,
       R"(C:\a)",
       {"powershell.exe"},
       "",
       relative},
      {"current_directory_then_absolute",
       windows_path_rules,
       R"(C:\a)",
       {"powershell.exe", R"(C:\a\powershell.exe)"},
       R"(C:\a\powershell.exe)",
       ""},
      {"relative_entry",
       windows_path_rules,
       R"(tools;C:\a)",
       {R"(tools\powershell.exe)"},
       "",
       relative},
      {"drive_relative_entry",
       windows_path_rules,
       R"(C:tools)",
       {R"(C:tools\powershell.exe)"},
       "",
       relative},
      {"unc_entry",
       windows_path_rules,
       R"(\\srv\share\bin)",
       {R"(\\srv\share\bin\powershell.exe)"},
       R"(\\srv\share\bin\powershell.exe)",
       ""},
  };
  for (const auto& c : cases) {
    // Existence is answered from the case's file set, so lookup is tested without touching the
    // filesystem.
    const auto got = find_program("powershell.exe", c.path, c.rules,
                                  [&](const std::string& p) { return c.files.contains(p); });
    EXPECT_EQ(got.path, c.found) << c.name;
    EXPECT_EQ(got.error, c.error) << c.name;
  }
  // The relative entry "bin" also holds sh, but the absolute /bin/sh is returned, as in the
  // Windows cases.
  const auto posix =
      find_program("sh", "bin:/usr/bin:/bin", posix_path_rules,
                   [](const std::string& p) { return p == "bin/sh" || p == "/bin/sh"; });
  EXPECT_EQ(posix.path, "/bin/sh");
  // Every candidate except a bare "sh" exists, yet each entry of "bin::." is relative, so only the
  // relative error can come back.
  const auto posix_relative = find_program("sh", "bin::.", posix_path_rules,
                                           [](const std::string& p) { return p != "sh"; });
  EXPECT_EQ(posix_relative.error,
            R"(exec: "sh": cannot run executable found relative to current directory)");
}

// Statuses up to 65535 print in decimal; from 65536 up they print in lower-case hex with 0x.
TEST(ExitStatus, DecimalBelow65536HexAbove) {
  EXPECT_EQ(exit_status_text(1), "exit status 1");
  EXPECT_EQ(exit_status_text(65535), "exit status 65535");
  EXPECT_EQ(exit_status_text(65536), "exit status 0x10000");
  EXPECT_EQ(exit_status_text(0xC000013A), "exit status 0xc000013a");
}

// One trailing backslash is dropped from the temp path, except on a drive root; of two trailing
// backslashes only one goes. Cleaning collapses repeated separators, turns slashes into
// backslashes and resolves "." and "..". A ".." at a drive root or after a UNC share stays there,
// and in a relative path a ".." that cannot be resolved is kept.
TEST(WindowsPaths, TempDirectoryAndCleaning) {
  const std::pair<std::string, std::string> temp_cases[] = {
      {R"(C:\Users\me\AppData\Local\Temp\)", R"(C:\Users\me\AppData\Local\Temp)"},
      {R"(C:\Temp)", R"(C:\Temp)"},
      {R"(C:\)", R"(C:\)"},
      {R"(C:\Temp\\)", R"(C:\Temp\)"},
  };
  for (const auto& [in, want] : temp_cases)
    EXPECT_EQ(windows_temp_directory(in), want) << in;
  const std::pair<std::string, std::string> clean_cases[] = {
      {R"(C:\Temp\qarn-gateway-hotspot.ps1)", R"(C:\Temp\qarn-gateway-hotspot.ps1)"},
      {R"(C:\\qarn.ps1)", R"(C:\qarn.ps1)"},
      {R"(C:\Temp\\x\.\..\y.ps1)", R"(C:\Temp\y.ps1)"},
      {R"(C:\..\..\y)", R"(C:\y)"},
      {"C:/Users/me/x", R"(C:\Users\me\x)"},
      {R"(\\srv\share\..\x)", R"(\\srv\share\x)"},
      {R"(a\..\..\b)", R"(..\b)"},
  };
  for (const auto& [in, want] : clean_cases)
    EXPECT_EQ(clean_windows_path(in), want) << in;
}

// The callback returns the size it needs (here 301) when the buffer is too small, or the count
// written once it fits. So the first call asks for more and the second copies the 300 characters,
// giving two calls.
TEST(WindowsPaths, BufferGrowsToTheSizeAskedFor) {
  const std::u16string path(300, u'x');
  int calls = 0;
  const auto got = read_growing_buffer<char16_t>([&](char16_t* buffer, std::size_t size) {
    ++calls;
    if (size <= path.size()) return path.size() + 1;
    path.copy(buffer, path.size());
    return path.size();
  });
  EXPECT_EQ(got, path);
  EXPECT_EQ(calls, 2);
  // A callback answering 0 is treated as failure and yields no result.
  EXPECT_FALSE(read_growing_buffer<char16_t>([](char16_t*, std::size_t) { return 0u; }));
  // An answer that keeps growing is given up on.
  EXPECT_FALSE(read_growing_buffer<char16_t>([](char16_t*, std::size_t size) { return size + 1; }));
}

// For sh, the SSID and passphrase travel only in environment variables, and the arguments are just
// the script path and the action. The PowerShell line instead passes them as named parameters: the
// empty SSID becomes "" and the quote in the passphrase gets a backslash.
TEST(HotspotProcess, SecretsStayOffTheCommandLine) {
  const auto sh =
      sh_process("/run/user/1/vexlogw/qarn-gateway-hotspot.sh", "start", "lab net", "pass word!");
  EXPECT_EQ(sh.program, "sh");
  EXPECT_EQ(sh.args,
            (std::vector<std::string>{"/run/user/1/vexlogw/qarn-gateway-hotspot.sh", "start"}));
  EXPECT_EQ(sh.environment,
            (std::vector<std::pair<std::string, std::string>>{
                {"VEXLO_HOTSPOT_SSID", "lab net"}, {"VEXLO_HOTSPOT_PASS", "pass word!"}}));
  const auto ps = powershell_process(R"(C:\T\qarn-gateway-hotspot.ps1)", "restore-on", "", "p\"w");
  EXPECT_EQ(windows_command_line(ps.program, ps.args),
            R"(powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -File )"
            R"(C:\T\qarn-gateway-hotspot.ps1 -Action restore-on -Ssid "" -Pass p\"w)");
}

// Each byte of both embedded scripts must be a line feed or printable ASCII, so carriage returns,
// tabs and non-ASCII bytes all fail.
TEST(HotspotScripts, AreAsciiWithLineFeeds) {
  for (const auto text : {hotspot_script_ps1, hotspot_script_sh}) {
    ASSERT_FALSE(text.empty());
    for (const char c : text) {
      const auto b = static_cast<unsigned char>(c);
      EXPECT_TRUE(b == '\n' || (b >= 0x20 && b < 0x7F)) << static_cast<int>(b);
    }
  }
}

/// Runs with PATH and XDG_RUNTIME_DIR of the test's own, put back after.
class ProcessRun : public testing::Test {
protected:
  // Adding the pid and test name to the directory keeps parallel runs and separate tests apart.
  // Removing it first clears anything left by an earlier crashed run.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vexlo-run-test-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "bin");
    for (const char* name : {"PATH", "XDG_RUNTIME_DIR"}) {
      // An unset variable is recorded as nullopt so that TearDown unsets it rather than setting it
      // to an empty string.
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  // The environment is restored before the directory is removed, on every exit path of the test.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::filesystem::remove_all(dir_);
  }
  /// An executable shell script in the test's bin directory.
  void program(const std::string& name, const std::string& body) {
    const auto path = dir_ / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // owner_all grants read, write and execute to the owner only, which is enough for the process
    // runner to exec the script.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::filesystem::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ProcessRun, JoinsOutputPassesEnvironmentAndReportsExitStatus) {
  // `read x` fails because the child gets no input line, so "read" never appears in the output.
  program("probe", "echo out; echo err >&2; read x && echo read; echo \"$VEXLO_X\"; exit 3\n");
  ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  const auto got = run_process({"probe", {}, {{"VEXLO_X", "from env"}}, std::chrono::seconds(30)});
  // Standard error lands in the same output as standard output, in the order written.
  EXPECT_EQ(got.output, "out\nerr\nfrom env\n");
  EXPECT_EQ(got.error, "exit status 3");
}

TEST_F(ProcessRun, RefusesProgramsNotFoundOrRelative) {
  program("probe", "exit 0\n");
  ::setenv("PATH", "", 1);
  EXPECT_EQ(run_process({"probe", {}, {}, std::chrono::seconds(5)}).error,
            R"(exec: "probe": executable file not found in $PATH)");
  // With the working directory at dir_, the relative PATH entry "bin" finds bin/probe, which must
  // give the relative error.
  std::filesystem::current_path(dir_);
  ::setenv("PATH", "bin", 1);
  const auto relative = run_process({"probe", {}, {}, std::chrono::seconds(5)});
  // The working directory is moved out of dir_ before TearDown deletes it.
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  EXPECT_EQ(relative.error,
            R"(exec: "probe": cannot run executable found relative to current directory)");
}

TEST_F(ProcessRun, EndsTheWholeGroupAtTheTimeLimit) {
  // The child keeps the output open after the program itself has gone, and
  // writes its pid so the test can see that it was ended too.
  program("hang", "sleep 300 & echo $! > \"$PIDFILE\"; echo started; wait\n");
  ::setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  const auto pidfile = (dir_ / "pid").string();
  // The two-second limit ends the run, yet the output written before the kill is still returned.
  const auto got = run_process({"hang", {}, {{"PIDFILE", pidfile}}, std::chrono::seconds(2)});
  EXPECT_EQ(got.output, "started\n");
  EXPECT_EQ(got.error, "ended after running longer than 2 s");
  int child = 0;
  std::ifstream(pidfile) >> child;
  // A positive pid shows the script got as far as writing the pidfile before it was ended.
  ASSERT_GT(child, 0);
  // The sleeping child was in the group and got SIGKILL: it ends — gone, or
  // a zombie about to be reaped by init — though on a busy machine the kill
  // may take a moment to land; it never goes on sleeping.
  const auto state_of = [&]() -> std::string {
    // In /proc/<pid>/stat the third whitespace-separated field is the state letter. The command
    // name for sleep holds no blank, so reading with >> lands on that field.
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string skip;
    std::string state;
    // An unreadable stat file means the process no longer exists.
    if (!(stat >> skip >> skip >> state)) return "gone";
    return state;
  };
  std::string state = state_of();
  // Polls up to 500 times at 10 ms, about five seconds in all, until the child is gone, a zombie
  // (Z) or dead (X).
  for (int i = 0; i < 500 && state != "gone" && state != "Z" && state != "X"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = state_of();
  }
  EXPECT_TRUE(state == "gone" || state == "Z" || state == "X") << state;
}

TEST_F(ProcessRun, TheProgramInheritsNoDescriptorsButItsStandardOnes) {
  // A descriptor left inheritable, as a socket of the gateway might be.
  const int open_fd = ::open("/dev/null", O_RDONLY);
  // A descriptor of 3 or more is not one of the standard three, so finding it in the child would
  // mean it was inherited.
  ASSERT_GE(open_fd, 3);
  // $$ is the shell's own pid, so the listing shows the descriptors the script process received.
  program("fds", "ls /proc/$$/fd\n");
  ::setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  const auto got = run_process({"fds", {}, {}, std::chrono::seconds(5)});
  ::close(open_fd);
  EXPECT_EQ(got.error, std::nullopt);
  std::set<std::string> fds;
  std::istringstream lines(got.output);
  for (std::string line; std::getline(lines, line);)
    fds.insert(line);
  // The extra descriptor must be absent from the listing, while standard output (1) must be
  // present.
  EXPECT_EQ(fds.count(std::to_string(open_fd)), 0u) << got.output;
  EXPECT_EQ(fds.count("1"), 1u) << got.output;
}

TEST_F(ProcessRun, ScriptFileIsPrivateAndRewritten) {
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  // The first text is longer than the second so that a rewrite leaving an old tail behind would
  // fail the later read.
  const auto first = write_hotspot_script("s.sh", "old text that is longer");
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(first.path, (dir_ / "vexlogw" / "s.sh").string());
  const auto second = write_hotspot_script("s.sh", "new");
  ASSERT_EQ(second.error, "");
  std::ifstream in(second.path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "new");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "vexlogw").c_str(), &st), 0);
  // The vexlogw directory must be 0700, and the file must have no group or other permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(second.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // A symbolic link in place of the file is not followed.
  std::filesystem::remove(second.path);
  // A symlink at the script path makes the write fail, and its target is not created.
  std::filesystem::create_symlink(dir_ / "elsewhere", second.path);
  EXPECT_NE(write_hotspot_script("s.sh", "x").error, "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));

  // Nor is a directory that others may enter.
  std::filesystem::permissions(dir_ / "vexlogw", std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_exec);
  // Adding group execute to the directory is enough for the write to be refused with this message.
  EXPECT_EQ(write_hotspot_script("s.sh", "x").error,
            "open " + (dir_ / "vexlogw").string() + ": not a directory private to this user");
}

} // namespace
} // namespace vexlo
