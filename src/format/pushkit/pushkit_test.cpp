#include "format/pushkit/pushkit.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "download/testing.h"
#include "errs/errs.h"
#include "format/transfer.h"
#include "httptest/server.h"
#include "httpx/client.h"
#include "testutil/tempdir.h"

namespace tav::pushkit {
namespace {

using httptest::Reply;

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
  for (const auto& c : cases) {
    auto got = OpenRegular(c.path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(errs::ExitCode(got.error()), 2);
  }
}

TEST(Send, StreamsPrefixFileAndSuffixWithAnExactLength) {
  testutil::TempDir dir;
  std::string file(1000, 'f');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
  dir.Write("pkg", file);
  httptest::Server srv;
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
  EXPECT_EQ(reqs[0].Header("Content-Length"), "1012");
  EXPECT_EQ(reqs[0].Body, "HEADER-12345" + file);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic dGF2cmluOnRvaw==");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x");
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
    srv.On("/other", Reply::Text("ok"));
    auto r = Send(base::Context(),
                  {.Target = Target(srv, c.password), .Method = "PUT", .Path = "/up", .File = dir.Join("pkg")});
    ASSERT_FALSE(r.ok()) << c.name;
    if (!c.want.empty()) {
      EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    }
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
  for (const auto& c : cases) EXPECT_EQ(tav::pushkit::MediaParameter("filename", c.value), c.want) << c.value;
}

TEST(Multipart, BoundariesAreFreshHex) {
  auto a = tav::pushkit::RandomBoundary();
  auto b = tav::pushkit::RandomBoundary();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 60u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}
