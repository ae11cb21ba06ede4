// Reading a secret from a terminal without showing it.
//
//   {
//     platform::EchoOff quiet(fd);       // the terminal stops echoing
//     auto line = in.ReadLine();         // what the user types stays hidden
//   }                                    // echo is back (also after Ctrl-C)
#pragma once

#include <termios.h>

namespace tav::platform {

// Turns echo off on the terminal behind fd for its lifetime. While it lives,
// an interrupt or terminate signal first gives the terminal its mode back
// and then takes its usual course. Does nothing when fd is not a terminal.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  // Whether echo was turned off.
  bool Active() const { return active_; }

 private:
  int fd_ = -1;
  bool active_ = false;
  struct termios saved_ {};
};

}  // namespace tav::platform
