/*
 * Tests the hotspot state and the handling of control messages. The fixture builds a Hotspot with
 * two callbacks: a script runner that records each call and returns queued outputs, classified the
 * same way real runs are, and a sink that collects console lines. Each coroutine is run to
 * completion on an io_context, one at a time. A start checks the name and passphrase, runs the
 * "start" action, and remembers the settings reported by the first successful start. A stop then
 * runs restore-on or restore-off with those settings once and returns to idle. Control messages
 * are JSON, and only the two request types get a reply.
 */
#include "cmd/vexlogw/control.hpp"
#include "cmd/vexlogw/hotspot.hpp"
#include "cmd/vexlogw/hotspot_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>

namespace vexlo {
namespace {

// One recorded script run; the defaulted == lets whole call lists be compared with EXPECT_EQ.
struct Call {
  std::string action, ssid, pass;
  friend bool operator==(const Call&, const Call&) = default;
};

// Used by gtest to show Call values in failure messages.
void PrintTo(const Call& c, std::ostream* os) {
  *os << c.action << "(" << c.ssid << ", " << c.pass << ")";
}

/// A hotspot state whose script runs are scripted outputs, and whose
/// console lines and runs are recorded.
class HotspotFixture : public testing::Test {
protected:
  /// The next run prints `output` and fails with `run_error` if given.
  void next_run(std::string output, std::optional<std::string> run_error = std::nullopt) {
    // The runner callback may be called on a thread other than the test's, so the queue and
    // records are shared under this mutex.
    std::lock_guard lock(mutex_);
    outputs_.push_back({std::move(output), std::move(run_error)});
  }

  // restart() is needed because io_ stops once it runs out of work, and each call must be able to
  // run again. future.get() rethrows anything the coroutine threw.
  template <class T> T run(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }

  // A nullopt reply means the message was ignored; otherwise the reply is encoded to the JSON text
  // the tests compare.
  std::optional<std::string> control(std::string_view message) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    const auto reply = run(handle_control(state_, {bytes, message.size()}));
    if (!reply) return std::nullopt;
    return encode_control_reply(*reply);
  }

  std::string start(std::string ssid, std::string pass) {
    return encode_control_reply(run(state_.start(std::move(ssid), std::move(pass))));
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // The call is recorded before the queue is checked, so an unexpected run still shows up in
  // calls() even though it fails with "no run scripted".
  ScriptResult scripted(std::string_view action, std::string_view ssid, std::string_view pass) {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::string(action), std::string(ssid), std::string(pass)});
    if (outputs_.empty()) return {{}, Error("no run scripted")};
    auto [output, error] = std::move(outputs_.front());
    outputs_.pop_front();
    return classify_script_output(output, error);
  }

  boost::asio::io_context io_;
  std::mutex mutex_;
  std::deque<std::pair<std::string, std::optional<std::string>>> outputs_;
  std::vector<Call> calls_;
  std::vector<std::string> lines_;
  // Declared last so it is built after the mutex and containers its lambdas use, and destroyed
  // before them.
  Hotspot state_{[this](auto a, auto s, auto p) { return scripted(a, s, p); },
                 [this](std::string_view line) {
                   std::lock_guard lock(mutex_);
                   lines_.emplace_back(line);
                 }};
};

// The console line printed after a successful start, naming the SSID the script received.
std::string on_line(std::string_view name) {
  std::string line = "Hotspot \"";
  line += name;
  line += "\" is on \xE2\x80\x94 join it from your phone and open http://192.168.137.1:9080\n";
  return line;
}

struct StartCase {
  const char* name;
  std::string ssid, pass;
  std::string output;                   // what the script prints
  std::optional<std::string> run_error; // a failed run
  std::string reply;                    // the JSON sent back
  std::optional<std::string> ran_with;  // the name the script got; none: no run
};

void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.name;
}

class StartHotspot : public HotspotFixture, public testing::WithParamInterface<StartCase> {};

const std::string ok_reply_prefix = R"({"type":"qarn-hotspot","ok":true,"ssid":")";

// The script runs only when ran_with is set, with the trimmed name and the passphrase unchanged.
// The console line appears, and active() turns true, only for an ok reply.
TEST_P(StartHotspot, RepliesAndRunsAsTheRulesSay) {
  const auto& c = GetParam();
  next_run(c.output, c.run_error);
  EXPECT_EQ(start(c.ssid, c.pass), c.reply);
  if (c.ran_with) {
    EXPECT_EQ(calls(), (std::vector<Call>{{"start", *c.ran_with, c.pass}}));
  } else {
    EXPECT_TRUE(calls().empty());
  }
  // The reply's prefix alone decides the outcome, because failed replies begin with "ok":false.
  const bool ok = c.reply.starts_with(ok_reply_prefix);
  EXPECT_EQ(lines(),
            ok ? std::vector<std::string>{on_line(*c.ran_with)} : std::vector<std::string>{});
  EXPECT_EQ(run(state_.active()), ok);
}

// Four bar-separated fields: the word OK, the earlier state, then the earlier name and passphrase.
const std::string ok_line = "OK|Off|home|homepass";
const std::string three_byte = "\xE2\x82\xAC"; // the euro sign

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartHotspot,
    testing::Values(
        StartCase{"started",
                  "lab",
                  "secret12",
                  ok_line,
                  {},
                  R"({"type":"qarn-hotspot","ok":true,"ssid":"lab","address":"192.168.137.1"})",
                  "lab"},
        StartCase{"name_of_32_bytes",
                  std::string(32, 'n'),
                  "secret12",
                  ok_line,
                  {},
                  ok_reply_prefix + std::string(32, 'n') + R"(","address":"192.168.137.1"})",
                  std::string(32, 'n')},
        StartCase{"name_of_33_bytes",
                  std::string(33, 'n'),
                  "secret12",
                  ok_line,
                  {},
                  R"({"type":"qarn-hotspot","ok":false,"ssid":")" + std::string(33, 'n') +
                      R"(","error":"BAD_SSID"})",
                  std::nullopt},
        StartCase{"eleven_three_byte_characters",
                  repeat(three_byte, 11),
                  "secret12",
                  ok_line,
                  {},
                  R"({"type":"qarn-hotspot","ok":false,"ssid":")" + repeat(three_byte, 11) +
                      R"(","error":"BAD_SSID"})",
                  std::nullopt},
        StartCase{"only_white_space",
                  " \t\xE3\x80\x80",
                  "secret12",
                  ok_line,
                  {},
                  "{\"type\":\"qarn-hotspot\",\"ok\":false,\"ssid\":\" \\t\xE3\x80\x80\","
                  "\"error\":\"BAD_SSID\"}",
                  std::nullopt},
        StartCase{"no_name",
                  "",
                  "secret12",
                  ok_line,
                  {},
                  R"({"type":"qarn-hotspot","ok":false,"error":"BAD_SSID"})",
                  std::nullopt},
        StartCase{"both_bad_name_first",
                  "",
                  "short",
                  ok_line,
                  {},
                  R"({"type":"qarn-hotspot","ok":false,"error":"BAD_SSID"})",
                  std::nullopt},
        StartCase{"pass_of_7_bytes",
                  "lab",
                  "1234567",
                  ok_line,
                  {},
                  R"({"type":"qarn-hotspot","ok":false,"ssid":"lab","error":"BAD_PASSWORD"})",
                  std::nullopt},
        StartCase{"pass_of_64_bytes",
                  "lab",
                  std::string(64, 'p'),
                  ok_line,
                  {},
                  R"({"type":"qarn-hotspot","ok":false,"ssid":"lab","error":"BAD_PASSWORD"})",
                  std::nullopt},
        StartCase{"pass_of_8_bytes",
                  "lab",
                  "12345678",
                  ok_line,
                  {},
                  ok_reply_prefix + R"(lab","address":"192.168.137.1"})",
                  "lab"},
        StartCase{"pass_of_63_bytes",
                  "lab",
                  std::string(63, 'p'),
                  ok_line,
                  {},
                  ok_reply_prefix + R"(lab","address":"192.168.137.1"})",
                  "lab"},
        StartCase{"pass_blanks_count_and_pass_on",
                  "lab",
                  " 123456 ",
                  ok_line,
                  {},
                  ok_reply_prefix + R"(lab","address":"192.168.137.1"})",
                  "lab"},
        StartCase{"name_trimmed_for_the_run_echoed_as_sent",
                  "  my lab\t",
                  "secret12",
                  ok_line,
                  {},
                  ok_reply_prefix + R"(  my lab\t","address":"192.168.137.1"})",
                  "my lab"},
        StartCase{"run_failed", "lab", "secret12", "partial", "exit status 1",
                  R"({"type":"qarn-hotspot","ok":false,"ssid":"lab","error":"exit status 1"})",
                  "lab"},
        StartCase{"script_error_line",
                  "lab",
                  "secret12",
                  "ERR|NO_INTERNET\r\n",
                  {},
                  R"({"type":"qarn-hotspot","ok":false,"ssid":"lab","error":"NO_INTERNET"})",
                  "lab"},
        StartCase{"script_error_empty",
                  "lab",
                  "secret12",
                  "ERR|",
                  {},
                  R"({"type":"qarn-hotspot","ok":false,"ssid":"lab"})",
                  "lab"},
        StartCase{"three_fields",
                  "lab",
                  "secret12",
                  "OK|On|home",
                  {},
                  R"({"type":"qarn-hotspot","ok":false,"ssid":"lab","error":"OK|On|home"})",
                  "lab"},
        StartCase{"lower_case_ok",
                  "lab",
                  "secret12",
                  "ok|On|a|b",
                  {},
                  R"({"type":"qarn-hotspot","ok":false,"ssid":"lab","error":"ok|On|a|b"})",
                  "lab"},
        StartCase{"no_output",
                  "lab",
                  "secret12",
                  "  \n",
                  {},
                  R"({"type":"qarn-hotspot","ok":false,"ssid":"lab"})",
                  "lab"},
        StartCase{
            "html_in_output_escaped",
            "a<b>",
            "secret12",
            "<&>",
            {},
            R"({"type":"qarn-hotspot","ok":false,"ssid":"a\u003cb\u003e","error":"\u003c\u0026\u003e"})",
            "a<b>"}),
    [](const auto& info) { return info.param.name; });

// Extra keys and nested values in the message are ignored, and a stop while idle still replies ok.
TEST_F(HotspotFixture, StopWhileIdleRunsNothing) {
  EXPECT_EQ(control(R"({"type":"qarn-hotspot-stop","extra":[1,{"a":null}]})"),
            R"({"type":"qarn-hotspot-stopped","ok":true})");
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(lines().empty());
}

struct RestoreCase {
  const char* name;
  std::string start_line;
  Call restore;
};

void PrintTo(const RestoreCase& c, std::ostream* os) {
  *os << c.name;
}

class RestoreHotspot : public HotspotFixture, public testing::WithParamInterface<RestoreCase> {};

// The first start's report is what gets saved; the second start's report is discarded. The third
// queued output answers the restore run.
TEST_P(RestoreHotspot, PutsBackWhatTheFirstStartSaved) {
  next_run(GetParam().start_line);
  next_run("OK|On|lab|secret12"); // a second start reports the gateway's own settings
  next_run("OK|done||");
  EXPECT_EQ(start("lab", "secret12"), ok_reply_prefix + R"(lab","address":"192.168.137.1"})");
  EXPECT_EQ(start("lab2", "secret34"), ok_reply_prefix + R"(lab2","address":"192.168.137.1"})");
  EXPECT_EQ(control(R"({"type":"qarn-hotspot-stop"})"),
            R"({"type":"qarn-hotspot-stopped","ok":true})");
  EXPECT_EQ(calls(),
            (std::vector<Call>{
                {"start", "lab", "secret12"}, {"start", "lab2", "secret34"}, GetParam().restore}));
  EXPECT_EQ(lines(), (std::vector<std::string>{on_line("lab"), on_line("lab2"),
                                               "Hotspot settings restored.\n"}));
  // Back to idle: a further stop runs nothing.
  run(state_.stop());
  EXPECT_EQ(calls().size(), 3u);
}

// Only the exact state "On" leads to restore-on; "on" counts as off. The passphrase is everything
// after the third bar, and empty fields are passed on as empty strings.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreHotspot,
    testing::Values(
        RestoreCase{"was_on", "OK|On|home|homepass", {"restore-on", "home", "homepass"}},
        RestoreCase{"was_off", "OK|Off|home|homepass", {"restore-off", "home", "homepass"}},
        RestoreCase{
            "state_case_differs", "OK|on|home|pw123456", {"restore-off", "home", "pw123456"}},
        RestoreCase{"bar_in_passphrase", "OK|On|home|pa|ss|wd", {"restore-on", "home", "pa|ss|wd"}},
        RestoreCase{"no_earlier_name", "OK|Off||", {"restore-off", "", ""}}),
    [](const auto& info) { return info.param.name; });

// A failed restore prints the run error, yet the state still becomes inactive, so a second stop
// runs nothing more.
TEST_F(HotspotFixture, FailedRestoreIsPrintedAndStillEndsTheSwitch) {
  next_run(ok_line);
  next_run("", "exit status 1");
  start("lab", "secret12");
  run(state_.stop());
  EXPECT_EQ(lines().back(), "Could not restore the previous hotspot settings: exit status 1\n");
  EXPECT_FALSE(run(state_.active()));
  run(state_.stop());
  EXPECT_EQ(calls().size(), 2u);
}

// A failed start saves no settings, so the following stop has nothing to restore and prints
// nothing.
TEST_F(HotspotFixture, FailedStartKeepsTheStateIdle) {
  next_run("ERR|START_FAILED Busy x");
  EXPECT_EQ(start("lab", "secret12"),
            R"({"type":"qarn-hotspot","ok":false,"ssid":"lab","error":"START_FAILED Busy x"})");
  run(state_.stop());
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_TRUE(lines().empty());
}

struct MessageCase {
  const char* name;
  std::string message;
  std::optional<std::string> reply;
};

void PrintTo(const MessageCase& c, std::ostream* os) {
  *os << c.name;
}

class HandleControl : public HotspotFixture, public testing::WithParamInterface<MessageCase> {};

// A run is queued so that any message passing validation can start; ignored messages never reach
// the runner.
TEST_P(HandleControl, AnswersOnlyTheTwoRequestKinds) {
  next_run(ok_line);
  EXPECT_EQ(control(GetParam().message), GetParam().reply);
}

// Key names match whatever their case, but the type value must match exactly. Reply types,
// non-objects, non-JSON and a non-string ssid all get no reply. A start with no passphrase is
// refused with BAD_PASSWORD.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandleControl,
    testing::Values(
        MessageCase{"start_with_key_in_capitals",
                    R"({"TYPE":"qarn-hotspot","SSID":"lab","Password":"secret12"})",
                    ok_reply_prefix + R"(lab","address":"192.168.137.1"})"},
        MessageCase{"type_value_in_capitals", R"({"type":"QARN-HOTSPOT","ssid":"lab"})",
                    std::nullopt},
        MessageCase{"type_with_blanks", R"({"type":" qarn-hotspot"})", std::nullopt},
        MessageCase{"reply_type_as_request", R"({"type":"qarn-hotspot-stopped"})", std::nullopt},
        MessageCase{"empty_type", R"({"ssid":"lab"})", std::nullopt},
        MessageCase{"ssid_number", R"({"type":"qarn-hotspot","ssid":5})", std::nullopt},
        MessageCase{"top_level_array", R"(["qarn-hotspot"])", std::nullopt},
        MessageCase{"top_level_null", "null", std::nullopt},
        MessageCase{"free_text", "hello", std::nullopt},
        MessageCase{"start_refused", R"({"type":"qarn-hotspot","ssid":"lab"})",
                    R"({"type":"qarn-hotspot","ok":false,"ssid":"lab","error":"BAD_PASSWORD"})"}),
    [](const auto& info) { return info.param.name; });

// The script blocks until a task on the network thread lets it go: if the
// network thread waited for the script, neither could go on, and the run
// would report the wait as failed instead of hanging the test.
TEST_F(HotspotFixture, ScriptRunsOffTheNetworkThreadAndStopWaitsItsTurn) {
  std::promise<void> release;
  // Shared so the runner can wait on it from its own thread.
  auto released = release.get_future().share();
  std::vector<std::string> order;
  // A separate Hotspot whose runner blocks, running on the fixture's io_context.
  Hotspot state(
      [&](std::string_view action, std::string_view ssid, std::string_view pass) -> ScriptResult {
        {
          std::lock_guard lock(mutex_);
          calls_.push_back({std::string(action), std::string(ssid), std::string(pass)});
        }
        // Only the start run blocks; it waits up to 20 s for the release before reporting that it
        // was never let go.
        if (action == "start" &&
            released.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
          return {{}, Error("network thread was blocked")};
        }
        // Start reports the state "On", so the later stop must run restore-on with home/homepass.
        return {action == "start" ? "OK|On|home|homepass" : "OK|done||", std::nullopt};
      },
      [](std::string_view) {});
  auto started =
      boost::asio::co_spawn(io_, state.start("lab", "secret12"), boost::asio::use_future);
  // The stop is queued while the start is still in progress and must not run its restore until the
  // start has finished.
  auto stopped = boost::asio::co_spawn(io_, state.stop(), boost::asio::use_future);
  // This task can run only if the io_context thread is free while the script waits, which is what
  // releases the start.
  boost::asio::co_spawn(
      io_,
      [&]() -> boost::asio::awaitable<void> {
        release.set_value();
        co_return;
      },
      boost::asio::use_future);
  // A single thread runs all three tasks; it returns once each has finished.
  io_.run();
  EXPECT_TRUE(started.get().Ok);
  stopped.get();
  // The restore follows the start, which shows that the stop waited for the start to complete.
  EXPECT_EQ(calls(),
            (std::vector<Call>{{"start", "lab", "secret12"}, {"restore-on", "home", "homepass"}}));
}

} // namespace
} // namespace vexlo
