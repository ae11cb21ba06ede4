#include "render/errors.h"

namespace tav::render {

namespace {

using Json = nlohmann::ordered_json;

std::string Apply(const errs::RedactFunc& redact, const std::string& text) { return redact ? redact(text) : text; }

}  // namespace

Json ErrorBody::ToJSON() const {
  Json errors = Json::array();
  for (const auto& fe : Errors) {
    Json item = Json::object();
    item["field"] = fe.Field;
    item["code"] = fe.Code;
    item["message"] = fe.Message;
    errors.push_back(std::move(item));
  }
  Json j = Json::object();
  j["status"] = Status;
  j["code"] = Code;
  j["title"] = Title;
  j["detail"] = Detail;
  j["traceId"] = TraceID;
  j["hint"] = Hint;
  j["errors"] = std::move(errors);
  return j;
}

Json ErrorEnvelope::ToJSON() const {
  Json j = Json::object();
  j["error"] = Error.ToJSON();
  return j;
}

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
    auto kind = errs::LocalKind(err);
    body.Code = kind.code;
    body.Title = kind.title;
  }
  return body;
}

std::string ErrorText(const ErrorBody& body) {
  using errs::StripControl;
  std::string code = StripControl(body.Code);
  std::string trace = StripControl(body.TraceID);
  std::string out = "Error: " + StripControl(body.Detail);
  std::vector<std::string> parts;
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
  ErrorBody body = NewErrorBody(err, [&redactor](const std::string& s) { return redactor ? redactor->Redact(s) : s; });
  std::string format = !output.empty() ? output : (!jq.empty() ? "json" : "table");
  if (format == "json" && streams.Out) {
    std::string text;
    bool ok = true;
    try {
      text =
          ErrorEnvelope{body}.ToJSON().dump(streams.IsStdoutTTY() ? 2 : -1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception&) {
      ok = false;
    }
    if (ok) {
      // A failure to print the failure has nowhere left to go.
      (void)streams.Out->Write(text + "\n");
      return;
    }
  }
  if (streams.ErrOut) (void)streams.ErrOut->Write(ErrorText(body));
}

}  // namespace tav::render
