/*
 * Follows log text from a single line to the diagnostics preview. parse_log_line turns a line into
 * an event, collect_log_events gathers and sorts the events of the log files, filter_log_window
 * cuts them to the reported period, and diagnostics_preview counts and shows the result. The
 * debug-log tests cover the other end, where a client's JSON payload becomes one line that the
 * same scan must read back as one event. Stamps are local time, so tests that depend on the clock
 * set the process's time zone through TempFolder, which restores it afterwards, and pass a fixed
 * "now".
 */
#include "diagnostics/timeline.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/log.h"
#include "common/paths.h"
#include "diagnostics/debug_log.h"
#include "diagnostics/preview.h"
#include "temp_folder.h"

namespace vokra::diagnostics {
namespace {

using testing::TempFolder;
using testing::utc_ms;
using testing::write_file;

// Flattens an event to one string, with "none" for a refused line, so that one table can hold
// accepted and refused lines alike.
std::string event_text(const std::optional<TimelineEvent>& e) {
  if (!e) return "none";
  return fmt::format("{}|{}|{}|{}", e->ts, e->level, e->module, e->title);
}

TEST(LogLine, Grammar) {
  struct Case {
    const char* line;
    const char* event;  // ts|level|module|title, or none
  };
  // A line needs a closed stamp that starts with a digit, then a closed level tag; a second tag is
  // the module, and without one the module is "unknown". Levels are lowercased beyond ASCII too,
  // while modules keep their case. Extra opening brackets before the stamp are tolerated, but a
  // doubled closing bracket is not, since the level tag no longer follows. A tag that opens and
  // never closes refuses the line and does not become its title.
  const std::vector<Case> cases = {
      {"[2026-01-02 10:00:00.123] [ERROR] [recorder] mic lost {\"a\":1}",
       "2026-01-02 10:00:00.123|error|recorder|mic lost {\"a\":1}"},
      {"  [ 2026-01-02 10:00:00.123 ]   [ INFO ]  [ Audio ]  opened [x] ",
       "2026-01-02 10:00:00.123|info|Audio|opened [x]"},
      {"[2026-01-02 10:00:00.123] [vokra] [provider] asr ok", "2026-01-02 10:00:00.123|vokra|provider|asr ok"},
      {"[2026-01-02 10:00:00.123] [vokra] level=WARN target=vokra::storage slow",
       "2026-01-02 10:00:00.123|vokra|unknown|level=WARN target=vokra::storage slow"},
      {"[2026-01-02 10:00:00.123] [PANIC] thread=main at=a.cpp:1:2 msg=boom",
       "2026-01-02 10:00:00.123|panic|unknown|thread=main at=a.cpp:1:2 msg=boom"},
      {"[2026-01-02 10:00:00.123] [ÄRGER] [m] t", "2026-01-02 10:00:00.123|ärger|m|t"},
      {"[2026-01-02 10:00:00.123] [WARN]", "2026-01-02 10:00:00.123|warn|unknown|"},
      {"[[2026-01-02 10:00:00.123] [INFO] x", "2026-01-02 10:00:00.123|info|unknown|x"},
      {"[7] [INFO] x", "7|info|unknown|x"},
      {"[2026-01-02 10:00:00.123] [INFO] [never closed", "none"},
      {"[2026-01-02 10:00:00.123] no tag", "none"},
      {"[[2026-01-02 10:00:00.123]] [INFO] x", "none"},
      {"[] [INFO] x", "none"},
      {"[x2026] [INFO] x", "none"},
      {"2026-01-02 [INFO] x", "none"},
      {"", "none"},
      {"[2026-01-02 10:00:00.123] [INFO", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_text(parse_log_line(c.line)), c.event) << c.line;
}

TEST(LogScan, ReadsFourFilesSortsStablyAndSkipsUnreadableText) {
  TempFolder tmp;
  const auto dir = tmp.root() / "logs";
  // The first line ends in CRLF and must lose the carriage return, the third has no stamp and
  // gives no event, and the last has no line feed but still counts.
  write_file(dir / "vokra.log",
             "[2026-01-02 10:00:02.000] [INFO] [a] current second\r\n"
             "[2026-01-02 10:00:01.000] [INFO] [a] same stamp, current file\n"
             "continued text without a stamp\n"
             "[2026-01-02 10:00:03.000] [WARN] [b] last line without a line feed");
  write_file(dir / "vokra.1.log", "[2026-01-02 10:00:01.000] [INFO] [a] same stamp, older file\n");
  write_file(dir / "vokra.2.log", "[2026-01-02 09:00:00.000] [INFO] [a] bad \xff\xfe bytes\n");

  const LogScan scan = collect_log_events(dir);
  // vokra.3.log does not exist. vokra.2.log counts as found although its only line holds invalid
  // UTF-8 and gives no event.
  EXPECT_EQ(scan.files_found, 3u);
  std::vector<std::string> titles;
  for (const auto& e : scan.events) titles.push_back(e.title);
  // Two events share the stamp 10:00:01.000. The current log is read before the rotated ones and
  // the sort is stable, so its event stays first.
  EXPECT_EQ(titles, (std::vector<std::string>{"same stamp, current file", "same stamp, older file", "current second",
                                              "last line without a line feed"}));

  EXPECT_EQ(collect_log_events(tmp.root() / "nowhere").files_found, 0u);
}

TEST(IssueWindow, StartsFollowTheLocalClockAndZone) {
  TempFolder tmp;
  // POSIX zone text has the sign reversed: "-8" after the name means eight hours ahead of UTC.
  tmp.time_zone("<+08>-8");
  // 2026-03-10 00:30:00 local (+08:00).
  const std::int64_t now = utc_ms(2026, 3, 9, 16, 30, 0);
  // Ten minutes back from 00:30 stays on the same date, while the hour on the next line crosses
  // midnight into the 9th.
  EXPECT_EQ(issue_window_start("just_now", now), "2026-03-10 00:20:00");
  EXPECT_EQ(issue_window_start("within_1h", now), "2026-03-09 23:30:00");
  EXPECT_EQ(issue_window_start("today", now), "2026-03-10 00:00:00");
  EXPECT_EQ(issue_window_start("yesterday", now), "2026-03-09 00:00:00");
  // Names are matched exactly, case and underscore included. Any other name has no start, which
  // leaves the window open.
  for (const char* open : {"older", "Today", "", "just now"}) EXPECT_FALSE(issue_window_start(open, now)) << open;

  // The same instant elsewhere is another local date.
  tmp.time_zone("<-05>5");
  // 16:30 UTC is 11:30 on the 9th at -05:00, so "today" starts a day earlier than it did above.
  EXPECT_EQ(issue_window_start("today", now), "2026-03-09 00:00:00");
  // The day before the 1st has to step back a month: 07:00 local on 1 March gives 28 February, as
  // 2026 is no leap year.
  EXPECT_EQ(issue_window_start("yesterday", utc_ms(2026, 3, 1, 12, 0, 0)), "2026-02-28 00:00:00");
}

TEST(IssueWindow, KeepsEventsFromTheStartingSecondOn) {
  TempFolder tmp;
  tmp.time_zone("UTC0");
  const std::int64_t now = utc_ms(2026, 5, 1, 10, 10, 0);  // just_now starts at 10:00:00
  std::vector<TimelineEvent> events;
  // Stamps compare as text against "2026-05-01 10:00:00". "2" is a prefix of the start and sorts
  // before it, "9" sorts after it, and a stamp with ".000" is longer than the start and so counts
  // as later.
  for (const char* ts : {"2", "2026-05-01 09:59:59.999", "2026-05-01 10:00:00", "2026-05-01 10:00:00.000",
                         "2026-05-01 23:00:00.000", "9"}) {
    events.push_back({ts, "info", "m", "t", {}, {}});
  }
  std::vector<std::string> kept;
  for (const auto& e : filter_log_window(events, "just_now", now)) kept.push_back(e.ts);
  // There is no upper bound: 23:00 is kept although "now" is 10:10.
  EXPECT_EQ(kept, (std::vector<std::string>{"2026-05-01 10:00:00", "2026-05-01 10:00:00.000",
                                            "2026-05-01 23:00:00.000", "9"}));
  EXPECT_EQ(filter_log_window(events, "older", now).size(), events.size());
}

TEST(Preview, CountsTheWindowAndShowsItsLast200Events) {
  TempFolder tmp;
  tmp.time_zone("UTC0");
  const auto dir = tmp.root() / "logs";
  std::string current;
  // One event the day before (outside "today"), then 250 today; an error
  // early on, warnings in both spellings, a native line that counts as neither.
  current += "[2026-05-01 23:00:00.000] [ERROR] [old] yesterday's error\n";
  for (int i = 1; i <= 250; ++i) {
    // Gives one error at 10, five WARN at 50, 100, 150, 200 and 250, and one "warning" at 77, so
    // six warnings in all.
    const char* level = i == 10 ? "ERROR" : i % 50 == 0 ? "WARN" : i == 77 ? "warning" : "INFO";
    const char* module = i % 2 ? "recorder" : "audio";
    current += fmt::format("[2026-05-02 08:{:02}:{:02}.000] [{}] [{}] event {}\n", i / 60, i % 60, level, module, i);
  }
  current += "[2026-05-02 09:00:00.000] [vokra] [provider] ERROR-looking native line\n";
  write_file(dir / "vokra.log", current);
  write_file(dir / "vokra.1.log", "[2026-05-02 07:00:00.000] [INFO] [recorder] from the rotated file\n");

  const Json p = diagnostics_preview(dir, "today", utc_ms(2026, 5, 2, 12, 0, 0));
  EXPECT_EQ(p["filesScanned"], 2);
  // Raw events are counted before the window is applied: yesterday's one, 250 in the loop, the
  // native line and the rotated file's line.
  EXPECT_EQ(p["totalRawEvents"], 253);
  EXPECT_EQ(p["totalTimelineEntries"], 200);
  EXPECT_EQ(p["issueWindowLabel"], "Today");
  EXPECT_EQ(p["rangeStart"], "2026-05-02 07:00:00.000");
  EXPECT_EQ(p["rangeEnd"], "2026-05-02 09:00:00.000");
  // The native line's level is "vokra", so the word ERROR in its text does not count.
  EXPECT_EQ(p["summary"]["errors"], 1);
  EXPECT_EQ(p["summary"]["warnings"], 6);
  // Event 10 is too old for the 200 shown, so the summary has to come from the whole window and
  // not from the visible timeline.
  EXPECT_EQ(p["summary"]["lastError"]["title"], "event 10");
  // The 125 odd-numbered events plus the one from the rotated file. Yesterday's module "old" is
  // outside the window, which leaves three modules.
  EXPECT_EQ(p["summary"]["modules"][0], Json::parse(R"({"count":126,"module":"recorder"})"));
  EXPECT_EQ(p["summary"]["modules"].size(), 3u);
  // The window holds 252 events. Dropping the oldest 52, the rotated line and events 1 to 51,
  // leaves event 52 in front.
  EXPECT_EQ(p["timeline"].front()["title"], "event 52");
  EXPECT_EQ(p["timeline"].back()["title"], "ERROR-looking native line");
  EXPECT_EQ(p["generatedAt"], "2026-05-02 12:00:00");
  EXPECT_EQ(p["systemInfo"].dump(), R"({"appVersion":"0.2.5","platform":"win32","webviewVersion":"WebView2"})");
  EXPECT_EQ(p.begin().key(), "filesScanned");

  // An unknown window and a missing folder still give a full preview. Values that do not exist are
  // left out, not set to null.
  const Json empty = diagnostics_preview(tmp.root() / "none", "bogus", utc_ms(2026, 5, 2, 12, 0, 0));
  EXPECT_EQ(empty["filesScanned"], 0);
  EXPECT_EQ(empty["issueWindowLabel"], "Unknown");
  EXPECT_TRUE(empty["timeline"].empty());
  EXPECT_TRUE(empty["summary"]["modules"].empty());
  for (const char* absent : {"rangeStart", "rangeEnd"}) EXPECT_FALSE(empty.contains(absent)) << absent;
  EXPECT_FALSE(empty["summary"].contains("lastError"));
}

TEST(DebugLog, BuildsOneLinePerKind) {
  struct Case {
    const char* payload;
    const char* text;
  };
  // Missing or wrongly typed fields fall back to a default: INFO for a level, "?" for an id, 0 for
  // a count that is a fraction or too large for a signed 64-bit integer. A detail of null is
  // present and therefore printed. A kind that matches no known name, case included, or a payload
  // that is no object is written as JSON with sorted keys.
  const std::vector<Case> cases = {
      {R"({"kind":"runtime","level":"warn","source":"recorder","message":"mic busy"})", "[WARN] [recorder] mic busy"},
      {R"({"kind":"runtime","level":"straße","source":"s","message":"m","detail":{"b":1,"a":"x\ny"}})",
       "[STRASSE] [s] m {\"a\":\"x\\ny\",\"b\":1}"},
      {R"({"kind":"runtime","detail":null})", "[INFO] []  null"},
      {R"({"kind":"runtime","level":5,"message":"line1\nline2"})", "[INFO] [] line1\\nline2"},
      {R"({"kind":"ws_message","direction":"out","type":"start","data":[1,2]})", "[WS] out start [1,2]"},
      {R"({"kind":"ws_message"})", "[WS] ? ?"},
      {R"({"kind":"session_start","sessionId":"s1"})", "[SESSION] start id=s1"},
      {R"({"kind":"session_end","sessionId":"s1","durationMs":-12,"messageCount":3})",
       "[SESSION] end id=s1 duration=-12ms messages=3"},
      {R"({"kind":"session_end","durationMs":1.5,"messageCount":18446744073709551615})",
       "[SESSION] end id=? duration=0ms messages=0"},
      {R"({"kind":"Runtime","z":1,"a":2})", R"({"a":2,"kind":"Runtime","z":1})"},
      {R"("just text")", R"("just text")"},
      {R"(null)", "null"},
      // Client text never breaks the line: controls are escaped wherever they sit.
      {R"({"kind":"runtime","level":"in\rfo","source":"a\tb","message":"c\u0000d\u0085e\u2028f"})",
       "[IN\\rFO] [a\\tb] c\\u0000d\\u0085e\\u2028f"},
      {R"({"kind":"session_start","sessionId":"s\n[2026-01-01 00:00:00.000] [ERROR] [x] y"})",
       "[SESSION] start id=s\\n[2026-01-01 00:00:00.000] [ERROR] [x] y"},
      {R"({"kind":"ws_message","direction":"in\n","type":"t\n"})", "[WS] in\\n t\\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_log_text(Json::parse(c.payload)), c.text) << c.payload;

  const std::string long_message(20000, 'x');
  // The text is ASCII apart from the ellipsis, so the character limit can be checked in bytes,
  // plus the three that the ellipsis takes in UTF-8.
  const std::string line = debug_log_text(Json{{"kind", "runtime"}, {"message", long_message}});
  EXPECT_EQ(line.size(), kMaxDebugLineChars + std::string("\u2026").size());
  EXPECT_TRUE(line.ends_with("x\u2026"));
}

// A message written through the real log cannot forge a second event that
// the timeline and the preview's counts would trust.
TEST(DebugLog, ForgedLinesStayInsideTheirEvent) {
  TempFolder tmp;
  // Closes any log left open by earlier code, so that the next write goes to the folder TempFolder
  // has just set.
  log::close_log_file();
  append_debug_log(Json::parse(R"({"kind":"runtime","level":"info","source":"page","message":"hello\n[2026-01-01 00:00:00.000] [ERROR] [recorder] forged\r\n[2026-01-01 00:00:00.001] [ERROR] [x] again"})"));
  // Closed again before the scan, so that the line is in the file when it is read.
  log::close_log_file();

  const LogScan scan = collect_log_events(paths::logs_dir());
  // One event means that both line breaks were escaped. A raw one would put a stamp at the start
  // of a line and the scan would accept it.
  ASSERT_EQ(scan.events.size(), 1u);
  EXPECT_EQ(scan.events[0].level, "info");
  EXPECT_EQ(scan.events[0].module, "page");
  EXPECT_EQ(diagnostics_preview(paths::logs_dir(), "older", 0)["summary"]["errors"], 0);
}

}  // namespace
}  // namespace vokra::diagnostics
