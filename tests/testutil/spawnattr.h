// Spawn attributes shared by the helpers that start programs.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <initializer_list>

namespace tav::testutil {

// Initialises attr so that the child starts with no blocked signals and the
// default handling of each of defaults, whatever the test runner has set;
// flags adds more POSIX_SPAWN_* flags (a process group, a session).
inline void InitSpawnAttr(posix_spawnattr_t* attr, std::initializer_list<int> defaults, short flags = 0) {
  posix_spawnattr_init(attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attr, &none);
  sigset_t deflt;
  sigemptyset(&deflt);
  for (int sig : defaults) sigaddset(&deflt, sig);
  posix_spawnattr_setsigdefault(attr, &deflt);
  posix_spawnattr_setflags(attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | flags));
}

}  // namespace tav::testutil
