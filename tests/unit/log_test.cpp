// The levelled logging facility: line format, quoting, threshold, one write per line.
#include "pkg/logging/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vexlo::logging {
namespace {

using namespace std::chrono;

/// 2024-03-05 07:08:09 UTC.
const system_clock::time_point sample_time = sys_days{year{2024} / 3 / 5} + 7h + 8min + 9s;

// A zero offset is written as the letter Z, not as +00:00.
TEST(FormatTime, UtcIsWrittenZ) {
  EXPECT_EQ(format_time(sample_time, 0s), "2024-03-05T07:08:09Z");
}

TEST(FormatTime, PlainLinesUseSlashedDatesInLocalTime) {
  EXPECT_EQ(format_plain_time(sample_time, 0s), "2024/03/05 07:08:09");
  // Shifting 07:08:09 by minus eight hours gives 23:08:09, so the date rolls back one day. The
  // plain format uses slashes and a space and has no zone suffix.
  EXPECT_EQ(format_plain_time(sample_time, -(8h)), "2024/03/04 23:08:09"); // the day before
}

TEST(FormatTime, OffsetsAreHoursAndMinutes) {
  EXPECT_EQ(format_time(sample_time, 2h), "2024-03-05T09:08:09+02:00");
  EXPECT_EQ(format_time(sample_time, -(5h + 30min)), "2024-03-05T01:38:09-05:30");
  // Worked example: 07:08:09 plus 5h45 gives 12:53:09, and the suffix shows the offset as signed
  // hours:minutes.
  EXPECT_EQ(format_time(sample_time, 5h + 45min), "2024-03-05T12:53:09+05:45");
  // The offset moves the date too.
  EXPECT_EQ(format_time(sample_time, -8h), "2024-03-04T23:08:09-08:00");
}

TEST(FormatTime, DropsFractionsOfASecond) {
  // Fractions are truncated, not rounded: 999 ms past the second still prints :09.
  EXPECT_EQ(format_time(sample_time + 999ms, 0s), "2024-03-05T07:08:09Z");
}

TEST(FormatTime, OffsetSecondsAreDropped) {
  // Historical local mean times have odd seconds; RFC 3339 shows minutes only.
  EXPECT_EQ(format_time(sample_time, 0h + 17min + 30s), "2024-03-05T07:25:39+00:17");
}

TEST(FormatTime, BeforeTheEpoch) {
  // One second before the clock's zero point must give the previous calendar day, not a negative
  // or wrapped field.
  EXPECT_EQ(format_time(system_clock::time_point{} - 1s, 0s), "1969-12-31T23:59:59Z");
}

struct QuotingCase {
  std::string value;
  std::string written;
};

class FormatValueTest : public ::testing::TestWithParam<QuotingCase> {};

TEST_P(FormatValueTest, QuotesOnlyWhenNeeded) {
  EXPECT_EQ(format_value(GetParam().value), GetParam().written);
  // needs_quoting must agree with format_value: it is true exactly when the written form differs
  // from the raw value.
  EXPECT_EQ(needs_quoting(GetParam().value), GetParam().written != GetParam().value);
}

// Empty values stay bare. Letters, digits and -._/@^+ stay bare. A space, colon, =, comma, ~, %,
// non-ASCII text or control characters force quotes. An invalid byte such as \xff is written as a
// \x escape inside the quotes.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatValueTest,
    ::testing::Values(
        QuotingCase{"", ""}, QuotingCase{"abcXYZ019", "abcXYZ019"},
        QuotingCase{"a-b.c_d/e@f^g+h", "a-b.c_d/e@f^g+h"}, QuotingCase{"10.13.37.2", "10.13.37.2"},
        QuotingCase{"with space", "\"with space\""},
        QuotingCase{"127.0.0.1:9011", "\"127.0.0.1:9011\""}, QuotingCase{"a=b", "\"a=b\""},
        QuotingCase{"a,b", "\"a,b\""}, QuotingCase{"say \"hi\"", R"("say \"hi\"")"},
        QuotingCase{"back\\slash", R"("back\\slash")"}, QuotingCase{"line\n", R"("line\n")"},
        QuotingCase{"tab\t", R"("tab\t")"}, QuotingCase{"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        QuotingCase{"\xff", R"("\xff")"}, QuotingCase{"a~b", "\"a~b\""},
        QuotingCase{"50%", "\"50%\""}));

TEST(FormatLine, TimeLevelMsgThenSortedFields) {
  // The fixed keys time, level and msg come first. The fields follow sorted by key, not in call
  // order. An empty value is written bare, as mid=.
  EXPECT_EQ(format_line(sample_time, 2h, Level::error, "cannot receive packets",
                        {{"zeta", "1"}, {"alpha", "two words"}, {"mid", ""}}),
            "time=\"2024-03-05T09:08:09+02:00\" level=error msg=\"cannot receive packets\" "
            "alpha=\"two words\" mid= zeta=1\n");
}

TEST(FormatLine, LeavesOutAnEmptyMessage) {
  // An empty message drops the msg key entirely, both with fields and without.
  EXPECT_EQ(format_line(sample_time, 0s, Level::warning, "", {{"k", "v"}}),
            "time=\"2024-03-05T07:08:09Z\" level=warning k=v\n");
  EXPECT_EQ(format_line(sample_time, 0s, Level::panic, "", {}),
            "time=\"2024-03-05T07:08:09Z\" level=panic\n");
}

TEST(FormatLine, PlainMessageIsBare) {
  EXPECT_EQ(format_line(sample_time, 0s, Level::fatal, "stopped", {}),
            "time=\"2024-03-05T07:08:09Z\" level=fatal msg=stopped\n");
}

TEST(FormatLine, MessageWithLineBreakIsEscaped) {
  EXPECT_EQ(
      format_line(sample_time, 0s, Level::error, "Can't proxy a datagram to udp: x\n", {}),
      "time=\"2024-03-05T07:08:09Z\" level=error msg=\"Can't proxy a datagram to udp: x\\n\"\n");
}

TEST(FormatLine, FieldsNamedLikeTheFixedKeysAreRenamed) {
  // Fields that clash with the fixed keys get a fields. prefix and are then sorted under the new
  // name, so b comes before fields.level, fields.msg and fields.time.
  EXPECT_EQ(format_line(sample_time, 0s, Level::info, "m",
                        {{"msg", "a"}, {"time", "b"}, {"level", "c"}, {"b", "d"}}),
            "time=\"2024-03-05T07:08:09Z\" level=info msg=m b=d fields.level=c fields.msg=a "
            "fields.time=b\n");
}

TEST(FormatLine, LaterFieldOfTheSameKeyWins) {
  // A duplicated key is printed once, with the value given last.
  EXPECT_EQ(format_line(sample_time, 0s, Level::debug, "", {{"k", "1"}, {"k", "2"}}),
            "time=\"2024-03-05T07:08:09Z\" level=debug k=2\n");
}

TEST(LevelText, Words) {
  EXPECT_EQ(level_text(Level::panic), "panic");
  EXPECT_EQ(level_text(Level::fatal), "fatal");
  EXPECT_EQ(level_text(Level::error), "error");
  EXPECT_EQ(level_text(Level::warning), "warning");
  EXPECT_EQ(level_text(Level::info), "info");
  EXPECT_EQ(level_text(Level::debug), "debug");
  EXPECT_EQ(level_text(Level::trace), "trace");
}

/// Captures the facility's output and restores threshold and stream after.
class LogOutput : public ::testing::Test {
protected:
  void SetUp() override {
    // The threshold is global to the facility, so it is saved here and restored in TearDown. This
    // keeps one test's setting from leaking into the next.
    saved_ = threshold();
    set_output(&out_);
  }
  void TearDown() override {
    // out_ is a fixture member, so the facility must stop writing to it before the fixture goes
    // away.
    set_output(nullptr);
    set_threshold(saved_);
  }

  /// The lines written so far.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out_.str());
    // getline strips the newline that ends every formatted line, so each element is one entry.
    for (std::string line; std::getline(in, line);)
      result.push_back(line);
    return result;
  }

  std::ostringstream out_;
  Level saved_ = Level::info;
};

TEST_F(LogOutput, WarningThresholdKeepsWarningAndAbove) {
  // Levels are ordered by severity. A warning threshold keeps panic, fatal, error and warning and
  // filters info, debug and trace.
  set_threshold(Level::warning);
  EXPECT_TRUE(enabled(Level::panic));
  EXPECT_TRUE(enabled(Level::fatal));
  EXPECT_TRUE(enabled(Level::error));
  EXPECT_TRUE(enabled(Level::warning));
  EXPECT_FALSE(enabled(Level::info));
  EXPECT_FALSE(enabled(Level::debug));
  EXPECT_FALSE(enabled(Level::trace));

  error("e");
  warning("w");
  info("i");
  debug("d");
  trace("t");
  log(Level::fatal, "f");
  log(Level::panic, "p");
  const auto got = lines();
  // Expect 4 lines, in call order: error, warning, fatal, panic. The three calls below the
  // threshold write nothing.
  ASSERT_EQ(got.size(), 4u) << out_.str();
  EXPECT_NE(got[0].find(" level=error msg=e"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find(" level=warning msg=w"), std::string::npos) << got[1];
  EXPECT_NE(got[2].find(" level=fatal msg=f"), std::string::npos) << got[2];
  EXPECT_NE(got[3].find(" level=panic msg=p"), std::string::npos) << got[3];
}

TEST_F(LogOutput, TraceThresholdKeepsEverything) {
  set_threshold(Level::trace);
  trace("t", {{"k", "v"}});
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].substr(0, 6), "time=\"");
  EXPECT_NE(got[0].find("\" level=trace msg=t k=v"), std::string::npos) << got[0];
}

TEST_F(LogOutput, LiveLineCarriesTheLocalTime) {
  set_threshold(Level::warning);
  const auto before = system_clock::now();
  warning("now");
  const std::string line = lines().at(0);
  // Same format as the pure function with the local offset of this moment.
  const std::string expected_prefix = "time=\"" + format_time(before, local_utc_offset(before));
  // The clock may tick into the next second between taking `before` and writing the line, so the
  // following second is accepted too. The offset is taken at `before` for both.
  const std::string alternative = "time=\"" + format_time(before + 1s, local_utc_offset(before));
  EXPECT_TRUE(line.starts_with(expected_prefix) || line.starts_with(alternative)) << line;
}

TEST_F(LogOutput, ConcurrentEntriesStayWhole) {
  set_threshold(Level::warning);
  // 8 threads times 200 entries gives 1600 lines. If one entry were split into several writes that
  // interleave with another thread's, the count or the content below would not match.
  constexpr int threads = 8;
  constexpr int per_thread = 200;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        error("worker line", {{"thread", std::to_string(t)}, {"n", std::to_string(i)}});
      }
    });
  }
  for (auto& w : workers)
    w.join();
  const auto got = lines();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(threads * per_thread));
  for (const auto& line : got) {
    // Because fields are sorted, n comes right after msg and thread comes later.
    EXPECT_NE(line.find("\" level=error msg=\"worker line\" n="), std::string::npos) << line;
    EXPECT_NE(line.find(" thread="), std::string::npos) << line;
  }
}

/// Sets TZ for one test and puts the old value back.
class WithTimeZone {
public:
  explicit WithTimeZone(const char* tz) {
    // The optional tells an unset TZ apart from a set one, so the destructor can unset it rather
    // than leave an empty value.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~WithTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

private:
  std::optional<std::string> saved_;
};

TEST(LocalUtcOffset, FollowsTheLocalZone) {
  {
    WithTimeZone tz("ABC-05:30"); // POSIX signs are inverted: UTC+05:30
    EXPECT_EQ(local_utc_offset(sample_time), 5h + 30min);
  }
  {
    // A POSIX zone with a positive number lies west of UTC: 8 here means an offset of minus eight
    // hours.
    WithTimeZone tz("XYZ8");
    EXPECT_EQ(local_utc_offset(sample_time), -8h);
  }
  {
    WithTimeZone tz("UTC0");
    EXPECT_EQ(local_utc_offset(sample_time), 0s);
  }
}

TEST(LocalUtcOffset, IsWithinADay) {
  const auto offset = local_utc_offset(system_clock::now());
  // Only a bound is checked here, since the machine's real zone is unknown.
  EXPECT_LT(std::chrono::abs(offset), 24h);
}

} // namespace
} // namespace vexlo::logging
