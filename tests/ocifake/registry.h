// A small OCI registry for tests, on a httptest::Server (127.0.0.1, a free
// port): blobs, manifests, tags and chunked uploads held in memory, with
// no authentication, Basic, or Bearer through its own token endpoint (or
// one on another server). Routes set with Server().On(...) take precedence, so a test can
// script one answer (a Link page, a redirect, a cut body) and let the
// registry answer the rest; every request is recorded.
//
//   ocifake::Registry reg;
//   reg.Auth = ocifake::Auth::kBearer;
//   std::string d = reg.PutBlob("layer bytes");
//   reg.PutManifest("team/app", "1.0", kOCIManifest, body);
//   ... ociutil::NewClient(reg.URL(), http, {.Username = "u", .Password = secret::String("p")}) ...
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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

  // Chunked uploads, as the distribution protocol has them: POST
  // /v2/<repo>/blobs/uploads/ starts one; PATCH appends when its
  // Content-Range starts at the bytes held (else 416 with the Range held);
  // GET answers 204 with the Range; PUT ?digest= appends its body and stores
  // the blob (400 DIGEST_INVALID when the bytes differ). Every answer moves
  // the upload: its Location carries a new state=s+<n>= (escaped), and a
  // request with a stale or missing state is answered 404.
  int64_t ChunkMin = 0, ChunkMax = 0;  // OCI-Chunk-Min/Max-Length, when above 0
  bool RelativeLocations = false;      // "u1?state=..." instead of "/v2/.../u1?state=..."
  // Asked first for every request; an answer it gives replaces the
  // registry's (a fault, a refusal), and it may change the uploads first.
  std::function<std::optional<httptest::Reply>(const httptest::Recorded&)> Before;
  // The bytes an upload ("u1", "u2", ...) holds; "" for an unknown one.
  std::string UploadBytes(const std::string& id) const;
  void SetUploadBytes(const std::string& id, const std::string& bytes);
  // Forgets every upload (they expired).
  void ForgetUploads();
  // A stored blob's bytes; nullopt when missing.
  std::optional<std::string> BlobBytes(const std::string& digest) const;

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
  httptest::Reply HandleUpload(const httptest::Recorded& rec, const std::string& repo, const std::string& rest);

  httptest::Server srv_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> blobs_;
  struct Stored {
    std::string MediaType, Body, Announce;
  };
  std::map<std::string, Stored> manifests_;  // "repo@ref"
  std::map<std::string, std::vector<std::string>> tags_;
  std::set<std::string> tokens_;
  struct Uploading {
    std::string Bytes;
    int Step = 0;
  };
  std::map<std::string, Uploading> uploads_;  // by id
  int upload_ids_ = 0;
  int issued_ = 0;
};

// A Bearer challenge value.
std::string BearerChallenge(const std::string& realm, const std::string& service, const std::string& scope);

}  // namespace tav::ocifake
