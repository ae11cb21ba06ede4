// The credential store: one secret text per profile key, kept in the
// operating system's keyring (service "tavrin", account = the profile key),
// with credentials.json in the configuration directory as the plain fallback
// for a keyring that does not work and for --insecure-storage.
//
//   auto store = secrets::New({.Dir = dir, .Warn = ios->ErrOut,
//                              .Register = [r](std::string_view s) { r->Register(s); }});
//   if (base::Error err = store->Set(ctx, "tavrin.example", secret::String(text))) ...
//   auto text = store->Get(ctx, "tavrin.example");
//   if (base::Is(text.error(), secrets::ErrNotFound)) ...
//
// The store does not look inside the text (auth does). Every keyring call runs
// as a task of its own, raced against the time limit; a call that does not
// answer in time is left to finish on its own and its answer is dropped. The
// first keyring failure of the process (other than the caller's own
// cancellation) makes every later call go straight to the file.
//
// Changes to credentials.json are read-modify-write under the advisory lock
// credentials.json.lock, so processes that store credentials at the same
// time lose nothing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "secrets/secret/secret.h"

namespace tav::secrets {

// "no stored credential": the key is stored nowhere. Callers test for it.
extern const base::Error& ErrNotFound;
// "the keyring did not answer in time"; the error of a call that ran out of
// time wraps it and ends with the limit in parentheses ("... (5s)").
extern const base::Error& ErrKeyringTimeout;

inline constexpr std::string_view kService = "tavrin";
// The limit of each keyring call unless Options::Timeout sets another (the
// credential helper's and the tests' keyring probe's --timeout do).
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(5);

// A keyring: three blocking operations on (service, account). A missing entry
// is ErrNotFound. Implementations must be safe to call from several threads
// and must own everything a call touches, as a call may outlive its caller.
class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual base::Result<secret::String> Get(const std::string& service, const std::string& account) = 0;
  virtual base::Error Set(const std::string& service, const std::string& account, const secret::String& text) = 0;
  virtual base::Error Delete(const std::string& service, const std::string& account) = 0;
};

// The operating system's keyring (the Secret Service through libsecret).
std::shared_ptr<Keyring> SystemKeyring();

// What auth reads and writes credentials through; Store is the one
// implementation outside tests. Get and Delete report an absent entry with
// ErrNotFound.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual base::Error Delete(const base::Context& ctx, const std::string& key) = 0;
  virtual base::Result<secret::String> Get(const base::Context& ctx, const std::string& key) = 0;
  virtual base::Error Set(const base::Context& ctx, const std::string& key, const secret::String& text) = 0;
};

struct Options {
  std::string Dir;                                 // holds credentials.json (required)
  std::shared_ptr<secrets::Keyring> Keyring;       // else the system keyring
  base::Duration Timeout{0};                       // each keyring call; 5s when 0 or less
  bool ForceFile = false;                          // --insecure-storage: never the keyring
  std::shared_ptr<base::Writer> Warn;              // warnings; none when absent
  std::function<void(std::string_view)> Register;  // the redactor's Register
  // credentials.json is read at the first Get and that copy answers every
  // later one (a write drops it): for a short-lived reader of many keys, the
  // credential helper, which would otherwise read the whole file per key.
  bool ReadOnce = false;
};

class Store : public CredentialStore {
 public:
  explicit Store(Options options);

  // The stored text: from credentials.json when it holds the key, else from
  // the keyring; ErrNotFound when neither has it.
  base::Result<secret::String> Get(const base::Context& ctx, const std::string& key) override;
  // Into the keyring (an older entry of the key in credentials.json is
  // removed), or into credentials.json with a warning when the keyring is
  // unusable.
  base::Error Set(const base::Context& ctx, const std::string& key, const secret::String& text) override;
  // From both places; ErrNotFound when the key was in neither.
  base::Error Delete(const base::Context& ctx, const std::string& key) override;
  // Whether credentials.json holds the key (false when it cannot be read).
  bool InFile(const std::string& key) const;
  std::string FilePath() const;

 private:
  struct Answer;
  Answer CallKeyring(const base::Context& ctx, std::function<Answer(Keyring&)> op) const;
  base::Error Unusable() const;  // why the keyring is not tried, or none
  void MarkBroken(const base::Error& err);
  void Warn(const std::string& line) const;
  // Prints a warning about where credentials are kept when none was printed
  // yet: one per process, however many calls the command makes.
  void WarnStorage(const std::string& line);
  // mode: the permission bits of credentials.json the warning names.
  void WarnForced(const std::string& key, const std::string& mode);
  // A keyring failure while storing: the credential goes to the file.
  void WarnKeyring(const base::Error& why, const std::string& key, const std::string& mode);
  // A keyring failure while reading a key the file does not hold: nothing is
  // kept anywhere yet, so the warning says where a new credential would go.
  void WarnKeyringUnread(const base::Error& why, const std::string& key, const std::string& mode);
  // The permission bits of credentials.json as they are ("0600" when it does
  // not exist yet); warns once when other users can reach the file.
  std::string CheckFileMode();
  void Register(const secret::String& text) const;
  base::Error WriteFile(const base::Context& ctx, const std::string& key, const secret::String& text);
  // Removes the key from credentials.json; *had tells whether it was there.
  base::Error RemoveFromFile(const base::Context& ctx, const std::string& key, bool* had);
  // The members of credentials.json: read now, or the copy ReadOnce keeps.
  using FileMap = std::map<std::string, std::string>;
  base::Result<std::shared_ptr<const FileMap>> FileMembers();
  void DropKeptFile();

  Options opts_;
  std::shared_ptr<secrets::Keyring> keyring_;
  base::Duration timeout_;
  mutable std::mutex mu_;
  base::Error broken_;           // the first keyring failure of this process
  bool warned_forced_ = false;   // the --insecure-storage warning was printed
  bool warned_storage_ = false;  // a warning about the keyring or the plain file was printed
  bool warned_exposed_ = false;  // the warning about the file's permissions was printed
  // With ReadOnce: the file as read first, until this store writes it.
  std::shared_ptr<const FileMap> kept_file_;
};

std::shared_ptr<Store> New(Options options);

}  // namespace tav::secrets
