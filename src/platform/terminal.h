// The terminal behind a file descriptor: whether there is one, its size, and
// the two modes the program puts it in, each switched in one place: echo off
// for a secret, raw keys for the arrow-key chooser.
//
//   {
//     platform::EchoOff quiet(fd);       // the terminal stops echoing
//     auto line = in.ReadLine();         // what the user types stays hidden
//   }                                    // echo is back (also after Ctrl-C)
#pragma once

#include <atomic>

namespace tav::platform {

// Whether fd is a terminal.
bool IsTerminal(int fd);

struct WindowSize {
  int Columns = 0;
  int Rows = 0;
};
// The size in character cells of the terminal behind fd; {0, 0} when it
// cannot be read.
WindowSize TerminalSize(int fd);
// The width in columns of the terminal behind fd; 0 when it cannot be read.
int TerminalWidth(int fd);

// A terminal mode held for a scope: the mode of the terminal behind fd is
// changed when it is made and given back by Restore or at the end of its
// life, whichever comes first, so every way out gives it back. While it is
// held, an interrupt or terminate signal first gives the terminal its mode
// back and then takes its usual course (the handler that was there before
// gets it). One mode is held at a time in the process: a second one, or one
// over something that is not a terminal, changes nothing and is not Active.
class TerminalMode {
 public:
  ~TerminalMode() { Restore(); }
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;

  // Whether the mode was changed and is not given back yet.
  bool Active() const { return active_.load(); }
  // Gives the terminal its earlier mode back now; only the first call, from
  // any thread, does anything.
  void Restore();

 protected:
  enum class Kind { kNoEcho, kRawKeys };
  TerminalMode(int fd, Kind kind);

 private:
  std::atomic<bool> active_{false};
};

// Echo off: what is typed is not shown, nor the Enter that ends the line, so
// the reader writes the line end itself.
class EchoOff final : public TerminalMode {
 public:
  explicit EchoOff(int fd) : TerminalMode(fd, Kind::kNoEcho) {}
};

// Raw keys: each key is read as it is pressed and is not shown; Ctrl-C and
// Ctrl-D arrive as the bytes 3 and 4, not as a signal or the end of input.
class RawKeys final : public TerminalMode {
 public:
  explicit RawKeys(int fd) : TerminalMode(fd, Kind::kRawKeys) {}
};

}  // namespace tav::platform
