// Decoding of HTTP error answers: problem documents read leniently, and a
// cleaned excerpt of anything else.
#include <charconv>

#include "base/strings.h"
#include "base/utf8.h"
#include "errs/errs.h"
#include "json/read.h"

namespace tav::errs {

namespace {

constexpr std::size_t kMaxProblemBody = 1 << 20;  // larger bodies are never parsed
// Only the first 64 KiB are cleaned for a snippet, which bounds the work done on large bodies.
constexpr std::size_t kMaxSnippetInput = 1 << 16;
// The snippet's limit in characters, with the ellipsis included.
constexpr std::size_t kMaxSnippetRunes = 200;

// Returns null for codes not in the table, so that StatusText can choose between the "HTTP n
// reason" and bare "HTTP n" forms.
const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

// A null redactor leaves the text unchanged.
std::string Apply(const RedactFunc& redact, const std::string& text) { return redact ? redact(text) : text; }

// A text member: a JSON string; null leaves the field as it is; any other
// type is skipped.
void ReadText(const json::Value& v, std::string& field) {
  // String() yields nothing for null and non-strings, so the field keeps its earlier value; this
  // is why a later null or number member does not erase an earlier title.
  if (auto text = v.String()) field = std::move(*text);
}

// Each member of the object, in text order, with its name in lower case:
// the field whose name matches without regard to case takes it, so a later
// member overwrites an earlier one.
template <class Fn>
void ForEachMember(const json::Value& obj, Fn&& fn) {
  // Names are lowered per member, so callers compare against lower-case literals only.
  for (const json::Member& m : obj.Members()) fn(base::ToLower(m.Name), m.Value);
}

// Reads one entry of the errors array; members other than field, code and message are ignored.
void ReadField(const json::Value& v, FieldError& fe) {
  ForEachMember(v, [&](const std::string& name, const json::Value& m) {
    if (name == "field") {
      ReadText(m, fe.Field);
    } else if (name == "code") {
      ReadText(m, fe.Code);
    } else if (name == "message") {
      ReadText(m, fe.Message);
    }
  });
}

// Reads a problem document; false when the body is not a JSON object.
bool ParseProblem(const std::string& body, ProblemDetail& pd) {
  // A parse failure or a non-object top level returns false, and Decode then builds a snippet
  // instead.
  auto doc = json::Parse(body);
  if (!doc.ok() || doc->kind() != json::Kind::kObject) return false;
  ForEachMember(*doc, [&](const std::string& name, const json::Value& v) {
    if (name == "type") {
      ReadText(v, pd.Type);
    } else if (name == "title") {
      ReadText(v, pd.Title);
    } else if (name == "status") {
      // Integers only: a fraction, an exponent, a text or a number out of
      // range is skipped.
      std::string_view raw = v.Raw();
      int64_t n = 0;
      if (v.kind() == json::Kind::kNumber) {
        // The whole raw text must be consumed, so 400.5 or 4e2 stops early and is skipped;
        // from_chars also fails on values beyond int64.
        auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
        if (ec == std::errc() && end == raw.data() + raw.size()) pd.Status = n;
      }
    } else if (name == "detail") {
      ReadText(v, pd.Detail);
    } else if (name == "instance") {
      ReadText(v, pd.Instance);
    } else if (name == "code") {
      ReadText(v, pd.Code);
    } else if (name == "traceid") {
      ReadText(v, pd.TraceID);
    } else if (name == "errors") {
      // A null errors member clears the entries read so far, and a later array replaces them
      // instead of appending; members of other types leave them as they are.
      if (v.IsNull()) {
        pd.Errors.clear();
      } else if (v.kind() == json::Kind::kArray) {
        pd.Errors.clear();
        for (const json::Value& e : v.Elements()) {
          FieldError fe;
          ReadField(e, fe);
          pd.Errors.push_back(std::move(fe));
        }
      }
    }
  });
  return true;
}

// Only ASCII whitespace collapses here; non-breaking spaces are left to TrimSpace at the ends.
bool IsSnippetSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

// Returns an empty view for unknown statuses.
std::string_view ReasonPhrase(int status) {
  const char* reason = reasonPhrase(status);
  return reason ? reason : "";
}

std::string StatusText(int status) {
  // Non-positive statuses get a fixed text instead of a number.
  if (status <= 0) return "unexpected response";
  if (const char* reason = reasonPhrase(status)) return base::Sprintf("HTTP %d %s", status, reason);
  return base::Sprintf("HTTP %d", status);
}

std::string BodySnippet(const std::string& body, const RedactFunc& redact) {
  // Invalid UTF-8 is dropped before anything else, so later steps and the character counts see
  // valid text. A character split by the 64 KiB cut is dropped along with it.
  std::string text = base::utf8::DropInvalid(std::string_view(body).substr(0, kMaxSnippetInput));
  // Redaction runs before tags are removed, so it sees the body's text as received.
  text = Apply(redact, text);
  if (text.find('<') != std::string::npos) {
    std::string stripped;
    stripped.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
      // A '<' with no later '>' is kept as text. Otherwise everything up to and including the '>'
      // becomes one space, so "x < y and z > w" becomes "x", three spaces, "w" before collapsing.
      if (text[i] == '<') {
        std::size_t close = text.find('>', i + 1);
        if (close != std::string::npos) {
          stripped.push_back(' ');
          i = close + 1;
          continue;
        }
      }
      stripped.push_back(text[i]);
      ++i;
    }
    text = std::move(stripped);
  }
  std::string collapsed;
  collapsed.reserve(text.size());
  // Each run of whitespace becomes a single space.
  for (std::size_t i = 0; i < text.size();) {
    if (IsSnippetSpace(text[i])) {
      collapsed.push_back(' ');
      while (i < text.size() && IsSnippetSpace(text[i])) ++i;
      continue;
    }
    collapsed.push_back(text[i]);
    ++i;
  }
  // StripControl runs after collapsing, so the spaces it leaves for control characters are not
  // merged with their neighbours. Spaces at both ends are then trimmed.
  std::string trimmed(base::TrimSpace(base::StripControl(collapsed)));
  // Length is counted in characters; above 200, 199 are kept and the ellipsis brings the total to
  // 200.
  if (base::utf8::RuneCount(trimmed) <= kMaxSnippetRunes) return trimmed;
  std::string out(base::utf8::CutRunes(trimmed, kMaxSnippetRunes - 1));
  out += "\u2026";
  return out;
}

// Always returns an APIError carrying the HTTP status. Parsing is tried only up to 1 MiB, and a
// document that parses but is empty by ProblemDetail::Empty is handled like any other body and
// kept only as a snippet.
Error Decode(int status, const std::string& body, const RedactFunc& redact) {
  auto api = std::make_shared<APIError>();
  api->Status = status;
  ProblemDetail pd;
  // Each text is redacted separately as it is copied. The parsed status and type are not copied,
  // so Status stays the HTTP one.
  if (body.size() <= kMaxProblemBody && ParseProblem(body, pd) && !pd.Empty()) {
    api->Code = Apply(redact, pd.Code);
    api->TraceID = Apply(redact, pd.TraceID);
    api->Title = Apply(redact, pd.Title);
    api->Detail = Apply(redact, pd.Detail);
    api->Instance = Apply(redact, pd.Instance);
    for (const auto& fe : pd.Errors) {
      api->Fields.push_back({Apply(redact, fe.Field), Apply(redact, fe.Code), Apply(redact, fe.Message)});
    }
  } else {
    api->Snippet = BodySnippet(body, redact);
  }
  Error err(api);
  // Every 401 is marked as an AuthError whatever its body, which gives exit code 4 and the
  // credential advice.
  if (status == 401) return AsAuth(err);
  return err;
}

}  // namespace tav::errs
