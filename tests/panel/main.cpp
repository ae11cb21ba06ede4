// tav-test-panel: serves the test panel of one edition on 127.0.0.1 with
// sample data, so that tav can be tried against it by hand.
//
//   tav-test-panel [--type os|cloud] [--repos N]
//
// The first line printed is the panel's address; the lines after it say how
// to point tav at it. The panel runs until interrupted.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "panel/panel.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: tav-test-panel [--type os|cloud] [--repos N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tav::panel;
  Edition edition = Edition::kOS;
  int repos = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    if (i + 1 < argc) value = argv[i + 1];
    if (arg == "--type" && (value == "os" || value == "cloud")) {
      edition = value == "cloud" ? Edition::kCloud : Edition::kOS;
      ++i;
    } else if (arg == "--repos" && !value.empty()) {
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || n < 0 || n > 10000000) return Usage();
      repos = static_cast<int>(n);
      ++i;
    } else {
      return Usage();
    }
  }

  // Block the stop signals before the server's threads start, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Panel panel;
  panel.Start(edition);
  Sample sample = SeedSample(panel, repos);
  std::string url = panel.BaseURL();
  std::printf("%s\n", url.c_str());
  if (edition == Edition::kCloud) {
    std::printf(
        "# Tavrin Cloud test panel with sample data; Ctrl-C stops it.\n"
        "# Account %s (password %s); repositories of alice, acme (shared with alice) and bob.\n"
        "export TAVRIN_TOKEN=%s\n"
        "tav --hostname %s --type cloud --api-url %s --registry-url %s --owner %s repo list\n",
        sample.Username.c_str(), sample.Password.c_str(), sample.Token.c_str(), panel.HostPort().c_str(), url.c_str(),
        url.c_str(), sample.Owner.c_str());
  } else {
    std::printf(
        "# Tavrin OS test panel with sample data; Ctrl-C stops it.\n"
        "# Account %s (password %s).\n"
        "export TAVRIN_TOKEN=%s\n"
        "tav --hostname %s --type os repo list\n",
        sample.Username.c_str(), sample.Password.c_str(), sample.Token.c_str(), url.c_str());
  }
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  panel.Stop();
  return 0;
}
