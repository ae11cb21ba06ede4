// A small OCI registry for tests, on a httptest::Server (127.0.0.1, a free
// port): blobs, manifests and tags held in memory, with no authentication,
// Basic, or Bearer through its own token endpoint (or one on another
// server). Routes set with Server().On(...) take precedence, so a test can
// script one answer (a Link page, a redirect, a cut body) and let the
// registry answer the rest; every request is recorded.
//
//   ocifake::Registry reg;
//   reg.Auth = ocifake::Auth::kBearer;
//   std::string d = reg.PutBlob("layer bytes");
//   reg.PutManifest("team/app", "1.0", kOCIManifest, body);
//   ... ociutil::NewClient(reg.URL(), http, {.Username = "u", .Password = secret::String("p")}) ...
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "httptest/server.h"

namespace tav::ocifake {

enum class Auth { kNone, kBasic, kBearer };

class Registry {
 public:
  Registry();

  std::string URL() const { return srv_.URL(); }
  httptest::Server& Server() { return srv_; }

  // Authentication; set before the first request.
  Auth Mode = Auth::kNone;
  std::string Username = "tavrin";
  std::string Password = "s3cret-token";
  std::string Realm;  // the Bearer realm; empty: URL() + "/token"
  std::string Service = "fake-registry";
  long ExpiresIn = 300;          // in the token answer; negative: left out
  bool AccessTokenOnly = false;  // the answer names it access_token

  // Stores bytes; returns "sha256:<hex>".
  std::string PutBlob(const std::string& bytes);
  // Stores bytes under a digest of the caller's (which may be wrong).
  void PutBlobAs(const std::string& digest, const std::string& bytes);
  // Stores a manifest under a tag (or digest) and under its sha256 digest;
  // the answer's Docker-Content-Digest is announced unless announce is "-".
  std::string PutManifest(const std::string& repo, const std::string& ref, const std::string& media_type,
                          const std::string& body, const std::string& announce = "");
  void SetTags(const std::string& repo, std::vector<std::string> tags);

  // Tokens issued so far.
  int TokensIssued() const;
  // Makes every token issued so far invalid.
  void RevokeTokens();

  static std::string Sha256(const std::string& bytes);
  static std::string Sha512(const std::string& bytes);

 private:
  httptest::Reply Handle(const httptest::Recorded& rec);
  bool Authorized(const httptest::Recorded& rec, const std::string& repo);
  httptest::Reply Challenge(const std::string& repo) const;

  httptest::Server srv_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> blobs_;
  struct Stored {
    std::string MediaType, Body, Announce;
  };
  std::map<std::string, Stored> manifests_;  // "repo@ref"
  std::map<std::string, std::vector<std::string>> tags_;
  std::set<std::string> tokens_;
  int issued_ = 0;
};

// A Bearer challenge value.
std::string BearerChallenge(const std::string& realm, const std::string& service, const std::string& scope);

}  // namespace tav::ocifake
