// Helpers for the setup tests that run real package clients: each test
// gets its own client homes below its temporary HOME, so that no client
// reads or writes the user's real files.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "panel/panel.h"

namespace tav::peers {

// The variables that keep cargo, go, gem and npm inside home.
inline void ClientEnv(const std::string& home, std::map<std::string, std::string>& env) {
  env["CARGO_HOME"] = home + "/cargo-home";
  env["GOENV"] = home + "/goenv";
  env["GOPATH"] = home + "/gopath";
  env["GOMODCACHE"] = home + "/gopath/pkg/mod";
  env["GOCACHE"] = home + "/gocache";
  env["GOTOOLCHAIN"] = "local";
  env["GOFLAGS"] = "-modcacherw";
  env["GEM_HOME"] = home + "/gem-home";
  env["npm_config_cache"] = home + "/npm-cache";
  env["npm_config_update_notifier"] = "false";
  // rustup's cargo finds its toolchains through RUSTUP_HOME, which
  // defaults to the real HOME's.
  if (const char* r = std::getenv("RUSTUP_HOME")) {
    env["RUSTUP_HOME"] = r;
  } else if (const char* h = std::getenv("HOME")) {
    env["RUSTUP_HOME"] = std::string(h) + "/.rustup";
  }
}

// The setup tests' account: alice with one repository of hers per
// (name, type), in that order; returns her token. The clients' homes go
// inside home.
inline std::string SeedAlice(panel::Panel& p, const std::vector<std::pair<std::string, std::string>>& repos,
                             const std::string& home, std::map<std::string, std::string>& env) {
  p.AddAccount({.Username = "alice"});
  for (const auto& [name, type] : repos) p.AddRepo({.Owner = "alice", .Name = name, .Type = type});
  std::string token = p.IssueToken("alice");
  ClientEnv(home, env);
  return token;
}

// The program's absolute path on PATH; empty when it is not there.
inline std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string p = path;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    std::string dir = p.substr(i, j - i);
    i = j + 1;
    if (!dir.empty() && dir[0] == '/' && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  }
  return "";
}

inline bool OnPath(const std::string& name) { return !Which(name).empty(); }

// Setup of these formats runs their client.
inline bool HasClient(const std::string& format) {
  if (format == "cargo") return OnPath("cargo");
  if (format == "go") return OnPath("go");
  return true;
}

inline std::string Base64(const std::string& in) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {kA[n >> 18 & 63], kA[n >> 12 & 63], kA[n >> 6 & 63], kA[n & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16;
    out += {kA[n >> 18 & 63], kA[n >> 12 & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {kA[n >> 18 & 63], kA[n >> 12 & 63], kA[n >> 6 & 63], '='};
  }
  return out;
}

}  // namespace tav::peers

namespace tav::peers {

// python3 -c kMakeWheel OUTDIR: writes peer_tiny-1.0.0-py3-none-any.whl by hand.
inline constexpr const char* kMakeWheel = R"PY(
import base64, hashlib, sys, zipfile, os
name, ver = "peer_tiny", "1.0.0"; di = f"{name}-{ver}.dist-info"
files = {f"{name}/__init__.py": b"VALUE = 42\n",
         f"{di}/METADATA": f"Metadata-Version: 2.1\nName: peer-tiny\nVersion: {ver}\nSummary: tiny test wheel\nDescription-Content-Type: text/plain\n\nA tiny wheel.\n".encode(),
         f"{di}/WHEEL": b"Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
rec = "".join(f"{p},sha256={base64.urlsafe_b64encode(hashlib.sha256(d).digest()).rstrip(b'=').decode()},{len(d)}\n" for p, d in files.items())
files[f"{di}/RECORD"] = (rec + f"{di}/RECORD,,\n").encode()
os.makedirs(sys.argv[1], exist_ok=True)
with zipfile.ZipFile(os.path.join(sys.argv[1], f"{name}-{ver}-py3-none-any.whl"), "w", zipfile.ZIP_DEFLATED) as z:
    for p, d in files.items(): z.writestr(zipfile.ZipInfo(p, (1980, 1, 1, 0, 0, 0)), d)
)PY";

}  // namespace tav::peers

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/strings.h"
#include "httptest/server.h"
#include "testutil/background.h"

namespace tav::peers {

// Where the npm peers are installed (scripts/install-deps.sh --test).
inline std::string VerdaccioPath() {
  const char* dir = std::getenv("TAV_PEERS_DIR");
  std::string base = dir != nullptr ? dir : "/opt/tav-peers";
  std::string bin = base + "/verdaccio/node_modules/.bin/verdaccio";
  return ::access(bin.c_str(), X_OK) == 0 ? bin : "";
}

// verdaccio serves at its root; the repository URL has the repository's
// path, which this forwarder takes off.
class VerdaccioPeer {
 public:
  bool Start(const std::string& dir, const std::string& prefix) {
    std::string bin = VerdaccioPath();
    if (bin.empty()) return false;
    port_ = testutil::Background::FreePort();
    std::filesystem::create_directories(dir + "/storage");
    std::ofstream(dir + "/config.yaml") << "storage: " << dir << "/storage\n"
                                        << "auth: { htpasswd: { file: " << dir << "/htpasswd, max_users: 100 } }\n"
                                        << "uplinks: {}\n"
                                        << "packages:\n"
                                        << "  '**': { access: $authenticated, publish: $authenticated }\n"
                                        << "listen: 127.0.0.1:" << port_ << "\n"
                                        << "web: { enable: false }\n"
                                        << "log: { type: stdout, format: pretty, level: warn }\n";
    std::string err = proc_.Start(
        {.argv = {bin, "--config", dir + "/config.yaml"}, .env = {{"HOME", dir}}, .log = dir + "/verdaccio.log"});
    httplib::Client cli("127.0.0.1", port_);
    // verdaccio gives no other sign of readiness
    auto pong = [&] {
      auto res = cli.Get("/-/ping");
      return res && res->status == 200;
    };
    if (err.empty()) err = proc_.WaitUntil(pong, "/-/ping answered", std::chrono::seconds(60));
    if (!err.empty()) {
      ADD_FAILURE() << err;
      return false;
    }
    fwd_.Fallback([this, prefix](const httptest::Recorded& r) {
      std::string target = r.Target;
      if (base::HasPrefix(target, prefix)) target = target.substr(prefix.size());
      httplib::Client c("127.0.0.1", port_);
      httplib::Request req;
      req.method = r.Method;
      req.path = target.empty() ? "/" : target;
      for (const auto& [k, v] : r.Headers) {
        if (!base::EqualFold(k, "Content-Length") && !base::EqualFold(k, "Host")) req.headers.emplace(k, v);
      }
      req.body = r.Body;
      auto res = c.send(req);
      if (!res) return httptest::Reply::Of(502, "no answer\n");
      auto reply = httptest::Reply::Of(res->status, res->body);
      if (res->has_header("Content-Type")) reply.With("Content-Type", res->get_header_value("Content-Type"));
      return reply;
    });
    return true;
  }

  // A user of verdaccio; its token.
  std::string AddUser(const std::string& name, const std::string& password) {
    httplib::Client cli("127.0.0.1", port_);
    nlohmann::json body = {{"name", name}, {"password", password}};
    auto res = cli.Put("/-/user/org.couchdb.user:" + name, body.dump(), "application/json");
    if (!res) return "";
    auto answer = nlohmann::json::parse(res->body, nullptr, false);
    return answer.is_object() && answer.contains("token") ? answer["token"].get<std::string>() : "";
  }

  std::string URL() const { return fwd_.URL(); }
  // The requests as tav or a client sent them.
  std::vector<httptest::Recorded> Requests() const { return fwd_.Requests(); }

 private:
  int port_ = 0;
  testutil::Background proc_;
  httptest::Server fwd_;
};

}  // namespace tav::peers
