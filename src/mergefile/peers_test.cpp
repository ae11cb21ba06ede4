// The edits proven against the programs that read these files: Python's
// configparser and twine (.pypirc), npm (.npmrc), cargo (.cargo/config.toml),
// Maven and xmllint (settings.xml), Ruby's YAML (.gem/credentials), and GNU
// patch applying our unified diff.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "base/io.h"
#include "base/strings.h"
#include "httptest/server.h"
#include "iostreams/iostreams.h"
#include "mergefile/diff.h"
#include "mergefile/engine.h"
#include "testutil/peer.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace tav::mergefile {
namespace {

namespace fs = std::filesystem;

// The full path of a program on PATH, or empty.
std::string FindTool(const std::string& name) {
  // Falls back to "/usr/bin:/bin" when PATH is unset and skips empty entries. The first executable
  // match wins.
  const char* path = std::getenv("PATH");
  for (const std::string& dir : base::Split(path ? path : "/usr/bin:/bin", ":")) {
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Declares var in the test's own scope and, when the tool is not found, streams its name into
// TAV_PEER_MISSING.
#define REQUIRE_TOOL(var, name)     \
  std::string var = FindTool(name); \
  if (var.empty()) TAV_PEER_MISSING() << name << " is not installed (run scripts/install-deps.sh --test)"

// Reads in binary mode so that CR bytes and a missing final newline are compared exactly.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& p, const std::string& content) {
  // Parent directories are made first, so nested paths such as home/.pypirc work in a fresh
  // temporary directory.
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Standard padded base64. Each three bytes become four characters. For "__token__:pypi-tok-1" (20
// bytes), six full groups give 24 characters and the 2 leftover bytes add 3 more plus "=", for 28
// in all.
std::string Base64(std::string_view in) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlpha[(v >> k) & 63];
  }
  // One leftover byte yields two characters and "=="; two leftover bytes yield three characters
  // and "=".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Edits a file as a setup does, with --yes.
void Edit(const std::string& path, const std::string& format, const std::vector<Mutation>& muts) {
  // Output and error output go to string writers, so an edit prints nothing during the test.
  Streams s;
  s.Out = std::make_shared<base::StringWriter>();
  s.ErrOut = std::make_shared<base::StringWriter>();
  s.In = iostreams::IOStreams::Test().ios->In;
  auto [res, err] = Apply(base::Context::Background(), s, false, false, true, path, format, muts);
  ASSERT_FALSE(err) << err.Message();
  // After a successful run the file was either written or needed no change.
  ASSERT_TRUE(res.Written || !res.Changed);
}

testutil::RunResult RunTool(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
                            std::string cwd = {}, std::string stdin_data = {}) {
  testutil::RunOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.cwd = std::move(cwd);
  o.stdin_data = std::move(stdin_data);
  // 180000 ms, three minutes, per tool run.
  o.timeout = std::chrono::milliseconds(180000);
  return testutil::Run(o);
}

// Gives the header of the first request that carries Authorization, or empty when none does.
std::string AuthOf(const std::vector<httptest::Recorded>& reqs) {
  for (const auto& r : reqs) {
    if (r.HasHeader("Authorization")) return r.Header("Authorization");
  }
  return {};
}

TEST(PeersTest, ConfigParserAndTwineReadThePypirc) {
  REQUIRE_TOOL(python, "python3");
  testutil::TempDir dir;
  std::string pypirc = dir.Join("home/.pypirc");
  WriteFile(pypirc,
            "[distutils]\n"
            "index-servers =\n"
            "    pypi\n"
            "\n"
            "[pypi]\n"
            "username = __token__\n"
            "# kept\n");
  httptest::Server srv;
  srv.Fallback([](const httptest::Recorded&) { return httptest::Reply::Text("ok\n"); });
  std::string repo = srv.URL() + "/legacy/";
  // The append adds to the existing index-servers list, while the sets create a new section.
  Edit(pypirc, "ini",
       {Append({Node("distutils"), Node("index-servers")}, "tavrin"), Set({Node("tavrin"), Node("repository")}, repo),
        Set({Node("tavrin"), Node("username")}, "__token__"), Set({Node("tavrin"), Node("password")}, "pypi-tok-1")});
  // The new list item takes the indentation of "pypi" on its own line. The new section goes at the
  // end after a blank line, and the "# kept" comment survives.
  EXPECT_EQ(ReadFile(pypirc),
            "[distutils]\nindex-servers =\n    pypi\n    tavrin\n\n[pypi]\nusername = __token__\n# kept\n\n[tavrin]\n"
            "repository = " +
                repo + "\nusername = __token__\npassword = pypi-tok-1\n");

  auto cp = RunTool({python, "-c",
                     "import configparser, sys\n"
                     "c = configparser.ConfigParser()\n"
                     "c.read(sys.argv[1])\n"
                     "print(c['distutils']['index-servers'].split())\n"
                     "print(c['tavrin']['repository'], c['tavrin']['username'], c['tavrin']['password'])\n",
                     pypirc});
  ASSERT_EQ(cp.exit_code, 0) << cp.err;
  // split() proves configparser sees the continuation lines as two list items.
  EXPECT_EQ(cp.out, "['pypi', 'tavrin']\n" + repo + " __token__ pypi-tok-1\n");

  std::string twine = FindTool("twine");
  if (twine.empty()) TAV_PEER_MISSING() << "twine is not installed (run scripts/install-deps.sh --test)";
  // A wheel made by hand (zip, dist-info, RECORD).
  auto wheel =
      RunTool({"/usr/bin/python3", "-c",
               "import base64, hashlib, sys, zipfile, os\n"
               "name, ver = 'peer_tiny', '1.0.0'; di = f'{name}-{ver}.dist-info'\n"
               "files = {f'{name}/__init__.py': b'VALUE = 42\\n',\n"
               " f'{di}/METADATA': f'Metadata-Version: 2.1\\nName: peer-tiny\\nVersion: {ver}\\n'.encode(),\n"
               " f'{di}/WHEEL': b'Wheel-Version: 1.0\\nGenerator: hand\\nRoot-Is-Purelib: true\\nTag: "
               "py3-none-any\\n'}\n"
               "rec = ''.join(f'{p},sha256={base64.urlsafe_b64encode(hashlib.sha256(d).digest()).rstrip(b\"=\")"
               ".decode()},{len(d)}\\n' for p, d in files.items())\n"
               "files[f'{di}/RECORD'] = (rec + f'{di}/RECORD,,\\n').encode()\n"
               "out = os.path.join(sys.argv[1], f'{name}-{ver}-py3-none-any.whl')\n"
               "with zipfile.ZipFile(out, 'w') as z:\n"
               "    for p, d in files.items(): z.writestr(zipfile.ZipInfo(p, (1980, 1, 1, 0, 0, 0)), d)\n"
               "print(out)\n",
               dir.path()});
  ASSERT_EQ(wheel.exit_code, 0) << wheel.err;
  // HOME points twine at the edited .pypirc, and -r tavrin selects the new section. The null
  // keyring backend keeps twine from asking a keyring for the password.
  auto up = RunTool({twine, "upload", "--non-interactive", "--disable-progress-bar", "-r", "tavrin",
                     std::string(base::TrimSpace(wheel.out))},
                    {{"HOME", dir.Join("home")}, {"PYTHON_KEYRING_BACKEND", "keyring.backends.null.Keyring"}});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  auto reqs = srv.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Path(), "/legacy/");
  // Twine must send the new section's username and password as Basic credentials.
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic " + Base64("__token__:pypi-tok-1"));
}

TEST(PeersTest, NpmReadsTheNpmrc) {
  REQUIRE_TOOL(npm, "npm");
  testutil::TempDir dir;
  httptest::Server srv;
  srv.On("/-/whoami", httptest::Reply::Text("{\"username\":\"alice\"}").With("Content-Type", "application/json"));
  std::string npmrc = dir.Join("home/.npmrc");
  WriteFile(npmrc, "; my settings\nfund = false\nregistry = https://registry.npmjs.org/\n");
  std::string reg = srv.URL() + "/";
  // The token key names this server's host and port, so npm sends the token only with requests to
  // it.
  std::string token_key = "//127.0.0.1:" + std::to_string(srv.Port()) + "/:_authToken";
  Edit(npmrc, "npmrc", {Set({Node("registry")}, reg), Set({Node(token_key)}, "npm-tok-123456")});
  // The comment line and "fund = false" are untouched, the registry line keeps its " = " spacing,
  // and the token becomes a new line without spaces.
  EXPECT_EQ(ReadFile(npmrc), "; my settings\nfund = false\nregistry = " + reg + "\n" + token_key + "=npm-tok-123456\n");
  // NPM_CONFIG_USERCONFIG makes npm read the edited file, and the cache stays inside the temporary
  // directory.
  std::map<std::string, std::string> env = {{"HOME", dir.Join("home")},
                                            {"NPM_CONFIG_USERCONFIG", npmrc},
                                            {"NPM_CONFIG_CACHE", dir.Join("cache")},
                                            {"NPM_CONFIG_UPDATE_NOTIFIER", "false"}};
  auto get = RunTool({npm, "config", "get", "registry"}, env, dir.path());
  ASSERT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(get.out, reg + "\n");
  auto who = RunTool({npm, "whoami"}, env, dir.path());
  ASSERT_EQ(who.exit_code, 0) << who.out << who.err;
  EXPECT_EQ(who.out, "alice\n");
  // npm must send the token from the file as a Bearer header.
  EXPECT_EQ(AuthOf(srv.Requests()), "Bearer npm-tok-123456");
}

TEST(PeersTest, CargoReadsTheConfigToml) {
  REQUIRE_TOOL(cargo, "cargo");
  testutil::TempDir dir;
  httptest::Server srv;
  std::string url = srv.URL();
  // The sparse index's config.json points downloads and the API back at this server.
  srv.On("/index/config.json", httptest::Reply::Text("{\"dl\":\"" + url +
                                                     "/crates/{crate}/{crate}-{version}.crate\","
                                                     "\"api\":\"" +
                                                     url + "\"}"));
  // "pe/er/peertiny" is the sparse index location of an eight-letter crate name. The entry carries
  // a placeholder checksum, since only resolution is exercised.
  srv.On("/index/pe/er/peertiny",
         httptest::Reply::Text("{\"name\":\"peertiny\",\"vers\":\"1.0.0\",\"deps\":[],\"cksum\":\"" +
                               std::string(64, 'a') + "\",\"features\":{},\"yanked\":false}\n"));
  std::string consumer = dir.Join("consumer");
  WriteFile(consumer + "/Cargo.toml",
            "[package]\nname = \"consumer\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[dependencies]\n"
            "peertiny = { version = \"1.0.0\", registry = \"tavrin\" }\n");
  WriteFile(consumer + "/src/main.rs", "fn main() {}\n");
  std::string config = consumer + "/.cargo/config.toml";
  WriteFile(config, "# build settings\n[build]\njobs = 2 # two cores\n\n[net]\nretry = 0\n");
  Edit(config, "toml",
       {Set({Node("registries"), Node("tavrin"), Node("index")}, "sparse+" + url + "/index/"),
        Set({Node("registries"), Node("tavrin"), Node("credential-provider")}, "cargo:token")});
  // The nested path becomes one [registries.tavrin] table at the end, after a blank line. The
  // existing comments and values stay as written.
  EXPECT_EQ(ReadFile(config),
            "# build settings\n[build]\njobs = 2 # two cores\n\n[net]\nretry = 0\n\n"
            "[registries.tavrin]\nindex = \"sparse+" +
                url + "/index/\"\ncredential-provider = \"cargo:token\"\n");
  std::map<std::string, std::string> env = {{"HOME", dir.Join("home")}, {"CARGO_HOME", dir.Join("cargo-home")}};
  // RUSTUP_HOME is carried over so the toolchain is still found after HOME is replaced.
  const char* rustup = std::getenv("RUSTUP_HOME");
  const char* home = std::getenv("HOME");
  if (rustup != nullptr) {
    env["RUSTUP_HOME"] = rustup;
  } else if (home != nullptr) {
    env["RUSTUP_HOME"] = std::string(home) + "/.rustup";
  }
  auto lock = RunTool({cargo, "generate-lockfile"}, env, consumer);
  ASSERT_EQ(lock.exit_code, 0) << lock.err;
  // The lock records the sparse source, and the request check below proves cargo read the index
  // entry from this server.
  EXPECT_NE(ReadFile(consumer + "/Cargo.lock").find("source = \"sparse+" + url + "/index/\""), std::string::npos);
  bool asked = false;
  for (const auto& r : srv.Requests()) asked = asked || r.Path() == "/index/pe/er/peertiny";
  EXPECT_TRUE(asked);
}

TEST(PeersTest, MavenAndXmllintReadTheSettings) {
  REQUIRE_TOOL(xmllint, "xmllint");
  testutil::TempDir dir;
  std::string settings = dir.Join("settings.xml");
  WriteFile(settings,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<settings>\n"
            "  <!-- local mirror of Debian's repository -->\n"
            "  <mirrors>\n"
            "    <mirror><id>debian</id><mirrorOf>*</mirrorOf><url>file:///usr/share/maven-repo</url></mirror>\n"
            "  </mirrors>\n"
            "</settings>\n");
  // Both sets name the same server[id=peerlab], so they fill one server entry. The password holds
  // "&", "<" and ">", which must come out escaped for the file to stay well-formed XML.
  Edit(settings, "xml",
       {Set({Node("settings"), Node("servers"), NodeWhere("server", "id", "peerlab"), Node("username")}, "tavrin"),
        Set({Node("settings"), Node("servers"), NodeWhere("server", "id", "peerlab"), Node("password")},
            "mvn-secret-1&<>")});
  auto lint = RunTool({xmllint, "--noout", settings});
  EXPECT_EQ(lint.exit_code, 0) << lint.err;
  auto xp = RunTool({xmllint, "--xpath", "string(/settings/servers/server[id='peerlab']/password)", settings});
  ASSERT_EQ(xp.exit_code, 0) << xp.err;
  // The XPath reads the password back unescaped, exactly as given.
  EXPECT_EQ(base::TrimSpace(xp.out), "mvn-secret-1&<>");

  std::string mvn = FindTool("mvn");
  if (mvn.empty()) TAV_PEER_MISSING() << "mvn is not installed (run scripts/install-deps.sh --test)";
  if (!fs::exists("/usr/share/maven-repo/org/apache/maven/plugins/maven-deploy-plugin")) {
    TAV_PEER_MISSING() << "libmaven-deploy-plugin-java is not installed (run scripts/install-deps.sh --test)";
  }
  httptest::Server srv;
  // A request without credentials gets 401 with a Basic challenge so Maven retries with the server
  // entry's credentials. After that, PUT uploads succeed and anything else is 404.
  srv.Fallback([](const httptest::Recorded& r) {
    if (!r.HasHeader("Authorization")) return httptest::Reply::Of(401).With("WWW-Authenticate", "Basic realm=\"t\"");
    if (r.Method == "PUT") return httptest::Reply::Of(201);
    return httptest::Reply::Of(404);
  });
  WriteFile(dir.Join("tiny-1.0.0.jar"), "fake jar\n");
  auto deploy =
      RunTool({mvn, "-B", "-q", "-s", settings, "-Dmaven.repo.local=" + dir.Join("m2"),
               "org.apache.maven.plugins:maven-deploy-plugin:3.0.0:deploy-file", "-Dfile=" + dir.Join("tiny-1.0.0.jar"),
               "-DgroupId=test.peer", "-DartifactId=tiny", "-Dversion=1.0.0", "-Dpackaging=jar",
               "-Durl=" + srv.URL() + "/maven/", "-DrepositoryId=peerlab"},
              {{"HOME", dir.path()}}, dir.path());
  ASSERT_EQ(deploy.exit_code, 0) << deploy.out << deploy.err;
  // The username and password written into settings.xml must reach the server as Basic
  // credentials.
  EXPECT_EQ(AuthOf(srv.Requests()), "Basic " + Base64("tavrin:mvn-secret-1&<>"));
}

TEST(PeersTest, RubyReadsTheGemCredentials) {
  REQUIRE_TOOL(ruby, "ruby");
  testutil::TempDir dir;
  std::string creds = dir.Join(".gem/credentials");
  WriteFile(creds, "---\n:rubygems_api_key: old-key\n");
  // Keys beginning with ":" load as Ruby symbols. The second value holds ": " and " #", and the
  // third looks like a boolean, so both must be quoted.
  Edit(creds, "yaml",
       {Set({Node(":rubygems_api_key")}, "rubygems_0123456789abcdef"),
        Set({Node("http://127.0.0.1:8080")}, "host key: with #hash"), Set({Node(":tavrin_api_key")}, "true")});
  EXPECT_EQ(ReadFile(creds),
            "---\n:rubygems_api_key: rubygems_0123456789abcdef\nhttp://127.0.0.1:8080: \"host key: with #hash\"\n"
            ":tavrin_api_key: \"true\"\n");
  auto r = RunTool({ruby, "-ryaml", "-e",
                    "h = YAML.safe_load(File.read(ARGV[0]), permitted_classes: [Symbol])\n"
                    "puts h[:rubygems_api_key], h['http://127.0.0.1:8080'], h[:tavrin_api_key].inspect\n",
                    creds});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // inspect shows "true" came back as a string, not a boolean.
  EXPECT_EQ(r.out, "rubygems_0123456789abcdef\nhost key: with #hash\n\"true\"\n");
}

// Random pairs of texts: GNU patch rebuilds the new text from the old one
// and our diff.
TEST(PeersTest, PatchAppliesOurDiff) {
  REQUIRE_TOOL(patch, "patch");
  testutil::TempDir dir;
  // A fixed seed makes every run draw the same 150 text pairs.
  std::mt19937 rng(20261213);
  // The words include an empty line, leading spaces and a trailing CR, so whitespace-only and
  // CR-ending lines reach the diff.
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "", "  indented", "x = 1", "a\r"};
  auto random_text = [&](int max_lines) {
    std::string s;
    int n = static_cast<int>(rng() % (max_lines + 1));
    for (int i = 0; i < n; ++i) s += words[rng() % words.size()] + "\n";
    // About one text in four loses its final newline.
    if (!s.empty() && rng() % 4 == 0) s.pop_back();  // no final newline
    return s;
  };
  auto mutate = [&](const std::string& old) {
    std::vector<std::string> lines;
    for (std::string_view l : SplitLines(old)) lines.emplace_back(l);
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // at can equal the line count, which appends on insert; erase and replace then do nothing.
      std::size_t at = lines.empty() ? 0 : rng() % (lines.size() + 1);
      switch (rng() % 3) {
        case 0: lines.insert(lines.begin() + at, words[rng() % words.size()] + "\n"); break;
        case 1:
          if (at < lines.size()) lines.erase(lines.begin() + at);
          break;
        default:
          if (at < lines.size()) lines[at] = words[rng() % words.size()] + "\n";
      }
    }
    std::string s;
    for (const auto& l : lines) s += l;
    if (!s.empty() && rng() % 4 == 0 && s.back() == '\n') s.pop_back();
    return s;
  };
  int checked = 0;
  for (int i = 0; i < 150; ++i) {
    // Every tenth old text is empty, and every third new text is unrelated to the old one rather
    // than an edit of it.
    std::string old_text = i % 10 == 0 ? std::string() : random_text(40);
    std::string new_text = i % 3 == 0 ? random_text(40) : mutate(old_text);
    std::string diff = UnifiedDiff("a/f", "b/f", old_text, new_text);
    // Identical texts give an empty diff and are skipped.
    if (diff.empty()) continue;
    WriteFile(dir.Join("old"), old_text);
    WriteFile(dir.Join("diff"), diff);
    // The previous result is deleted so a stale output file cannot pass a later case.
    fs::remove(dir.Join("out"));
    auto r =
        RunTool({patch, "-s", "--no-backup-if-mismatch", "-o", dir.Join("out"), dir.Join("old"), dir.Join("diff")});
    ASSERT_EQ(r.exit_code, 0) << "case " << i << "\n" << r.out << r.err << "\n" << diff;
    ASSERT_EQ(ReadFile(dir.Join("out")), new_text) << "case " << i << "\n" << diff;
    ++checked;
  }
  // More than 100 of the 150 pairs must actually be patched, so skipped cases cannot hollow out
  // the test.
  EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace tav::mergefile
