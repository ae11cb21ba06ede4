// Fakes for the tests of this package: an in-memory credential store, a
// clock that moves only when told, and JWTs made to order.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/credential.h"
#include "base/duration.h"
#include "base/timefmt.h"
#include "secrets/store.h"

namespace tav::auth::testing {

// Keeps texts in a map behind one mutex. An error set with Fail is returned by Delete, Get and
// Set, and takes precedence over a FailSet error, which affects Set alone. Put, PutCredential and
// Text bypass both failures and the counters, so tests can arrange and inspect the contents
// directly.
class MemStore : public CredentialStore {
 public:
  base::Error Delete(const base::Context&, const std::string& key) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_) return fail_;
    return texts_.erase(key) ? base::Error() : secrets::ErrNotFound;
  }
  base::Result<secret::String> Get(const base::Context&, const std::string& key) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted before the failure check, so a failed read still counts as an attempt; the same
    // holds for sets_ in Set.
    ++gets_;
    if (fail_) return fail_;
    auto it = texts_.find(key);
    if (it == texts_.end()) return secrets::ErrNotFound;
    return secret::String(it->second);
  }
  base::Error Set(const base::Context&, const std::string& key, const secret::String& text) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++sets_;
    if (fail_ || fail_set_) return fail_ ? fail_ : fail_set_;
    texts_[key] = text.Reveal();
    return {};
  }

  void Put(const std::string& key, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    texts_[key] = text;
  }
  void PutCredential(const std::string& key, const Credential& cred) { Put(key, *EncodeCredential(cred)); }
  std::string Text(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = texts_.find(key);
    return it == texts_.end() ? std::string() : it->second;
  }
  void Fail(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = std::move(err);
  }
  void FailSet(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_set_ = std::move(err);
  }
  int Gets() {
    std::lock_guard<std::mutex> lock(mu_);
    return gets_;
  }
  int Sets() {
    std::lock_guard<std::mutex> lock(mu_);
    return sets_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> texts_;
  base::Error fail_, fail_set_;
  int gets_ = 0, sets_ = 0;
};

// Time moves only through Advance, so expiry checks see exactly the instant the test sets.
class FakeClock {
 public:
  explicit FakeClock(base::Time start) : now_(start) {}
  base::Time Now() {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void Advance(base::Duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  std::mutex mu_;
  base::Time now_;
};

// URL-safe base64 without padding.
inline std::string B64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

inline std::string JWT(std::string_view payload) { return B64(R"({"alg":"HS256"})") + "." + B64(payload) + ".c2ln"; }

// A session token that expires at t, with a mark to tell tokens apart.
inline std::string SessionJWT(const base::Time& t, std::string_view mark) {
  // The exp claim is written in whole seconds, so any fraction of t is lost.
  return JWT("{\"sub\":\"" + std::string(mark) + "\",\"exp\":" + std::to_string(t.UnixSeconds()) + "}");
}

}  // namespace tav::auth::testing
