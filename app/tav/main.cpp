// tav: the command-line client of the Tavrin package registry.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "errs/errs.h"

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    return tav::errs::ExitCode(tav::cli::Execute(args));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Error: internal error\n");
  }
  return 1;
}
