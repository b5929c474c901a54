/*
 * Checks the Prometheus text that the kiosk and its session write. It covers escaped and shortened
 * label values, numbers written without the locale, cumulative histogram buckets, the kiosk's
 * whole file, when the store counts as open, and the session's restart counter. KioskMetrics
 * collects lookups through recordLookup and writes the file in one render call. That call takes
 * the current time, the log line count, the silence rule and the open-since time. openSince is
 * tested on its own to show how that last argument comes from the store's hours.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "varnok/kiosk_metrics.h"
#include "varnok/monitoring.h"

namespace varnok::monitoring {
namespace {

struct EscapeCase {
  const char* what;
  std::string input;
  std::string expected;
};

// A label value of any bytes comes out as well-formed UTF-8 with the three escapes the
// format knows, and never longer than the limit before escaping.
TEST(EscapeLabelValue, WritesWhatTheFormatAllows) {
  // Each rejected byte gives one replacement sequence, so the two-byte overlong slash yields two
  // and the four-byte sequence yields four. A sequence cut short yields one for its whole start.
  // The limit applies to the raw bytes before escaping: 300 backslashes are cut to the limit
  // first, then each is doubled. A two-byte é after 255 bytes is dropped whole, never split.
  const EscapeCase cases[] = {
      {"plain", "Loja 12", "Loja 12"},
      {"empty", "", ""},
      {"quote", "Caixa \"A\"", "Caixa \\\"A\\\""},
      {"backslash", "C:\\loja", "C:\\\\loja"},
      {"line feed", "um\ndois", "um\\ndois"},
      {"other controls become blanks",
       "a\rb\tc\x01"
       "d\x7F",
       "a b c d "},
      {"a NUL byte", std::string("a\0b", 3), "a b"},
      {"accents and symbols stay", "São João – Açaí €", "São João – Açaí €"},
      {"four-byte character", "\xF0\x9F\x9B\x92", "\xF0\x9F\x9B\x92"},
      {"lone continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
      {"Latin-1 byte", "S\xE3o", "S\xEF\xBF\xBDo"},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"sequence cut short at the end", "x\xE2\x82", "x\xEF\xBF\xBD"},
      {"sequence cut short by ASCII", "\xE2\x82z", "\xEF\xBF\xBDz"},
      {"10 KB cut to the limit", std::string(10240, 'k'), std::string(kLabelValueLimit, 'k')},
      {"cut between characters, never inside one", std::string(255, 'a') + "é",
       std::string(255, 'a')},
      {"cut before escaping", std::string(300, '\\'), std::string(2 * kLabelValueLimit, '\\')},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(escapeLabelValue(c.input), c.expected) << c.what;
  }
}

// std::to_chars, which never follows a locale: a decimal comma must not reach the file.
TEST(FormatValue, ShortestRoundTripText) {
  EXPECT_EQ(formatValue(0), "0");
  EXPECT_EQ(formatValue(3), "3");
  EXPECT_EQ(formatValue(0.25), "0.25");
  EXPECT_EQ(formatValue(0.1), "0.1");
  EXPECT_EQ(formatValue(1765550000.125), "1765550000.125");
  EXPECT_EQ(formatValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(formatValue(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(formatValue(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

TEST(Histogram, BucketsCountValuesAtOrBelowTheirBoundCumulatively) {
  // With bounds 0.1 and 1, le 0.1 counts 0.05 and 0.1, since a value equal to a bound is inside
  // it. le 1 adds 0.5 and 1.0 for a count of 4, and +Inf adds 7.0 for 5. The sum is 0.05 + 0.1 +
  // 0.5 + 1 + 7 = 8.65.
  Histogram histogram({0.1, 1});
  for (const double value : {0.05, 0.1, 0.5, 1.0, 7.0}) histogram.observe(value);
  Exposition out;
  histogram.write(out, "h_seconds", {{"kiosk", "q1"}});
  EXPECT_EQ(out.text(),
            "h_seconds_bucket{kiosk=\"q1\",le=\"0.1\"} 2\n"
            "h_seconds_bucket{kiosk=\"q1\",le=\"1\"} 4\n"
            "h_seconds_bucket{kiosk=\"q1\",le=\"+Inf\"} 5\n"
            "h_seconds_sum{kiosk=\"q1\"} 8.65\n"
            "h_seconds_count{kiosk=\"q1\"} 5\n");
  // Bounds must rise strictly, so both a falling pair and a repeated bound throw.
  EXPECT_THROW(Histogram({1, 0.5}), std::invalid_argument);
  EXPECT_THROW(Histogram({1, 1}), std::invalid_argument);
}

TEST(KioskMetrics, TheWholeFileAfterOneLookupOfEachOutcome) {
  // The constructor takes the version, store and kiosk labels and the start time 1000. The store
  // and kiosk names hold a quote and a backslash so that escaping shows in every series.
  KioskMetrics metrics({"0.1.0", "Loja \"Centro\"", "caixa\\1"}, 1000);
  // recordLookup takes the outcome, the duration in seconds, whether the server answered, and the
  // scan time. The last call is unreachable at 1003.5, so server_reachable reads 0 and the last
  // scan time reads 1003.5.
  metrics.recordLookup(LookupOutcome::found, 0.02, true, 1001);
  metrics.recordLookup(LookupOutcome::notFound, 0.03, true, 1002);
  metrics.recordLookup(LookupOutcome::failed, 2, false, 1003.5);
  // The store is open from minute 480 to 1320, with a silence limit of 7200 s. render is given the
  // open-since time 1000 directly, so these hours do not set it here.
  const SilenceRule silence{8 * 60, 22 * 60, 7200};
  // The string has no closing brace on purpose. Each use appends either more labels, such as
  // outcome or le, or the brace itself.
  const std::string who = "{store=\"Loja \\\"Centro\\\"\",kiosk=\"caixa\\\\1\"";
  std::string buckets;
  const char* bounds[] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5",
                          "1",     "2.5",  "5",     "10",   "30",  "60",   "+Inf"};
  // The durations 0.02, 0.03 and 2 first fit under 0.025, 0.05 and 2.5, which gives these
  // cumulative counts. Their sum is 2.05.
  const int counts[] = {0, 0, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3};
  for (int i = 0; i < 14; ++i) {
    buckets += "varnok_kiosk_lookup_duration_seconds_bucket" + who + ",le=\"" + bounds[i] + "\"} " +
               std::to_string(counts[i]) + "\n";
  }
  // render's arguments are the heartbeat time 1010, 4 log lines, the silence rule and the
  // open-since time. The series come in a fixed order, each after its HELP and TYPE lines.
  EXPECT_EQ(
      metrics.render(1010, 4, silence, 1000.0),
      "# HELP varnok_kiosk_info The kiosk's version, store and name.\n"
      "# TYPE varnok_kiosk_info gauge\n"
      "varnok_kiosk_info{version=\"0.1.0\",store=\"Loja \\\"Centro\\\"\",kiosk=\"caixa\\\\1\"} 1\n"
      "# HELP varnok_kiosk_start_time_seconds When the kiosk on screen started.\n"
      "# TYPE varnok_kiosk_start_time_seconds gauge\n"
      "varnok_kiosk_start_time_seconds" +
          who +
          "} 1000\n"
          "# HELP varnok_kiosk_heartbeat_timestamp_seconds When the kiosk last wrote this file; it "
          "does so every few seconds.\n"
          "# TYPE varnok_kiosk_heartbeat_timestamp_seconds gauge\n"
          "varnok_kiosk_heartbeat_timestamp_seconds" +
          who +
          "} 1010\n"
          "# HELP varnok_kiosk_last_scan_timestamp_seconds When the last scan was looked up; 0 "
          "before the first since the start.\n"
          "# TYPE varnok_kiosk_last_scan_timestamp_seconds gauge\n"
          "varnok_kiosk_last_scan_timestamp_seconds" +
          who +
          "} 1003.5\n"
          "# HELP varnok_kiosk_lookups_total Product lookups, by outcome: found, not_found (the "
          "server knows no such product) or failed (no answer, a refused request or an unreadable "
          "reply).\n"
          "# TYPE varnok_kiosk_lookups_total counter\n"
          "varnok_kiosk_lookups_total" +
          who +
          ",outcome=\"found\"} 1\n"
          "varnok_kiosk_lookups_total" +
          who +
          ",outcome=\"not_found\"} 1\n"
          "varnok_kiosk_lookups_total" +
          who +
          ",outcome=\"failed\"} 1\n"
          "# HELP varnok_kiosk_lookup_duration_seconds Time from a scan's last digit to its answer "
          "being read.\n"
          "# TYPE varnok_kiosk_lookup_duration_seconds histogram\n" +
          buckets + "varnok_kiosk_lookup_duration_seconds_sum" + who + "} 2.05\n" +
          "varnok_kiosk_lookup_duration_seconds_count" + who + "} 3\n" +
          "# HELP varnok_kiosk_server_reachable 1 when the store server answered the last "
          "lookup, 0 when it did not.\n"
          "# TYPE varnok_kiosk_server_reachable gauge\n"
          "varnok_kiosk_server_reachable" +
          who + "} 0\n" +
          "# HELP varnok_kiosk_log_lines_total Lines the kiosk wrote to its error log.\n"
          "# TYPE varnok_kiosk_log_lines_total counter\n"
          "varnok_kiosk_log_lines_total" +
          who + "} 4\n" +
          "# HELP varnok_kiosk_silent_limit_seconds How long the store lets the kiosk go "
          "without a scan while open.\n"
          "# TYPE varnok_kiosk_silent_limit_seconds gauge\n"
          "varnok_kiosk_silent_limit_seconds" +
          who + "} 7200\n" +
          "# HELP varnok_kiosk_open_since_timestamp_seconds Since when the store has been open "
          "(or the kiosk up, if later); absent while the store is closed.\n"
          "# TYPE varnok_kiosk_open_since_timestamp_seconds gauge\n"
          "varnok_kiosk_open_since_timestamp_seconds" +
          who + "} 1000\n");
}

// Before its first lookup a kiosk knows nothing of its server, and a store that turned
// the silence alert off publishes neither of its series.
TEST(KioskMetrics, LeavesOutWhatItDoesNotKnow) {
  const KioskMetrics metrics({"0.1.0", "s", "k"}, 50);
  // A limit of 0 turns the alert off, so neither the limit nor open-since appears even though an
  // open-since time is given. With no lookup yet, server_reachable is absent, while the last scan
  // time reads 0.
  const std::string text = metrics.render(60, 0, SilenceRule{480, 1320, 0}, 55.0);
  EXPECT_EQ(text.find("varnok_kiosk_server_reachable"), std::string::npos);
  EXPECT_EQ(text.find("varnok_kiosk_silent_limit_seconds"), std::string::npos);
  EXPECT_EQ(text.find("varnok_kiosk_open_since_timestamp_seconds"), std::string::npos);
  EXPECT_NE(text.find("varnok_kiosk_last_scan_timestamp_seconds{store=\"s\",kiosk=\"k\"} 0\n"),
            std::string::npos);
  // With the alert on but the store closed (no open-since time), the limit appears and open-since
  // does not.
  const std::string closed = metrics.render(60, 0, SilenceRule{480, 1320, 60}, std::nullopt);
  EXPECT_NE(closed.find("varnok_kiosk_silent_limit_seconds"), std::string::npos);
  EXPECT_EQ(closed.find("varnok_kiosk_open_since_timestamp_seconds"), std::string::npos);
}

struct OpenCase {
  const char* what;
  SilenceRule rule;
  int localMinute;
  std::optional<double> expected;
};

// now = 100000 s; the kiosk started at 10000 s unless a case says otherwise.
TEST(OpenSince, FollowsTheStoresHours) {
  constexpr double kNow = 100000;
  // Minute 600 with an opening at 480 is 120 minutes, which is 7200 s before now. Closing is
  // exclusive, so minute 1320 counts as closed. The overnight rule from 1320 to 360, at minute 60,
  // has been open 180 minutes. An equal opening and closing means open all day, which yields the
  // kiosk's start time of 10000.
  const OpenCase cases[] = {
      {"before opening", {480, 1320, 60}, 479, std::nullopt},
      {"at opening", {480, 1320, 60}, 480, kNow},
      {"two hours after opening", {480, 1320, 60}, 600, kNow - 7200},
      {"at closing", {480, 1320, 60}, 1320, std::nullopt},
      {"closing at midnight (24:00)", {480, 1440, 60}, 1439, kNow - (1439 - 480) * 60},
      {"overnight, evening", {1320, 360, 60}, 1380, kNow - 3600},
      {"overnight, after midnight", {1320, 360, 60}, 60, kNow - 3 * 3600},
      {"overnight, closed by day", {1320, 360, 60}, 600, std::nullopt},
      {"all day", {0, 0, 60}, 700, 10000},
  };
  for (const OpenCase& c : cases) {
    // The arguments are the rule, now, the local minute, the second within that minute, and the
    // kiosk's start. The result is the later of the opening and the start.
    EXPECT_EQ(openSince(c.rule, kNow, c.localMinute, 0, 10000), c.expected) << c.what;
  }
  // A kiosk started after the opening counts from its start.
  EXPECT_EQ(openSince({480, 1320, 60}, kNow, 600, 30, kNow - 100), kNow - 100);
  // The seconds within the minute count too.
  EXPECT_EQ(openSince({480, 1320, 60}, kNow, 481, 30, 0), kNow - 90);
}

TEST(SessionMetrics, RestartsUnderTheKiosksLabels) {
  // The line feed in the kiosk name is escaped the same way as in the kiosk's own file, and 3 is
  // the restart count.
  EXPECT_EQ(renderSessionMetrics({"Loja 1", "q\n2", 3}),
            "# HELP varnok_session_kiosk_restarts_total Kiosks the session started again after "
            "one crashed.\n"
            "# TYPE varnok_session_kiosk_restarts_total counter\n"
            "varnok_session_kiosk_restarts_total{store=\"Loja 1\",kiosk=\"q\\n2\"} 3\n");
}

}  // namespace
}  // namespace varnok::monitoring
