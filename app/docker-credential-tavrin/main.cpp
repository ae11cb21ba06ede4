// docker-credential-tavrin: Docker's credential helper for Tavrin registries.
// Docker starts it for every registry request, so it links only the profile
// and credential code it needs, and answers in a few milliseconds.
#include <fcntl.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "credhelper/credhelper.h"
#include "platform/env.h"
#include "platform/fdio.h"

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    tav::platform::FdWriter out(1, "/dev/stdout");
    tav::credhelper::Helper helper;
    helper.Env = tav::config::EnvLookup();
    helper.Home = tav::platform::UserHomeDir;
    helper.ErrOut = std::make_shared<tav::platform::FdWriter>(2, "/dev/stderr");
    int in = fcntl(0, F_GETFD) == -1 ? -1 : 0;
    return tav::credhelper::Main(tav::base::Context::Background(), args, in, out, helper);
  } catch (const std::exception& e) {
    std::printf("docker-credential-tavrin: internal error: %s\n", e.what());
  } catch (...) {
    std::printf("docker-credential-tavrin: internal error\n");
  }
  return 1;
}
