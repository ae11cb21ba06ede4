/*
 * Tests the upload helpers against temporary files and a local httptest server that records every
 * request. File checks compare exact messages and exit code 2. Send cases inspect the recorded
 * method, headers and body, or the APIError that comes back. The multipart tests compare exact
 * bytes for fixed boundaries and parse a full form back with a separate reader.
 */
#include "format/pushkit/pushkit.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "download/testing.h"
#include "errs/errs.h"
#include "format/transfer.h"
#include "httptest/server.h"
#include "httpx/client.h"
#include "testutil/multipart.h"
#include "testutil/tempdir.h"

namespace tav::pushkit {
namespace {

using httptest::Reply;

// RepoURL ends in /repo, so an upload Path of "/up" reaches the server's "/repo/up" handler. The
// user is tavrin and the password defaults to "tok".
format::PushTarget Target(const httptest::Server& srv, const std::string& password = "tok") {
  format::PushTarget t;
  t.HTTP = download::TestHTTP();
  t.RepoURL = srv.URL() + "/repo";
  t.Credential = {"tavrin", secret::String(password), "basic"};
  return t;
}

TEST(OpenRegular, RefusesWhatCannotBeUploaded) {
  testutil::TempDir dir;
  dir.Write("empty", "");
  std::filesystem::create_directory(dir.Join("d"));
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir.Join("d"), "\"" + dir.Join("d") + "\" is not a regular file"},
      {dir.Join("empty"), "\"" + dir.Join("empty") + "\" is empty; there is nothing to upload"},
      {dir.Join("missing"), "cannot open \"" + dir.Join("missing") + "\": No such file or directory"},
  };
  // Each refusal is a usage error, shown as exit code 2.
  for (const auto& c : cases) {
    auto got = OpenRegular(c.path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(errs::ExitCode(got.error()), 2);
  }
}

// What push checks before it opens anything, as each rule words it: the
// same refusals as OpenRegular's, "cannot read" where stat fails, a
// directory only where a layout is taken and an empty file only where the
// format judges it. Nothing is opened, so a FIFO does not block.
TEST(CheckFile, RefusesWhatTheRuleDoesNotTake) {
  testutil::TempDir dir;
  const std::string file = dir.Write("app-1.0.tgz", "12345");
  const std::string empty = dir.Write("empty", "");
  const std::string layout = dir.Join("layout");
  std::filesystem::create_directory(layout);
  // The link points to a directory. Stat follows it, so under the oci rule it is taken.
  std::filesystem::create_directory_symlink(layout, dir.Join("to-layout"));
  // A FIFO is neither a directory nor a regular file, so it is refused even under the most lenient
  // rule.
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  auto quoted = [](const std::string& p) { return "\"" + p + "\""; };
  // strict takes only non-empty regular files, oci also takes directories and empty files, and
  // lenient also takes empty files.
  const FileRule strict, oci{.Directory = true, .Empty = true}, lenient{.Empty = true};
  struct Case {
    std::string path;
    FileRule rule;
    std::string want;  // the size, or the message
  };
  const std::vector<Case> cases = {
      {file, strict, "5"},
      {file, oci, "5"},
      {empty, strict, quoted(empty) + " is empty; there is nothing to upload"},
      {empty, lenient, "0"},
      {layout, strict, quoted(layout) + " is not a regular file"},
      {layout, lenient, quoted(layout) + " is not a regular file"},
      {dir.Join("to-layout"), oci, ""},
      {dir.Join("fifo"), oci, quoted(dir.Join("fifo")) + " is not a regular file"},
      {dir.Join("missing"), oci, "cannot read " + quoted(dir.Join("missing")) + ": No such file or directory"},
      {file + "/x", strict, "cannot read " + quoted(file + "/x") + ": Not a directory"},
  };
  for (const auto& c : cases) {
    auto got = CheckFile(c.path, c.rule);
    // An empty want only requires success, because a directory's size depends on the file system.
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.path;
      continue;
    }
    // The size or the message is turned into one string, so a single expectation covers both
    // outcomes.
    EXPECT_EQ(got.ok() ? std::to_string(*got) : got.error().Message(), c.want) << c.path;
    if (!got.ok()) {
      EXPECT_EQ(errs::ExitCode(got.error()), 2) << c.path;
    }
  }
}

TEST(Send, StreamsPrefixFileAndSuffixWithAnExactLength) {
  testutil::TempDir dir;
  std::string file(1000, 'f');
  // The bytes cycle through a to z, so a shifted or repeated chunk would change the body.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
  dir.Write("pkg", file);
  httptest::Server srv;
  // The reply starts with 10000 spaces, so the first 4096 bytes that Send keeps trim to nothing.
  srv.On("/repo/up", Reply::Text(std::string(10000, ' ') + "stored" + std::string(10000, 'x')));
  auto r = Send(base::Context(), {.Target = Target(srv),
                                  .Method = "PUT",
                                  .Path = "/up",
                                  .File = dir.Join("pkg"),
                                  .Headers = {{"content-type", "application/x"}},
                                  .Prefix = "HEADER-12345"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Text, "");  // the first 4096 bytes are blank
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "PUT");
  // The 1000 file bytes plus the 12-byte prefix.
  EXPECT_EQ(reqs[0].Header("Content-Length"), "1012");
  EXPECT_EQ(reqs[0].Body, "HEADER-12345" + file);
  // The Basic header built from the test credential, because no Authorization was given.
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic dGF2cmluOnRvaw==");
  // Given in lower case and sent under its canonical name.
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x");
  // The exact length means the body is not sent chunked.
  EXPECT_FALSE(reqs[0].HasHeader("Transfer-Encoding"));
}

TEST(Send, Refusals) {
  testutil::TempDir dir;
  dir.Write("pkg", "data");
  struct Case {
    std::string name;
    Reply reply;
    std::string password;
    std::string want;  // a part of the message
    int status;        // of the APIError; 0: none
  } cases[] = {
      {"envelope", Reply::Of(403, R"({"msgId":"Q","text":"T","errorCode":"E"})"), "tok", "", 403},
      {"not followed", Reply::Redirect(307, "/elsewhere"), "tok",
       "the server answered HTTP 307 to the upload and tav does not follow redirects of an upload", 0},
      {"followed as GET", Reply::Redirect(301, "/other"), "tok",
       "the redirect was followed with GET instead of PUT, so nothing was uploaded", 0},
      // The refusal of the redirected request is reported before the redirect.
      {"followed, then missing", Reply::Redirect(301, "/gone"), "tok", "", 404},
  };
  for (const auto& c : cases) {
    httptest::Server srv;
    srv.On("/repo/up", c.reply);
    // The target of the followed 301 answers 200, so that case fails on the method alone.
    srv.On("/other", Reply::Text("ok"));
    auto r = Send(base::Context(),
                  {.Target = Target(srv, c.password), .Method = "PUT", .Path = "/up", .File = dir.Join("pkg")});
    ASSERT_FALSE(r.ok()) << c.name;
    if (!c.want.empty()) {
      EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    }
    // A status of 0 means no APIError is expected, and only the message is checked.
    if (c.status != 0) {
      auto api = errs::AsAPIError(r.error());
      ASSERT_NE(api, nullptr) << c.name;
      EXPECT_EQ(api->Status, c.status);
      if (c.status == 403) {
        EXPECT_EQ(api->Code, "Q");
        EXPECT_EQ(api->Detail, "T");
        EXPECT_EQ(api->TraceID, "E");
      }
    }
  }
}

}  // namespace
}  // namespace tav::pushkit

TEST(Multipart, MediaParameterWritesTokensQuotedAndExtendedForms) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"chart-1.2.3.tgz", "filename=chart-1.2.3.tgz"},
      {"my chart.tgz", "filename=\"my chart.tgz\""},
      {"a\"b\\c.tgz", "filename=\"a\\\"b\\\\c.tgz\""},
      {"", "filename=\"\""},
      {"tab\there", "filename=\"tab\there\""},
      {"caf\xc3\xa9 1%*'.tgz", "filename*=utf-8''caf%C3%A9%201%25%2A%27.tgz"},
      {"x\x01(y).tgz", "filename*=utf-8''x%01%28y%29.tgz"},
  };
  // Cases cover a plain token, a space, quote and backslash escaping, an empty value, tab quoting,
  // UTF-8 with escaped specials, and a control byte.
  for (const auto& c : cases) EXPECT_EQ(tav::pushkit::MediaParameter("filename", c.value), c.want) << c.value;
}

TEST(Multipart, BoundariesAreFreshHex) {
  auto a = tav::pushkit::RandomBoundary();
  auto b = tav::pushkit::RandomBoundary();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 60u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls giving the same value would mean the boundary is not random.
  EXPECT_NE(*a, *b);
}

namespace tav::pushkit {
namespace {

// The frame of a form that holds only the file, byte for byte.
TEST(FormFrame, OnePartGoldenBytes) {
  // A fixed boundary makes the frame bytes predictable.
  const std::string b(60, 'a');
  struct Case {
    FormFile file;
    std::string disposition;
  } cases[] = {
      {{"chart", "mychart-0.1.0.tgz", "application/gzip"}, "filename=mychart-0.1.0.tgz; name=chart"},
      {{"chart", "my chart.tgz", "application/gzip"}, "filename=\"my chart.tgz\"; name=chart"},
      {{"package", "a\"b\\c.nupkg", "application/octet-stream"}, "filename=\"a\\\"b\\\\c.nupkg\"; name=package"},
      {{"package", "a;b=c.nupkg", "application/octet-stream"}, "filename=\"a;b=c.nupkg\"; name=package"},
      {{"package", "日本 1.nupkg", "application/octet-stream"},
       "filename*=utf-8''%E6%97%A5%E6%9C%AC%201.nupkg; name=package"},
      {{"chart", "a\rb.tgz", "application/gzip"}, "filename*=utf-8''a%0Db.tgz; name=chart"},
      {{"my part", "x", "text/plain"}, "filename=x; name=\"my part\""},
  };
  for (const Case& c : cases) {
    // With no fields, the prefix holds only the file part.
    FormFrame f = FormFrameWith(b, {}, c.file);
    EXPECT_EQ(f.Prefix, "--" + b + "\r\nContent-Disposition: form-data; " + c.disposition +
                            "\r\nContent-Type: " + c.file.ContentType + "\r\n\r\n")
        << c.file.FileName;
    EXPECT_EQ(f.Suffix, "\r\n--" + b + "--\r\n");
    EXPECT_EQ(f.ContentType, "multipart/form-data; boundary=" + b);
  }
}

// Fields and file read back by a reader written apart from the writer; a file
// that looks like a delimiter stays the file's.
TEST(FormFrame, FieldsThenTheFileReadBack) {
  // Fields include CR LF inside a value, a repeated name, an empty value and a quote in a name,
  // all of which must survive the round trip in order.
  std::vector<FormField> fields = {{"name", "demo"},     {"description", "line 1\r\nline 2\n"},
                                   {"classifiers", "a"}, {"classifiers", "b"},
                                   {"empty", ""},        {"we\"ird", "v"}};
  const std::string b(60, '7');
  FormFrame f = FormFrameWith(b, fields, {"content", "demo 1.0.tar.gz", "application/octet-stream"});
  EXPECT_NE(f.Prefix.find("\r\nContent-Disposition: form-data; name=\"we\\\"ird\"\r\n\r\nv\r\n"), std::string::npos);
  // The explicit length of 24 keeps the NUL byte. The leading CR LF and the dash line look like
  // framing, but they must stay in the file part.
  const std::string file("\r\n--not the boundary\r\n\x00\xff", 24);
  auto parts = testutil::ParseMultipart(f.Prefix + file + f.Suffix, b);
  ASSERT_EQ(parts.size(), fields.size() + 1);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(parts[i].name, fields[i].Name);
    EXPECT_EQ(parts[i].value, fields[i].Value);
    EXPECT_EQ(parts[i].filename, "");
  }
  EXPECT_EQ(parts.back().name, "content");
  EXPECT_EQ(parts.back().filename, "demo 1.0.tar.gz");
  EXPECT_EQ(parts.back().type, "application/octet-stream");
  EXPECT_EQ(parts.back().value, file);
}

TEST(FormFrame, EachFrameHasAFreshBoundary) {
  auto one = NewFormFrame({}, {"package", "p.nupkg", "application/octet-stream"});
  auto two = NewFormFrame({}, {"package", "p.nupkg", "application/octet-stream"});
  ASSERT_TRUE(one.ok() && two.ok());
  std::string boundary = one->ContentType.substr(std::string("multipart/form-data; boundary=").size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  // 62 is the two dashes plus the 60-digit boundary.
  EXPECT_EQ(one->Prefix.substr(0, 62), "--" + boundary);
  EXPECT_NE(one->ContentType, two->ContentType);
}

}  // namespace
}  // namespace tav::pushkit
