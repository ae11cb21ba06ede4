/*
 * Turns a base::Error into an ErrorBody and prints it either as a JSON object or as a few text
 * lines. NewErrorBody fills the body from the API error that err carries, or else from its local
 * kind, and passes the texts through the redactor. WriteError builds the body, picks the format
 * and writes it to standard output or standard error. Both JSON methods share WriteBody, so the
 * key order is the same with or without the envelope. Text keeps every JSON string valid UTF-8,
 * and ErrorText strips control characters for the terminal.
 */
#include "render/errors.h"

#include "base/strings.h"
#include "base/utf8.h"
#include "json/write.h"

namespace tav::render {

namespace {

// An empty redact function leaves the text unchanged, as the tests do when they pass nullptr.
std::string Apply(const errs::RedactFunc& redact, const std::string& text) { return redact ? redact(text) : text; }

// The error object carries an invalid byte as the replacement character
// itself, not as an escape.
void Text(json::Writer& w, const std::string& s) {
  // Valid input goes to the writer unchanged, with no copy.
  if (base::utf8::Valid(s)) return w.String(s);
  std::string valid;
  valid.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    base::utf8::Decoded d = base::utf8::DecodeRune(std::string_view(s).substr(i));
    // Only an undecodable byte, reported as kRuneError with size 1, is replaced by the three bytes
    // of U+FFFD; for example "bad \xff byte" becomes "bad \xef\xbf\xbd byte". Any other rune is
    // copied byte for byte.
    if (d.rune == base::utf8::kRuneError && d.size == 1) {
      valid += "\xef\xbf\xbd";
    } else {
      valid.append(s, i, d.size);
    }
    i += d.size;
  }
  w.String(valid);
}

// Every member is written even when it is empty, and Errors is always an array, so a body with no
// field errors gives "errors":[].
void WriteBody(json::Writer& w, const ErrorBody& body) {
  w.BeginObject();
  w.Key("status");
  w.Int(body.Status);
  w.Key("code");
  Text(w, body.Code);
  w.Key("title");
  Text(w, body.Title);
  w.Key("detail");
  Text(w, body.Detail);
  w.Key("traceId");
  Text(w, body.TraceID);
  w.Key("hint");
  Text(w, body.Hint);
  w.Key("errors");
  w.BeginArray();
  for (const auto& fe : body.Errors) {
    w.BeginObject();
    w.Key("field");
    Text(w, fe.Field);
    w.Key("code");
    Text(w, fe.Code);
    w.Key("message");
    Text(w, fe.Message);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace

std::string ErrorBody::JSON(bool indent) const {
  std::string out;
  json::Writer w(out, {.Indent = indent});
  WriteBody(w, *this);
  return out;
}

std::string ErrorEnvelope::JSON(bool indent) const {
  std::string out;
  json::Writer w(out, {.Indent = indent});
  w.BeginObject();
  w.Key("error");
  WriteBody(w, Error);
  w.EndObject();
  return out;
}

// Detail and Hint are filled for every error. Status is set only from an API error, so a local
// error keeps 0.
ErrorBody NewErrorBody(const base::Error& err, const errs::RedactFunc& redact) {
  ErrorBody body;
  body.Detail = Apply(redact, err.Message());
  body.Hint = Apply(redact, errs::HintFor(err));
  if (auto api = errs::AsAPIError(err)) {
    body.Status = api->Status;
    body.Code = Apply(redact, api->Code);
    body.Title = Apply(redact, api->Title);
    body.TraceID = Apply(redact, api->TraceID);
    for (const auto& fe : api->Fields) {
      body.Errors.push_back({Apply(redact, fe.Field), Apply(redact, fe.Code), Apply(redact, fe.Message)});
    }
  } else {
    // The local kind's code and title are taken as they are and do not go through redact.
    auto kind = errs::LocalKind(err);
    body.Code = kind.code;
    body.Title = kind.title;
  }
  return body;
}

std::string ErrorText(const ErrorBody& body) {
  using base::StripControl;
  std::string code = StripControl(body.Code);
  std::string trace = StripControl(body.TraceID);
  std::string out = "Error: " + StripControl(body.Detail);
  std::vector<std::string> parts;
  // The code is shown only with a nonzero status, so a local kind such as authRequired shows its
  // code in JSON but never in the text.
  if (!code.empty() && body.Status != 0) parts.push_back("code: " + code);
  if (!trace.empty()) parts.push_back("trace: " + trace);
  if (!parts.empty()) {
    out += " (";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += ", ";
      out += parts[i];
    }
    out += ")";
  }
  out += "\n";
  for (const auto& fe : body.Errors) {
    out += "  - " + StripControl(fe.Field);
    // The field name is always printed, and the message and code only when they are non-empty,
    // e.g. "  - retentionDays: must be at least 1".
    if (!fe.Message.empty()) out += ": " + StripControl(fe.Message);
    if (!fe.Code.empty()) out += " [" + StripControl(fe.Code) + "]";
    out += "\n";
  }
  if (!body.Hint.empty()) out += "Hint: " + StripControl(body.Hint) + "\n";
  return out;
}

void WriteError(const iostreams::IOStreams& streams, const std::string& output, const std::string& jq,
                const base::Error& err) {
  auto redactor = streams.Redactor;
  // The lambda holds redactor by reference, which is safe only because NewErrorBody uses it before
  // this function returns.
  ErrorBody body = NewErrorBody(err, [&redactor](const std::string& s) { return redactor ? redactor->Redact(s) : s; });
  // An explicit output form wins. A jq expression alone selects "json", otherwise "table"; so
  // "table" with ".x" still prints text.
  std::string format = !output.empty() ? output : (!jq.empty() ? "json" : "table");
  // Without an Out stream, a JSON request falls through to the text form on ErrOut.
  if (format == "json" && streams.Out) {
    // A failure to print the failure has nowhere left to go.
    (void)streams.Out->Write(ErrorEnvelope{body}.JSON(streams.IsStdoutTTY()) + "\n");
    return;
  }
  if (streams.ErrOut) (void)streams.ErrOut->Write(ErrorText(body));
}

}  // namespace tav::render
