// tav: the command-line client of the Tavrin package registry.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "errs/errs.h"
#include "update/notice.h"

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    int code = tav::errs::ExitCode(tav::cli::Execute(args));
    // A notice check that has not answered yet is abandoned: the process
    // ends without running the destructors it might still be using.
    if (tav::update::BackgroundChecksPending()) {
      std::fflush(nullptr);
      std::_Exit(code);
    }
    return code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Error: internal error\n");
  }
  return 1;
}
