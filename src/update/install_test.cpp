/*
 * Exercises the installer's verification and staging steps in isolation: VerifyChecksum against
 * checksums text held in memory, VerifySignature over a table of channels, cosign presence,
 * --require-signature, test keys and exit codes, Download's hashing, exclusive creation, size cap
 * and failures, and CheckInstalled's reading of the new program's version output. The signature
 * tests build an Updater over a FakeDoer that serves HTTP replies by URL, with LookPath, Run and
 * Getenv replaced by lambdas. Run records every cosign call into runs_, and Out is a StringWriter,
 * so each row can check the exact arguments and what reached the user.
 */
#include "update/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/context.h"
#include "base/strings.h"
#include "testutil/tempdir.h"
#include "update/fakes_test.h"
#include "update/stage.h"

namespace tav::update {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Shared by the checksum cases and the Download test, which serves the same body and must get back
// exactly this lowercase hex string.
const std::string kDigest = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";  // "hello\n"

// The three accepted lines show that a CRLF ending is accepted, a "*" marker before the name is
// accepted, and an uppercase digest in the file matches the lowercase one given.
TEST(VerifyChecksum, FindsExactlyOneLine) {
  const std::string name = "tavrin-cli_1.0.0_linux_amd64.tar.gz";
  EXPECT_FALSE(VerifyChecksum(kDigest + "  " + name + "\r\n", name, kDigest));
  EXPECT_FALSE(VerifyChecksum(kDigest + " *" + name + "\n", name, kDigest));
  EXPECT_FALSE(VerifyChecksum(base::ToUpper(kDigest) + "  " + name, name, kDigest));
  struct Case {
    std::string text, want;
  };
  // Every failing case must give a VerificationError with this exact message. A name followed by
  // extra text counts as zero lines for the name, not as a malformed one. A single-space separator
  // still counts as a line, so two lines are refused even though both digests agree. A
  // 63-character digest is malformed, and a well-formed but different digest reports the expected
  // value first and then the one computed.
  for (const auto& c : std::vector<Case>{
           {"", "checksums.txt has 0 lines for " + name + ", expected exactly 1; nothing was installed"},
           {kDigest + "  " + name + " extra\n",
            "checksums.txt has 0 lines for " + name + ", expected exactly 1; nothing was installed"},
           {kDigest + "  " + name + "\n" + kDigest + " " + name + "\n",
            "checksums.txt has 2 lines for " + name + ", expected exactly 1; nothing was installed"},
           {kDigest.substr(1) + "  " + name,
            "checksums.txt has a malformed checksum for " + name + "; nothing was installed"},
           {std::string(64, 'a') + "  " + name, "the SHA-256 of " + name + " does not match checksums.txt (expected " +
                                                    std::string(64, 'a') + ", got " + kDigest +
                                                    "); nothing was installed"},
       }) {
    base::Error err = VerifyChecksum(c.text, name, kDigest);
    // The expected message is attached so that a case which wrongly passes names what it should
    // have produced.
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(base::IsKind<VerificationError>(err));
  }
}

// Make gives each row an Updater whose LookPath finds cosign only when asked to. Its Run records
// the program path and then its arguments, always prints "cosign says no", and fails only when
// exit_code is non-zero. Its Getenv answers only TAVRIN_UPDATE_COSIGN_KEY.
class Signature : public ::testing::Test {
 protected:
  Updater Make(const std::string& base, bool cosign, bool require, int exit_code, std::string key = {}) {
    auto source = NewSource(base, doer_);
    EXPECT_TRUE(source.ok());
    // The aggregate order follows Updater's fields: Source, OS, LookPath, Run, Getenv,
    // RequireSignature, Out. The three nulls are replaced just below.
    Updater u{*source, "linux", nullptr, nullptr, nullptr, require, out_};
    u.LookPath = [cosign](const std::string& name) -> base::Result<std::string> {
      if (cosign && name == "cosign") return std::string("/opt/bin/cosign");
      return base::Error::New("not found");
    };
    u.Run = [this, exit_code](const base::Context&, const std::string& path, const std::vector<std::string>& args) {
      runs_.push_back(path);
      runs_.insert(runs_.end(), args.begin(), args.end());
      // The output is given even on success, so the table can check that it reaches Out only when
      // cosign fails.
      return RunResult{"cosign says no\n", exit_code ? base::Error::New("exit status 1") : base::Error()};
    };
    u.Getenv = [key](const std::string& k) { return k == "TAVRIN_UPDATE_COSIGN_KEY" ? key : std::string(); };
    return u;
  }
  // Only the bundle URL is routed in DecisionTable. The checksums file is passed to
  // VerifySignature as a local path.
  Release Rel(const std::string& base) {
    return Release{"1.0.0", "a.tar.gz", base + "/a.tar.gz", base + "/sums.txt", base + "/sums.txt.sigstore.json"};
  }
  // Shared by every Updater that Make builds, so a route added in a test applies to each Source
  // made from it.
  std::shared_ptr<testing::FakeDoer> doer_ = std::make_shared<testing::FakeDoer>();
  std::shared_ptr<base::StringWriter> out_ = std::make_shared<base::StringWriter>();
  std::vector<std::string> runs_;
  testutil::TempDir dir_;
};

// The default channel verifies by certificate identity even when a key is set. An own channel with
// a key uses --key with the value trimmed, plus --insecure-ignore-tlog. Without a key it falls
// back to the identity. A failing cosign becomes a VerificationError that names the identity.
TEST_F(Signature, DecisionTable) {
  const std::string def = BuildSettings().DefaultBaseURL;
  const std::string own = "https://mirror.example/tav";
  // The identity is the build's identity prefix followed by the release version.
  const std::string identity = BuildSettings().IdentityPrefix + "1.0.0";
  struct Case {
    std::string name, base;
    bool cosign, require;
    std::string key;
    int exit;
    std::string want;  // the signature text, or the error
    bool fails;
    std::vector<std::string> args;  // after the bundle path; empty: cosign not run
  };
  // Gives each row its own checksums path, so no row finds the bundle file an earlier row left
  // beside it.
  int n = 0;
  for (const auto& c : std::vector<Case>{
           {"no cosign", def, false, false, "", 0, "not verified (cosign is not installed)", false, {}},
           {"no cosign, required",
            def,
            false,
            true,
            "",
            0,
            "--require-signature was given but cosign is not installed (" + BuildSettings().CosignGuideURL +
                "); nothing was installed",
            true,
            {}},
           {"default channel",
            def,
            true,
            false,
            "k.pub",
            0,
            "verified (cosign, " + identity + ")",
            false,
            {"--certificate-identity", identity, "--certificate-oidc-issuer", BuildSettings().OIDCIssuer}},
           {"own channel with a key",
            own,
            true,
            true,
            " k.pub ",
            0,
            "verified (cosign, test key k.pub)",
            false,
            {"--key", "k.pub", "--insecure-ignore-tlog"}},
           {"own channel without a key",
            own,
            true,
            false,
            "",
            0,
            "verified (cosign, " + identity + ")",
            false,
            {"--certificate-identity", identity, "--certificate-oidc-issuer", BuildSettings().OIDCIssuer}},
           {"invalid signature",
            own,
            true,
            false,
            "",
            1,
            "the signature of checksums.txt is not valid for " + identity + "; nothing was installed",
            true,
            {"--certificate-identity", identity, "--certificate-oidc-issuer", BuildSettings().OIDCIssuer}},
       }) {
    runs_.clear();
    // Out is replaced before Make is called, because Make copies out_ into the Updater it builds.
    out_ = std::make_shared<base::StringWriter>();
    // The route is keyed on the normalised base that CheckBaseURL gives, which is also what the
    // Source builds its URLs from.
    std::string base = *CheckBaseURL(c.base);
    doer_->On(base + "/sums.txt.sigstore.json", {200, "{}"});
    Updater u = Make(c.base, c.cosign, c.require, c.exit, c.key);
    std::string sums = dir_.Join("sums-" + std::to_string(++n));
    auto got = u.VerifySignature(base::Context(), sums, Rel(base));
    if (c.fails) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
      EXPECT_TRUE(base::IsKind<VerificationError>(got.error())) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
    if (c.args.empty()) {
      EXPECT_TRUE(runs_.empty()) << c.name;
    } else {
      // The expected call is: cosign's path from LookPath, verify-blob, the bundle beside the
      // checksums file, the row's arguments, and then the checksums file last.
      std::vector<std::string> want = {"/opt/bin/cosign", "verify-blob", "--bundle", sums + ".sigstore.json"};
      want.insert(want.end(), c.args.begin(), c.args.end());
      want.push_back(sums);
      EXPECT_EQ(runs_, want) << c.name;
    }
    std::string out = out_->str();
    // The warning appears only when cosign is missing and not required. When it is required, the
    // error replaces the warning.
    EXPECT_EQ(out.find("Warning: cosign is not installed") != std::string::npos, !c.cosign && !c.require) << c.name;
    EXPECT_EQ(out.find("cosign says no") != std::string::npos, c.exit != 0) << c.name;
  }
}

// The bundle URL has no route, so it comes back as HTTP 404. With cosign present, that becomes a
// download error. Without cosign, VerifySignature still succeeds.
TEST_F(Signature, AMissingBundleFailsOnlyWithCosign) {
  const std::string base = "https://mirror.example/tav";
  auto with = Make(base, true, false, 0).VerifySignature(base::Context(), dir_.Join("s1"), Rel(base));
  ASSERT_FALSE(with.ok());
  EXPECT_THAT(with.error().Message(), HasSubstr("the signature of checksums.txt could not be downloaded: downloading " +
                                                base + "/sums.txt.sigstore.json: not found (HTTP 404)"));
  EXPECT_TRUE(Make(base, false, false, 0).VerifySignature(base::Context(), dir_.Join("s2"), Rel(base)).ok());
}

// The hex digest of the served body is returned. A second download to the same path fails because
// the file is created exclusively. The reply set up with kArchiveCap + 1 fails with the cap and
// the URL in the message.
TEST(Download, HashesAndCapsTheArchive) {
  testutil::TempDir dir;
  auto doer = std::make_shared<testing::FakeDoer>();
  auto source = NewSource("https://rel.example", doer);
  // Only the Source matters to Download. No lookup, runner or writer is set.
  Updater u{*source, "linux", nullptr, nullptr, nullptr, false, nullptr};
  doer->On("https://rel.example/a", {200, "hello\n"});
  auto digest = u.Download(base::Context(), "https://rel.example/a", dir.Join("a"));
  ASSERT_TRUE(digest.ok()) << digest.error().Message();
  EXPECT_EQ(*digest, kDigest);
  // An existing file is never written through.
  EXPECT_FALSE(u.Download(base::Context(), "https://rel.example/a", dir.Join("a")).ok());
  doer->On("https://rel.example/big", {200, "", kArchiveCap + 1});
  auto big = u.Download(base::Context(), "https://rel.example/big", dir.Join("big"));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "https://rel.example/big is larger than 536870912 bytes");
}

// A failed body read and an already-canceled context each give an error of the form "downloading
// <url>: <cause>". Either way, the partly written file stays at the path with mode 0600.
TEST(Download, AFailedCopyNamesTheURLAndLeavesAPrivateFile) {
  testutil::TempDir dir;
  auto doer = std::make_shared<testing::FakeDoer>();
  auto source = NewSource("https://rel.example", doer);
  Updater u{*source, "linux", nullptr, nullptr, nullptr, false, nullptr};
  doer->On("https://rel.example/a", {200, "hello\n", -1, base::Error::New("connection reset")});
  // The context is canceled before use, so its download ends with "context canceled".
  auto [ended, cancel] = base::WithCancel(base::Context());
  cancel();
  struct Case {
    base::Context ctx;
    std::string name, want;
  };
  for (const auto& c : std::vector<Case>{
           {base::Context(), "broken", "downloading https://rel.example/a: connection reset"},
           {ended, "ended", "downloading https://rel.example/a: context canceled"},
       }) {
    auto got = u.Download(c.ctx, "https://rel.example/a", dir.Join(c.name));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want);
    struct stat st {};
    ASSERT_EQ(::stat(dir.Join(c.name).c_str(), &st), 0) << c.name;
    // The mask keeps only the permission bits and drops the file type.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
  }
}

// The new program is run as "version --output json". JSON naming 1.0.0 passes even with extra
// fields or an uppercase key. Another version, or plain text, fails with a message saying the new
// files stay in place.
TEST(CheckInstalled, TheNewProgramMustNameTheVersion) {
  auto source = NewSource("https://rel.example", std::make_shared<testing::FakeDoer>());
  for (const auto& [output, ok] : std::vector<std::pair<std::string, bool>>{
           {R"({"version":"1.0.0","commit":"x"})", true},
           {R"({"VERSION":"1.0.0"})", true},
           {R"({"version":"0.9.0"})", false},
           {"1.0.0", false},
       }) {
    Updater u{*source, "linux", nullptr, nullptr, nullptr, false, nullptr};
    // The init-capture copies the row's output, because a structured binding cannot be captured by
    // name before C++20.
    u.Run = [out = output](const base::Context&, const std::string&, const std::vector<std::string>& args) {
      EXPECT_THAT(args, ElementsAre("version", "--output", "json"));
      return RunResult{out, {}};
    };
    base::Error err = u.CheckInstalled(base::Context(), "/d/tav", "1.0.0");
    // !err is true on success, so it matches the row's expected answer.
    EXPECT_EQ(!err, ok) << output;
    if (err) {
      EXPECT_THAT(err.Message(), HasSubstr("; the new files were left in place"));
    }
  }
}

}  // namespace
}  // namespace tav::update
