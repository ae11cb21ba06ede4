// A text changed in place: the drivers that keep a file's text as it is
// splice each edit into it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tav::mergefile {

// text becomes bytes, with room kept beyond its end for what a few edits
// add, which then splice in place.
void AssignWithRoom(std::string& text, std::string_view bytes);

// The bytes [start, end) of text become with, in place when the room kept
// beyond the text's end is enough. A text grown past its room is made anew
// at its size: growing it in place would double the room.
void SpliceInPlace(std::string& text, std::size_t start, std::size_t end, std::string_view with);

}  // namespace tav::mergefile
