// Server text inside a message line: what a terminal could take as a
// command (C0 and C1 control characters, DEL) becomes a space.
//
//   ios->ErrOut->Write(base::Sprintf("Removed the upstream %s.\n", cmdutil::SafeText(id)));
#pragma once

#include <string>
#include <string_view>

namespace tav::cmdutil {

// Every byte below 32, 127, and every UTF-8 encoded U+0080 to U+009F becomes
// one space; everything else is kept as it is.
std::string SafeText(std::string_view s);

}  // namespace tav::cmdutil
