/*
 * Converts values to text and back: durations in forms such as "1h2m3.5s" and their parser,
 * quoting and control-escaping of UTF-8 strings, RFC 3339 times kept as Unix nanoseconds, and
 * vformat, a printf-style formatter over a variant argument list. quote, escapeControl and
 * hasControl all read input through decodeRune, so each treats an invalid byte the same way: it
 * stands alone and the scan moves on by one byte. vformat parses each directive into a FmtSpec,
 * turns the argument into text through the helper for its type (intText, floatText, quote,
 * durationText, Time::rfc3339), and pad then applies width and flags.
 */
#include "base/text.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace vc {

// ---- durations ------------------------------------------------------------------------

namespace {

// Writes v / 10^prec as a fraction with trailing zeros (and a bare ".") dropped, in front of
// out; returns v / 10^prec.
uint64_t prependFrac(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  // Digits are taken lowest first, so print stays false until the first nonzero digit and trailing
  // zeros are skipped; e.g. v=1500, prec=3 yields ".5" and returns 1.
  for (int i = 0; i < prec; i++) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), char('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void prependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string durationText(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic lets the most negative count, whose magnitude 2^63 has no
  // int64 form, be printed without overflow.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string out;
  // Below one second a single unit is chosen by magnitude; e.g. 1500000 ns takes prec 6 and "ms":
  // the fraction is ".5" and the integer part 1, giving "1.5ms".
  if (u < 1000000000ULL) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      out = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFrac(out, u, prec);
    prependInt(out, u);
  } else {
    // From one second up, seconds are always written, and minutes and hours only when nonzero;
    // e.g. 3723500000000 ns gives ".5" and 3723 s, then "3.5s", 62 min gives "2m", and 1 h gives
    // "1h2m3.5s", while exactly 60 s gives "1m0s".
    out = "s";
    u = prependFrac(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

std::optional<Duration> parseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", optionally signed, is the only form accepted without a unit; any other number
  // without a unit fails at the unit check.
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  // Accumulate in nanoseconds with 128-bit headroom, then check the range.
  __int128 total = 0;
  while (!s.empty()) {
    __int128 whole = 0;
    size_t i = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      // Each whole part is capped at 2^63, so whole * mult (at most 3.6e12) stays far inside 128
      // bits.
      if (whole > (__int128(1) << 63)) return std::nullopt;
      i++;
      digits = true;
    }
    __int128 frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Fraction digits beyond the eighteenth are consumed but ignored, which keeps scale at
        // most 1e18 and frac * mult from overflowing.
        if (scale < __int128(1000000000000000000LL)) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        i++;
        digits = true;
      }
    }
    // A number needs at least one digit on either side of the dot, so ".5s" parses but "." or "s"
    // alone does not.
    if (!digits) return std::nullopt;
    // The unit is every byte up to the next digit or dot; e.g. in "1h30m" the first unit is "h".
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') u++;
    std::string_view unit = s.substr(i, u - i);
    int64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000LL;
    else if (unit == "m") mult = 60LL * 1000000000LL;
    else if (unit == "h") mult = 3600LL * 1000000000LL;
    else return std::nullopt;
    // The fraction is scaled by the unit and then divided, e.g. "1.5h" adds 3600e9 + 5 * 3600e9 /
    // 10 = 5.4e12 ns.
    total += whole * mult + frac * mult / scale;
    // The limit is 2^63 rather than INT64_MAX so that the most negative duration still parses; the
    // next check rejects that magnitude when the sign is positive.
    if (total > (__int128(1) << 63)) return std::nullopt;
    s.remove_prefix(u);
  }
  if (!neg && total > INT64_MAX) return std::nullopt;
  return Duration(int64_t(neg ? -total : total));
}

// ---- quoting --------------------------------------------------------------------------

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1
// for an invalid byte.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  // The caller guarantees i < s.size(); only the continuation bytes are bounds-checked.
  auto b0 = uint8_t(s[i]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k) { return i + k < s.size() && (uint8_t(s[i + k]) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are excluded because they could only encode overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {((b0 & 0x1F) << 6) | (uint8_t(s[i + 1]) & 0x3F), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    int32_t r = ((b0 & 0x0F) << 12) | ((uint8_t(s[i + 1]) & 0x3F) << 6) | (uint8_t(s[i + 2]) & 0x3F);
    // Overlong three-byte forms and UTF-16 surrogates are refused with length 1, so the caller
    // escapes just the lead byte and resumes at the next byte.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    int32_t r = ((b0 & 0x07) << 18) | ((uint8_t(s[i + 1]) & 0x3F) << 12) |
                ((uint8_t(s[i + 2]) & 0x3F) << 6) | (uint8_t(s[i + 3]) & 0x3F);
    // Four-byte forms must land in U+10000..U+10FFFF; anything else is handled as one invalid
    // byte.
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

// Besides ASCII and C1 controls, the ranges below mark non-ASCII spaces, zero-width and direction
// characters, the byte-order mark, the private use area from U+E000, U+FFF0..U+FFFF and all code
// points from U+F0000 as unprintable, so quote escapes them.
bool printableRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF0 && r <= 0xFFFF)) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    // An invalid byte is written as \x and two hex digits, so the quoted text shows exactly which
    // bytes were not valid UTF-8.
    if (r < 0) {
      out += "\\x";
      out += hex[uint8_t(s[i]) >> 4];
      out += hex[uint8_t(s[i]) & 15];
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += char(r);
    } else if (printableRune(r)) {
      // Printable runes are copied as their original bytes, not re-encoded.
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          char buf[16];
          if (r < 0x20 || r == 0x7F)
            std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(r));
          else if (r < 0x10000)
            std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(r));
          else
            std::snprintf(buf, sizeof buf, "\\U%08x", unsigned(r));
          out += buf;
        }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

// Characters that end or reorder a line on a terminal or in a log viewer: C0 and C1 controls,
// DEL, the Arabic letter mark, zero-width and direction marks, the line and paragraph
// separators, the embedding, override and isolate controls, and the byte-order mark.
bool lineBreaking(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return true;
  if (r == 0x061C || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E)) return true;
  return (r >= 0x2060 && r <= 0x2069) || r == 0xFEFF;
}

}  // namespace

std::string escapeControl(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r < 0) {
      out += "\\x";
      out += hex[uint8_t(s[i]) >> 4];
      out += hex[uint8_t(s[i]) & 15];
      i += 1;
      continue;
    }
    if (!lineBreaking(r)) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (r) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char buf[16];
        if (r < 0x80) std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(r));
        else std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(r));
        out += buf;
      }
    }
    i += n;
  }
  return out;
}

// The byte pass catches C0 controls and DEL; the decoding pass catches C1 controls only in their
// two-byte UTF-8 form, since a lone byte 0x85 decodes to -1 and does not match.
bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r >= 0x80 && r <= 0x9F) return true;
    i += n;
  }
  return false;
}

// ---- times ----------------------------------------------------------------------------

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so the leap day falls at the end of each year; an era is 400 years of
  // 146097 days, and 719468 is the day count from 0000-03-01 to the Unix epoch, so the epoch
  // itself maps to 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so mp 10 and 11 are January and February, which belong to the
  // next civil year (the line below).
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

// Rounds toward negative infinity, e.g. floorDiv(-1, 1000000000) is -1 where plain division gives
// 0; this keeps times before the epoch on the right second.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string formatRFC3339(int64_t ns, int64_t offsetSec) {
  // The offset is added before splitting into days, so the fields show local wall-clock time,
  // while the fraction comes from ns alone and always lies in 0..999999999; e.g. ns = -1 gives
  // 23:59:59.999999999 on the day before the epoch.
  int64_t secs = floorDiv(ns, 1000000000) + offsetSec;
  int64_t frac = ns - floorDiv(ns, 1000000000) * 1000000000;
  int64_t days = floorDiv(secs, 86400);
  int64_t sod = secs - days * 86400;
  int64_t y;
  unsigned mo, d;
  civilFromDays(days, y, mo, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", (long long)y, mo, d,
                (long long)(sod / 3600), (long long)(sod / 60 % 60), (long long)(sod % 60));
  std::string out = buf;
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", (long long)frac);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offsetSec == 0) {
    out += 'Z';
  } else {
    int64_t a = offsetSec < 0 ? -offsetSec : offsetSec;
    // Only hours and minutes of the offset are written; e.g. -19800 seconds prints as "-05:30".
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", offsetSec < 0 ? '-' : '+', (long long)(a / 3600),
                  (long long)(a / 60 % 60));
    out += buf;
  }
  return out;
}

}  // namespace

Time Time::now() {
  Time t;
  t.set_ = true;
  t.ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
  return t;
}

Time Time::fromUnixNano(int64_t ns) {
  Time t;
  t.set_ = true;
  t.ns_ = ns;
  return t;
}

std::string Time::rfc3339() const {
  // An unset Time prints as the year-1 zero time; parseRFC3339 maps that exact text back to an
  // unset Time.
  if (!set_) return "0001-01-01T00:00:00Z";
  time_t secs = time_t(floorDiv(ns_, 1000000000));
  struct tm tmv;
  // tm_gmtoff gives the local zone's offset in effect at that instant, so the printed offset
  // follows daylight-saving changes.
  localtime_r(&secs, &tmv);
  return formatRFC3339(ns_, tmv.tm_gmtoff);
}

std::string Time::rfc3339UTC() const {
  if (!set_) return "0001-01-01T00:00:00Z";
  return formatRFC3339(ns_, 0);
}

std::optional<Time> parseRFC3339(std::string_view s) {
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The layout is fixed: 19 bytes of date and time plus at least one byte of zone, so anything
  // shorter than 20 bytes is refused before any index is read.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se))
    return std::nullopt;
  // A seconds value of 60 is accepted to allow a leap second.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t p = 19;
  int64_t frac = 0;
  if (p < s.size() && s[p] == '.') {
    p++;
    size_t start = p;
    int digits = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Digits past the ninth are read but dropped, so the result keeps nanosecond precision; the
      // loop below pads on the right, so ".5" becomes 500000000.
      if (digits < 9) {
        frac = frac * 10 + (s[p] - '0');
        digits++;
      }
      p++;
    }
    if (p == start) return std::nullopt;
    while (digits < 9) {
      frac *= 10;
      digits++;
    }
  }
  int64_t off = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    p++;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int oh, om;
    // A numeric offset must be exactly sign, two digits, colon and two digits.
    if (!num(p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' || !num(p + 4, 2, om)) return std::nullopt;
    off = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  // The zero time in UTC returns an unset Time, matching what rfc3339 prints for one.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && frac == 0 && off == 0) return Time();
  // The offset is subtracted to reach UTC; e.g. 10:00:00+02:00 yields 08:00:00 UTC.
  int64_t secs = daysFromCivil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + se - off;
  return Time::fromUnixNano(secs * 1000000000 + frac);
}

// ---- formatting -----------------------------------------------------------------------

namespace {

// width and prec stay -1 when the directive gives none; verb defaults to 'v'.
struct FmtSpec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1, prec = -1;
  char verb = 'v';
};

std::string floatText(double v, const FmtSpec& sp) {
  char buf[512];
  if (sp.verb == 'f' || sp.verb == 'F') {
    // %f and %e keep printf's default precision of 6 when none is given.
    std::snprintf(buf, sizeof buf, "%.*f", sp.prec < 0 ? 6 : sp.prec, v);
    return buf;
  }
  if (sp.verb == 'e') {
    std::snprintf(buf, sizeof buf, "%.*e", sp.prec < 0 ? 6 : sp.prec, v);
    return buf;
  }
  if (sp.prec >= 0) {
    std::snprintf(buf, sizeof buf, "%.*g", sp.prec, v);
    return buf;
  }
  // Shortest representation; exponent form below 1e-4 and from 1e21 on.
  if (v != v) return "NaN";
  if (v == 1.0 / 0.0) return "+Inf";
  if (v == -1.0 / 0.0) return "-Inf";
  // to_chars without a precision writes the shortest digits that read back to the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto epos = sci.find('e');
  int exp = std::atoi(sci.c_str() + epos + 1);
  // e.g. 1e21 gives "1e+21" and 1e-5 gives "1e-05", while 123.5 stays "123.5" through the fixed
  // form below.
  if (exp < -4 || exp >= 21) {
    // Go writes e+06 style exponents with at least two digits.
    std::string mant = sci.substr(0, epos);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return mant + eb;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string intText(int64_t v, bool isUnsigned, uint64_t uv, const FmtSpec& sp) {
  char buf[64];
  switch (sp.verb) {
    case 'x':
      if (isUnsigned) std::snprintf(buf, sizeof buf, "%llx", (unsigned long long)uv);
      else if (v < 0) std::snprintf(buf, sizeof buf, "-%llx", (unsigned long long)(-(v + 1)) + 1ULL);
      else std::snprintf(buf, sizeof buf, "%llx", (unsigned long long)v);
      return buf;
    case 'X':
      if (isUnsigned) std::snprintf(buf, sizeof buf, "%llX", (unsigned long long)uv);
      else std::snprintf(buf, sizeof buf, "%llX", (unsigned long long)v);
      return buf;
    case 'o':
      std::snprintf(buf, sizeof buf, "%llo", (unsigned long long)(isUnsigned ? uv : uint64_t(v)));
      return buf;
    case 'c': {
      std::string s;
      uint32_t c = uint32_t(isUnsigned ? uv : uint64_t(v));
      if (c < 0x80) s += char(c);
      else if (c < 0x800) { s += char(0xC0 | (c >> 6)); s += char(0x80 | (c & 0x3F)); }
      else if (c < 0x10000) { s += char(0xE0 | (c >> 12)); s += char(0x80 | ((c >> 6) & 0x3F)); s += char(0x80 | (c & 0x3F)); }
      else { s += char(0xF0 | (c >> 18)); s += char(0x80 | ((c >> 12) & 0x3F)); s += char(0x80 | ((c >> 6) & 0x3F)); s += char(0x80 | (c & 0x3F)); }
      return s;
    }
    default:
      if (isUnsigned) return std::to_string(uv);
      std::string s = std::to_string(v);
      // The plus flag adds a sign only on the signed default path.
      if (sp.plus && v >= 0) s.insert(0, "+");
      return s;
  }
}

// Counts code points by skipping UTF-8 continuation bytes, so pad measures width in runes; "é" is
// two bytes but one rune.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

// The minus flag wins over the zero flag, and zeros go only to numeric text, after a leading sign;
// e.g. "-5" with width 4 and the zero flag becomes "-005".
void pad(std::string& out, std::string text, const FmtSpec& sp, bool numeric) {
  if (sp.width > 0) {
    size_t n = runeCount(text);
    if (n < size_t(sp.width)) {
      size_t fill = size_t(sp.width) - n;
      if (sp.minus) {
        text.append(fill, ' ');
      } else if (sp.zero && numeric) {
        size_t at = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
        text.insert(at, fill, '0');
      } else {
        text.insert(0, fill, ' ');
      }
    }
  }
  out += text;
}

// Two hex digits per byte, with no separators.
std::string hexBytes(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* h = upper ? up : lo;
  std::string out;
  for (unsigned char c : s) {
    out += h[c >> 4];
    out += h[c & 15];
  }
  return out;
}

}  // namespace

namespace detail {

std::string vformat(std::string_view f, const FmtArg* args, size_t n, Error* wrapped, bool escape) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); i++) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A '%' at the very end of the format has no verb and stops formatting.
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec sp;
    size_t j = i + 1;
    for (; j < f.size(); j++) {
      char fl = f[j];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    if (j < f.size() && f[j] == '*') {
      if (argi < n) {
        // A '*' uses the next argument as the width only when it is an int64_t; any other type is
        // still consumed and leaves the width unset.
        if (auto* iv = std::get_if<int64_t>(&args[argi].v)) sp.width = int(*iv);
        argi++;
      }
      j++;
    } else {
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (f[j++] - '0');
    }
    if (j < f.size() && f[j] == '.') {
      j++;
      sp.prec = 0;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') sp.prec = sp.prec * 10 + (f[j++] - '0');
    }
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[j];
    i = j;
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    // With no argument left the output is e.g. "%!d(MISSING)", and parsing continues so later
    // literal text still appears.
    if (argi >= n) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    const char verb = sp.verb;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            pad(out, "<nil>", sp, false);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            // %q on an integer quotes the character it encodes, e.g. 65 gives "\"A\"".
            if (verb == 'q') pad(out, quote(intText(v, false, 0, FmtSpec{.verb = 'c'})), sp, false);
            else pad(out, intText(v, false, 0, sp), sp, true);
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            pad(out, intText(0, true, v, sp), sp, true);
          } else if constexpr (std::is_same_v<T, double>) {
            pad(out, floatText(v, sp), sp, true);
          } else if constexpr (std::is_same_v<T, bool>) {
            pad(out, v ? "true" : "false", sp, false);
          } else if constexpr (std::is_same_v<T, std::string_view>) {
            std::string s;
            if (verb == 'q') s = quote(v);
            else if (verb == 'x' || verb == 'X') s = hexBytes(v, verb == 'X');
            else s = std::string(sp.prec >= 0 && size_t(sp.prec) < v.size() ? v.substr(0, size_t(sp.prec)) : v);
            // With escape set, plain string output passes through escapeControl; %q and the hex
            // verbs need no escaping since their output is already escaped.
            if (escape && verb != 'q' && verb != 'x' && verb != 'X') s = escapeControl(s);
            pad(out, std::move(s), sp, false);
          } else if constexpr (std::is_same_v<T, Error>) {
            // Only the first nonempty Error passed to %w is recorded, and only while *wrapped is
            // still empty.
            if (verb == 'w' && wrapped && !*wrapped) *wrapped = v;
            std::string s = v ? v.message() : std::string("<nil>");
            if (verb == 'q') s = quote(s);
            else if (escape) s = escapeControl(s);
            pad(out, std::move(s), sp, false);
          } else if constexpr (std::is_same_v<T, Duration>) {
            // %d prints the raw tick count of the Duration; every other verb prints durationText.
            if (verb == 'd') pad(out, std::to_string(v.count()), sp, true);
            else pad(out, durationText(v), sp, false);
          } else if constexpr (std::is_same_v<T, Time>) {
            pad(out, v.rfc3339(), sp, false);
          } else if constexpr (std::is_same_v<T, FmtArg::Custom>) {
            std::string s = v.text(v.p);
            if (verb == 'q') s = quote(s);
            else if (escape) s = escapeControl(s);
            pad(out, std::move(s), sp, false);
          }
        },
        a.v);
  }
  // Unused arguments produce one "%!(EXTRA)" marker, without their values.
  if (argi < n) {
    out += "%!(EXTRA)";
  }
  return out;
}

}  // namespace detail

std::string_view trimSpace(std::string_view s) {
  // Only ASCII whitespace is trimmed; the result is a view into s.
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change; every other byte, including UTF-8 sequences, is copied as is.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace vc
