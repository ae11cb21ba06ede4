/*
 * Implements the in-memory fake OCI registry that answers through httptest::Server's fallback
 * route. Handle runs the Before hook, serves /token, then splits /v2/ paths into repository, kind
 * and reference, checks authentication and dispatches to manifests, blobs, uploads or tags. Blobs,
 * manifests, tags, tokens, uploads and the counters are all guarded by mu_. The public setters
 * lock it, and Handle holds it while serving the /v2/ routes, which HandleUpload relies on.
 * Digests are "sha256:" followed by the hex digest of the bytes.
 */
#include "ocifake/registry.h"

#include <cctype>

#include "base/encoding.h"
#include "testutil/digest.h"

namespace tav::ocifake {
namespace {

// Builds a distribution-style error body whose single error uses the code again in its message;
// for example, code "BLOB_UNKNOWN" gives the message "BLOB_UNKNOWN here". The code is inserted
// without JSON escaping.
httptest::Reply Errors(int status, const std::string& code) {
  return httptest::Reply::Of(status, "{\"errors\":[{\"code\":\"" + code + "\",\"message\":\"" + code + " here\"}]}")
      .With("Content-Type", "application/json");
}

// The value of a query parameter, unescaped; nullopt when absent.
std::optional<std::string> QueryValue(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string query = target.substr(q + 1);
  std::size_t at = 0;
  // Walks the query one &-separated pair at a time, and the first pair whose key matches wins. A
  // pair without '=' compares its whole text as the key and yields "".
  while (at <= query.size()) {
    auto amp = query.find('&', at);
    std::string pair = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      std::string raw = eq == std::string::npos ? "" : pair.substr(eq + 1), out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Decodes "%XX" escapes and turns '+' into a space, so "s%2B1%3D" becomes "s+1="; a '%'
        // not followed by two hex digits is kept as is.
        if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
          out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += raw[i] == '+' ? ' ' : raw[i];
        }
      }
      return out;
    }
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return std::nullopt;
}

// Builds the Range value for the bytes held; with 5 bytes held it gives "0-4". Both callers check
// that some bytes are held first.
std::string RangeOf(std::size_t held) { return "0-" + std::to_string(held - 1); }

}  // namespace

// For example, ("r", "s", "repository:a:pull") gives Bearer
// realm="r",service="s",scope="repository:a:pull".
std::string BearerChallenge(const std::string& realm, const std::string& service, const std::string& scope) {
  std::string v = "Bearer realm=\"" + realm + "\",service=\"" + service + "\"";
  if (!scope.empty()) v += ",scope=\"" + scope + "\"";
  return v;
}

Registry::Registry() {
  srv_.Fallback([this](const httptest::Recorded& rec) { return Handle(rec); });
}

std::string Registry::Sha256(const std::string& bytes) { return "sha256:" + testutil::HexDigest("sha256", bytes); }
std::string Registry::Sha512(const std::string& bytes) { return "sha512:" + testutil::HexDigest("sha512", bytes); }

std::string Registry::PutBlob(const std::string& bytes) {
  std::string d = Sha256(bytes);
  // PutBlob always keys the blob by its true sha256 digest, while PutBlobAs accepts any key.
  PutBlobAs(d, bytes);
  return d;
}

void Registry::PutBlobAs(const std::string& digest, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  blobs_[digest] = bytes;
}

std::string Registry::PutManifest(const std::string& repo, const std::string& ref, const std::string& media_type,
                                  const std::string& body, const std::string& announce) {
  std::string d = Sha256(body);
  std::lock_guard<std::mutex> lock(mu_);
  // Announce defaults to the body's own digest. Handle treats "-" as no Docker-Content-Digest
  // header and sends any other value as is, even a wrong one.
  Stored s{media_type, body, announce.empty() ? d : announce};
  // Stored under both keys so the manifest can be fetched by the given reference or by digest;
  // when ref is already the digest, both writes hit the same entry.
  manifests_[repo + "@" + ref] = s;
  manifests_[repo + "@" + d] = s;
  return d;
}

void Registry::SetTags(const std::string& repo, std::vector<std::string> tags) {
  std::lock_guard<std::mutex> lock(mu_);
  tags_[repo] = std::move(tags);
}

int Registry::TokensIssued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return issued_;
}

void Registry::RevokeTokens() {
  std::lock_guard<std::mutex> lock(mu_);
  tokens_.clear();
}

httptest::Reply Registry::Challenge(const std::string& repo) const {
  auto r = Errors(401, "UNAUTHORIZED");
  // Basic mode challenges with a fixed realm. Bearer mode points at Realm, or at this server's
  // /token when Realm is empty, and asks for pull scope such as repository:team/app:pull; with no
  // repository, the scope is left out.
  if (Mode == Auth::kBasic) return std::move(r).With("WWW-Authenticate", "Basic realm=\"fake\"");
  std::string realm = Realm.empty() ? URL() + "/token" : Realm;
  return std::move(r).With("WWW-Authenticate",
                           BearerChallenge(realm, Service, repo.empty() ? "" : "repository:" + repo + ":pull"));
}

// In Basic mode the header must match the expected credentials exactly. In Bearer mode the text
// after "Bearer " must be a token issued by /token and still in tokens_, so after RevokeTokens
// every earlier token fails and the client is challenged again.
bool Registry::Authorized(const httptest::Recorded& rec, const std::string&) {
  std::string auth = rec.Header("Authorization");
  if (Mode == Auth::kNone) return true;
  if (Mode == Auth::kBasic) {
    return auth == "Basic " + base::Base64(Username + ":" + Password);
  }
  if (auth.rfind("Bearer ", 0) != 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return tokens_.count(auth.substr(7)) > 0;
}

std::string Registry::UploadBytes(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = uploads_.find(id);
  return it == uploads_.end() ? "" : it->second.Bytes;
}

void Registry::SetUploadBytes(const std::string& id, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  uploads_[id].Bytes = bytes;
}

void Registry::ForgetUploads() {
  std::lock_guard<std::mutex> lock(mu_);
  uploads_.clear();
}

std::optional<std::string> Registry::BlobBytes(const std::string& digest) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = blobs_.find(digest);
  if (it == blobs_.end()) return std::nullopt;
  return it->second;
}

// Called with mu_ held.
httptest::Reply Registry::HandleUpload(const httptest::Recorded& rec, const std::string& repo,
                                       const std::string& rest) {
  std::string id = rest;
  // A POST without an id starts a new upload with ids u1, u2, and so on. A POST naming an existing
  // id continues that upload without any state check.
  if (rec.Method == "POST" && id.empty()) {
    id = "u" + std::to_string(++upload_ids_);
    uploads_[id] = {};
  }
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return Errors(404, "BLOB_UPLOAD_UNKNOWN");
  Uploading& up = it->second;
  // Every other method must carry the state from the last answer: after step n the Location held
  // state=s%2Bn%3D, which QueryValue decodes to "s+n=". A missing state gives nullopt, which never
  // equals that text, so it is refused as well.
  if (rec.Method != "POST" && QueryValue(rec.Target, "state") != "s+" + std::to_string(up.Step) + "=") {
    return Errors(404, "BLOB_UPLOAD_UNKNOWN");
  }
  int status = 202;
  if (rec.Method == "GET") {
    status = 204;
  } else if (rec.Method == "PATCH") {
    std::string range = rec.Header("Content-Range");
    // The Content-Range start must equal the bytes held: with 10 bytes held, "10-19" is appended,
    // while "0-9" gets 416 with Range 0-9.
    if (range.empty() || std::stoll(range.substr(0, range.find('-'))) != static_cast<long long>(up.Bytes.size())) {
      auto r = httptest::Reply::Of(416);
      // With nothing held, the 416 answer carries no Range header.
      if (!up.Bytes.empty()) r.With("Range", RangeOf(up.Bytes.size()));
      return r;
    }
    up.Bytes += rec.Body;
  } else if (rec.Method == "PUT") {
    std::string digest = QueryValue(rec.Target, "digest").value_or("");
    // The PUT body is a final chunk, and the digest is checked over the held bytes plus that body.
    // Only on a match is the blob stored under the client's digest and the upload id dropped.
    std::string bytes = up.Bytes + rec.Body;
    if (Sha256(bytes) != digest) return Errors(400, "DIGEST_INVALID");
    blobs_[digest] = bytes;
    uploads_.erase(it);
    return httptest::Reply::Of(201)
        .With("Docker-Content-Digest", digest)
        .With("Location", "/v2/" + repo + "/blobs/" + digest);
  } else if (rec.Method != "POST") {
    return Errors(405, "UNSUPPORTED");
  }
  // GET, PATCH and POST all advance the step, so even a status query makes the previous state
  // stale.
  ++up.Step;
  std::string loc = id + "?state=s%2B" + std::to_string(up.Step) + "%3D";
  auto r =
      httptest::Reply::Of(status).With("Location", RelativeLocations ? loc : "/v2/" + repo + "/blobs/uploads/" + loc);
  if (!up.Bytes.empty()) r.With("Range", RangeOf(up.Bytes.size()));
  if (ChunkMin > 0) r.With("OCI-Chunk-Min-Length", std::to_string(ChunkMin));
  if (ChunkMax > 0) r.With("OCI-Chunk-Max-Length", std::to_string(ChunkMax));
  return r;
}

httptest::Reply Registry::Handle(const httptest::Recorded& rec) {
  if (Before) {
    // A reply from Before ends the request at once, before any authentication.
    if (auto r = Before(rec)) return std::move(*r);
  }
  std::string path = rec.Path();
  if (path == "/token") {
    std::string auth = rec.Header("Authorization");
    // The token endpoint always demands Basic credentials for Username and Password, whatever Mode
    // is.
    if (auth != "Basic " + base::Base64(Username + ":" + Password)) {
      return Errors(401, "UNAUTHORIZED");
    }
    std::string token;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Tokens are named "tok-1", "tok-2", and so on. issued_ counts every token ever issued, and
      // RevokeTokens does not reset it.
      token = "tok-" + std::to_string(++issued_);
      tokens_.insert(token);
    }
    // By default the answer is {"token":"tok-1","expires_in":300}. AccessTokenOnly renames the
    // key, and a negative ExpiresIn drops expires_in.
    std::string body = std::string("{\"") + (AccessTokenOnly ? "access_token" : "token") + "\":\"" + token + "\"";
    if (ExpiresIn >= 0) body += ",\"expires_in\":" + std::to_string(ExpiresIn);
    body += "}";
    return httptest::Reply::Of(200, body).With("Content-Type", "application/json");
  }
  if (path.rfind("/v2/", 0) != 0) return Errors(404, "NOT_FOUND");
  std::string rest = path.substr(4);
  std::string repo, kind, ref;
  // The first marker found, in this order, splits the path. rfind takes its last occurrence, so
  // repository names may contain slashes, and "/blobs/uploads/" is tried before "/blobs/", which
  // also occurs inside it. For example, "team/app/manifests/1.0" gives repo "team/app", kind
  // "/manifests/" and ref "1.0".
  for (const char* k : {"/manifests/", "/blobs/uploads/", "/blobs/", "/tags/"}) {
    auto at = rest.rfind(k);
    if (at != std::string::npos) {
      repo = rest.substr(0, at);
      kind = k;
      ref = rest.substr(at + std::string(k).size());
      break;
    }
  }
  // Authentication comes before the root check, so GET /v2/ also meets the challenge; with no
  // marker, repo is empty and the challenge carries no scope.
  if (!Authorized(rec, repo)) return Challenge(repo);
  if (rest.empty()) return httptest::Reply::Of(200, "{}").With("Content-Type", "application/json");
  std::lock_guard<std::mutex> lock(mu_);
  if (kind == "/manifests/" && rec.Method == "PUT") {
    // Stored as sent, under the reference and its digest.
    std::string d = Sha256(rec.Body);
    // A pushed manifest keeps the request's Content-Type and always announces its real digest.
    Stored s{rec.Header("Content-Type"), rec.Body, d};
    manifests_[repo + "@" + ref] = s;
    manifests_[repo + "@" + d] = s;
    return httptest::Reply::Of(201, "")
        .With("Docker-Content-Digest", d)
        .With("Location", "/v2/" + repo + "/manifests/" + d);
  }
  if (kind == "/manifests/") {
    auto it = manifests_.find(repo + "@" + ref);
    if (it == manifests_.end()) return Errors(404, "MANIFEST_UNKNOWN");
    // HEAD gets the same headers with an empty body.
    auto r = httptest::Reply::Of(200, rec.Method == "HEAD" ? "" : it->second.Body)
                 .With("Content-Type", it->second.MediaType);
    if (it->second.Announce != "-") r.With("Docker-Content-Digest", it->second.Announce);
    return r;
  }
  if (kind == "/blobs/uploads/") return HandleUpload(rec, repo, ref);
  if (kind == "/blobs/") {
    auto it = blobs_.find(ref);
    if (it == blobs_.end()) return Errors(404, "BLOB_UNKNOWN");
    return httptest::Reply::Of(200, it->second).With("Content-Type", "application/octet-stream");
  }
  if (kind == "/tags/") {
    std::string body = "{\"name\":\"" + repo + "\",\"tags\":[";
    // operator[] creates an empty list for an unknown repository, so such a repository gets an
    // empty tag list rather than a 404.
    const auto& tags = tags_[repo];
    for (std::size_t i = 0; i < tags.size(); ++i) body += (i ? ",\"" : "\"") + tags[i] + "\"";
    return httptest::Reply::Of(200, body + "]}").With("Content-Type", "application/json");
  }
  // Reached by /v2/ paths that contain none of the markers, such as "/v2/team/app".
  return Errors(404, "NAME_UNKNOWN");
}

}  // namespace tav::ocifake
