/*
 * Checks BrowserPage on a real filesystem. The page it writes for an address must sit in a private
 * directory under the runtime directory, carry the address HTML-escaped in a refresh tag and a
 * link with no script, and vanish with its directory when the page is destroyed. A runtime
 * directory that others may write, or one that is relative or unset, must send the page under
 * TMPDIR instead.
 */
#include "platform/browser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "testutil/tempdir.h"

namespace tav::platform {
namespace {

using ::testing::HasSubstr;

// Returns 0 when stat fails, so a mode of 0 in these tests means the path is gone.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets (or unsets) one variable for the life of the guard.
class EnvGuard {
 public:
  // Only the name pointer is stored, so the string must stay valid until the guard is destroyed.
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is saved before it changes, so the destructor restores it, or unsets the
    // variable when it was unset before.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(BrowserPage, IsPrivateLeadsToTheAddressAndGoesAway) {
  testutil::TempDir runtime;
  ASSERT_EQ(chmod(runtime.path().c_str(), 0700), 0);
  EnvGuard env("XDG_RUNTIME_DIR", runtime.path());
  // The address holds &, a double quote, < > and a single quote, each of which must come out
  // escaped in the page; the expected text below spells out each replacement.
  const std::string url = "https://panel.example/cli/auth?name=tav&state=0123abcd&redirect_uri=x%3A\"<q>'";
  std::string path, dir;
  {
    auto page = BrowserPage::Create(url);
    ASSERT_TRUE(page.ok()) << page.error().Message();
    path = (*page)->Path();
    dir = (*page)->Dir();
    EXPECT_EQ(dir.rfind(runtime.path() + "/", 0), 0u) << dir;
    EXPECT_EQ(path.rfind(dir + "/", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 5), ".html");  // opened as a web page, by its name
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ModeOf(dir), 0700u);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string escaped =
        "https://panel.example/cli/auth?name=tav&amp;state=0123abcd&amp;redirect_uri=x%3A&#34;&lt;q&gt;&#39;";
    EXPECT_THAT(text.str(), HasSubstr("<meta http-equiv=\"refresh\" content=\"0;url=" + escaped + "\">\n"));
    EXPECT_THAT(text.str(), HasSubstr("<a href=\"" + escaped + "\">"));
    EXPECT_EQ(text.str().find("<script"), std::string::npos);
  }
  // Once the page leaves its scope, both the file and its directory must be gone.
  EXPECT_EQ(ModeOf(path), 0u);
  EXPECT_EQ(ModeOf(dir), 0u);
}

TEST(BrowserPage, StaysOutOfARuntimeDirectoryOthersMayWrite) {
  testutil::TempDir runtime, tmp;
  EnvGuard tmpdir("TMPDIR", tmp.path());
  struct Case {
    std::string name;
    std::optional<std::string> runtime;
    mode_t mode;
    std::string want_under;
  };
  // Only an absolute runtime directory that neither group nor others can write (0700) is used;
  // 0770, 0703, a relative value or no value all fall back to TMPDIR.
  const Case cases[] = {
      {"private runtime directory", runtime.path(), 0700, runtime.path()},
      {"group may write", runtime.path(), 0770, tmp.path()},
      {"others may write", runtime.path(), 0703, tmp.path()},
      {"a relative runtime directory", std::string("run"), 0700, tmp.path()},
      {"no runtime directory", std::nullopt, 0700, tmp.path()},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(runtime.path().c_str(), c.mode), 0);
    EnvGuard env("XDG_RUNTIME_DIR", c.runtime);
    auto page = BrowserPage::Create("https://panel.example/");
    ASSERT_TRUE(page.ok()) << c.name << ": " << page.error().Message();
    EXPECT_EQ((*page)->Dir().rfind(c.want_under + "/", 0), 0u) << c.name << ": " << (*page)->Dir();
    EXPECT_EQ(ModeOf((*page)->Dir()), 0700u) << c.name;
  }
  // Leaves the runtime directory at 0700 whatever mode the case table ends with.
  ASSERT_EQ(chmod(runtime.path().c_str(), 0700), 0);
}

}  // namespace
}  // namespace tav::platform
