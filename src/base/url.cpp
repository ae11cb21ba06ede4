#include "base/url.h"

#include "base/ascii.h"
#include "base/format.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tav::base::url {

namespace {

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

// The sub-delimiters of a URL: ! $ & ' ( ) * + , ; =
bool IsSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
  }
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    if (IsSubDelim(c)) return false;
    switch (c) {
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"': return false;
      default: break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
      break;
    default: break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*': return false;
      default: break;
    }
  }
  return true;
}

Error EscapeError(std::string_view s) { return Error::New("invalid URL escape " + Quote(s)); }
Error InvalidHostError(std::string_view s) { return Error::New("invalid character " + Quote(s) + " in host name"); }

Result<std::string> Unescape(std::string_view s, Mode mode) {
  bool has_plus = false;
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      ++n;
      if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return EscapeError(bad);
      }
      if (mode == Mode::kHost && HexDigit(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return EscapeError(s.substr(i, 3));
      if (mode == Mode::kZone) {
        unsigned char v = static_cast<unsigned char>(HexDigit(s[i + 1]) << 4 | HexDigit(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) return EscapeError(s.substr(i, 3));
      }
      i += 3;
    } else if (c == '+') {
      has_plus = mode == Mode::kQueryComponent;
      ++i;
    } else {
      if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(c), mode)) {
        return InvalidHostError(s.substr(i, 1));
      }
      ++i;
    }
  }
  if (n == 0 && !has_plus) return std::string(s);
  std::string out;
  out.reserve(s.size() - 2 * n);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) << 4 | HexDigit(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpper[c >> 4]);
      out.push_back(kUpper[c & 15]);
    }
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    if (IsSubDelim(ch)) continue;
    switch (ch) {
      case ':':
      case '@':
      case '[':
      case ']':
      case '%': break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (IsSubDelim(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '%':
      case '@': continue;
      default: return false;
    }
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    std::size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) return Errorf("invalid port %q after host", colon_port);
    std::size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1.ok()) return h1.error();
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2.ok()) return h2.error();
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3.ok()) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (std::size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) return Errorf("invalid port %q after host", colon_port);
  }
  return Unescape(host, Mode::kHost);
}

Error ParseAuthority(std::string_view authority, URL* u) {
  std::size_t i = authority.rfind('@');
  auto host = ParseHost(i == std::string_view::npos ? authority : authority.substr(i + 1));
  if (!host.ok()) return host.error();
  u->host = *host;
  if (i == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, i);
  if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  Userinfo ui;
  std::size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name.ok()) return name.error();
  ui.username = *name;
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass.ok()) return pass.error();
    ui.password = *pass;
    ui.password_set = true;
  }
  u->user = ui;
  return {};
}

Error SetFragment(URL* u, std::string_view f) {
  auto frag = Unescape(f, Mode::kFragment);
  if (!frag.ok()) return frag.error();
  u->fragment = *frag;
  u->raw_fragment = Escape(*frag, Mode::kFragment) == f ? std::string() : std::string(f);
  return {};
}

Result<URL> ParseNoFragment(std::string_view raw) {
  for (char c : raw) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Error::New("net/url: invalid control character in URL");
  }
  URL url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  // scheme
  std::string_view rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      url.scheme = ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos && q == rest.size() - 1) {
    url.force_query = true;
    rest = rest.substr(0, q);
  } else if (q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    std::size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = ParseAuthority(authority, &url)) return err;
  } else if (!url.scheme.empty() && !rest.empty() && rest[0] == '/') {
    url.omit_host = true;
  }
  if (Error err = url.SetPath(rest)) return err;
  return url;
}

}  // namespace

std::string Userinfo::String() const {
  std::string s = Escape(username, Mode::kUserPassword);
  if (password_set) s += ":" + Escape(password, Mode::kUserPassword);
  return s;
}

const std::string& Values::Get(const std::string& key) const {
  static const std::string& empty = *new std::string();
  auto it = map_.find(key);
  if (it == map_.end() || it->second.empty()) return empty;
  return it->second.front();
}
void Values::Set(const std::string& key, std::string value) { map_[key] = {std::move(value)}; }
void Values::Add(const std::string& key, std::string value) { map_[key].push_back(std::move(value)); }
void Values::Del(const std::string& key) { map_.erase(key); }
const std::vector<std::string>* Values::All(const std::string& key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : map_) {
    std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

Error URL::SetPath(std::string_view escaped) {
  auto p = Unescape(escaped, Mode::kPath);
  if (!p.ok()) return p.error();
  path = *p;
  raw_path = Escape(path, Mode::kPath) == escaped ? std::string() : std::string(escaped);
  return {};
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p.ok() && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto f = Unescape(raw_fragment, Mode::kFragment);
    if (f.ok() && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) {
    buf += scheme;
    buf.push_back(':');
  }
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) buf += "//";
        if (user) {
          buf += user->String();
          buf.push_back('@');
        }
        if (!host.empty()) buf += Escape(host, Mode::kHost);
      }
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) buf.push_back('/');
    if (buf.empty()) {
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += p;
  }
  if (force_query || !raw_query.empty()) {
    buf.push_back('?');
    buf += raw_query;
  }
  if (!fragment.empty()) {
    buf.push_back('#');
    buf += EscapedFragment();
  }
  return buf;
}

std::string URL::Redacted() const {
  if (user && user->password_set) {
    URL copy = *this;
    copy.user->password = "xxxxx";
    return copy.String();
  }
  return String();
}

void SplitHostPort(std::string_view host_port, std::string* host, std::string* port) {
  std::string_view h = host_port;
  std::string_view p;
  std::size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    p = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (host) *host = std::string(h);
  if (port) *port = std::string(p);
}

std::string URL::Hostname() const {
  std::string h;
  SplitHostPort(host, &h, nullptr);
  return h;
}

std::string URL::Port() const {
  std::string p;
  SplitHostPort(host, nullptr, &p);
  return p;
}

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.substr(0, 2) == "//") {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) result += "?" + raw_query;
  return result;
}

namespace {
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    std::size_t i = base.rfind('/');
    full = std::string(base.substr(0, i == std::string_view::npos ? 0 : i + 1)) + std::string(ref);
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return {};
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    std::size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      std::size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}
}  // namespace

URL URL::ResolveReference(const URL& ref) const {
  URL u = ref;
  if (ref.scheme.empty()) u.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    (void)u.SetPath(ResolvePath(ref.EscapedPath(), ""));
    return u;
  }
  if (!ref.opaque.empty()) {
    u.user.reset();
    u.host.clear();
    u.path.clear();
    return u;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    u.raw_query = raw_query;
    if (ref.fragment.empty()) {
      u.fragment = fragment;
      u.raw_fragment = raw_fragment;
    }
  }
  u.host = host;
  u.user = user;
  (void)u.SetPath(ResolvePath(EscapedPath(), ref.EscapedPath()));
  return u;
}

Result<URL> URL::Parse(std::string_view ref) const {
  auto r = url::Parse(ref);
  if (!r.ok()) return r.error();
  return ResolveReference(*r);
}

Values URL::Query() const {
  Values v;
  std::string_view q = raw_query;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto val = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key.ok() || !val.ok()) continue;
    v.Add(*key, *val);
  }
  return v;
}

Result<URL> Parse(std::string_view raw) {
  std::size_t hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  auto parsed = ParseNoFragment(u);
  if (!parsed.ok()) return Errorf("parse %q: %s", u, parsed.error());
  if (hash == std::string_view::npos) return parsed;
  std::string_view frag = raw.substr(hash + 1);
  if (frag.empty()) return parsed;
  if (Error err = SetFragment(&*parsed, frag)) return Errorf("parse %q: %s", raw, err);
  return parsed;
}

Result<Values> ParseQuery(std::string_view query) {
  Values v;
  Error first;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key.ok()) {
      if (!first) first = key.error();
      continue;
    }
    auto val = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!val.ok()) {
      if (!first) first = val.error();
      continue;
    }
    v.Add(*key, *val);
  }
  if (first) return first;
  return v;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

}  // namespace tav::base::url
