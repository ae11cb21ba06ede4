// Test documents for the readers of YAML.
#pragma once

#include <string>

namespace tav::yamldoc::testing {

// A billion-laughs mapping: "a" lists ten scalars and each later key (b, c,
// ... up to the letter levels-1 after a) lists ten aliases of the key before
// it, so the last one expands to 10^levels scalars.
inline std::string AliasBomb(int levels = 11) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c < 'a' + levels; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = c;
  }
  return bomb;
}

}  // namespace tav::yamldoc::testing
