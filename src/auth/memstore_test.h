// An in-memory credential store for the tests of this package.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "auth/credential.h"
#include "secrets/store.h"

namespace tav::auth::testing {

// Keeps credential texts in a map guarded by one mutex. Fail makes Delete, Get and Set return that
// error; FailSet affects only Set. Gets and Sets are counted before the failure check, so failing
// calls count too; Delete is not counted.
class MemStore : public CredentialStore {
 public:
  base::Error Delete(const base::Context&, const std::string& key) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_) return fail_;
    // erase returns the number of removed entries, so a missing key gives secrets::ErrNotFound.
    return texts_.erase(key) ? base::Error() : secrets::ErrNotFound;
  }
  base::Result<secret::String> Get(const base::Context&, const std::string& key) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++gets_;
    if (fail_) return fail_;
    auto it = texts_.find(key);
    if (it == texts_.end()) return secrets::ErrNotFound;
    return secret::String(it->second);
  }
  base::Error Set(const base::Context&, const std::string& key, const secret::String& text) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++sets_;
    // fail_ takes precedence over fail_set_ when both are set.
    if (fail_ || fail_set_) return fail_ ? fail_ : fail_set_;
    texts_[key] = text.Reveal();
    return {};
  }

  // Seeds the store directly, bypassing the failures and the counters.
  void Put(const std::string& key, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    texts_[key] = text;
  }
  void PutCredential(const std::string& key, const Credential& cred) { Put(key, *EncodeCredential(cred)); }
  std::string Text(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = texts_.find(key);
    // A missing key and an empty text both read back as an empty string.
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

}  // namespace tav::auth::testing
