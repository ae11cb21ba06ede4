// The one HTTP request of a format's upload. Every upload goes through here
// so that all share the same rules: the file is streamed from disk with an
// exact length and sent once, never repeated; the credential is the token as
// the password of HTTP Basic unless the format supplies another
// Authorization value; a redirect is never followed with the body; a refusal
// is decoded from the registry's error body into an APIError.
//
//   auto [status, text] = ... pushkit::Send(ctx, {.Target = req.Target, .Method = "PUT",
//                                                  .Path = "/pkg/1.0/pkg.jar", .File = req.Path});
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "format/format.h"
#include "format/transfer.h"
#include "platform/openfile.h"

namespace tav::pushkit {

struct Upload {
  format::PushTarget Target;
  std::string Method;
  std::string Path;  // appended to the repository URL; begins with "/"
  std::string File;
  std::map<std::string, std::string> Headers;
  std::string Prefix;         // sent before the file
  std::string Suffix;         // sent after the file
  std::string Authorization;  // the whole value; empty: the target credential's Basic header
};

struct BodyUpload {
  format::PushTarget Target;
  std::string Method;
  std::string Path;
  std::string Name;                    // the upload's name in messages
  std::unique_ptr<base::Reader> Body;  // read once
  int64_t Length = 0;                  // the exact number of bytes of Body
  std::map<std::string, std::string> Headers;
  std::string Authorization;
};

struct Reply {
  int Status = 0;
  std::string Text;  // at most 4096 bytes of the answer, trimmed
};

struct Opened {
  std::unique_ptr<platform::ReadFile> File;  // closed when destroyed
  int64_t Size = 0;
};

// What a file named for upload may be besides a regular file that is not
// empty.
struct FileRule {
  bool Directory = false;  // a directory too (an OCI image layout)
  bool Empty = false;      // an empty file too (the format's push judges it)
};

// The size of the file at path (links followed), looked at without opening
// it. Usage errors: "cannot read %q: %v" when it cannot be looked at, "%q is
// not a regular file", "%q is empty; there is nothing to upload". A
// directory the rule takes has the size stat gives it.
base::Result<int64_t> CheckFile(const std::string& path, FileRule rule = {});

// Opens a regular, non-empty file. Usage errors: "cannot open %q: %v", and
// CheckFile's "%q is not a regular file" and "%q is empty; there is nothing
// to upload".
base::Result<Opened> OpenRegular(const std::string& path);

base::Result<Reply> Send(const base::Context& ctx, Upload up);
base::Result<Reply> SendBody(const base::Context& ctx, BodyUpload up);

// ---- Multipart bodies (RFC 7578): the format writes its parts' header
// lines; the file goes between Upload::Prefix and Upload::Suffix. ----

// A fresh boundary: 60 lower-case hexadecimal digits from 30 bytes of the
// cryptographic random source.
base::Result<std::string> RandomBoundary();

// One media-type parameter as RFC 2045 and RFC 2231 write it: name=value
// when the value is a token (printable ASCII without space and the
// specials ()<>@,;:\"/[]?=); else name="value" with a backslash before each
// double quote and backslash; and when the value holds a byte below space
// (other than tab) or above "~", the extended form name*=utf-8''%XX...,
// where every byte that is space or below, 127 or above, "*", "'", "%" or a
// special is written as "%" and two upper-case hexadecimal digits.
std::string MediaParameter(const std::string& name, const std::string& value);

// A text field of a form.
struct FormField {
  std::string Name;
  std::string Value;
  friend bool operator==(const FormField&, const FormField&) = default;
};

// The part of a form that carries the file.
struct FormFile {
  std::string Field;        // the part's name
  std::string FileName;     // the file's base name
  std::string ContentType;  // the part's media type
};

// What goes around a file sent as multipart/form-data, and the request's
// Content-Type ("multipart/form-data; boundary=" and the boundary).
struct FormFrame {
  std::string Prefix, Suffix, ContentType;
};

// The frame with the given boundary, every line ended by CR LF. The prefix
// holds a part for each field in order, whose Content-Disposition is
// form-data; name="..." (always quoted, a backslash before each double quote
// and backslash) and whose body is the value unchanged; then the file part's
// delimiter and two header lines: Content-Disposition form-data with the
// parameters filename and name, in that order, as MediaParameter writes them,
// and Content-Type. The suffix is CR LF, the closing delimiter and CR LF.
FormFrame FormFrameWith(const std::string& boundary, const std::vector<FormField>& fields, const FormFile& file);
// The same with a fresh RandomBoundary.
base::Result<FormFrame> NewFormFrame(const std::vector<FormField>& fields, const FormFile& file);

// A reader that gives the prefix, then everything of src, then the suffix.
std::unique_ptr<base::Reader> Framed(std::string prefix, std::unique_ptr<base::Reader> src, std::string suffix);

}  // namespace tav::pushkit
