#include "library/format/format.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace library::format {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

void AppendUnsigned(std::string& out, unsigned long long v, int base, bool upper) {
  char buf[72];
  char* end = buf + sizeof(buf);
  char* p = end;
  const char* digits = upper ? kHexUpper : kHexLower;
  do {
    *--p = digits[v % base];
    v /= base;
  } while (v != 0);
  out.append(p, end);
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1 for a
// byte that does not start a valid sequence.
std::pair<int32_t, int> DecodeRune(std::string_view s, size_t i) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) return {c0, 1};
  int len = 0;
  int32_t cp = 0;
  int32_t min = 0;
  if ((c0 & 0xE0) == 0xC0) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

void AppendEscapedRune(std::string& out, int32_t cp, std::string_view raw, char quote) {
  switch (cp) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (cp == quote) {
    out.push_back('\\');
    out.push_back(quote);
    return;
  }
  if (cp < 0) {  // invalid byte
    out += "\\x";
    out.push_back(kHexLower[static_cast<unsigned char>(raw[0]) >> 4]);
    out.push_back(kHexLower[static_cast<unsigned char>(raw[0]) & 0xF]);
    return;
  }
  if (cp < 0x20 || cp == 0x7F) {
    out += "\\x";
    out.push_back(kHexLower[cp >> 4]);
    out.push_back(kHexLower[cp & 0xF]);
    return;
  }
  if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0xFEFF || (cp >= 0x2028 && cp <= 0x2029)) {
    char buf[12];
    if (cp <= 0xFFFF) {
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", cp);
    }
    out += buf;
    return;
  }
  out.append(raw);
}

void WriteHexText(State& st, std::string_view s) {
  const bool upper = st.verb() == 'X';
  const char* digits = upper ? kHexUpper : kHexLower;
  for (size_t i = 0; i < s.size(); ++i) {
    if (st.spec().space && i > 0) st.Write(' ');
    const auto c = static_cast<unsigned char>(s[i]);
    st.Write(digits[c >> 4]);
    st.Write(digits[c & 0xF]);
  }
}

// Go's shortest "%v"/"%g" form of a float.
std::string ShortestFloat(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::to_chars_result r;
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  std::string sci(buf, r.ptr);
  const auto epos = sci.find('e');
  const int exp = std::atoi(sci.c_str() + epos + 1);
  if (exp < -4 || exp >= 6) {
    // mantissa, then "e", sign and at least two exponent digits
    std::string out = sci.substr(0, epos);
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  return std::string(buf, r.ptr);
}

void Pad(std::string& out, size_t start, const Spec& spec) {
  if (spec.width < 0) return;
  // width counts characters, not bytes
  size_t chars = 0;
  for (size_t i = start; i < out.size(); ++i) {
    if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80) ++chars;
  }
  if (chars >= static_cast<size_t>(spec.width)) return;
  const size_t n = spec.width - chars;
  if (spec.minus) {
    out.append(n, ' ');
  } else if (spec.zero && std::strchr("dfegxXob", spec.verb) != nullptr) {
    size_t at = start;
    if (at < out.size() && (out[at] == '-' || out[at] == '+' || out[at] == ' ')) ++at;
    out.insert(at, n, '0');
  } else {
    out.insert(start, n, ' ');
  }
}

}  // namespace

void WriteNil(State& st) {
  if (st.verb() == 'p') {
    st.Write("0x0");
  } else if (st.verb() == 'v' || st.verb() == 's') {
    st.Write("<nil>");
  } else {
    WriteBadVerb(st, "<nil>", "");
  }
}

void WriteBadVerb(State& st, std::string_view type, std::string_view value) {
  st.Write("%!");
  st.Write(st.verb());
  st.Write('(');
  st.Write(type);
  if (!value.empty() || type != "<nil>") {
    st.Write('=');
    st.Write(value);
  }
  st.Write(')');
}

void WriteBool(State& st, bool v) {
  if (st.verb() == 'v' || st.verb() == 't') {
    st.Write(v ? "true" : "false");
  } else {
    WriteBadVerb(st, "bool", v ? "true" : "false");
  }
}

void WriteSigned(State& st, long long v, std::string_view type) {
  const unsigned long long mag =
      v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  switch (st.verb()) {
    case 'v':
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b': {
      if (v < 0) {
        st.Write('-');
      } else if (st.spec().plus && st.verb() != 'v') {
        st.Write('+');
      } else if (st.spec().space) {
        st.Write(' ');
      }
      const int base = st.verb() == 'x' || st.verb() == 'X' ? 16
                       : st.verb() == 'o'                    ? 8
                       : st.verb() == 'b'                    ? 2
                                                             : 10;
      if (st.spec().sharp && base == 16) st.Write(st.verb() == 'X' ? "0X" : "0x");
      AppendUnsigned(st.out(), mag, base, st.verb() == 'X');
      return;
    }
    case 'c': {
      char buf[5] = {};
      const auto cp = static_cast<uint32_t>(v);
      if (cp < 0x80) {
        st.Write(static_cast<char>(cp));
      } else if (cp < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
        st.Write(buf);
      } else if (cp < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (cp >> 12));
        buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
        st.Write(buf);
      } else {
        buf[0] = static_cast<char>(0xF0 | (cp >> 18));
        buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
        st.Write(buf);
      }
      return;
    }
    default:
      WriteBadVerb(st, type, std::to_string(v));
  }
}

void WriteUnsigned(State& st, unsigned long long v, std::string_view type) {
  switch (st.verb()) {
    case 'v':
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b': {
      if (st.spec().plus && st.verb() != 'v') st.Write('+');
      const int base = st.verb() == 'x' || st.verb() == 'X' ? 16
                       : st.verb() == 'o'                    ? 8
                       : st.verb() == 'b'                    ? 2
                                                             : 10;
      if (st.spec().sharp && base == 16) st.Write(st.verb() == 'X' ? "0X" : "0x");
      AppendUnsigned(st.out(), v, base, st.verb() == 'X');
      return;
    }
    case 'c':
      return WriteSigned(st, static_cast<long long>(v), type);
    default:
      WriteBadVerb(st, type, std::to_string(v));
  }
}

void WriteFloat(State& st, double v, int bits) {
  const int prec = st.spec().prec;
  char buf[512];
  switch (st.verb()) {
    case 'v':
    case 'g':
      if (prec < 0) {
        std::string s = ShortestFloat(v, bits);
        if (st.spec().plus && st.verb() != 'v' && !s.starts_with('-') && !s.starts_with('+')) {
          st.Write('+');
        }
        st.Write(s);
      } else {
        std::snprintf(buf, sizeof buf, "%.*g", prec, v);
        st.Write(buf);
      }
      return;
    case 'f':
    case 'F':
    case 'e':
    case 'E': {
      if (std::isnan(v)) return st.Write("NaN");
      if (std::isinf(v)) return st.Write(v > 0 ? "+Inf" : "-Inf");
      const std::string f = std::string(st.spec().plus ? "%+.*" : "%.*") + st.verb();
      std::snprintf(buf, sizeof buf, f.c_str(), prec < 0 ? 6 : prec, v);
      st.Write(buf);
      return;
    }
    default:
      WriteBadVerb(st, bits == 32 ? "float32" : "float64", ShortestFloat(v, bits));
  }
}

void WriteText(State& st, std::string_view s, std::string_view type) {
  switch (st.verb()) {
    case 'v':
    case 's': {
      if (st.spec().prec >= 0) {
        size_t i = 0;
        for (int n = 0; i < s.size() && n < st.spec().prec; ++n) i += DecodeRune(s, i).second;
        s = s.substr(0, i);
      }
      st.Write(s);
      return;
    }
    case 'q':
      st.Write(QuoteText(s));
      return;
    case 'x':
    case 'X':
      WriteHexText(st, s);
      return;
    default:
      WriteBadVerb(st, type, s);
  }
}

void WriteBytes(State& st, std::span<const uint8_t> b) {
  WriteText(st, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), "[]uint8");
}

std::string QuoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto [cp, len] = DecodeRune(s, i);
    AppendEscapedRune(out, cp, s.substr(i, len), '"');
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string DurationText(std::chrono::nanoseconds d) {
  const long long n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  unsigned long long u = neg ? 0ull - static_cast<unsigned long long>(n) : n;
  std::string out;
  auto frac = [&](unsigned long long v, unsigned long long unit, int digits) {
    AppendUnsigned(out, v / unit, 10, false);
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
      AppendUnsigned(out, u, 10, false);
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
    AppendUnsigned(out, hours, 10, false);
    out += 'h';
  }
  if (hours > 0 || minutes > 0) {
    AppendUnsigned(out, minutes, 10, false);
    out += 'm';
  }
  frac((secs % 60) * kSecond + u % kSecond, kSecond, 9);
  out += 's';
  return out;
}

void WriteDuration(State& st, std::chrono::nanoseconds d) {
  if (st.verb() == 'd') return WriteSigned(st, d.count(), "time.Duration");
  WriteText(st, DurationText(d), "time.Duration");
}

void WritePointer(State& st, const void* p) {
  st.Write("0x");
  AppendUnsigned(st.out(), reinterpret_cast<uintptr_t>(p), 16, false);
}

std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

std::string Vsprintf(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec spec;
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '+') spec.plus = true;
      else if (c == '-') spec.minus = true;
      else if (c == '#') spec.sharp = true;
      else if (c == '0') spec.zero = true;
      else if (c == ' ') spec.space = true;
      else break;
    }
    auto number = [&](int& dst) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        dst = -1;
        if (next < args.size()) {
          // width from an integer argument
          std::string tmp;
          State ts(tmp, Spec{'d'});
          args[next].print(ts, args[next].ptr);
          dst = std::atoi(tmp.c_str());
          ++next;
        }
        return;
      }
      if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        dst = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
          dst = dst * 10 + (format[i] - '0');
          if (dst > 1000000) dst = 1000000;
          ++i;
        }
      }
    };
    number(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      spec.prec = 0;
      number(spec.prec);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb is one UTF-8 character; only ASCII verbs have a meaning.
    const char verb = format[i++];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    spec.verb = verb;
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[next++];
    const size_t start = out.size();
    if (verb == 'T') {
      out += arg.type();
    } else {
      State st(out, spec);
      arg.print(st, arg.ptr);
    }
    Pad(out, start, spec);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].type();
      out += '=';
      State st(out, Spec{});
      args[k].print(st, args[k].ptr);
    }
    out += ')';
  }
  return out;
}

std::string Vsprint(std::span<const Arg> args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0 && !args[k].is_text && !args[k - 1].is_text) out.push_back(' ');
    State st(out, Spec{});
    args[k].print(st, args[k].ptr);
  }
  return out;
}

}  // namespace library::format
