#include "library/format/format.h"

#include <cxxabi.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace library::format {
namespace {

constexpr char kHexLower[] = "0123456789abcdefx";
constexpr char kHexUpper[] = "0123456789ABCDEFX";
constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

// The code points above U+00FF that strconv.IsPrint counts as printable, as ranges.
struct RuneRange {
  uint32_t lo, hi;
};
constexpr RuneRange kPrintRanges[] = {
#include "library/format/isprint_table.inc"
};

bool IsPrint(char32_t r) {
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    if (r >= 0xA1 && r <= 0xFF) return r != 0xAD;
    return false;
  }
  size_t lo = 0, hi = std::size(kPrintRanges);
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (kPrintRanges[mid].hi < r) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < std::size(kPrintRanges) && kPrintRanges[lo].lo <= r;
}

bool ValidRune(char32_t r) { return r < 0xD800 || (r > 0xDFFF && r <= kMaxRune); }

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or U+FFFD and 1
// for a byte that does not start a valid sequence (as Go's utf8.DecodeRune).
std::pair<char32_t, int> DecodeRune(std::string_view s, size_t i) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) return {c0, 1};
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c0 & 0xE0) == 0xC0) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (i + len > s.size()) return {kRuneError, 1};
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {kRuneError, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || !ValidRune(cp)) return {kRuneError, 1};
  return {cp, len};
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s, i).second;
  }
  return n;
}

// Appends r in UTF-8; an invalid code point as U+FFFD.
void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// ---- Quoting (Go's strconv) ----

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(kHexLower[(r >> 4) & 0xF]);
    out.push_back(kHexLower[r & 0xF]);
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out.push_back(kHexLower[(r >> s) & 0xF]);
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(kHexLower[(r >> s) & 0xF]);
  }
}

void AppendQuoted(std::string& out, std::string_view s, bool ascii_only) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto [r, len] = DecodeRune(s, i);
    if (len == 1 && r == kRuneError) {
      out += "\\x";
      out.push_back(kHexLower[static_cast<unsigned char>(s[i]) >> 4]);
      out.push_back(kHexLower[static_cast<unsigned char>(s[i]) & 0xF]);
    } else {
      AppendEscapedRune(out, r, '"', ascii_only);
    }
    i += len;
  }
  out.push_back('"');
}

void AppendQuotedRune(std::string& out, char32_t r, bool ascii_only) {
  out.push_back('\'');
  if (!ValidRune(r)) r = kRuneError;
  AppendEscapedRune(out, r, '\'', ascii_only);
  out.push_back('\'');
}

bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto [r, len] = DecodeRune(s, i);
    i += len;
    if (len > 1) {
      if (r == 0xFEFF) return false;  // a byte-order mark is invisible
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// ---- Padding and the verb-level primitives (Go's fmt) ----

void WritePadding(std::string& out, int n, bool zero) {
  if (n > 0) out.append(static_cast<size_t>(n), zero ? '0' : ' ');
}

// s padded to the width on the left, or on the right with the '-' flag.
void PadWith(std::string& out, const Spec& f, std::string_view s, bool zero) {
  if (f.width <= 0) {
    out.append(s);
    return;
  }
  const int width = f.width - static_cast<int>(std::min<size_t>(RuneCount(s), INT32_MAX));
  if (!f.minus) {
    WritePadding(out, width, zero);
    out.append(s);
  } else {
    out.append(s);
    WritePadding(out, width, zero);
  }
}

void Pad(State& st, std::string_view s) { PadWith(st.out(), st.spec(), s, st.spec().zero); }

void WriteVerb(std::string& out, char32_t verb) { AppendRune(out, verb); }

std::string_view Truncate(const Spec& f, std::string_view s) {
  if (f.prec < 0) return s;
  size_t i = 0;
  for (int n = f.prec; i < s.size() && n > 0; --n) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s, i).second;
  }
  return s.substr(0, i);
}

// Go's fmtInteger: u in the base, signed or not.
void FmtInteger(std::string& out, const Spec& f, unsigned long long u, int base, bool is_signed,
                char32_t verb, const char* digits) {
  const bool negative = is_signed && static_cast<long long>(u) < 0;
  if (negative) u = 0ull - u;
  int prec = 0;
  if (f.prec >= 0) {
    prec = f.prec;
    // A precision of 0 and a value of 0 print nothing but the padding.
    if (prec == 0 && u == 0) {
      WritePadding(out, f.width, false);
      return;
    }
  } else if (f.zero && f.width >= 0) {
    prec = f.width;
    if (negative || f.plus || f.space) --prec;  // room for the sign
  }
  std::string buf;
  buf.reserve(static_cast<size_t>(std::max(prec, 0)) + 70);
  // Digits in reverse order, then reversed.
  do {
    buf.push_back(digits[u % static_cast<unsigned>(base)]);
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  while (static_cast<int>(buf.size()) < prec) buf.push_back('0');
  if (f.sharp) {
    switch (base) {
      case 2:
        buf += "b0";
        break;
      case 8:
        if (buf.back() != '0') buf.push_back('0');
        break;
      case 16:
        buf.push_back(digits[16]);
        buf.push_back('0');
        break;
      default:
        break;
    }
  }
  if (verb == 'O') buf += "o0";
  if (negative) {
    buf.push_back('-');
  } else if (f.plus) {
    buf.push_back('+');
  } else if (f.space) {
    buf.push_back(' ');
  }
  std::reverse(buf.begin(), buf.end());
  // Zero padding was done as precision above, or is not wanted with a precision.
  PadWith(out, f, buf, false);
}

void Fmt0x64(std::string& out, Spec f, unsigned long long v, bool leading0x) {
  f.sharp = leading0x;
  FmtInteger(out, f, v, 16, false, 'v', kHexLower);
}

void FmtUnicode(std::string& out, const Spec& f, unsigned long long u) {
  int prec = 4;
  if (f.prec > 4) prec = f.prec;
  std::string buf = "U+";
  std::string hex;
  do {
    hex.push_back(kHexUpper[u & 0xF]);
    u >>= 4;
  } while (u != 0);
  while (static_cast<int>(hex.size()) < prec) hex.push_back('0');
  std::reverse(hex.begin(), hex.end());
  buf += hex;
  PadWith(out, f, buf, false);
}

void FmtUnicodeSharp(std::string& out, const Spec& f, unsigned long long u) {
  if (!(f.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u)))) {
    return FmtUnicode(out, f, u);
  }
  Spec plain = f;
  plain.width = -1;
  std::string buf;
  FmtUnicode(buf, plain, u);
  buf += " '";
  AppendRune(buf, static_cast<char32_t>(u));
  buf += '\'';
  PadWith(out, f, buf, false);
}

char32_t RuneOf(unsigned long long c) {
  return c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
}

void FmtC(std::string& out, const Spec& f, unsigned long long c) {
  std::string buf;
  AppendRune(buf, RuneOf(c));
  PadWith(out, f, buf, f.zero);
}

void FmtQc(std::string& out, const Spec& f, unsigned long long c) {
  std::string buf;
  AppendQuotedRune(buf, RuneOf(c), f.plus);
  PadWith(out, f, buf, f.zero);
}

void FmtS(std::string& out, const Spec& f, std::string_view s) {
  PadWith(out, f, Truncate(f, s), f.zero);
}

void FmtQ(std::string& out, const Spec& f, std::string_view s) {
  s = Truncate(f, s);
  std::string buf;
  if (f.sharp && CanBackquote(s)) {
    buf.reserve(s.size() + 2);
    buf.push_back('`');
    buf.append(s);
    buf.push_back('`');
  } else {
    buf.reserve(s.size() + 2);
    AppendQuoted(buf, s, f.plus);
  }
  PadWith(out, f, buf, f.zero);
}

// The bytes of a text in hexadecimal, two digits each.
void FmtSx(std::string& out, const Spec& f, std::string_view s, const char* digits) {
  size_t length = s.size();
  if (f.prec >= 0 && static_cast<size_t>(f.prec) < length) length = static_cast<size_t>(f.prec);
  // The width of the encoding, with the '#' and ' ' flags.
  long long width = 2 * static_cast<long long>(length);
  if (width > 0) {
    if (f.space) {
      if (f.sharp) width *= 2;  // each byte gets its own 0x
      width += static_cast<long long>(length) - 1;
    } else if (f.sharp) {
      width += 2;
    }
  } else {
    if (f.width >= 0) WritePadding(out, f.width, f.zero);
    return;
  }
  if (f.width > width && !f.minus) WritePadding(out, static_cast<int>(f.width - width), f.zero);
  if (f.sharp) {
    out.push_back('0');
    out.push_back(digits[16]);
  }
  for (size_t i = 0; i < length; ++i) {
    if (f.space && i > 0) {
      out.push_back(' ');
      if (f.sharp) {
        out.push_back('0');
        out.push_back(digits[16]);
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  if (f.width > width && f.minus) WritePadding(out, static_cast<int>(f.width - width), f.zero);
}

// ---- Floating point (Go's strconv.AppendFloat) ----

// Decimal digits of a value without its sign: d holds them (no trailing zeros), and the
// decimal point is dp digits from their start. Zero has no digits.
struct Digits {
  std::string d;
  int dp = 0;
};

Digits ParseScientific(std::string_view sci) {
  Digits out;
  const size_t e = sci.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') out.d.push_back(sci[i]);
  }
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  out.dp = out.d.empty() ? 0 : exp + 1;
  return out;
}

// The shortest digits that read back as v (as float when bits is 32).
Digits ShortestDigits(double v, int bits) {
  char buf[64];
  std::to_chars_result r;
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  return ParseScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// v rounded to n significant digits (n >= 1).
Digits RoundedDigits(double v, int n) {
  std::string buf(static_cast<size_t>(n) + 16, '\0');
  auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific, n - 1);
  return ParseScientific(std::string_view(buf.data(), static_cast<size_t>(r.ptr - buf.data())));
}

void FmtE(std::string& out, const Digits& d, int prec, char fmt) {
  out.push_back(d.d.empty() ? '0' : d.d[0]);
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    const int m = std::min(static_cast<int>(d.d.size()), prec + 1);
    if (i < m) {
      out.append(d.d, 1, static_cast<size_t>(m - 1));
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  int exp = d.d.empty() ? 0 : d.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

void FmtF(std::string& out, const Digits& d, int prec) {
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    const int m = std::min(nd, d.dp);
    out.append(d.d, 0, static_cast<size_t>(m));
    for (int k = m; k < d.dp; ++k) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i) {
      const int j = d.dp + i;
      out.push_back(j >= 0 && j < nd ? d.d[static_cast<size_t>(j)] : '0');
    }
  }
}

struct FloatBits {
  bool neg;
  int exp;  // unbiased, of the mantissa's integer form
  unsigned long long mant;
  int mantbits;
  bool special;  // NaN or an infinity
};

FloatBits Decompose(double v, int bits) {
  FloatBits fb{};
  int expbits, bias;
  unsigned long long raw;
  if (bits == 32) {
    raw = std::bit_cast<uint32_t>(static_cast<float>(v));
    fb.mantbits = 23, expbits = 8, bias = -127;
  } else {
    raw = std::bit_cast<uint64_t>(v);
    fb.mantbits = 52, expbits = 11, bias = -1023;
  }
  fb.neg = (raw >> (expbits + fb.mantbits)) != 0;
  int exp = static_cast<int>(raw >> fb.mantbits) & ((1 << expbits) - 1);
  fb.mant = raw & ((1ull << fb.mantbits) - 1);
  if (exp == (1 << expbits) - 1) {
    fb.special = true;
    return fb;
  }
  if (exp == 0) {
    ++exp;  // subnormal
  } else {
    fb.mant |= 1ull << fb.mantbits;
  }
  fb.exp = exp + bias;
  return fb;
}

// %b: decimal mantissa and binary exponent.
void FmtB(std::string& out, const FloatBits& fb) {
  if (fb.neg) out.push_back('-');
  out += std::to_string(fb.mant);
  out.push_back('p');
  const int exp = fb.exp - fb.mantbits;
  if (exp >= 0) out.push_back('+');
  out += std::to_string(exp);
}

// %x: hexadecimal mantissa and binary exponent.
void FmtX(std::string& out, int prec, char fmt, const FloatBits& fb) {
  unsigned long long mant = fb.mant;
  int exp = fb.exp;
  if (mant == 0) exp = 0;
  // Shift the digits so that the leading 1 (if any) is at bit 60.
  mant <<= 60 - fb.mantbits;
  while (mant != 0 && (mant & (1ull << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  // Round to prec digits.
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec * 4);
    const unsigned long long extra = (mant << shift) & ((1ull << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (1ull << 59)) ++mant;
    mant <<= 60 - shift;
    if ((mant & (1ull << 61)) != 0) {
      mant >>= 1;  // the rounding carried into a new leading digit
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? kHexUpper : kHexLower;
  if (fb.neg) out.push_back('-');
  out.push_back('0');
  out.push_back(fmt);
  out.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  mant <<= 4;  // drop the leading digit
  if (prec < 0 && mant != 0) {
    out.push_back('.');
    while (mant != 0) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  out.push_back(fmt == 'X' ? 'P' : 'p');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

// strconv.AppendFloat(v, fmt, prec, bits): fmt is one of b e E f g G x X; prec -1 is the
// shortest form.
std::string FormatFloat(double v, char fmt, int prec, int bits) {
  std::string out;
  const FloatBits fb = Decompose(v, bits);
  if (fb.special) {
    if (fb.mant != 0) return "NaN";
    return fb.neg ? "-Inf" : "+Inf";
  }
  if (fmt == 'b') {
    FmtB(out, fb);
    return out;
  }
  if (fmt == 'x' || fmt == 'X') {
    FmtX(out, prec, fmt, fb);
    return out;
  }
  if (fb.neg) out.push_back('-');
  const double a = std::fabs(bits == 32 ? static_cast<double>(static_cast<float>(v)) : v);
  const bool shortest = prec < 0;
  if ((fmt == 'e' || fmt == 'E' || fmt == 'f') && !shortest) {
    // Exactly rounded, as the reference prints it.
    std::string buf(static_cast<size_t>(prec) + 330, '\0');
    auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), a,
                      fmt == 'f' ? std::chars_format::fixed : std::chars_format::scientific, prec);
    std::string_view text(buf.data(), static_cast<size_t>(r.ptr - buf.data()));
    if (fmt == 'E') {
      const size_t e = text.find('e');
      out.append(text.substr(0, e));
      out.push_back('E');
      out.append(text.substr(e + 1));
    } else {
      out.append(text);
    }
    return out;
  }
  Digits d;
  if (shortest) {
    d = ShortestDigits(a, bits);
    const int nd = static_cast<int>(d.d.size());
    switch (fmt) {
      case 'e':
      case 'E':
        prec = std::max(nd - 1, 0);
        break;
      case 'f':
        prec = std::max(nd - d.dp, 0);
        break;
      default:
        prec = nd;
        break;
    }
  } else {
    if (prec == 0) prec = 1;  // 'g', 'G'
    d = RoundedDigits(a, prec);
  }
  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(out, d, prec, fmt);
      return out;
    case 'f':
      FmtF(out, d, prec);
      return out;
    default:
      break;
  }
  // %g: %e for large and small exponents, else %f.
  const int nd = static_cast<int>(d.d.size());
  int eprec = prec;
  if (eprec > nd && nd >= d.dp) eprec = nd;
  if (shortest) eprec = 6;
  const int exp = d.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > nd) prec = nd;
    FmtE(out, d, prec - 1, fmt == 'G' ? 'E' : 'e');
    return out;
  }
  if (prec > d.dp) prec = nd;
  FmtF(out, d, std::max(prec - d.dp, 0));
  return out;
}

// Go's fmt.fmtFloat: the number with the sign, flags and padding.
void FmtFloat(std::string& out, const Spec& f, double v, int bits, char verb, int prec) {
  if (f.prec >= 0) prec = f.prec;
  // A leading sign is always made, and dropped below when not wanted.
  std::string num = FormatFloat(v, verb, prec, bits);
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
  // Infinities and NaN are not numbers to pad with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    std::string_view s = num;
    if (num[1] == 'N' && !f.space && !f.plus) s.remove_prefix(1);
    PadWith(out, f, s, false);
    return;
  }
  // '#' keeps the decimal point and the trailing zeros.
  if (f.sharp && verb != 'b') {
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
      digits = prec;
      if (digits == -1) digits = 6;
    }
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'p' || c == 'P') {
        tail = num.substr(i);
        num.resize(i);
        break;
      } else if ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X') {
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) --digits;
      }
    }
    if (!has_point) {
      if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 counts once
      num.push_back('.');
    }
    for (; digits > 0; --digits) num.push_back('0');
    num += tail;
  }
  if (f.plus || num[0] != '+') {
    // With zero padding the sign goes before the zeros.
    if (f.zero && f.width >= 0 && f.width > static_cast<int>(num.size())) {
      out.push_back(num[0]);
      WritePadding(out, f.width - static_cast<int>(num.size()), true);
      out.append(num, 1);
      return;
    }
    PadWith(out, f, num, f.zero);
    return;
  }
  PadWith(out, f, std::string_view(num).substr(1), f.zero);
}

// Go's pp.fmtInteger: an integer under any verb.
void PrintInteger(State& st, unsigned long long v, bool is_signed, std::string_view type) {
  std::string& out = st.out();
  const Spec& f = st.spec();
  switch (st.verb()) {
    case 'v':
    case 'd':
      return FmtInteger(out, f, v, 10, is_signed, st.verb(), kHexLower);
    case 'b':
      return FmtInteger(out, f, v, 2, is_signed, st.verb(), kHexLower);
    case 'o':
    case 'O':
      return FmtInteger(out, f, v, 8, is_signed, st.verb(), kHexLower);
    case 'x':
      return FmtInteger(out, f, v, 16, is_signed, st.verb(), kHexLower);
    case 'X':
      return FmtInteger(out, f, v, 16, is_signed, st.verb(), kHexUpper);
    case 'c':
      return FmtC(out, f, v);
    case 'q':
      return FmtQc(out, f, v);
    case 'U':
      return FmtUnicodeSharp(out, f, v);
    default: {
      struct Value {
        unsigned long long v;
        bool is_signed;
      } value{v, is_signed};
      WriteBadVerb(
          st, type,
          [](State& s, const void* p) {
            const auto* val = static_cast<const Value*>(p);
            FmtInteger(s.out(), s.spec(), val->v, 10, val->is_signed, 'v', kHexLower);
          },
          &value);
    }
  }
}

void PrintTextValue(State& s, const void* p) {
  FmtS(s.out(), s.spec(), *static_cast<const std::string_view*>(p));
}

}  // namespace

void WriteNil(State& st) {
  if (st.verb() == 'v' || st.verb() == 'T') return Pad(st, "<nil>");
  st.Write("%!");
  WriteVerb(st.out(), st.verb());
  st.Write("(<nil>)");
}

void WriteNilMethod(State& st, TypeFn type) {
  // The text of an absent value cannot be made: it prints as "<nil>".
  if (IsMethodVerb(st.verb())) return st.Write("<nil>");
  WritePointer(st, nullptr, type);
}

void WriteBadVerb(State& st, std::string_view type, void (*print)(State&, const void*),
                  const void* arg) {
  st.Write("%!");
  WriteVerb(st.out(), st.verb());
  st.Write('(');
  st.Write(type);
  st.Write('=');
  const char32_t verb = st.verb();
  st.spec().verb = 'v';
  print(st, arg);
  st.spec().verb = verb;
  st.Write(')');
}

void WriteBool(State& st, bool v) {
  if (st.verb() == 'v' || st.verb() == 't') return Pad(st, v ? "true" : "false");
  WriteBadVerb(
      st, "bool", [](State& s, const void* p) { WriteBool(s, *static_cast<const bool*>(p)); }, &v);
}

void WriteSigned(State& st, long long v, std::string_view type) {
  PrintInteger(st, static_cast<unsigned long long>(v), true, type);
}

void WriteUnsigned(State& st, unsigned long long v, std::string_view type) {
  PrintInteger(st, v, false, type);
}

void WriteChar(State& st, char c) {
  if (st.verb() == 'v' || st.verb() == 's' || st.verb() == 'c') {
    return Pad(st, std::string_view(&c, 1));
  }
  WriteUnsigned(st, static_cast<unsigned char>(c), "uint8");
}

void WriteFloat(State& st, double v, int bits) {
  std::string& out = st.out();
  const Spec& f = st.spec();
  switch (st.verb()) {
    case 'v':
      return FmtFloat(out, f, v, bits, 'g', -1);
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      return FmtFloat(out, f, v, bits, static_cast<char>(st.verb()), -1);
    case 'f':
    case 'e':
    case 'E':
      return FmtFloat(out, f, v, bits, static_cast<char>(st.verb()), 6);
    case 'F':
      return FmtFloat(out, f, v, bits, 'f', 6);
    default: {
      struct Value {
        double v;
        int bits;
      } value{v, bits};
      WriteBadVerb(
          st, bits == 32 ? "float32" : "float64",
          [](State& s, const void* p) {
            const auto* val = static_cast<const Value*>(p);
            FmtFloat(s.out(), s.spec(), val->v, val->bits, 'g', -1);
          },
          &value);
    }
  }
}

void WriteText(State& st, std::string_view s, std::string_view type) {
  switch (st.verb()) {
    case 'v':
    case 's':
      return FmtS(st.out(), st.spec(), s);
    case 'q':
      return FmtQ(st.out(), st.spec(), s);
    case 'x':
      return FmtSx(st.out(), st.spec(), s, kHexLower);
    case 'X':
      return FmtSx(st.out(), st.spec(), s, kHexUpper);
    default:
      WriteBadVerb(st, type, &PrintTextValue, &s);
  }
}

void WriteBytes(State& st, std::span<const uint8_t> b, std::string_view type) {
  const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  switch (st.verb()) {
    case 's':
    case 'q':
    case 'x':
    case 'X':
      return WriteText(st, s, type);
    case 'v':
    case 'd':
      // Each byte in decimal, with the flags in force.
      st.Write('[');
      for (size_t i = 0; i < b.size(); ++i) {
        if (i > 0) st.Write(' ');
        FmtInteger(st.out(), st.spec(), b[i], 10, false, st.verb(), kHexLower);
      }
      st.Write(']');
      return;
    default:
      // Each byte under the verb.
      st.Write('[');
      for (size_t i = 0; i < b.size(); ++i) {
        if (i > 0) st.Write(' ');
        WriteUnsigned(st, b[i], "uint8");
      }
      st.Write(']');
  }
}

std::string QuoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, false);
  return out;
}

std::string DurationText(std::chrono::nanoseconds d) {
  const long long n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  unsigned long long u = neg ? 0ull - static_cast<unsigned long long>(n) : n;
  std::string out;
  auto frac = [&](unsigned long long v, unsigned long long unit, int digits) {
    out += std::to_string(v / unit);
    unsigned long long f = v % unit;
    if (f != 0) {
      std::string fs(digits, '0');
      for (int k = digits - 1; k >= 0; --k, f /= 10) fs[k] = static_cast<char>('0' + f % 10);
      while (!fs.empty() && fs.back() == '0') fs.pop_back();
      out += '.';
      out += fs;
    }
  };
  if (neg) out += '-';
  constexpr unsigned long long kSecond = 1000000000ull;
  if (u < kSecond) {
    if (u < 1000) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1000000) {
      frac(u, 1000, 3);
      out += "\xC2\xB5s";
    } else {
      frac(u, 1000000, 6);
      out += "ms";
    }
    return out;
  }
  const unsigned long long secs = u / kSecond;
  const unsigned long long hours = secs / 3600;
  const unsigned long long minutes = (secs / 60) % 60;
  if (hours > 0) {
    out += std::to_string(hours);
    out += 'h';
  }
  if (hours > 0 || minutes > 0) {
    out += std::to_string(minutes);
    out += 'm';
  }
  frac((secs % 60) * kSecond + u % kSecond, kSecond, 9);
  out += 's';
  return out;
}

void WriteDuration(State& st, std::chrono::nanoseconds d) {
  if (!IsMethodVerb(st.verb())) return WriteSigned(st, d.count(), "time.Duration");
  WriteText(st, DurationText(d), "time.Duration");
}

void WritePointer(State& st, const void* p, TypeFn type) {
  const auto u = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p));
  switch (st.verb()) {
    case 'v':
      if (u == 0) return Pad(st, "<nil>");
      return Fmt0x64(st.out(), st.spec(), u, !st.spec().sharp);
    case 'p':
      return Fmt0x64(st.out(), st.spec(), u, !st.spec().sharp);
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X':
      return PrintInteger(st, u, false, "uintptr");
    default: {
      struct Value {
        const void* p;
        TypeFn type;
      } value{p, type};
      WriteBadVerb(
          st, type(),
          [](State& s, const void* v) {
            const auto* val = static_cast<const Value*>(v);
            WritePointer(s, val->p, val->type);
          },
          &value);
    }
  }
}

std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

namespace {

bool TooLarge(long long x) { return x > 1000000 || x < -1000000; }

// Go's parsenum: a decimal number at format[i]; on overflow, nothing and the end of the format.
bool ParseNum(std::string_view format, size_t& i, int& num) {
  num = 0;
  bool isnum = false;
  size_t k = i;
  for (; k < format.size() && format[k] >= '0' && format[k] <= '9'; ++k) {
    if (TooLarge(num)) {
      num = 0;
      i = format.size();
      return false;
    }
    num = num * 10 + (format[k] - '0');
    isnum = true;
  }
  i = k;
  return isnum;
}

// An integer argument for a "*" width or precision.
bool IntFromArg(std::span<const Arg> args, size_t& next, int& num) {
  num = 0;
  if (next >= args.size()) return false;
  const Arg& a = args[next++];
  long long v = 0;
  if (a.to_int == nullptr || !a.to_int(a.ptr, &v) || TooLarge(v)) return false;
  num = static_cast<int>(v);
  return true;
}

void PrintArg(std::string& out, const Spec& spec, const Arg& arg) {
  if (spec.verb == 'T') {
    if (arg.is_nil != nullptr && arg.is_nil(arg.ptr)) return PadWith(out, spec, "<nil>", spec.zero);
    FmtS(out, spec, arg.type());
    return;
  }
  State st(out, spec);
  arg.print(st, arg.ptr);
}

}  // namespace

std::string Vsprintf(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  const size_t end = format.size();
  while (i < end) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec spec;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        spec.sharp = true;
      } else if (c == '0') {
        spec.zero = !spec.minus;  // zeros only pad on the left
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      if (!IntFromArg(args, next, spec.width)) {
        out += "%!(BADWIDTH)";
        spec.width = -1;
      } else if (spec.width < 0) {
        spec.width = -spec.width;
        spec.minus = true;
        spec.zero = false;
      }
    } else {
      int w = 0;
      if (ParseNum(format, i, w)) spec.width = w;
    }
    // Precision.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        ++i;
        int p = 0;
        const bool ok = IntFromArg(args, next, p);
        if (!ok || p < 0) {
          out += "%!(BADPREC)";
        } else {
          spec.prec = p;
        }
      } else {
        int p = 0;
        spec.prec = ParseNum(format, i, p) ? p : 0;
      }
    }
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one UTF-8 character.
    char32_t verb = static_cast<unsigned char>(format[i]);
    if (verb >= 0x80) {
      const auto [r, len] = DecodeRune(format, i);
      verb = r;
      i += static_cast<size_t>(len);
    } else {
      ++i;
    }
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      WriteVerb(out, verb);
      out += "(MISSING)";
      continue;
    }
    spec.verb = verb;
    if (verb == 'v') {
      spec.sharp_v = spec.sharp;
      spec.sharp = false;
      spec.plus_v = spec.plus;
      spec.plus = false;
    }
    PrintArg(out, spec, args[next++]);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      if (args[k].is_nil != nullptr && args[k].is_nil(args[k].ptr)) {
        out += "<nil>";
        continue;
      }
      out += args[k].type();
      out += '=';
      PrintArg(out, Spec{}, args[k]);
    }
    out += ')';
  }
  return out;
}

std::string Vsprint(std::span<const Arg> args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0 && !args[k].is_text && !args[k - 1].is_text) out.push_back(' ');
    PrintArg(out, Spec{}, args[k]);
  }
  return out;
}

}  // namespace library::format
