// What a test does when a real peer it needs (a registry, a package manager,
// an SDK) is not installed: it is skipped on a developer's machine, and it
// fails where the environment variable CI is "true", since CI installs every
// peer (scripts/install-deps.sh --test) and a silent skip there would hide it.
//
//   if (InstalledProgram("skopeo").empty()) TAV_PEER_MISSING() << "skopeo is missing";
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tav::testutil {

// The path of an installed program in /usr/local/bin, /usr/bin or /bin (the
// first that has it); empty when none has.
std::string InstalledProgram(const std::string& name);

// Whether the environment variable CI is "true".
bool InCI();

// The result a missing peer gives: a fatal failure under CI=true, else a skip.
::testing::TestPartResult::Type PeerMissingResult();

}  // namespace tav::testutil

// Returns from the current function (a test body, SetUp or a helper returning
// void) as a skip, or as a failure under CI=true; stream the reason into it.
#define TAV_PEER_MISSING()                                                                                            \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__, ::tav::testutil::InCI() ? "a peer is missing and CI is \"true\"" : "", \
                           ::tav::testutil::PeerMissingResult())
