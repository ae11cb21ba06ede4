/*
 * Renders Go-style printf formats. Format walks the format text, reads each directive's flags,
 * width, precision and verb, takes the next argument, builds its text according to the verb and
 * pads it to the width. Mismatches are written into the output in Go's "%!" forms instead of
 * failing the call. SprintfList and ErrorfList both call Format; ErrorfList also passes a slot
 * that keeps the first error given to %w and then wraps the text around it. FormatFloat gives the
 * shortest 'g' form, which %v and %g use when no precision is set.
 */
#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/duration.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace tav::base {

namespace {

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // -1 means the width or precision was not given; "%.f" sets prec to 0.
  int width = -1, prec = -1;
  char verb = 0;
};

void Pad(std::string& out, std::string_view body, const Spec& spec) {
  // Width is compared with utf8::RuneCount of the body rather than its byte size.
  std::size_t n = utf8::RuneCount(body);
  if (spec.width < 0 || n >= static_cast<std::size_t>(spec.width)) {
    out.append(body);
    return;
  }
  std::size_t fill = static_cast<std::size_t>(spec.width) - n;
  if (spec.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (spec.zero && !body.empty() && (body[0] == '-' || body[0] == '+')) {
    out.push_back(body[0]);
    out.append(fill, '0');
    out.append(body.substr(1));
  } else {
    out.append(fill, spec.zero ? '0' : ' ');
    out.append(body);
  }
}

std::string IntText(const FmtArg& a, int base, bool upper) {
  // 72 bytes hold any 64-bit value in base 2 together with its sign.
  char buf[72];
  std::to_chars_result r;
  if (a.kind() == FmtArg::Kind::kUint) {
    // Unsigned values are read through uint_value, so large ones are not taken as negative.
    r = std::to_chars(buf, buf + sizeof buf, a.uint_value(), base);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, a.int_value(), base);
  }
  std::string s(buf, r.ptr);
  return upper ? ToUpper(s) : s;
}

std::string FloatText(double v, char verb, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // With no precision, %v and %g use the shortest digits from FormatFloat rather than six
  // significant digits.
  if ((verb == 'v' || verb == 'g') && prec < 0) return FormatFloat(v);
  // Builds "%.*" plus the verb, with 'v' turned into 'g', so the precision is passed as an
  // argument.
  char fmt[8] = {'%', '.', '*', verb == 'v' ? 'g' : verb, 0};
  if (prec < 0) prec = 6;
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, fmt, prec, v);
  if (n < 0) return {};
  // snprintf reports the full length even when it cuts the output, so the copy is limited to what
  // fit in buf.
  return std::string(buf, static_cast<std::size_t>(std::min<int>(n, sizeof buf - 1)));
}

std::string StringOf(const FmtArg& a, char verb) {
  switch (a.kind()) {
    case FmtArg::Kind::kString: return std::string(a.str());
    case FmtArg::Kind::kInt:
    case FmtArg::Kind::kUint: return IntText(a, 10, false);
    case FmtArg::Kind::kFloat: return FloatText(a.float_value(), verb == 'v' ? 'g' : verb, -1);
    case FmtArg::Kind::kBool: return a.int_value() ? "true" : "false";
    case FmtArg::Kind::kError: return a.error()->Message();
    case FmtArg::Kind::kStringer: return a.stringer();
    // A duration is stored as its nanosecond count in int_value.
    case FmtArg::Kind::kDuration: return FormatDuration(Duration(a.int_value()));
    case FmtArg::Kind::kNil: return "<nil>";
  }
  return {};
}

std::string_view TypeNameOf(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString: return "string";
    case FmtArg::Kind::kInt: return "int";
    case FmtArg::Kind::kUint: return "uint";
    case FmtArg::Kind::kFloat: return "float64";
    case FmtArg::Kind::kBool: return "bool";
    case FmtArg::Kind::kError: return a.error()->TypeName();
    case FmtArg::Kind::kStringer: return "stringer";
    case FmtArg::Kind::kDuration: return "time.Duration";
    case FmtArg::Kind::kNil: return "<nil>";
  }
  return {};
}

std::string Format(std::string_view format, std::initializer_list<FmtArg> args, Error* wrapped) {
  std::string out;
  out.reserve(format.size() + 16);
  auto it = args.begin();
  std::size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      // Copies the whole literal run up to the next '%' in one step.
      std::size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = format.size();
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    // A '0' after '-' is ignored; a '0' before '-' is set, but Pad still lets '-' win.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-')
        spec.minus = true;
      else if (f == '+')
        spec.plus = true;
      else if (f == '#')
        spec.sharp = true;
      else if (f == ' ')
        spec.space = true;
      else if (f == '0')
        spec.zero = !spec.minus;
      else
        break;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (format[i] - '0');
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      spec.prec = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        spec.prec = spec.prec * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    // "%%" prints one '%' and takes no argument.
    if (spec.verb == '%') {
      out.push_back('%');
      continue;
    }
    // A missing argument gives, for example, "%!d(MISSING)", and parsing goes on.
    if (it == args.end()) {
      out += "%!";
      out.push_back(spec.verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = *it++;
    std::string body;
    switch (spec.verb) {
      case 'w':
        // Only the first error given to %w is kept as the cause; later ones are just printed.
        // wrapped is null for Sprintf, where %w only prints.
        if (wrapped && a.kind() == FmtArg::Kind::kError && !*wrapped) *wrapped = *a.error();
        if (a.kind() == FmtArg::Kind::kNil) {
          body = "%!w(<nil>)";
        } else {
          body = StringOf(a, 'v');
        }
        break;
      case 's':
      case 'v':
        body = StringOf(a, spec.verb);
        // Precision limits only strings and error texts here; for floats %v applies it just below,
        // and other kinds ignore it.
        if (spec.prec >= 0 && (a.kind() == FmtArg::Kind::kString || a.kind() == FmtArg::Kind::kError)) {
          body = std::string(utf8::CutRunes(body, static_cast<std::size_t>(spec.prec)));
        }
        if (spec.verb == 'v' && a.kind() == FmtArg::Kind::kFloat && spec.prec >= 0) {
          body = FloatText(a.float_value(), 'g', spec.prec);
        }
        break;
      case 'q':
        if (a.kind() == FmtArg::Kind::kInt || a.kind() == FmtArg::Kind::kUint) {
          std::string ch;
          utf8::AppendRune(ch, static_cast<char32_t>(a.int_value()));
          std::string q = Quote(ch);
          // An integer is quoted as one character: 65 gives Quote("A"), whose double quotes are
          // replaced by single ones, giving 'A'.
          body = "'" + q.substr(1, q.size() - 2) + "'";
        } else {
          body = spec.plus ? QuoteASCII(StringOf(a, 's')) : Quote(StringOf(a, 's'));
        }
        break;
      case 'd':
        // A duration prints its nanosecond count; other kinds give, for example,
        // "%!d(string=abc)".
        if (a.kind() == FmtArg::Kind::kInt || a.kind() == FmtArg::Kind::kUint || a.kind() == FmtArg::Kind::kDuration) {
          body = IntText(a, 10, false);
          // The '+' flag adds a sign only to non-negative numbers.
          if (spec.plus && body[0] != '-') body.insert(0, "+");
        } else {
          body = "%!d(" + std::string(TypeNameOf(a)) + "=" + StringOf(a, 'v') + ")";
        }
        break;
      case 'x':
      case 'X':
        if (a.kind() == FmtArg::Kind::kInt || a.kind() == FmtArg::Kind::kUint) {
          body = IntText(a, 16, spec.verb == 'X');
        } else {
          static constexpr char kLower[] = "0123456789abcdef";
          static constexpr char kUpper[] = "0123456789ABCDEF";
          const char* digits = spec.verb == 'X' ? kUpper : kLower;
          // Non-integers print the hex of the bytes of their text form.
          for (unsigned char ch : StringOf(a, 's')) {
            body.push_back(digits[ch >> 4]);
            body.push_back(digits[ch & 0xF]);
          }
        }
        break;
      // Any kind is read through int_value as a code point.
      case 'c': utf8::AppendRune(body, static_cast<char32_t>(a.int_value())); break;
      case 'f':
      case 'e':
      case 'g':
        if (a.kind() == FmtArg::Kind::kFloat) {
          body = FloatText(a.float_value(), spec.verb, spec.prec);
        } else if (a.kind() == FmtArg::Kind::kInt || a.kind() == FmtArg::Kind::kUint) {
          // Integers are converted to double, so "%.2f" of 3 gives "3.00".
          double v =
              a.kind() == FmtArg::Kind::kInt ? static_cast<double>(a.int_value()) : static_cast<double>(a.uint_value());
          body = FloatText(v, spec.verb, spec.prec);
        } else {
          body = StringOf(a, 'v');
        }
        break;
      case 'T': body = std::string(TypeNameOf(a)); break;
      case 't': body = StringOf(a, 'v'); break;
      default:
        body = "%!";
        body.push_back(spec.verb);
        body += "(" + StringOf(a, 'v') + ")";
    }
    // Every body, the "%!" forms included, is padded to the width.
    Pad(out, body, spec);
  }
  // Leftover arguments are listed, for example "%!(EXTRA int=1, string=a)".
  if (it != args.end()) {
    out += "%!(EXTRA ";
    bool first = true;
    for (; it != args.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += std::string(TypeNameOf(*it)) + "=" + StringOf(*it, 'v');
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string SprintfList(std::string_view format, std::initializer_list<FmtArg> args) {
  return Format(format, args, nullptr);
}

Error ErrorfList(std::string_view format, std::initializer_list<FmtArg> args) {
  Error wrapped;
  std::string text = Format(format, args, &wrapped);
  if (wrapped) return Error(std::make_shared<WrapError>(std::move(text), std::move(wrapped)));
  return Error::New(std::move(text));
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest digits in scientific form: d.ddde±x
  char buf[64];
  // The scientific form of to_chars gives the shortest digits that read back to v, for example
  // "1.2345e+03" for 1234.5.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string mant = sci.substr(0, e);
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char ch : mant) {
    if (ch != '.') digits.push_back(ch);
  }
  // As strconv.FormatFloat(v, 'g', -1, 64): the exponent form when the
  // exponent is below -4 or at least 6.
  const int eprec = 6;
  std::string out;
  if (neg) out.push_back('-');
  // 1e6 (exp 6) and 1e-5 (exp -5) stay in exponent form as "1e+06" and "1e-05"; the exponent
  // always gets at least two digits.
  if (exp < -4 || exp >= eprec) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int ax = exp < 0 ? -exp : exp;
    if (ax < 10) out.push_back('0');
    out += std::to_string(ax);
    return out;
  }
  // 0.0001 has exp -4, so it becomes "0.", then three zeros, then "1".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // When every digit lies before the point, zeros fill the rest: 100 is "1e+02", so "1" followed
  // by "00".
  if (static_cast<int>(digits.size()) <= exp + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp + 1) - digits.size(), '0');
    return out;
  }
  // Otherwise the point goes after exp + 1 digits: 1234.5 gives digits "12345" with exp 3, so
  // "1234.5".
  out.append(digits, 0, static_cast<std::size_t>(exp + 1));
  out.push_back('.');
  out.append(digits, static_cast<std::size_t>(exp + 1), std::string::npos);
  return out;
}

}  // namespace tav::base
