// The printed form of a failure: a few lines of text on standard error, or,
// with --output json, one JSON object on standard output.
//
//   render::WriteError(*ios, opts.Output, opts.JQ, err);
//   auto body = render::NewErrorBody(err, [&](const std::string& s) { return ios->Redact(s); });
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "errs/errs.h"
#include "iostreams/iostreams.h"

namespace tav::render {

// The content of an error object; every member is always written.
struct ErrorBody {
  int64_t Status = 0;  // the HTTP status of the server's answer; 0 without one
  std::string Code;    // the server's problem code, or the local kind's code
  std::string Title;   // the server's problem title, or the local kind's title
  std::string Detail;  // the whole error message
  std::string TraceID;
  std::string Hint;
  std::vector<errs::FieldError> Errors;  // never null in JSON

  // {"status", "code", "title", "detail", "traceId", "hint", "errors"} in
  // that order, on one line or indented two spaces per level.
  std::string JSON(bool indent = false) const;
};

// {"error": <body>}
struct ErrorEnvelope {
  ErrorBody Error;
  std::string JSON(bool indent = false) const;
};

// The error body of err, every text passed through redact (texts are taken
// as they are when redact is empty).
ErrorBody NewErrorBody(const base::Error& err, const errs::RedactFunc& redact);

// Prints err once: as the JSON envelope on standard output when the output
// form is "json" (output, else "json" when jq is given, else "table"), the
// jq expression not applied; otherwise as text on standard error.
void WriteError(const iostreams::IOStreams& streams, const std::string& output, const std::string& jq,
                const base::Error& err);

// The text form of a body: "Error: ..." with code and trace id, one line per
// invalid field and the hint, control characters replaced by spaces.
std::string ErrorText(const ErrorBody& body);

}  // namespace tav::render
