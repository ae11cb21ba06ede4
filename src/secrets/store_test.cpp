/*
 * Tests Store against FakeKeyring, an in-memory keyring whose calls can work, fail, throw, hang or
 * refuse large texts, with credentials.json kept in a temporary directory. StoreTest builds each
 * store so that warnings go through a redacting writer into warn_ and Register records every text
 * it receives. The tests check where texts land, the exact warning lines and how often they print,
 * the file's format and permissions, the time limit, cancellation, damaged files, and concurrent
 * writers.
 */
#include "secrets/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "iostreams/iostreams.h"
#include "testutil/tempdir.h"

namespace tav::secrets {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Never to be seen in any output of these tests.
const std::string kCanary = "tvu-canary-4c1f9e27d8b3a605";

// An in-memory keyring that can work, fail, hang until released, or refuse
// texts above a size (as the Windows store does above 2,560 bytes).
class FakeKeyring : public Keyring {
 public:
  // kWorks answers from entries_, kFails returns a locked-collection error, kHangs blocks until
  // Release and then acts by whatever mode is set at that time, and kThrows throws from inside the
  // call.
  enum class Mode { kWorks, kFails, kHangs, kThrows };

  // Every call that returns counts as finished, whether or not it found the account; a thrown call
  // never does.
  base::Result<secret::String> Get(const std::string& service, const std::string& account) override {
    if (base::Error err = Enter(service)) return Leave(err);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(account);
    ++finished_;
    cv_.notify_all();
    if (it == entries_.end()) return ErrNotFound;
    return secret::String(it->second);
  }
  base::Error Set(const std::string& service, const std::string& account, const secret::String& text) override {
    if (base::Error err = Enter(service)) return Leave(err);
    std::lock_guard<std::mutex> lock(mu_);
    ++finished_;
    cv_.notify_all();
    // The size check comes after the call is counted as finished, so a refused text still counts
    // as an answered call.
    if (max_size_ > 0 && text.Reveal().size() > max_size_) return base::Error::New("the text is too large to store");
    entries_[account] = text.Reveal();
    return {};
  }
  base::Error Delete(const std::string& service, const std::string& account) override {
    if (base::Error err = Enter(service)) return Leave(err);
    std::lock_guard<std::mutex> lock(mu_);
    ++finished_;
    cv_.notify_all();
    // An absent account yields ErrNotFound, which Store reads as nothing to delete rather than as
    // a failure.
    return entries_.erase(account) ? base::Error() : ErrNotFound;
  }

  void SetMode(Mode mode) {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = mode;
  }
  void SetMaxSize(std::size_t n) { max_size_ = n; }
  void Put(const std::string& account, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[account] = text;
  }
  bool Has(const std::string& account, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(account);
    return it != entries_.end() && it->second == text;
  }
  bool HasAny(const std::string& account) {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.count(account) > 0;
  }
  // Counts calls that entered the keyring, including ones still hanging or abandoned by the store.
  int Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Lets hanging calls go on.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until n calls have begun.
  void WaitCalls(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return calls_ >= n; });
  }
  // Waits until n calls have come back.
  void WaitFinished(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return finished_ >= n; });
  }

 private:
  // calls_ is counted and waiters woken before the mode is read, so WaitCalls sees a hanging call
  // as begun; the mode is read after the wait, so a test can change it before Release.
  base::Error Enter(const std::string& service) {
    std::unique_lock<std::mutex> lock(mu_);
    ++calls_;
    cv_.notify_all();
    EXPECT_EQ(service, "tavrin");
    if (mode_ == Mode::kHangs) cv_.wait(lock, [&] { return released_; });
    if (mode_ == Mode::kFails) return base::Error::New("the collection is locked");
    // The exception leaves Enter before Leave runs, so Store's thread has to catch it.
    if (mode_ == Mode::kThrows) throw std::runtime_error("the keyring library broke");
    return {};
  }
  base::Error Leave(const base::Error& err) {
    std::lock_guard<std::mutex> lock(mu_);
    ++finished_;
    cv_.notify_all();
    return err;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> entries_;
  Mode mode_ = Mode::kWorks;
  std::size_t max_size_ = 0;
  int calls_ = 0;
  int finished_ = 0;
  bool released_ = false;
};

// Whether a result holds exactly want; never prints the texts.
bool Holds(const base::Result<secret::String>& got, const std::string& want) {
  return got.ok() && got->Reveal() == want;
}

class StoreTest : public ::testing::Test {
 protected:
  // The canary is registered with the redactor before any store exists, so every store's warning
  // writer knows it from the start.
  StoreTest() {
    warn_ = std::make_shared<base::StringWriter>();
    redactor_->Register(kCanary);
  }
  // Release first lets any hanging detached call finish; then the warnings are checked for the
  // canary.
  ~StoreTest() override {
    keyring_->Release();
    EXPECT_THAT(warn_->str(), Not(HasSubstr(kCanary)));
  }

  // Dir, Warn and Register are always set by the fixture, and Keyring unless the test gives one;
  // the writer wraps the warn_ current at this moment.
  std::shared_ptr<Store> NewStore(Options extra = {}) {
    Options opts = std::move(extra);
    opts.Dir = dir_.Join("config");
    if (!opts.Keyring) opts.Keyring = keyring_;
    opts.Warn = std::make_shared<iostreams::RedactingWriter>(redactor_, warn_);
    // May be called from detached keyring threads and test threads alike, hence the lock.
    opts.Register = [this](std::string_view s) {
      std::lock_guard<std::mutex> lock(mu_);
      registered_.emplace_back(s);
    };
    return New(std::move(opts));
  }
  bool Registered(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::find(registered_.begin(), registered_.end(), text) != registered_.end();
  }
  std::string File() { return dir_.Join("config/credentials.json"); }
  bool FileExists() { return std::filesystem::exists(File()); }
  // Parses the file as it is on disk, apart from any ReadOnce copy a store keeps.
  std::map<std::string, std::string> FileMembers() {
    std::ifstream in(File());
    return nlohmann::json::parse(in).get<std::map<std::string, std::string>>();
  }
  // Counts occurrences by moving one character past each match.
  int Count(const std::string& needle) {
    std::string text = warn_->str();
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  }

  testutil::TempDir dir_;
  std::shared_ptr<FakeKeyring> keyring_ = std::make_shared<FakeKeyring>();
  std::shared_ptr<base::StringWriter> warn_;
  std::shared_ptr<iostreams::Redactor> redactor_ = std::make_shared<iostreams::Redactor>();
  std::mutex mu_;
  std::vector<std::string> registered_;
  base::Context ctx_;
};

TEST_F(StoreTest, WorkingKeyringHoldsTheTextAndNoFileIsWritten) {
  auto store = NewStore();
  ASSERT_FALSE(store->Set(ctx_, "tavrin.example", secret::String(kCanary)));
  EXPECT_TRUE(keyring_->Has("tavrin.example", kCanary));
  EXPECT_TRUE(Registered(kCanary));
  EXPECT_TRUE(Holds(store->Get(ctx_, "tavrin.example"), kCanary));
  EXPECT_FALSE(store->InFile("tavrin.example"));
  // Nothing was ever written, so RemoveFromFile's unlocked look returned early and not even the
  // directory was created.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("config")));

  // Found, not found, deleted, deleted again.
  EXPECT_TRUE(base::Is(store->Get(ctx_, "other.example").error(), ErrNotFound));
  EXPECT_FALSE(store->Delete(ctx_, "tavrin.example"));
  EXPECT_FALSE(keyring_->HasAny("tavrin.example"));
  // Set, two Gets and two Deletes make five keyring calls; the second Delete finds the key in
  // neither place.
  EXPECT_TRUE(base::Is(store->Delete(ctx_, "tavrin.example"), ErrNotFound));
  EXPECT_EQ(warn_->str(), "");
  // Not found is no failure: the keyring is asked every time.
  EXPECT_EQ(keyring_->Calls(), 5);
}

// Texts read back from the keyring pass through Register too, not only the ones a Set receives.
TEST_F(StoreTest, TextsReadFromTheKeyringAreRegistered) {
  keyring_->Put("tavrin.example", kCanary);
  auto store = NewStore();
  EXPECT_TRUE(Holds(store->Get(ctx_, "tavrin.example"), kCanary));
  EXPECT_TRUE(Registered(kCanary));
}

// The first Set fails in the keyring, marks it broken and writes the file with the one warning.
TEST_F(StoreTest, AKeyringFailureSendsThisAndEveryLaterCallToTheFile) {
  keyring_->SetMode(FakeKeyring::Mode::kFails);
  auto store = NewStore();
  ASSERT_FALSE(store->Set(ctx_, "tavrin.example", secret::String(kCanary)));
  EXPECT_EQ(warn_->str(), base::Sprintf("warning: the OS keyring is not usable (the collection is locked), so the "
                                        "credential of \"tavrin.example\" is kept in the plain file %s (mode 0600); "
                                        "unlock or fix the keyring, or pass --insecure-storage to skip the keyring "
                                        "attempt and its delay\n",
                                        File()));
  EXPECT_EQ(FileMembers(), (std::map<std::string, std::string>{{"tavrin.example", kCanary}}));
  EXPECT_EQ(keyring_->Calls(), 1);

  // The keyring is not asked again, even when it would work now, and the
  // warning is not repeated.
  std::string first = warn_->str();
  // Switching the keyring back to working changes nothing, as broken_ is never cleared for this
  // store.
  keyring_->SetMode(FakeKeyring::Mode::kWorks);
  EXPECT_TRUE(Holds(store->Get(ctx_, "tavrin.example"), kCanary));
  EXPECT_TRUE(base::Is(store->Get(ctx_, "other.example").error(), ErrNotFound));
  ASSERT_FALSE(store->Set(ctx_, "other.example", secret::String("other-text")));
  // Delete skips the keyring and removes the key from the file, leaving only other.example.
  ASSERT_FALSE(store->Delete(ctx_, "tavrin.example"));
  EXPECT_EQ(FileMembers(), (std::map<std::string, std::string>{{"other.example", "other-text"}}));
  EXPECT_EQ(keyring_->Calls(), 1);
  EXPECT_EQ(warn_->str(), first);
}

// The keyring is called on a thread of its own: what it throws there is a
// keyring failure like any other, and the file takes over.
TEST_F(StoreTest, AKeyringThatThrowsFailsLikeAnyOther) {
  keyring_->SetMode(FakeKeyring::Mode::kThrows);
  auto store = NewStore();
  ASSERT_FALSE(store->Set(ctx_, "tavrin.example", secret::String(kCanary)));
  // CaughtError gives the exception's message with "internal error: " in front, which the warning
  // shows in parentheses.
  EXPECT_THAT(warn_->str(), HasSubstr("the OS keyring is not usable (internal error: the keyring library broke)"));
  EXPECT_EQ(FileMembers(), (std::map<std::string, std::string>{{"tavrin.example", kCanary}}));
  EXPECT_TRUE(Holds(store->Get(ctx_, "tavrin.example"), kCanary));
}

// Whichever call meets the unusable keyring first prints the one warning of
// the process, and it says what is true at that moment.
TEST_F(StoreTest, OneStorageWarningPerProcessTellingWhatIsTrue) {
  struct Case {
    std::string name;
    bool in_file;  // credentials.json holds the key before the calls
    std::function<void(Store&)> first;
    std::string want;
  };
  const std::string locked = "warning: the OS keyring is not usable (the collection is locked), ";
  const std::string fix =
      "unlock or fix the keyring, or pass --insecure-storage to skip the keyring attempt and its "
      "delay\n";
  const Case cases[] = {
      {"get of nothing stored", false,
       [&](Store& s) { EXPECT_TRUE(base::Is(s.Get(ctx_, "tavrin.example").error(), ErrNotFound)); },
       locked +
           base::Sprintf("so a credential of \"tavrin.example\" in it cannot be read, and one stored now would "
                         "be kept in the plain file %s (mode 0600); ",
                         File()) +
           fix},
      {"get from the file", true, [&](Store& s) { EXPECT_TRUE(Holds(s.Get(ctx_, "tavrin.example"), kCanary)); },
       base::Sprintf("warning: the credential of \"tavrin.example\" is kept in the plain file %s (mode 0600), not in "
                     "the OS keyring, because it was saved while the keyring was unusable; log in again once the "
                     "keyring works to move it\n",
                     File())},
      {"set", false, [&](Store& s) { EXPECT_FALSE(s.Set(ctx_, "tavrin.example", secret::String(kCanary))); },
       locked +
           base::Sprintf("so the credential of \"tavrin.example\" is kept in the plain file %s (mode 0600); ", File()) +
           fix},
      {"delete", true, [&](Store& s) { EXPECT_FALSE(s.Delete(ctx_, "tavrin.example")); },
       locked + base::Sprintf("so an entry of \"tavrin.example\" in it, if any, was not removed; only the plain "
                              "file %s was cleaned\n",
                              File())},
  };
  // Every case runs against a failing keyring with a fresh directory, writer and store, so each
  // store's first warning is the one under test.
  keyring_->SetMode(FakeKeyring::Mode::kFails);
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_.Join("config"));
    if (c.in_file) {
      std::filesystem::create_directories(dir_.Join("config"));
      // The file is written with the key, and the chmod below keeps it private so CheckFileMode
      // adds no exposure warning to the expected text.
      std::ofstream(File()) << nlohmann::json{{"tavrin.example", kCanary}}.dump();
      ::chmod(File().c_str(), 0600);
    }
    // Replaced before NewStore, since the store's redacting writer wraps whichever warn_ exists
    // when it is built.
    warn_ = std::make_shared<base::StringWriter>();
    auto store = NewStore();
    c.first(*store);
    EXPECT_EQ(warn_->str(), c.want) << c.name;
    // Every kind of call after it, on this key and another: nothing more.
    (void)store->Get(ctx_, "tavrin.example");
    (void)store->Get(ctx_, "other.example");
    EXPECT_FALSE(store->Set(ctx_, "other.example", secret::String("other-text")));
    EXPECT_FALSE(store->Delete(ctx_, "other.example"));
    (void)store->Delete(ctx_, "tavrin.example");
    // The later calls meet the shared warning flag or the broken keyring and add nothing.
    EXPECT_EQ(warn_->str(), c.want) << c.name;
  }
}

// A Get whose keyring call fails marks the keyring broken just as a Set would, so the Set goes to
// the file without a second call.
TEST_F(StoreTest, AFailedGetIsRememberedToo) {
  keyring_->SetMode(FakeKeyring::Mode::kFails);
  auto store = NewStore();
  EXPECT_TRUE(base::Is(store->Get(ctx_, "tavrin.example").error(), ErrNotFound));
  ASSERT_FALSE(store->Set(ctx_, "tavrin.example", secret::String(kCanary)));
  EXPECT_EQ(keyring_->Calls(), 1);
  EXPECT_TRUE(store->InFile("tavrin.example"));
}

TEST_F(StoreTest, AKeyringThatDoesNotAnswerCostsOneLimit) {
  keyring_->SetMode(FakeKeyring::Mode::kHangs);
  // A 50ms limit keeps the test fast; the hanging call stays blocked until the fixture releases
  // it.
  auto store = NewStore({.Timeout = std::chrono::milliseconds(50)});
  ASSERT_FALSE(store->Set(ctx_, "tavrin.example", secret::String(kCanary)));
  EXPECT_THAT(warn_->str(), HasSubstr("warning: the OS keyring is not usable (the keyring did not answer in time "
                                      "(50ms)), so the credential of \"tavrin.example\" is kept in the plain file"));
  EXPECT_TRUE(store->InFile("tavrin.example"));
  // The next calls do not wait for the keyring again.
  EXPECT_TRUE(Holds(store->Get(ctx_, "tavrin.example"), kCanary));
  EXPECT_TRUE(base::Is(store->Get(ctx_, "other.example").error(), ErrNotFound));
  // On a busy machine the limit can pass before the abandoned call has
  // begun: wait for it, then count.
  keyring_->WaitCalls(1);
  EXPECT_EQ(keyring_->Calls(), 1);
}

TEST_F(StoreTest, TheTimeoutErrorNamesTheDefaultLimit) {
  // Only the text is checked here; the limit itself is shown with a short one above.
  base::Error err = base::Errorf("%w (%v)", ErrKeyringTimeout, kDefaultTimeout);
  EXPECT_EQ(err.Message(), "the keyring did not answer in time (5s)");
}

// The store is destroyed while its keyring call still hangs; after Release the detached thread
// writes only into its own slot.
TEST_F(StoreTest, AnAbandonedCallTouchesNothingOfTheStore) {
  keyring_->SetMode(FakeKeyring::Mode::kHangs);
  auto store = NewStore({.Timeout = std::chrono::milliseconds(10)});
  EXPECT_TRUE(base::Is(store->Get(ctx_, "tavrin.example").error(), ErrNotFound));
  store.reset();
  // The call comes back after its store is gone (AddressSanitizer would see a
  // use of the freed store).
  keyring_->Release();
  // Waits until the abandoned call has returned, so its thread finishes while the test still runs.
  keyring_->WaitFinished(1);
}

TEST_F(StoreTest, ATooLargeTextGoesToTheFileAndBreaksTheKeyring) {
  // 2560 bytes; the text below is over 3,000, so the keyring refuses it.
  keyring_->SetMaxSize(2560);
  auto store = NewStore();
  std::string large = kCanary + std::string(3000, 'x');
  // Registered so the redacting writer masks it should a warning contain it.
  redactor_->Register(large);
  ASSERT_FALSE(store->Set(ctx_, "tavrin.example", secret::String(large)));
  EXPECT_THAT(warn_->str(), HasSubstr("(the text is too large to store)"));
  ASSERT_FALSE(store->Set(ctx_, "small.example", secret::String("small-text")));
  // The refusal marked the keyring broken, so the small text also went to the file without a
  // second call.
  EXPECT_EQ(keyring_->Calls(), 1);
  EXPECT_EQ(FileMembers().size(), 2u);
  EXPECT_TRUE(Holds(store->Get(ctx_, "tavrin.example"), large));
}

TEST_F(StoreTest, ACancelledCallerGetsItsCancellationAndNothingIsWritten) {
  keyring_->SetMode(FakeKeyring::Mode::kHangs);
  auto store = NewStore();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Cancels only once the hanging call has entered the keyring, so Set is already waiting in
  // CallKeyring when the cancellation arrives.
  std::thread canceller([&, cancel = cancel] {
    keyring_->WaitCalls(1);
    cancel();
  });
  base::Error err = store->Set(ctx, "tavrin.example", secret::String(kCanary));
  canceller.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_EQ(err.Message(), "storing the credential of \"tavrin.example\": context canceled");
  // A cancellation is not a keyring failure: nothing is written and no warning printed.
  EXPECT_FALSE(FileExists());
  EXPECT_EQ(warn_->str(), "");

  // Get and Delete alike; the keyring is not held broken afterwards.
  EXPECT_EQ(store->Get(ctx, "tavrin.example").error().Message(),
            "reading the credential of \"tavrin.example\": context canceled");
  // Get above and this Delete each start a keyring call that hangs, then return the cancellation
  // of the already cancelled ctx.
  EXPECT_EQ(store->Delete(ctx, "tavrin.example").Message(),
            "deleting the credential of \"tavrin.example\": context canceled");
  // The three abandoned calls finish on their own first.
  keyring_->SetMode(FakeKeyring::Mode::kWorks);
  // The mode is changed before Release, so the three hung calls of Set, Get and Delete return
  // normally after being abandoned.
  keyring_->Release();
  keyring_->WaitFinished(3);
  ASSERT_FALSE(store->Set(ctx_, "tavrin.example", secret::String("later-text")));
  EXPECT_TRUE(keyring_->Has("tavrin.example", "later-text"));
  // With a working keyring and no file entry, the Set leaves no credentials.json behind.
  EXPECT_FALSE(FileExists());
}

TEST_F(StoreTest, InsecureStorageUsesOnlyTheFileAndWarnsOnce) {
  auto store = NewStore({.ForceFile = true});
  // The text holds quotes, <, & and >, which the file must show escaped.
  ASSERT_FALSE(store->Set(ctx_, "b.example:8443", secret::String("{\"v\":1,\"token\":\"<&>\"}")));
  ASSERT_FALSE(store->Set(ctx_, "a.example", secret::String(kCanary)));
  EXPECT_TRUE(base::Is(store->Get(ctx_, "missing.example").error(), ErrNotFound));
  EXPECT_TRUE(Holds(store->Get(ctx_, "a.example"), kCanary));
  // Only the first Set's key is named, as the forced warning prints once.
  EXPECT_EQ(warn_->str(), base::Sprintf("warning: --insecure-storage is set, so the credential of \"b.example:8443\" "
                                        "is kept in the plain file %s (mode 0600), not in the OS keyring\n",
                                        File()));
  EXPECT_EQ(keyring_->Calls(), 0);

  // Two-space indentation, members sorted, <, > and & escaped, a final line break, mode 0600.
  std::ifstream in(File());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\n  \"a.example\": \"" + kCanary +
                      "\",\n  \"b.example:8443\": \"{\\\"v\\\":1,\\\"token\\\":\\\"\\u003c\\u0026\\u003e\\\"}\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir_.Join("config").c_str(), &st), 0);
  // UpdateFile created the directory with 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  EXPECT_FALSE(store->Delete(ctx_, "a.example"));
  // The second Delete finds a.example nowhere, although b.example:8443 is still in the file.
  EXPECT_TRUE(base::Is(store->Delete(ctx_, "a.example"), ErrNotFound));
  EXPECT_EQ(keyring_->Calls(), 0);
  EXPECT_EQ(Count("warning:"), 1);
}

// A credentials file other users can reach is named in a warning with its
// real mode and the fix, once per store; the next write makes it 0600 again.
TEST_F(StoreTest, AFileOthersCanReachIsNamedAndTheNextWriteClosesIt) {
  struct Case {
    mode_t mode;
    std::string what;
  };
  // Each mode paired with the word the warning uses for it.
  const std::vector<Case> cases = {{0666, "read and changed"}, {0644, "read"}, {0620, "changed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // warn_ is shared by every store in the loop, so each case compares only what it added.
    std::size_t from = warn_->str().size();
    dir_.Write("config/credentials.json", "{\"tavrin.example\": \"" + kCanary + "\"}");
    ASSERT_EQ(::chmod(File().c_str(), c.mode), 0);
    char mode[8];
    // Four octal digits, such as 0644, matching the mode text the warnings print.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    auto store = NewStore({.ForceFile = true});
    EXPECT_TRUE(Holds(store->Get(ctx_, "tavrin.example"), kCanary));
    EXPECT_TRUE(base::Is(store->Get(ctx_, "missing.example").error(), ErrNotFound));
    // The exposure warning comes first because Get checks the mode before it prints the forced
    // warning, which names the same mode.
    EXPECT_EQ(warn_->str().substr(from),
              base::Sprintf("warning: the plain file %s, which holds credentials, can be %s by other users (mode %s); "
                            "run chmod 600 %s to make it private (tav also makes it 0600 the next time it writes it)\n"
                            "warning: --insecure-storage is set, so the credential of \"tavrin.example\" is kept in "
                            "the plain file %s (mode %s), not in the OS keyring\n",
                            File(), c.what, mode, File(), File(), mode));

    // The write replaces the file, which leaves it at 0600.
    ASSERT_FALSE(store->Set(ctx_, "other.example", secret::String("other-text")));
    struct stat st {};
    ASSERT_EQ(::stat(File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    from = warn_->str().size();
    // A fresh store has printed no exposure warning yet, so its silence shows the file is private
    // now.
    auto fresh = NewStore();
    EXPECT_TRUE(Holds(fresh->Get(ctx_, "tavrin.example"), kCanary));
    EXPECT_THAT(warn_->str().substr(from), Not(HasSubstr("other users")));
    EXPECT_THAT(warn_->str().substr(from), HasSubstr("(mode 0600)"));
  }
}

TEST_F(StoreTest, TheFileIsReadFirstAndALaterStoreMovesTheKeyOut) {
  dir_.Write("config/credentials.json", "{\"tavrin.example\": \"stale-text\", \"other.example\": \"kept\"}");
  keyring_->Put("tavrin.example", "keyring-text");
  auto store = NewStore();
  // The file wins over the keyring: the stale text is returned with no keyring call.
  EXPECT_TRUE(Holds(store->Get(ctx_, "tavrin.example"), "stale-text"));
  EXPECT_TRUE(Registered("stale-text"));
  EXPECT_EQ(keyring_->Calls(), 0);
  EXPECT_TRUE(store->InFile("tavrin.example"));

  // Set puts the text into the keyring and removes the key from the file while leaving
  // other.example there.
  ASSERT_FALSE(store->Set(ctx_, "tavrin.example", secret::String(kCanary)));
  EXPECT_TRUE(keyring_->Has("tavrin.example", kCanary));
  EXPECT_EQ(FileMembers(), (std::map<std::string, std::string>{{"other.example", "kept"}}));
  EXPECT_TRUE(Holds(store->Get(ctx_, "tavrin.example"), kCanary));
}

// Without ReadOnce every Get reads the file anew, so a credential another
// process stores shows at once; with it, the first read answers every later
// Get (the credential helper looks up thousands of keys), until this store
// writes the file itself.
TEST_F(StoreTest, ReadOnceKeepsTheFirstReadUntilAWrite) {
  for (bool once : {false, true}) {
    SCOPED_TRACE(once ? "ReadOnce" : "every Get reads");
    dir_.Write("config/credentials.json", "{\"a.example\": \"text-of-a\"}");
    auto store = NewStore({.ReadOnce = once});
    EXPECT_TRUE(Holds(store->Get(ctx_, "a.example"), "text-of-a"));
    dir_.Write("config/credentials.json", "{\"a.example\": \"changed\", \"b.example\": \"text-of-b\"}");
    // With ReadOnce the kept copy answers, so the change on disk is not seen.
    EXPECT_TRUE(Holds(store->Get(ctx_, "a.example"), once ? "text-of-a" : "changed"));
    auto b = store->Get(ctx_, "b.example");
    if (once) {
      // b.example is missing from the kept copy, so Get falls to the keyring, which holds nothing
      // for it.
      EXPECT_TRUE(base::Is(b.error(), ErrNotFound)) << b.error().Message();
    } else {
      EXPECT_TRUE(Holds(b, "text-of-b"));
    }
  }
  // A write of its own drops the copy: the store reads what it wrote.
  keyring_->SetMode(FakeKeyring::Mode::kFails);
  dir_.Write("config/credentials.json", "{\"a.example\": \"text-of-a\"}");
  auto store = NewStore({.ReadOnce = true});
  EXPECT_TRUE(Holds(store->Get(ctx_, "a.example"), "text-of-a"));
  ASSERT_FALSE(store->Set(ctx_, "c.example", secret::String("text-of-c")));
  EXPECT_TRUE(Holds(store->Get(ctx_, "c.example"), "text-of-c"));
  ASSERT_FALSE(store->Delete(ctx_, "a.example"));
  // The Delete dropped the copy and the keyring is broken, so nothing is found.
  EXPECT_TRUE(base::Is(store->Get(ctx_, "a.example").error(), ErrNotFound));
}

TEST_F(StoreTest, DeletingAKeyOnlyInTheKeyringLeavesTheFileAlone) {
  std::string path = dir_.Write("config/credentials.json", "{\"other.example\": \"kept\"}");
  keyring_->Put("tavrin.example", "keyring-text");
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  auto store = NewStore();
  EXPECT_FALSE(store->Delete(ctx_, "tavrin.example"));
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // Same inode: the file was not rewritten, as the unlocked look found no key to remove.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // No lock file either: UpdateFile was never entered.
  EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
  EXPECT_TRUE(base::Is(store->Delete(ctx_, "nowhere.example"), ErrNotFound));
}

TEST_F(StoreTest, ADamagedFileStopsEveryCallAndStaysAsItWas) {
  struct Case {
    std::string text;
    std::string cause;
  };
  // Each damaged text with the cause its error must carry.
  const std::vector<Case> cases = {
      {"{\"tavrin.example\": ", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      {"[\"tavrin.example\"]", "the document is a JSON array, not an object"},
      {"null", "the document is a JSON null, not an object"},
      {"{\"tavrin.example\": {\"v\": 1}}", "the member \"tavrin.example\" is a JSON object, not a string"},
      {"{\"a\": \"x\"} trailing", "invalid character 't' after top-level value"},
      // Read as U+FFFD, the text would be changed when the file is written back.
      {"{\"tavrin.example\": \"a\xff\"}", "the file is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = dir_.Write("config/credentials.json", c.text);
    // ForceFile keeps the keyring out, so every error comes from reading the file.
    auto store = NewStore({.ForceFile = true});
    std::string prefix = path + " is not valid JSON (fix or delete the file): ";
    auto got = store->Get(ctx_, "tavrin.example");
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(prefix));
    EXPECT_THAT(got.error().Message(), HasSubstr(c.cause));
    // Set and Delete both read the file before writing, so they fail with the same prefix and
    // change nothing.
    EXPECT_THAT(store->Set(ctx_, "tavrin.example", secret::String(kCanary)).Message(), ::testing::StartsWith(prefix));
    EXPECT_THAT(store->Delete(ctx_, "tavrin.example").Message(), ::testing::StartsWith(prefix));
    EXPECT_FALSE(store->InFile("tavrin.example"));
    // The damaged file is left byte for byte as it was.
    EXPECT_EQ(dir_.Read("config/credentials.json"), c.text);
  }
}

TEST_F(StoreTest, AnEmptyProfileKeyIsRefused) {
  auto store = NewStore();
  const std::string want = "credential storage needs a profile name";
  EXPECT_EQ(store->Get(ctx_, "").error().Message(), want);
  EXPECT_EQ(store->Set(ctx_, "", secret::String(kCanary)).Message(), want);
  EXPECT_EQ(store->Delete(ctx_, "").Message(), want);
  // The empty key is refused before the keyring is reached.
  EXPECT_EQ(keyring_->Calls(), 0);
}

TEST_F(StoreTest, ThreadsStoringAtOnceLoseNothing) {
  auto store = NewStore({.ForceFile = true});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each of four threads stores ten keys; every Set re-reads the file under its lock before
    // rewriting it.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string key = base::Sprintf("t%d-%d", t, i);
        EXPECT_FALSE(store->Set(ctx_, key, secret::String("value of " + key)));
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 × 10 = 40 distinct keys, so no write dropped another's change.
  EXPECT_EQ(FileMembers().size(), 40u);
}

}  // namespace
}  // namespace tav::secrets
