// A small program for the credential store's tests: it runs store operations
// in a process of its own, so that libsecret talks to the session bus of the
// environment the test gives it (a private dbus-run-session, a silent socket),
// and so that two processes can change credentials.json at once.
//
//   keyring_probe [--force-file] [--timeout=5s] DIR OP:KEY...
//
// OP is set, get or delete; each set and get takes one line of standard input
// (the text to store, or the text get must find). One line per operation goes
// to standard output: "ok", "match", "mismatch", "notfound" or "error: ...".
// Texts never appear in the output: both streams pass a redactor that knows
// every text read from standard input.
//
//   keyring_probe many DIR PREFIX COUNT
//
// stores COUNT keys PREFIX-0 ... in credentials.json (--insecure-storage), as
// fast as it can.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/strings.h"
#include "iostreams/iostreams.h"
#include "platform/fdio.h"
#include "secrets/store.h"

using namespace tav;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto redactor = std::make_shared<iostreams::Redactor>();
  auto out = std::make_shared<iostreams::RedactingWriter>(redactor, std::make_shared<platform::FdWriter>(1, "stdout"));
  auto err = std::make_shared<iostreams::RedactingWriter>(redactor, std::make_shared<platform::FdWriter>(2, "stderr"));
  base::Context ctx;

  if (args.size() == 4 && args[0] == "many") {
    auto store = secrets::New({.Dir = args[1], .ForceFile = true});
    int count = std::stoi(args[3]);
    for (int i = 0; i < count; ++i) {
      std::string key = args[2] + "-" + std::to_string(i);
      if (base::Error e = store->Set(ctx, key, secret::String("value of " + key))) {
        (void)err->Write(base::Sprintf("error: %v\n", e));
        return 1;
      }
    }
    (void)out->Write("ok\n");
    return 0;
  }

  secrets::Options opts;
  opts.Warn = err;
  opts.Register = [redactor](std::string_view s) { redactor->Register(s); };
  std::size_t i = 0;
  for (; i < args.size() && base::HasPrefix(args[i], "--"); ++i) {
    if (args[i] == "--force-file") {
      opts.ForceFile = true;
    } else if (base::HasPrefix(args[i], "--timeout=")) {
      auto d = base::ParseDuration(args[i].substr(10));
      if (!d.ok()) return 2;
      opts.Timeout = *d;
    } else {
      return 2;
    }
  }
  if (i >= args.size()) return 2;
  opts.Dir = args[i++];
  auto store = secrets::New(opts);

  // Every text first, so that none can show in any output.
  std::vector<std::string> lines;
  for (std::string line; std::getline(std::cin, line);) {
    redactor->Register(line);
    lines.push_back(line);
  }
  std::size_t next = 0;
  auto take = [&]() -> std::string { return next < lines.size() ? lines[next++] : std::string(); };

  int rc = 0;
  for (; i < args.size(); ++i) {
    auto colon = args[i].find(':');
    if (colon == std::string::npos) return 2;
    std::string op = args[i].substr(0, colon), key = args[i].substr(colon + 1);
    std::string line;
    if (op == "set") {
      base::Error e = store->Set(ctx, key, secret::String(take()));
      line = e ? base::Sprintf("error: %v", e) : "ok";
    } else if (op == "get") {
      std::string want = take();
      auto got = store->Get(ctx, key);
      if (got.ok()) {
        line = got->Reveal() == want ? "match" : "mismatch";
      } else if (base::Is(got.error(), secrets::ErrNotFound)) {
        line = "notfound";
      } else {
        line = base::Sprintf("error: %v", got.error());
      }
    } else if (op == "delete") {
      base::Error e = store->Delete(ctx, key);
      line = !e ? "ok" : base::Is(e, secrets::ErrNotFound) ? "notfound" : base::Sprintf("error: %v", e);
    } else {
      return 2;
    }
    if (base::HasPrefix(line, "error")) rc = 1;
    (void)out->Write(line + "\n");
  }
  // Leave at once: a keyring call that never answered may still be running.
  std::cout.flush();
  _exit(rc);
}
