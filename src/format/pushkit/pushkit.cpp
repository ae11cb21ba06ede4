/*
 * Sends one upload as a single HTTP request and builds the multipart frames that formats put
 * around a file. Send opens and checks the file, wraps it between an optional prefix and suffix
 * with FramedReader, and adds up the exact body length before passing everything to SendBody.
 * SendBody builds the request, sets Authorization and the extra headers, sends it, and turns the
 * response into a Reply or an error. The multipart helpers only build the prefix, suffix and
 * Content-Type strings that a caller puts into Upload.
 */
#include "format/pushkit/pushkit.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/format.h"
#include "base/io.h"
#include "base/strings.h"
#include "download/fetcher.h"
#include "errs/errs.h"
#include "httpx/client.h"
#include "platform/files.h"
#include "platform/openfile.h"
#include "platform/patherror.h"
#include "platform/random.h"

namespace tav::pushkit {
namespace {

// Caps how many bytes of a successful response body SendBody reads into Reply::Text.
constexpr std::size_t kReplyCap = 4096;

// Reads in three stages: 0 for the prefix, 1 for src, 2 for the suffix. pos_ indexes the prefix
// and later the suffix. It is reset to 0 when the prefix is used up, and stage 1 never touches it,
// so it is still 0 when the suffix starts.
class FramedReader : public base::Reader {
 public:
  FramedReader(std::string prefix, std::unique_ptr<base::Reader> src, std::string suffix)
      : prefix_(std::move(prefix)), src_(std::move(src)), suffix_(std::move(suffix)) {}

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // A zero-byte request returns 0 and leaves the stage unchanged.
    if (n == 0) return std::size_t{0};
    if (stage_ == 0) {
      if (pos_ < prefix_.size()) return Take(prefix_, buf, n);
      stage_ = 1;
      pos_ = 0;
    }
    if (stage_ == 1) {
      // A successful src read is returned as it is, even when short. Only ErrEOF moves on to the
      // suffix; any other error is passed up, and the stage stays at 1.
      auto got = src_->Read(buf, n);
      if (got.ok()) return got;
      if (!base::Is(got.error(), base::ErrEOF)) return got.error();
      stage_ = 2;
    }
    // With an empty suffix, or once it is used up, every later call reports ErrEOF. For example,
    // with prefix "AB" and n=1, the first two calls give 'A' and then 'B', and the third call
    // reads from src.
    if (pos_ < suffix_.size()) return Take(suffix_, buf, n);
    return base::ErrEOF;
  }

 private:
  std::size_t Take(const std::string& s, char* buf, std::size_t n) {
    // Copies no more than what is left of s after pos_, so one call never crosses from one stage
    // into the next.
    std::size_t k = std::min(n, s.size() - pos_);
    std::copy_n(s.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

  std::string prefix_;
  std::unique_ptr<base::Reader> src_;
  std::string suffix_;
  int stage_ = 0;
  std::size_t pos_ = 0;
};

// Why a file named for upload is refused, from what stat or the open file
// tells of it; nothing when the rule takes it.
base::Error refuseFile(const std::string& path, bool regular, bool dir, int64_t size, FileRule rule) {
  // A directory is checked before the regular-file test because it is never regular. When the rule
  // takes it, its size is not checked.
  if (dir && rule.Directory) return {};
  if (!regular) return errs::Usagef("%q is not a regular file", path);
  // Only a regular file reaches this check. A size of zero is refused unless the rule allows empty
  // files.
  if (size == 0 && !rule.Empty) return errs::Usagef("%q is empty; there is nothing to upload", path);
  return {};
}

}  // namespace

std::unique_ptr<base::Reader> Framed(std::string prefix, std::unique_ptr<base::Reader> src, std::string suffix) {
  return std::make_unique<FramedReader>(std::move(prefix), std::move(src), std::move(suffix));
}

// Uses stat only, so a FIFO or device is judged without being opened and cannot block.
base::Result<int64_t> CheckFile(const std::string& path, FileRule rule) {
  auto info = platform::Stat(path);
  if (!info.ok()) return errs::Usagef("cannot read %q: %v", path, platform::ReasonOf(info.error()));
  if (base::Error err = refuseFile(path, info->IsRegular(), info->IsDir(), info->Size, rule)) return err;
  return info->Size;
}

base::Result<Opened> OpenRegular(const std::string& path) {
  auto f = platform::OpenRead(path);
  if (!f.ok()) return errs::Usagef("cannot open %q: %v", path, platform::ReasonOf(f.error()));
  // Judges the file that is actually open, with dir false and the default rule. Here any
  // directory, special file or empty file is refused.
  if (base::Error err = refuseFile(path, f->Regular(), false, f->Size(), {})) return err;
  Opened o;
  o.Size = f->Size();
  // Moved to the heap so that Send can hand the open file to the body as a unique_ptr.
  o.File = std::make_unique<platform::ReadFile>(std::move(*f));
  return o;
}

base::Result<Reply> Send(const base::Context& ctx, Upload up) {
  auto opened = OpenRegular(up.File);
  if (!opened.ok()) return opened.error();
  BodyUpload b;
  b.Target = std::move(up.Target);
  b.Method = std::move(up.Method);
  b.Path = std::move(up.Path);
  // The path is copied rather than moved, because it only names the upload in error messages.
  b.Name = up.File;
  // The Content-Length is the file size taken at open plus both frame strings. For example, a
  // 1000-byte file with the 12-byte prefix "HEADER-12345" gives 1012.
  b.Length = opened->Size + static_cast<int64_t>(up.Prefix.size() + up.Suffix.size());
  // The file is wrapped only when there is something to put around it.
  if (!up.Prefix.empty() || !up.Suffix.empty()) {
    b.Body = Framed(std::move(up.Prefix), std::move(opened->File), std::move(up.Suffix));
  } else {
    b.Body = std::move(opened->File);
  }
  b.Headers = std::move(up.Headers);
  b.Authorization = std::move(up.Authorization);
  return SendBody(ctx, std::move(b));
}

base::Result<Reply> SendBody(const base::Context& ctx, BodyUpload up) {
  if (!up.Target.HTTP) return base::Errorf("push has no HTTP client (internal error)");
  // The body is built from a reader that is used once and from the exact length, so the request
  // declares a Content-Length (the tests check that there is no Transfer-Encoding).
  auto body = httpx::RequestBody::Once(std::move(up.Body), up.Length);
  auto req = httpx::NewRequest(up.Method, up.Target.RepoURL + up.Path, std::move(body));
  if (!req.ok()) return base::Errorf("building the upload request: %w", req.error());
  // An explicit Authorization value wins. Otherwise the target credential's Basic header is used.
  req->Header.Set("Authorization", !up.Authorization.empty() ? up.Authorization : up.Target.Credential.BasicHeader());
  // Extra headers are set after Authorization, using canonical names, so a lower-case
  // "content-type" lands as Content-Type.
  for (const auto& [name, value] : up.Headers) req->Header.Set(httpx::CanonicalHeaderKey(name), value);
  auto resp = up.Target.HTTP->Do(ctx, std::move(*req));
  if (!resp.ok()) return base::Errorf("uploading %s: %w", up.Name, resp.error());
  // Checked before the method test, so a refusal from a redirected request (such as a 404 after a
  // 301) is reported as an APIError rather than as a redirect.
  if (resp->StatusCode >= 400) {
    return errs::ProtocolDenied(download::DecodeFailure(*up.Target.HTTP, *resp), !up.Target.Credential.IsZero());
  }
  // A differing method means the client followed a redirect and changed the method, for example
  // turning a PUT into a GET after a 301. The body then never reached the server.
  if (resp->Request.Method != up.Method) {
    std::string got = resp->Request.Method;
    resp->Close();
    return base::Errorf(
        "the server redirected the upload and the redirect was followed with %s instead of %s, so nothing was "
        "uploaded; check the registry URL of the profile (http instead of https, or a missing path)",
        got, up.Method);
  }
  // Any other status outside 2xx is refused, such as a 307 that the client did not follow.
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    int status = resp->StatusCode;
    resp->Close();
    return base::Errorf(
        "the server answered HTTP %d to the upload and tav does not follow redirects of an upload, so nothing was "
        "uploaded; check the registry URL of the profile",
        status);
  }
  Reply r;
  r.Status = resp->StatusCode;
  // A failed read leaves Text empty without failing the upload. Trimming happens after the cap, so
  // a reply whose first 4096 bytes are blank gives "".
  auto text = base::ReadPrefix(*resp->Body, kReplyCap);
  if (text.ok()) r.Text = base::TrimSpace(*text);
  resp->Close();
  return r;
}

base::Result<std::string> RandomBoundary() {
  // 30 random bytes encode to 60 hexadecimal digits.
  auto rnd = platform::RandomBytes(30);
  if (!rnd.ok()) return base::Errorf("no random bytes for a boundary: %w", rnd.error());
  return base::Hex(*rnd);
}

namespace {

bool IsSpecial(unsigned char c) {
  // The RFC 2045 tspecials. Any of them rules out the plain token form.
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // A token is non-empty and has no control byte, space, DEL, non-ASCII byte or special
    // character.
    if (c <= ' ' || c >= 0x7f || IsSpecial(c)) return false;
  }
  return true;
}

// A quoted string: a backslash before each double quote and backslash.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string MediaParameter(const std::string& name, const std::string& value) {
  bool extended = false;
  for (unsigned char c : value) {
    // Any control byte other than tab, DEL or any non-ASCII byte forces the extended form. A tab
    // alone only forces quoting.
    if ((c < ' ' && c != '\t') || c > '~') extended = true;
  }
  if (extended) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out = name + "*=utf-8''";
    for (unsigned char c : value) {
      // Escapes a wider set than the one that triggers this form. For example, "café 1%*'.tgz"
      // becomes caf%C3%A9%201%25%2A%27.tgz: byte 0xC3 gives kDigits[12] then kDigits[3].
      if (c <= ' ' || c >= 0x7f || c == '*' || c == '\'' || c == '%' || IsSpecial(c)) {
        out += '%';
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  }
  // An empty value is not a token, so it comes out as name="".
  return name + "=" + (IsToken(value) ? value : Quoted(value));
}

FormFrame FormFrameWith(const std::string& boundary, const std::vector<FormField>& fields, const FormFile& file) {
  // Every part, the file part included, opens with this line. The CR LF that ends the previous
  // part's body is written before it.
  const std::string delimiter = "--" + boundary + "\r\n";
  FormFrame f;
  for (const FormField& field : fields) {
    // Field names are always quoted, even when they are tokens. Values are written byte for byte.
    f.Prefix +=
        delimiter + "Content-Disposition: form-data; name=" + Quoted(field.Name) + "\r\n\r\n" + field.Value + "\r\n";
  }
  f.Prefix += delimiter + "Content-Disposition: form-data; " + MediaParameter("filename", file.FileName) + "; " +
              MediaParameter("name", file.Field) + "\r\nContent-Type: " + file.ContentType + "\r\n\r\n";
  // The leading CR LF ends the file's body, so the file bytes themselves are never changed.
  f.Suffix = "\r\n--" + boundary + "--\r\n";
  f.ContentType = "multipart/form-data; boundary=" + boundary;
  return f;
}

base::Result<FormFrame> NewFormFrame(const std::vector<FormField>& fields, const FormFile& file) {
  // A boundary failure is passed up, and no frame is built.
  auto boundary = RandomBoundary();
  if (!boundary.ok()) return boundary.error();
  return FormFrameWith(*boundary, fields, file);
}

}  // namespace tav::pushkit
