// The hosted service's own host names and the base URLs they stand for.
#pragma once

#include <string_view>

#include "hostinfo/hostinfo.h"

namespace tav::hostinfo {

// The URLs of the environment that a lower-case host name (without port)
// belongs to, or null when the name is not one of the hosted service's.
const URLs* FindHosted(std::string_view lower_name);

}  // namespace tav::hostinfo
