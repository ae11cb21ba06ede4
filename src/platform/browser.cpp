#include "platform/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "platform/env.h"
#include "platform/files.h"

extern char** environ;

namespace tav::platform {

namespace {

// Where the page's directory goes: the user's runtime directory when it is
// private to the user, else the temporary directory.
std::string pageBase() {
  std::string runtime = Getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (!runtime.empty() && runtime[0] == '/' && ::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    return runtime;
  }
  std::string tmp = Getenv("TMPDIR");
  if (!tmp.empty() && tmp[0] == '/') return tmp;
  return "/tmp";
}

}  // namespace

std::string RedirectPageHTML(const std::string& url) {
  std::string u = base::EscapeHTML(url);
  return "<!DOCTYPE html>\n"
         "<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         u +
         "\">\n"
         "<title>Tavrin CLI: Opening the page</title></head>\n"
         "<body><p>Opening the Tavrin page. If nothing happens, <a href=\"" +
         u + "\">continue to it</a>.</p></body></html>\n";
}

base::Result<std::unique_ptr<BrowserPage>> BrowserPage::Create(const std::string& url) {
  std::string dir = pageBase() + "/tav-browser-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return base::Errorf("mkdtemp %s: %s", dir, std::strerror(errno));
  std::unique_ptr<BrowserPage> page(new BrowserPage(dir, dir + "/page.html"));
  auto file = CreateExclusive(page->path_, 0600);
  if (!file.ok()) return file.error();
  if (base::Error err = file->Write(RedirectPageHTML(url))) return err;
  if (base::Error err = file->Close()) return err;
  return page;
}

BrowserPage::~BrowserPage() {
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
}

base::Error OpenWithDesktop(const base::Context& ctx, const std::string& target) {
  const std::string program = "xdg-open";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Errorf("%s: %s", program, std::strerror(rc));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int status = 0;
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status)) return base::Errorf("%s: exit status %d", program, WEXITSTATUS(status));
      return base::Errorf("%s: %s", program, strsignal(WTERMSIG(status)));
    }
    if (got < 0 && errno != EINTR) return base::Errorf("%s: %s", program, std::strerror(errno));
    bool stop = ctx.Done() || std::chrono::steady_clock::now() >= deadline;
    if (stop) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      if (ctx.Done()) return base::Errorf("%s: %w", program, ctx.Err());
      return base::Errorf("%s: still running after 10s", program);
    }
    (void)ctx.Sleep(std::chrono::milliseconds(10));
  }
}

}  // namespace tav::platform
