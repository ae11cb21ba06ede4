// Package files and index bytes of the formats, for fixtures that more than
// one test program uses.
#pragma once

#include <string>

namespace tav::testutil {

// A .nuspec of the usual shape, in NuGet's namespace.
std::string Nuspec(const std::string& id, const std::string& version);
// A .nupkg with its .nuspec at the root and a library beside it.
std::string Nupkg(const std::string& id, const std::string& version);

// A RubyGems specs index as Ruby writes it: Marshal.dump([["rack",
// Gem::Version.new("3.0.8"), "ruby"], ["rack", Gem::Version.new("3.1.0"),
// "java"]]). The second entry names the class and the E symbol through links.
extern const std::string kTwoRacks;

}  // namespace tav::testutil
