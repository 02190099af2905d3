/*
 * Checks the text helpers from base/text.h against tables of inputs and expected outputs. The
 * helpers cover duration formatting and parsing, quoting, and printf-style strf with %v, %q and
 * %w. They also cover the Error chain with is, as and timeout, RFC 3339 time formatting and
 * parsing, and the escaping of control and invisible characters for logs. Failing rows print their
 * input.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/text.h"

using namespace vc;

// Units go from hours down to seconds, and fractional seconds lose trailing zeros. For example,
// 3723000000001 ns is 1h 2m 3s plus 1 ns. The INT64_MIN row covers the one value whose negation
// does not fit in int64.
TEST(DurationText, Table) {
  struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {1500ms, "1.5s"},
      {1234ms, "1.234s"},
      {15s, "15s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {600s, "10m0s"},
      {2h, "2h0m0s"},
      {Duration(3723000000001), "1h2m3.000000001s"},
      {-1500ms, "-1.5s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (auto& c : cases) EXPECT_EQ(durationText(c.d), c.want) << c.d.count();
}

TEST(Quote, Table) {
  struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"verbose", R"("verbose")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

TEST(Strf, Verbs) {
  // %02d pads to at least two digits and never truncates, so 100 gives "laptop_t100".
  EXPECT_EQ(strf("%s_t%02d", "laptop", 1), "laptop_t01");
  EXPECT_EQ(strf("%s_t%02d", "laptop", 100), "laptop_t100");
  EXPECT_EQ(strf("%q is neither", " x "), "\" x \" is neither");
  EXPECT_EQ(strf("%v|%v|%v", 250ms, true, 0.5), "250ms|true|0.5");
  EXPECT_EQ(strf("%d%%", 42), "42%");
  EXPECT_EQ(strf("%x %X", 255, 255u), "ff FF");
  // 1.25 is exactly representable, and %.1f rounds it half to even, giving "1.2".
  EXPECT_EQ(strf("%.1f %5.2f %-4d|", 1.25, 3.14159, 7), "1.2  3.14 7   |");
  EXPECT_EQ(strf("%v", 1e21), "1e+21");
  EXPECT_EQ(strf("%v", 123456.0), "123456");
  // A missing argument yields a marker in the output instead of an error.
  EXPECT_EQ(strf("%d"), "%!d(MISSING)");
  EXPECT_EQ(strf("%v", Error()), "<nil>");
  struct Named {
    std::string String() const { return "named"; }
  };
  // Types with a String() method are formatted through it, and %q quotes that result.
  EXPECT_EQ(strf("%v %q", Named{}, Named{}), "named \"named\"");
  EXPECT_EQ(strf("%s", std::string("a\nb")), "a\nb");
}

// Derives from ErrorBase so that as<StatusErr> can find it inside a wrapped chain.
struct StatusErr : ErrorBase {
  explicit StatusErr(int c) : code(c) {}
  std::string message() const override { return strf("unexpected status %d", code); }
  int code;
};

TEST(Errors, WrapIsAs) {
  Error sentinel = newError("peer restarted");
  Error other = newError("peer restarted");  // same text, different value
  Error w1 = errorf("session: %w", sentinel);
  Error w2 = wrap("outer", w1);
  EXPECT_EQ(w1.message(), "session: peer restarted");
  EXPECT_EQ(w2.message(), "outer: session: peer restarted");
  EXPECT_TRUE(is(w2, sentinel));
  EXPECT_FALSE(is(w2, other));
  EXPECT_FALSE(is(Error(), sentinel));
  // Two null Errors count as matching under is.
  EXPECT_TRUE(is(Error(), Error()));
  // %v keeps only the text.
  EXPECT_FALSE(is(errorf("x: %v", sentinel), sentinel));

  Error typed = makeError<StatusErr>(503);
  Error chain = errorf("post: %w", typed);
  ASSERT_NE(as<StatusErr>(chain), nullptr);
  EXPECT_EQ(as<StatusErr>(chain)->code, 503);
  EXPECT_EQ(as<StatusErr>(w2), nullptr);
  EXPECT_EQ(chain.message(), "post: unexpected status 503");

  Error to = timeoutError("i/o timeout");
  EXPECT_TRUE(to.timeout());
  EXPECT_TRUE(errorf("read: %w", to).timeout());
  EXPECT_FALSE(sentinel.timeout());
}

TEST(Time, RFC3339) {
  EXPECT_EQ(Time().rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time().rfc3339UTC(), "0001-01-01T00:00:00Z");
  Time t = Time::fromUnixNano(1700000000123450000LL);
  EXPECT_EQ(t.rfc3339UTC(), "2023-11-14T22:13:20.12345Z");
  EXPECT_EQ(Time::fromUnixNano(1700000000000000000LL).rfc3339UTC(), "2023-11-14T22:13:20Z");
  // -1 ns is the last nanosecond before the Unix epoch, so all nine fractional digits show.
  EXPECT_EQ(Time::fromUnixNano(-1).rfc3339UTC(), "1969-12-31T23:59:59.999999999Z");

  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  // In POSIX TZ strings the sign is inverted: "UTC-5:30" is 5 h 30 min east, giving +05:30. The
  // original TZ is restored afterwards.
  setenv("TZ", "UTC-5:30", 1);
  tzset();
  EXPECT_EQ(t.rfc3339(), "2023-11-15T03:43:20.12345+05:30");
  setenv("TZ", "UTC+3", 1);
  tzset();
  EXPECT_EQ(t.rfc3339(), "2023-11-14T19:13:20.12345-03:00");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(Time, ParseRFC3339) {
  auto t = parseRFC3339("2023-11-15T03:43:20.12345+05:30");
  ASSERT_TRUE(t);
  // Removing the +05:30 offset lands on the same instant used in the RFC3339 test.
  EXPECT_EQ(t->unixNano(), 1700000000123450000LL);
  auto z = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->isZero());
  for (const char* bad : {"", "2023-11-15", "2023-11-15T03:43:20", "2023-13-15T03:43:20Z", "2023-11-15T03:43:20.Z",
                          "2023-11-15T03:43:20Zjunk"})
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
}

TEST(ParseDuration, Table) {
  struct {
    const char* in;
    std::optional<Duration> want;
  } cases[] = {
      {"0", 0ns},
      {"300ms", 300ms},
      {"1.5s", 1500ms},
      {"2h45m", 2h + 45min},
      {"-1.5h", -90min},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"10m0s", 10min},
      {"1ns", 1ns},
      {".5s", 500ms},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"s", std::nullopt},
      {"1x", std::nullopt},
      {"1.s", 1s},
      {"3000000h", std::nullopt},
      {"9223372036854775807ns", Duration(INT64_MAX)},
  };
  // "1.s" is accepted as 1s. "3000000h" is rejected because 3e6 h is about 1.08e19 ns, above the
  // int64 maximum of about 9.22e18. A bare number other than "0" is rejected.
  for (auto& c : cases) EXPECT_EQ(parseDuration(c.in), c.want) << c.in;
}

TEST(EscapeControl, Table) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text: ümlaut, 日本, \\ and \"quotes\"", "plain text: ümlaut, 日本, \\ and \"quotes\""},
      {"a\nstatus: Connected", "a\\nstatus: Connected"},
      {"cr\rlf\ntab\t", "cr\\rlf\\ntab\\t"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b[2J del\x7f", "esc\\x1b[2J del\\x7f"},
      {"nel\xC2\x85 csi\xC2\x9b", "nel\\u0085 csi\\u009b"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u2028ps\\u2029"},
      {"rlo\xE2\x80\xAEgnp.exe lri\xE2\x81\xA6 zw\xE2\x80\x8B bom\xEF\xBB\xBF alm\xD8\x9C",
       "rlo\\u202egnp.exe lri\\u2066 zw\\u200b bom\\ufeff alm\\u061c"},
      {"bad\xff\xfe utf8 \xC3", "bad\\xff\\xfe utf8 \\xc3"},
      {"overlong \xC0\xAF surrogate \xED\xA0\x80", "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80"},
      {"nbsp\xC2\xA0 and emoji \xF0\x9F\x98\x80 stay", "nbsp\xC2\xA0 and emoji \xF0\x9F\x98\x80 stay"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(escapeControl(c.in), c.want) << c.in;
    // Backslashes are left alone and the output holds no control characters, so a second pass
    // finds nothing more to escape.
    EXPECT_EQ(escapeControl(escapeControl(c.in)), c.want) << "escaping twice changes nothing: " << c.in;
  }
}

TEST(EscapeControl, HasControl) {
  for (const char* s : {"a\nb", "\r", "x\x01", "\x7f", "nel\xC2\x85", "tab\t"}) EXPECT_TRUE(hasControl(s)) << s;
  for (const char* s : {"", "token-123_ABC.~+/=", "ümlaut", "a b", "\xC2\xA0"}) EXPECT_FALSE(hasControl(s)) << s;
}

TEST(LogText, ArgumentsEscapedFormatKept) {
  struct named {
    std::string String() const { return "n\nm"; }
  };
  // Only the arguments are escaped; the newline written in the format string itself stays.
  EXPECT_EQ(logText("V-Varnel\nversion %s", "dev"), "V-Varnel\nversion dev");
  EXPECT_EQ(logText("proxy: %v", errorf("dial %s:%d: %w", "evil\nstatus: Connected", 80, newError("x\ry"))),
            "proxy: dial evil\\nstatus: Connected:80: x\\ry");
  // %x of a newline gives its byte in hex, "0a". %5s pads after escaping: the escaped text \x1b is
  // four characters, so it gets one leading space.
  EXPECT_EQ(logText("%s|%v|%q|%x|%d|%5s|", "a\nb", named{}, "q\n", "\n", 7, "\x1b"), "a\\nb|n\\nm|\"q\\n\"|0a|7| \\x1b|");
  // strf itself is unchanged.
  EXPECT_EQ(strf("%s", "a\nb"), "a\nb");
}
