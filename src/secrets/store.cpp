/*
 * Stores one secret text per profile key, reading credentials.json first and the keyring
 * otherwise, and falling back to the file whenever the keyring is unusable. Reads go through
 * FileMembers and LoadFile; writes go through UpdateFile, which holds credentials.json.lock around
 * a fresh read, a change and an atomic rewrite. Every keyring operation runs through CallKeyring
 * on a detached thread raced against the time limit. A Store guards its broken_ error, its warning
 * flags and the ReadOnce copy with mu_, so after the first keyring failure its later calls go to
 * the file and each kind of warning prints at most once.
 */
#include "secrets/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/path.h"
#include "base/scope.h"
#include "base/utf8.h"
#include "json/read.h"
#include "json/write.h"
#include "platform/atomicfile.h"
#include "platform/exposure.h"
#include "platform/filelock.h"
#include "platform/files.h"
#include "platform/keyring.h"
#include "platform/readfile.h"

namespace tav::secrets {

// Get and Delete return this sentinel itself for an absent key, so callers can test it with
// base::Is.
const base::Error& ErrNotFound = base::Sentinel("no stored credential");
// CallKeyring wraps this with the limit appended, as in "the keyring did not answer in time (5s)".
const base::Error& ErrKeyringTimeout = base::Sentinel("the keyring did not answer in time");

namespace {

constexpr std::string_view kFileName = "credentials.json";
// 16 << 20 is 16,777,216 bytes, the size limit passed to ReadWholeFile.
constexpr std::size_t kMaxFileSize = 16 << 20;
// How long a change of credentials.json waits for another process's lock.
constexpr base::Duration kLockWait = std::chrono::seconds(30);

// Get, Set and Delete return this for an empty key before any file or keyring access.
const base::Error& ErrNoKey = base::Sentinel("credential storage needs a profile name");

// Adapts the platform keyring functions to Keyring; every error goes through Map, so a missing
// entry reaches Store as ErrNotFound.
class SystemKeyringImpl : public Keyring {
 public:
  base::Result<secret::String> Get(const std::string& service, const std::string& account) override {
    auto text = platform::KeyringGet(service, account);
    if (!text.ok()) return Map(text.error());
    return secret::String(std::move(*text));
  }
  base::Error Set(const std::string& service, const std::string& account, const secret::String& text) override {
    return Map(platform::KeyringSet(service, account, text.Reveal()));
  }
  base::Error Delete(const std::string& service, const std::string& account) override {
    return Map(platform::KeyringDelete(service, account));
  }

 private:
  // Only the platform's not-found error is replaced; any other error passes unchanged, and Store
  // then treats the keyring as unusable unless the caller was cancelled.
  static base::Error Map(const base::Error& err) {
    return base::Is(err, platform::ErrKeyringNotFound) ? ErrNotFound : err;
  }
};

// credentials.json as read: profile key -> stored text.
using FileMap = std::map<std::string, std::string>;

// LoadFile reads an empty optional as a file that does not exist.
base::Result<std::optional<std::string>> ReadWhole(const std::string& path) {
  return platform::ReadWholeFile(path, kMaxFileSize);
}

// The JSON type names of the file's messages.
std::string_view TypeName(json::Kind kind) {
  switch (kind) {
    case json::Kind::kNull: return "null";
    case json::Kind::kBool: return "boolean";
    case json::Kind::kNumber: return "number";
    case json::Kind::kString: return "string";
    case json::Kind::kArray: return "array";
    case json::Kind::kObject: return "object";
  }
  // Reached only for a kind outside the six cases above.
  return "value";
}

// Example: {"a": "x", "a": "y"} decodes to a -> y, while {"a": 1} fails with "the member "a" is a
// JSON number, not a string".
base::Result<FileMap> Decode(const std::string& text) {
  // A byte that is not UTF-8 would be read as U+FFFD and a credential
  // changed when the file is written back: the file is refused instead.
  if (!base::utf8::Valid(text)) return base::Error::New("the file is not valid UTF-8");
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  // A top-level null, array or other non-object is refused with its type named, as in "the
  // document is a JSON array, not an object".
  if (doc->kind() != json::Kind::kObject) {
    return base::Errorf("the document is a JSON %s, not an object", TypeName(doc->kind()));
  }
  FileMap out;
  // A name given twice keeps its last value.
  for (const json::Member& m : doc->Members()) {
    auto value = m.Value.String();
    if (!value) return base::Errorf("the member %q is a JSON %s, not a string", m.Name, TypeName(m.Value.kind()));
    out[m.Name] = std::move(*value);
  }
  return out;
}

// Members in key order, indented two spaces, with "<", ">", "&", U+2028 and
// U+2029 escaped as Go's encoder writes them.
base::Result<std::string> Encode(const FileMap& members) {
  std::string out;
  json::Writer w(out, {.Indent = true, .EscapeHTML = true});
  w.BeginObject();
  for (const auto& [key, value] : members) {
    w.Key(key);
    w.String(value);
  }
  w.EndObject();
  // A writer error is returned before the final line break is added, so a failed encoding never
  // reaches SaveFile's write.
  if (base::Error err = w.Err()) return err;
  out.push_back('\n');
  return out;
}

}  // namespace

// The outcome of one keyring call: text is filled only by Get, and an empty err means success.
struct Store::Answer {
  secret::String text;
  base::Error err;
};

std::shared_ptr<Keyring> SystemKeyring() {
  // The holder is allocated once and never destroyed, so every call returns a copy sharing the
  // same SystemKeyringImpl and no exit-time destructor runs on it.
  static const std::shared_ptr<Keyring>& keyring = *new std::shared_ptr<Keyring>(std::make_shared<SystemKeyringImpl>());
  return keyring;
}

std::shared_ptr<Store> New(Options options) { return std::make_shared<Store>(std::move(options)); }

// A missing Keyring falls back to the shared system keyring, and a Timeout of zero or less to
// kDefaultTimeout, so 0 gives 5s.
Store::Store(Options options)
    : opts_(std::move(options)),
      keyring_(opts_.Keyring ? opts_.Keyring : SystemKeyring()),
      timeout_(opts_.Timeout > base::Duration::zero() ? opts_.Timeout : kDefaultTimeout) {}

std::string Store::FilePath() const { return base::JoinPath(opts_.Dir, kFileName); }

namespace {

// Turns reading into one of three outcomes: a read error and a decoding error are wrapped with the
// path, and a file that does not exist counts as an empty map, so a fresh directory holds no keys.
base::Result<FileMap> LoadFile(const std::string& path) {
  auto text = ReadWhole(path);
  if (!text.ok()) return base::Errorf("reading %s: %w", path, text.error());
  if (!*text) return FileMap{};
  auto members = Decode(**text);
  if (!members.ok()) return base::Errorf("%s is not valid JSON (fix or delete the file): %w", path, members.error());
  return members;
}

// Writes the whole file; the caller holds the lock.
base::Error SaveFile(const std::string& path, const FileMap& members) {
  auto text = Encode(members);
  if (!text.ok()) return base::Errorf("encoding %s: %w", kFileName, text.error());
  // Under the lock no other writer is alive: what earlier ones left goes.
  platform::RemoveStaleTemps(path);
  // members is the full map, so each write replaces every entry at once; a failed write is wrapped
  // with the path.
  if (base::Error err = platform::WriteFileAtomic(path, *text)) return base::Errorf("writing %s: %w", path, err);
  return {};
}

// Runs change on the current content of credentials.json under its lock and
// writes the result when change says so. The directory is created first.
base::Error UpdateFile(const base::Context& ctx, const std::string& dir, const std::string& path,
                       const std::function<bool(FileMap&)>& change) {
  // Mode 0700 for a directory that does not exist yet; an empty Dir means the current directory.
  if (base::Error err = platform::MakeDirs(dir.empty() ? "." : dir, 0700)) {
    return base::Errorf("creating %s: %w", dir, err);
  }
  // The lock wait is bounded by kLockWait on top of the caller's own context, and release cancels
  // that timer on every return path.
  auto [lctx, cancel] = base::WithTimeout(ctx, kLockWait);
  base::ScopeExit release([&cancel = cancel] { cancel(); });
  auto lock = platform::FileLock::Acquire(lctx, path + ".lock");
  if (!lock.ok()) return base::Errorf("writing %s: %w", path, lock.error());
  // The file is read again under the lock, so a change another process made after an earlier read
  // is kept in the map that gets written.
  auto members = LoadFile(path);
  if (!members.ok()) return members.error();
  // A change that returns false writes nothing, leaving the file and its inode untouched.
  if (!change(*members)) return {};
  return SaveFile(path, *members);
}

}  // namespace

// Reads the file afresh, ignoring any ReadOnce copy; an unreadable or damaged file counts as not
// holding the key.
bool Store::InFile(const std::string& key) const {
  auto members = LoadFile(FilePath());
  return members.ok() && members->count(key) > 0;
}

Store::Answer Store::CallKeyring(const base::Context& ctx, std::function<Answer(Keyring&)> op) const {
  // Everything the task touches is its own: the keyring, the operation and
  // the one-slot mailbox. Nothing of the Store is reached from it.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
    bool ended = false;
    Answer answer;
  };
  // The slot is owned jointly by the caller and the thread, so a call abandoned at the limit can
  // still write its answer after the caller has returned.
  auto slot = std::make_shared<Slot>();
  try {
    // The thread holds its own copies of the keyring pointer and of op and never captures this, so
    // a Store destroyed mid-call is not reached.
    std::thread([slot, keyring = keyring_, op = std::move(op)] {
      Answer answer;
      try {
        answer = op(*keyring);
      } catch (...) {
        answer.err = base::CaughtError();  // a keyring that fails
      }
      std::lock_guard<std::mutex> lock(slot->mu);
      slot->answer = std::move(answer);
      slot->answered = true;
      slot->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // When the thread cannot be started, the caller gets an error at once and no call is running.
    return {{}, base::Errorf("starting the keyring call: %s", e.what())};
  }

  // The limit is timeout_ per call on top of the caller's context, so either the deadline or the
  // caller's cancellation can end the wait.
  auto [dctx, cancel] = base::WithTimeout(ctx, timeout_);
  base::ScopeExit release([&cancel = cancel] { cancel(); });
  // When dctx ends, ended is set under the same mutex, so the wait below wakes.
  auto hook = dctx.AfterFunc([slot] {
    std::lock_guard<std::mutex> lock(slot->mu);
    slot->ended = true;
    slot->cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(slot->mu);
    // If both flags are set, answered wins: an answer that arrived is returned even when the limit
    // has also passed.
    slot->cv.wait(lock, [&] { return slot->answered || slot->ended; });
    if (slot->answered) return std::move(slot->answer);
  }
  // The wait ended without an answer; only the deadline becomes ErrKeyringTimeout, so a 50ms limit
  // reads "the keyring did not answer in time (50ms)", while the caller's cancellation is returned
  // as it is.
  base::Error err = dctx.Err();
  if (base::Is(err, base::ErrDeadlineExceeded)) return {{}, base::Errorf("%w (%v)", ErrKeyringTimeout, timeout_)};
  return {{}, err};
}

base::Error Store::Unusable() const {
  // ForceFile is reported as a reason of its own, so every caller that skips the keyring when
  // Unusable returns an error also skips it under --insecure-storage.
  if (opts_.ForceFile) return base::Error::New("--insecure-storage is set");
  std::lock_guard<std::mutex> lock(mu_);
  return broken_;
}

void Store::MarkBroken(const base::Error& err) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the first failure is kept; later ones do not replace the reason that warnings name.
  if (!broken_) broken_ = err;
}

void Store::Warn(const std::string& line) const {
  // Write errors are ignored: a warning that cannot be printed does not fail the credential
  // operation.
  if (opts_.Warn) (void)opts_.Warn->Write(line);
}

// The flag is set under mu_ but Warn runs after the lock is released; the file, keyring and delete
// warnings all share this flag, so each Store prints only the first of them.
void Store::WarnStorage(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (warned_storage_) return;
    warned_storage_ = true;
  }
  Warn(line);
}

// Has its own flag, so the --insecure-storage warning prints once per Store independently of the
// other warnings.
void Store::WarnForced(const std::string& key, const std::string& mode) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (warned_forced_) return;
    warned_forced_ = true;
  }
  Warn(base::Sprintf(
      "warning: --insecure-storage is set, so the credential of %q is kept in the plain file %s (mode %s), not in "
      "the OS keyring\n",
      key, FilePath(), mode));
}

void Store::WarnKeyring(const base::Error& why, const std::string& key, const std::string& mode) {
  WarnStorage(base::Sprintf(
      "warning: the OS keyring is not usable (%v), so the credential of %q is kept in the plain file %s (mode %s); "
      "unlock or fix the keyring, or pass --insecure-storage to skip the keyring attempt and its delay\n",
      why, key, FilePath(), mode));
}

void Store::WarnKeyringUnread(const base::Error& why, const std::string& key, const std::string& mode) {
  WarnStorage(base::Sprintf(
      "warning: the OS keyring is not usable (%v), so a credential of %q in it cannot be read, and one stored now "
      "would be kept in the plain file %s (mode %s); unlock or fix the keyring, or pass --insecure-storage to skip "
      "the keyring attempt and its delay\n",
      why, key, FilePath(), mode));
}

// Returns "0600" also when the exposure cannot be read. When other users can read or write the
// file, the warning prints once per Store, and the returned text is the real mode, such as "0644",
// which later warnings then name.
std::string Store::CheckFileMode() {
  auto exposure = platform::PathExposure(FilePath());
  if (!exposure.ok() || !exposure->Exists) return "0600";
  if (exposure->OthersCanRead || exposure->OthersCanWrite) {
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      first = !warned_exposed_;
      warned_exposed_ = true;
    }
    if (first) {
      Warn(base::Sprintf(
          "warning: the plain file %s, which holds credentials, can be %s by other users (mode %s); run chmod 600 "
          "%s to make it private (tav also makes it 0600 the next time it writes it)\n",
          FilePath(), exposure->What(), exposure->ModeText(), FilePath()));
    }
  }
  return exposure->ModeText();
}

void Store::Register(const secret::String& text) const {
  // Empty texts are skipped; anything else is handed to the Register option as the revealed text.
  if (opts_.Register && !text.IsEmpty()) opts_.Register(text.Reveal());
}

// With ReadOnce, the first successful load is kept and returned until DropKeptFile; the load runs
// outside the lock, so two first calls at once may both read, and the later assignment is kept.
// Errors are never kept.
base::Result<std::shared_ptr<const Store::FileMap>> Store::FileMembers() {
  if (opts_.ReadOnce) {
    std::lock_guard<std::mutex> lock(mu_);
    if (kept_file_) return kept_file_;
  }
  auto members = LoadFile(FilePath());
  if (!members.ok()) return members.error();
  auto read = std::make_shared<const FileMap>(std::move(*members));
  if (opts_.ReadOnce) {
    std::lock_guard<std::mutex> lock(mu_);
    kept_file_ = read;
  }
  return read;
}

// Called before every write, so the next Get reads the file as written.
void Store::DropKeptFile() {
  std::lock_guard<std::mutex> lock(mu_);
  kept_file_.reset();
}

// The order is the file, then --insecure-storage, then a keyring already marked broken, and only
// then a keyring call, so a key in the file is returned without asking the keyring even when the
// keyring holds another text.
base::Result<secret::String> Store::Get(const base::Context& ctx, const std::string& key) {
  if (key.empty()) return ErrNoKey;
  auto members = FileMembers();
  if (!members.ok()) return members.error();
  // Computed before any storage warning, so an exposure warning comes first and the later warning
  // names the same mode.
  std::string mode = CheckFileMode();
  if (auto it = (*members)->find(key); it != (*members)->end()) {
    if (opts_.ForceFile) {
      WarnForced(key, mode);
    } else {
      WarnStorage(base::Sprintf(
          "warning: the credential of %q is kept in the plain file %s (mode %s), not in the OS keyring, because it "
          "was saved while the keyring was unusable; log in again once the keyring works to move it\n",
          key, FilePath(), mode));
    }
    secret::String text(it->second);
    Register(text);
    return text;
  }
  if (opts_.ForceFile) {
    WarnForced(key, mode);
    return ErrNotFound;
  }
  if (base::Error broken = Unusable()) {
    WarnKeyringUnread(broken, key, mode);
    return ErrNotFound;
  }
  std::string service(kService);
  Answer answer = CallKeyring(ctx, [service, key](Keyring& k) {
    auto text = k.Get(service, key);
    if (!text.ok()) return Answer{{}, text.error()};
    return Answer{std::move(*text), {}};
  });
  if (!answer.err) {
    Register(answer.text);
    return std::move(answer.text);
  }
  // A missing entry is not a failure and leaves the keyring usable for later calls.
  if (base::Is(answer.err, ErrNotFound)) return ErrNotFound;
  // The caller's own cancellation is returned and does not mark the keyring broken.
  if (ctx.Done()) return base::Errorf("reading the credential of %q: %w", key, ctx.Err());
  // Any other failure marks the keyring broken and reads as not found, so the caller sees a
  // missing credential rather than an error.
  MarkBroken(answer.err);
  WarnKeyringUnread(answer.err, key, mode);
  return ErrNotFound;
}

// The file is written anew with mode 0600, so that is the mode to name.
base::Error Store::WriteFile(const base::Context& ctx, const std::string& key, const secret::String& text) {
  // With ForceFile false, WriteFile is only reached after the keyring was marked broken, so
  // Unusable returns the failure that the warning names.
  if (opts_.ForceFile) {
    WarnForced(key, "0600");
  } else {
    WarnKeyring(Unusable(), key, "0600");
  }
  // The kept ReadOnce copy is dropped before writing, so the next Get sees this key.
  DropKeptFile();
  return UpdateFile(ctx, opts_.Dir, FilePath(), [&](FileMap& members) {
    members[key] = text.Reveal();
    return true;
  });
}

base::Error Store::RemoveFromFile(const base::Context& ctx, const std::string& key, bool* had) {
  *had = false;
  // A first look without the lock: nothing is created or locked when the
  // file does not hold the key.
  auto members = LoadFile(FilePath());
  if (!members.ok()) return members.error();
  // Nothing to remove: returns before the directory, the lock file or credentials.json is created
  // or touched.
  if (members->count(key) == 0) return {};
  DropKeptFile();
  // *had comes from the locked re-read, so a key another process removed meanwhile gives false and
  // no write.
  return UpdateFile(ctx, opts_.Dir, FilePath(), [&](FileMap& current) {
    *had = current.erase(key) > 0;
    return *had;
  });
}

base::Error Store::Set(const base::Context& ctx, const std::string& key, const secret::String& text) {
  // The text is registered before the key check, so even a refused call passes it to the redactor.
  Register(text);
  if (key.empty()) return ErrNoKey;
  // With --insecure-storage or a keyring already broken, the text goes straight to the file with
  // no keyring call.
  if (Unusable()) return WriteFile(ctx, key, text);
  std::string service(kService);
  Answer answer = CallKeyring(ctx, [service, key, text](Keyring& k) { return Answer{{}, k.Set(service, key, text)}; });
  if (!answer.err) {
    bool had = false;
    (void)RemoveFromFile(ctx, key, &had);
    return {};
  }
  if (ctx.Done()) return base::Errorf("storing the credential of %q: %w", key, ctx.Err());
  MarkBroken(answer.err);
  // The failure is remembered before WriteFile, so the warning names it and later calls skip the
  // keyring.
  return WriteFile(ctx, key, text);
}

base::Error Store::Delete(const base::Context& ctx, const std::string& key) {
  if (key.empty()) return ErrNoKey;
  // ErrNotFound is returned only when neither the keyring nor the file held the key.
  bool in_keyring = false;
  base::Error unusable = Unusable();
  if (!unusable) {
    std::string service(kService);
    Answer answer = CallKeyring(ctx, [service, key](Keyring& k) { return Answer{{}, k.Delete(service, key)}; });
    if (!answer.err) {
      in_keyring = true;
    } else if (!base::Is(answer.err, ErrNotFound)) {
      if (ctx.Done()) return base::Errorf("deleting the credential of %q: %w", key, ctx.Err());
      MarkBroken(answer.err);
      unusable = answer.err;
    }
  }
  // A failure from this call and one remembered earlier are warned about alike; with ForceFile the
  // mode check may also print the exposure warning.
  if (unusable) {
    if (opts_.ForceFile) {
      WarnForced(key, CheckFileMode());
    } else {
      WarnStorage(base::Sprintf(
          "warning: the OS keyring is not usable (%v), so an entry of %q in it, if any, was not removed; only the "
          "plain file %s was cleaned\n",
          unusable, key, FilePath()));
    }
  }
  bool in_file = false;
  // The file is cleaned whether or not the keyring worked; a file error is returned even when the
  // keyring entry was deleted.
  if (base::Error err = RemoveFromFile(ctx, key, &in_file)) return err;
  if (!in_keyring && !in_file) return ErrNotFound;
  return {};
}

}  // namespace tav::secrets
