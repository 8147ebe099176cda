// The command line: help and usage texts, the parser's syntax and error
// texts, and the three-part error output of `execute`.
#include "cmd/vexlogw/build_info.hpp"
#include "cmd/vexlogw/command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vexlo {
namespace {

using Args = std::vector<std::string>;

// Flags appear in alphabetical order of their long names, and the block has no final newline, so
// error output adds one after the usage text. A "(default …)" suffix appears only for listenPort,
// because the other bound values start out empty or false and only non-zero values are printed.
const std::string flag_lines =
    "      --bridge               use bridge mode (experimental, see docs)\n"
    "      --captureFile string   packet capture (PCAP) file name (for debugging)\n"
    "      --forward strings      forward port to the simulator. Format: "
    "[udp:]localPort:remoteAddress:remotePort tuples\n"
    "  -h, --help                 help for vexlogw\n"
    "      --listenPort int       listening port (on localhost) (default 9011)";

const std::string golden_usage = "Usage:\n"
                                 "  vexlogw [flags]\n"
                                 "\n"
                                 "Flags:\n" +
                                 flag_lines;

// The help text equals the command's long text plus one more newline and then the usage text. For
// example, long_text ends in "network!\n", and here "network!\n" is followed by "\n" and then
// "Usage:".
std::string golden_help() {
  return "\n"
         "vexlo IoT Gateway (ver:" +
         std::string(version) +
         ")\n"
         "\n"
         "\tConnect your Vexlo simulated IoT Devices (e.g. ESP32) to you local network!\n"
         "\n" +
         golden_usage;
}

// The free functions must agree with the texts that the root command itself produces, which are
// checked below.
TEST(HelpText, Golden) {
  EXPECT_EQ(usage_text(), golden_usage);
  EXPECT_EQ(help_text(), golden_help());
}

// Each flag line must be longer than 29 characters so the substring and index below stay in range;
// indexes 26 to 28 must be spaces and index 29 must not be, so every help text starts in column 30
// after a gap of at least three spaces.
TEST(HelpText, HelpTextsStartInColumn30) {
  std::istringstream in(flag_lines);
  for (std::string line; std::getline(in, line);) {
    ASSERT_GT(line.size(), 29u) << line;
    EXPECT_EQ(line.substr(26, 3), "   ") << line;
    EXPECT_NE(line[29], ' ') << line;
  }
}

TEST(RootCommand, Texts) {
  flagCfg f;
  Configuration cfg = defaultConfig();
  // The command is built without an action, because producing its texts needs none.
  const Command cmd = newRootCmd(f, cfg, nullptr);
  EXPECT_EQ(cmd.name, "vexlogw");
  EXPECT_EQ(cmd.short_text, "vexlo IoT Gateway (ver:" + std::string(version) + ")");
  EXPECT_EQ(cmd.long_text, "\nvexlo IoT Gateway (ver:" + std::string(version) +
                               ")\n\n\tConnect your Vexlo simulated IoT Devices (e.g. ESP32) "
                               "to you local network!\n");
  EXPECT_EQ(cmd.usage_text(), golden_usage);
  EXPECT_EQ(cmd.help_text(), golden_help());
}

// Values placed in f before newRootCmd become the printed defaults. A true bridge prints "(default
// true)". The capture file is quoted, with its inner quotes escaped. The forward list is written
// as one CSV record in brackets, so "x,y" and " lead" get quoted. A listenPort of 0 prints no
// default at all.
TEST(RootCommand, HelpShowsTheBoundValuesAsDefaults) {
  flagCfg f;
  f.forwardList = {"8080:a:80", "x,y", " lead"};
  f.listenPort = 0;
  f.captureFile = "cap \"1\".pcap";
  f.bridge = true;
  Configuration cfg = defaultConfig();
  const Command cmd = newRootCmd(f, cfg, nullptr);
  EXPECT_EQ(
      cmd.usage_text(),
      "Usage:\n  vexlogw [flags]\n\nFlags:\n"
      "      --bridge               use bridge mode (experimental, see docs) (default true)\n"
      "      --captureFile string   packet capture (PCAP) file name (for debugging) "
      "(default \"cap \\\"1\\\".pcap\")\n"
      "      --forward strings      forward port to the simulator. Format: "
      "[udp:]localPort:remoteAddress:remotePort tuples (default [8080:a:80,\"x,y\",\" lead\"])\n"
      "  -h, --help                 help for vexlogw\n"
      "      --listenPort int       listening port (on localhost)");
}

/// Runs the root command on fresh values and records what happened.
struct RootRun {
  // Holds the Status returned by execute; tests read error().text() from it when it is not ok.
  Status status;
  flagCfg flags;
  // Starts from the defaults, so the forwards map already holds its single default entry before
  // any checks add to it.
  Configuration cfg = defaultConfig();
  std::string out;
  std::string err;
  // Stays false when help, a parser error or a check error stops execute before the action.
  bool action_ran = false;
  Args action_args;

  // action_result is what the stub action returns, which lets a test drive the path where the
  // action itself fails.
  explicit RootRun(const Args& args, Status action_result = {}) {
    // The lambda captures the members by reference, so the action writes straight into this record
    // while execute runs inside the constructor.
    const Command cmd = newRootCmd(flags, cfg, [&](const Command&, const Args& rest) {
      action_ran = true;
      action_args = rest;
      return action_result;
    });
    std::ostringstream o;
    std::ostringstream e;
    // Help text goes to the first stream and error output to the second; both are captured as
    // strings.
    status = cmd.execute(args, o, e);
    out = o.str();
    err = e.str();
  }
};

// With no arguments, the action runs with an empty rest list, the bound defaults, and nothing
// printed.
TEST(Execute, NoArgumentsRunsTheActionWithDefaults) {
  const RootRun run({});
  ASSERT_TRUE(run.status.ok()) << run.status.error().text();
  EXPECT_TRUE(run.action_ran);
  EXPECT_TRUE(run.action_args.empty());
  EXPECT_EQ(run.flags.listenPort, 9011);
  EXPECT_FALSE(run.flags.bridge);
  EXPECT_EQ(run.cfg.Forwards, (std::map<std::string, std::string>{{":9080", "10.13.37.2:80"}}));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// Help wins wherever it appears: after a value that a check would refuse (65536), inside
// positional arguments, repeated in "-hh", or given a true boolean value. args.front() labels each
// failing case.
TEST(Execute, HelpPrintsHelpAndSkipsChecksAndAction) {
  for (const Args& args :
       {Args{"--help"}, Args{"-h"}, Args{"--listenPort", "65536", "-h"},
        Args{"--listenPort=65536", "--help"}, Args{"x", "-hh", "y"}, Args{"--help=true"},
        Args{"-h=1"}, Args{"--bridge", "--forward", "1", "-h"}}) {
    const RootRun run(args);
    EXPECT_TRUE(run.status.ok()) << args.front();
    EXPECT_FALSE(run.action_ran) << args.front();
    EXPECT_EQ(run.out, golden_help()) << args.front();
    EXPECT_EQ(run.err, "") << args.front();
    // Only the one default forward remains, which shows that no check ran. Otherwise "--forward 1"
    // would have been added, or refused together with --bridge.
    EXPECT_EQ(run.cfg.Forwards.size(), 1u) << "checks must not run";
  }
}

// The last value given for help wins; false turns help off again, so the action runs and prints
// nothing.
TEST(Execute, HelpSwitchedOffAgainRuns) {
  const RootRun run({"--help", "--help=false"});
  EXPECT_TRUE(run.status.ok());
  EXPECT_TRUE(run.action_ran);
  EXPECT_EQ(run.out, "");
}

// Everything after "--" is positional, even text that looks like the help flag.
TEST(Execute, HelpAfterDoubleDashIsAnArgument) {
  const RootRun run({"--", "--help"});
  EXPECT_TRUE(run.action_ran);
  EXPECT_EQ(run.action_args, (Args{"--help"}));
}

// A failing execute writes "Error: ", the error text, a newline, the usage text and a final
// newline, all to the error stream.
TEST(Execute, ParserErrorWritesThreeParts) {
  const RootRun run({"--bogus=1"});
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().text(), "unknown flag: --bogus");
  EXPECT_EQ(run.err, "Error: unknown flag: --bogus\n" + golden_usage + "\n");
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(run.action_ran);
}

// The parser accepts 65536 as an int; it is the pre-action check that refuses it, and the check's
// error gets the same three-part output.
TEST(Execute, CheckErrorWritesThreeParts) {
  const RootRun run({"--listenPort", "65536"});
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().text(), "invalid listen port specified (65536)");
  EXPECT_EQ(run.err, "Error: invalid listen port specified (65536)\n" + golden_usage + "\n");
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(run.action_ran);
}

// An error returned by the action is printed the same way. The "--" separator is dropped from the
// rest, leaving {"serve", "-x"}.
TEST(Execute, ActionErrorWritesThreeParts) {
  const RootRun run({"serve", "--", "-x"}, Error("listen tcp 127.0.0.1:9011: address in use"));
  ASSERT_FALSE(run.status.ok());
  EXPECT_TRUE(run.action_ran);
  EXPECT_EQ(run.action_args, (Args{"serve", "-x"}));
  EXPECT_EQ(run.err, "Error: listen tcp 127.0.0.1:9011: address in use\n" + golden_usage + "\n");
}

TEST(Execute, ChecksWriteIntoTheBoundConfiguration) {
  const RootRun run({"--forward", "udp:5353:10.13.37.2:53,8080::80", "--captureFile", "c.pcap"});
  ASSERT_TRUE(run.status.ok()) << run.status.error().text();
  EXPECT_EQ(run.cfg.Forwards,
            (std::map<std::string, std::string>{
                {":9080", "10.13.37.2:80"}, {":8080", ":80"}, {"udp::5353", "10.13.37.2:53"}}));
  EXPECT_EQ(run.cfg.CaptureFile, "c.pcap");
}

// Entries are checked in order. "8080:a:80" is already stored when "bad1" fails, and bad1's error
// is the one reported.
TEST(Execute, FirstBadForwardIsReported) {
  const RootRun run({"--forward", "8080:a:80,bad1", "--forward", "bad2"});
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().text(),
            "arg ``bad1`` is not formatted using the syntax '[udp:]localPort:addr:remotePort'");
  EXPECT_EQ(run.cfg.Forwards.count(":8080"), 1u);
}

// "--forward=" gives an empty list, so bridge mode sees no forwards and is allowed.
TEST(Execute, BridgeWithEmptyForwardIsAccepted) {
  const RootRun run({"--bridge", "--forward="});
  EXPECT_TRUE(run.status.ok());
  EXPECT_TRUE(run.flags.bridge);
  EXPECT_TRUE(run.flags.forwardList.empty());
}

// "8080" alone would also be malformed, yet the bridge error is reported, so the bridge conflict
// is checked before forward syntax.
TEST(Execute, BridgeWithAForwardIsRefused) {
  const RootRun run({"--bridge", "--forward", "8080"});
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().text(),
            "bridge mode does not support port forwarding. remove the --forward flag");
}

/// One parse case: arguments, then either the values parsed or the error text.
struct ParseCase {
  // These defaults match the flags' own defaults, so a case only spells out the field it changes.
  Args args;
  std::string error; ///< empty: parsing succeeds
  std::vector<std::string> forward_list{};
  std::int64_t listen_port = 9011;
  std::string capture_file{};
  bool bridge = false;
  Args rest{};
};

// Bracketing each argument keeps empty strings and blanks visible in a failure message.
void PrintTo(const ParseCase& c, std::ostream* os) {
  for (const auto& a : c.args)
    *os << '[' << a << ']';
}

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ParsesOrFails) {
  const ParseCase& c = GetParam();
  // No checks here: the pre-action is dropped so only the parser speaks.
  flagCfg f;
  Configuration cfg = defaultConfig();
  Command cmd = newRootCmd(f, cfg, nullptr);
  // The action is replaced as well, so that it records the positional rest left over by the
  // parser.
  cmd.pre_action = nullptr;
  Args rest;
  cmd.action = [&](const Command&, const Args& a) {
    rest = a;
    return Status{};
  };
  std::ostringstream out;
  std::ostringstream err;
  const Status status = cmd.execute(c.args, out, err);
  if (!c.error.empty()) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), c.error);
    // The expected output uses the free usage_text(), which the golden test ties to the command's
    // own usage.
    EXPECT_EQ(err.str(), "Error: " + c.error + "\n" + usage_text() + "\n");
    return;
  }
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(f.forwardList, c.forward_list);
  EXPECT_EQ(f.listenPort, c.listen_port);
  EXPECT_EQ(f.captureFile, c.capture_file);
  EXPECT_EQ(f.bridge, c.bridge);
  EXPECT_EQ(rest, c.rest);
}

// An empty error text marks the case as one that must parse; every helper below starts here and
// overrides a single field.
ParseCase ok(Args args) {
  return ParseCase{std::move(args), ""};
}

ParseCase fails(Args args, std::string error) {
  return ParseCase{std::move(args), std::move(error)};
}

ParseCase port(Args args, std::int64_t value) {
  ParseCase c = ok(std::move(args));
  c.listen_port = value;
  return c;
}

ParseCase fwd(Args args, std::vector<std::string> list) {
  ParseCase c = ok(std::move(args));
  c.forward_list = std::move(list);
  return c;
}

ParseCase bridge(Args args, bool on, Args rest = {}) {
  ParseCase c = ok(std::move(args));
  c.bridge = on;
  c.rest = std::move(rest);
  return c;
}

ParseCase rest(Args args, Args rest) {
  ParseCase c = ok(std::move(args));
  c.rest = std::move(rest);
  return c;
}

ParseCase capture(Args args, std::string file) {
  ParseCase c = ok(std::move(args));
  c.capture_file = std::move(file);
  return c;
}

// Number prefixes follow the parser's integer rules. 0x2333 is 9011 (8192+768+48+3), "010" is
// octal 8, 0b and 0o work, and underscores separate digits. "09011" fails because 9 is no octal
// digit. The parser does no range check, so -1 and 65536 parse. Only a value beyond 64 bits fails,
// as out of range. A separate value is taken even when it looks like a flag, and the last repeat
// wins.
INSTANTIATE_TEST_SUITE_P(
    ListenPort, ParseTest,
    ::testing::Values(
        port({"--listenPort", "9012"}, 9012), port({"--listenPort=9012"}, 9012),
        port({"--listenPort=0x2333"}, 9011), port({"--listenPort", "010"}, 8),
        port({"--listenPort=0b11"}, 3), port({"--listenPort=0o17"}, 15),
        port({"--listenPort=1_000"}, 1000), port({"--listenPort=-1"}, -1),
        port({"--listenPort", "-1"}, -1), port({"--listenPort=65536"}, 65536),
        port({"--listenPort=1", "--listenPort=2"}, 2),
        fails(
            {"--listenPort", "09011"},
            R"(invalid argument "09011" for "--listenPort" flag: parsing "09011": invalid syntax)"),
        fails({"--listenPort=abc"},
              R"(invalid argument "abc" for "--listenPort" flag: parsing "abc": invalid syntax)"),
        fails({"--listenPort="},
              R"(invalid argument "" for "--listenPort" flag: parsing "": invalid syntax)"),
        fails(
            {"--listenPort", "--bridge"},
            R"(invalid argument "--bridge" for "--listenPort" flag: parsing "--bridge": invalid syntax)"),
        fails(
            {"--listenPort=99999999999999999999"},
            R"(invalid argument "99999999999999999999" for "--listenPort" flag: parsing "99999999999999999999": value out of range)"),
        fails({"--listenPort"}, "flag needs an argument: --listenPort")));

// Each value is read as one CSV record and appended. An empty value adds nothing; spaces are kept;
// quotes allow commas and doubled quotes. Leading blank lines are skipped, and whatever follows
// the first record's line is dropped, unless a quoted field spans the newline. A lone newline
// fails with EOF.
INSTANTIATE_TEST_SUITE_P(
    Forward, ParseTest,
    ::testing::Values(
        fwd({"--forward", "8080:a:80"}, {"8080:a:80"}),
        fwd({"--forward=8080:a:80,udp:53:b:53"}, {"8080:a:80", "udp:53:b:53"}),
        fwd({"--forward", "1", "--forward", "2,3"}, {"1", "2", "3"}),
        fwd({"--forward", "", "--forward", "2"}, {"2"}), fwd({"--forward="}, {}),
        fwd({"--forward", "a", "--forward="}, {"a"}), fwd({"--forward", " a , b "}, {" a ", " b "}),
        fwd({"--forward", R"("a,b","c""d")"}, {"a,b", "c\"d"}), fwd({"--forward", "a,"}, {"a", ""}),
        fwd({"--forward", ","}, {"", ""}), fwd({"--forward", "a\nb"}, {"a"}),
        fwd({"--forward", "\n\na,b\nc"}, {"a", "b"}), fwd({"--forward", "a\r\n"}, {"a"}),
        fwd({"--forward", "\"x\ny\",z"}, {"x\ny", "z"}),
        fails(
            {"--forward", "a\"b"},
            R"(invalid argument "a\"b" for "--forward" flag: parse error on line 1, column 2: bare " in non-quoted field)"),
        fails(
            {"--forward", "\"ab"},
            R"(invalid argument "\"ab" for "--forward" flag: parse error on line 1, column 4: extraneous or missing " in quoted-field)"),
        fails(
            {"--forward", "\"a\"b"},
            R"(invalid argument "\"a\"b" for "--forward" flag: parse error on line 1, column 3: extraneous or missing " in quoted-field)"),
        fails({"--forward", "\n"}, R"(invalid argument "\n" for "--forward" flag: EOF)"),
        fails({"--forward"}, "flag needs an argument: --forward")));

// A bare --bridge sets true and never takes the next argument, so "false" stays positional. T, 0
// and False are accepted; "yes" and an empty value are refused. captureFile takes the next
// argument even when it is "-h", and it splits only at the first '=', keeping "a=b.pcap".
INSTANTIATE_TEST_SUITE_P(
    BridgeAndCapture, ParseTest,
    ::testing::Values(
        bridge({"--bridge"}, true), bridge({"--bridge=false"}, false), bridge({"--bridge=T"}, true),
        bridge({"--bridge=0"}, false), bridge({"--bridge", "--bridge=False"}, false),
        bridge({"--bridge", "false"}, true, {"false"}),
        fails({"--bridge=yes"},
              R"(invalid argument "yes" for "--bridge" flag: parsing "yes": invalid syntax)"),
        fails({"--bridge="},
              R"(invalid argument "" for "--bridge" flag: parsing "": invalid syntax)"),
        capture({"--captureFile", "a.pcap"}, "a.pcap"),
        capture({"--captureFile=a=b.pcap"}, "a=b.pcap"),
        capture({"--captureFile", "a", "--captureFile", "b"}, "b"), capture({"--captureFile="}, ""),
        capture({"--captureFile", "-h"}, "-h")));

// Positional arguments keep their order around flags, and "-" and "" count as positional. Only the
// first "--" is consumed. Long names are case-sensitive. Shorthand clusters are read letter by
// letter, and the error quotes the cluster from the bad letter on, so "-hx" reports "-x". An
// unknown flag beats help in either order.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseTest,
    ::testing::Values(
        rest({"help"}, {"help"}), rest({"a", "-", "", "b"}, {"a", "-", "", "b"}),
        rest({"--", "--bogus", "-x"}, {"--bogus", "-x"}), rest({"x", "--", "--"}, {"x", "--"}),
        bridge({"one", "--bridge", "two"}, true, {"one", "two"}),
        fails({"--bogus"}, "unknown flag: --bogus"), fails({"--bogus=1"}, "unknown flag: --bogus"),
        fails({"--Bridge"}, "unknown flag: --Bridge"),
        fails({"--listenport=1"}, "unknown flag: --listenport"),
        fails({"-x"}, "unknown shorthand flag: 'x' in -x"),
        fails({"-hx"}, "unknown shorthand flag: 'x' in -x"),
        fails({"-xh"}, "unknown shorthand flag: 'x' in -xh"),
        fails({"-h="}, "unknown shorthand flag: '=' in -="),
        fails({"-'"}, R"(unknown shorthand flag: '\'' in -')"),
        fails({"-\xc3\xa9"}, "unknown shorthand flag: '\xc3\x83' in -\xc3\xa9"),
        fails({"-listenPort=1"}, "unknown shorthand flag: 'l' in -listenPort=1"),
        fails({"---bridge"}, "bad flag syntax: ---bridge"),
        fails({"--=x"}, "bad flag syntax: --=x"),
        fails({"-h=maybe"},
              R"(invalid argument "maybe" for "-h, --help" flag: parsing "maybe": invalid syntax)"),
        fails({"--help=2"},
              R"(invalid argument "2" for "-h, --help" flag: parsing "2": invalid syntax)"),
        fails({"--bogus", "--help"}, "unknown flag: --bogus"),
        fails({"--help", "--bogus"}, "unknown flag: --bogus")));

// An empty error means the text must parse into exactly the listed fields.
struct CsvCase {
  std::string text;
  std::vector<std::string> fields;
  std::string error;
};

class CsvTest : public ::testing::TestWithParam<CsvCase> {};

TEST_P(CsvTest, ReadsOneRecord) {
  const auto got = read_csv_record(GetParam().text);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, GetParam().fields);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), GetParam().error);
  }
}

// Empty text gives no fields. A doubled quote inside quotes yields one quote. CRLF inside quotes
// becomes LF, a final CR is dropped, but an inner CR is kept. Errors name the record's starting
// line and the failing position, and text with no record, like "\r\n", fails with EOF.
INSTANTIATE_TEST_SUITE_P(
    Table, CsvTest,
    ::testing::Values(CsvCase{"", {}, ""}, CsvCase{"a", {"a"}, ""}, CsvCase{"a,b", {"a", "b"}, ""},
                      CsvCase{"\"\"", {""}, ""}, CsvCase{"\"a\"\"\"", {"a\""}, ""},
                      CsvCase{"\"a\r\nb\"", {"a\nb"}, ""}, CsvCase{"a\r", {"a"}, ""},
                      CsvCase{"a\rb", {"a\rb"}, ""}, CsvCase{"\"a\",", {"a", ""}, ""},
                      CsvCase{"x,\"y\nz",
                              {},
                              "record on line 1; parse error on line 2, column 2: "
                              "extraneous or missing \" in quoted-field"},
                      CsvCase{"\"a\nb\"c",
                              {},
                              "record on line 1; parse error on line 2, column 2: "
                              "extraneous or missing \" in quoted-field"},
                      CsvCase{"\r\n", {}, "EOF"}));

// A field is quoted when it holds a comma or a quote, starts with a space, or is exactly a
// backslash and a dot; inner quotes are doubled. An empty field and an empty list are both written
// bare.
TEST(WriteCsv, QuotesWhenNeeded) {
  EXPECT_EQ(write_csv_record({}), "");
  EXPECT_EQ(write_csv_record({"a", "b"}), "a,b");
  EXPECT_EQ(write_csv_record({"a,b", "c\"d", " e", "\\.", ""}),
            "\"a,b\",\"c\"\"d\",\" e\",\"\\.\",");
}

} // namespace
} // namespace vexlo
