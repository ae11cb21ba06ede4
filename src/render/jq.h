// One compiled --jq expression, run over the structured output.
//
//   auto program = render::JQProgram::Compile(".[].name", ios->ErrOut);
//   if (!program.ok()) return errs::Usagef("invalid --jq expression: %v", program.error());
//   base::Error err = (*program)->Run(ctx, value, ios->IsStdoutTTY(), *ios->Out);
//
// The expression runs in a closed room: `$ENV` and `env` are empty objects,
// modules cannot be imported or included, and `debug` and `stderr` write
// through the given (redacting) writer. A failure inside the jq library (an
// internal check or a memory shortage) becomes an error; the state it leaves
// is abandoned and the expression is compiled afresh for the next run.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "json/node.h"
#include "render/json.h"

struct jq_state;

namespace tav::render {

class JQProgram {
 public:
  // Compiles expr; the error carries the library's messages ("... at
  // <top-level>, line 1"). diag receives the output of debug and stderr.
  static base::Result<std::shared_ptr<JQProgram>> Compile(const std::string& expr, std::shared_ptr<base::Writer> diag);
  ~JQProgram();
  JQProgram(const JQProgram&) = delete;
  JQProgram& operator=(const JQProgram&) = delete;

  // Runs the program over input. Each text result is written as it is with a
  // line feed, every other result as JSON (indented by two spaces when
  // indent). For a terminal, control characters of text results other than
  // line feed and tab are shown as spaces, so a server's text cannot drive
  // the terminal. A plain `halt` ends with success; other errors,
  // `halt_error` included, are "--jq: %w". The context is checked between
  // results.
  base::Error Run(const base::Context& ctx, const json::Node& input, bool indent, base::Writer& out,
                  bool terminal = false);

  // Internal: the callbacks of the library.
  void OnMessage(std::string text);
  void OnDebug(const json::Node& value);

 private:
  JQProgram(std::string program, std::shared_ptr<base::Writer> diag);
  // A fresh library state holding the compiled program.
  base::Error Build();
  // Gives up the library state after a failure inside the library.
  void Abandon();

  std::mutex mu_;
  std::string program_;  // the expression inside its guarding definitions
  std::shared_ptr<base::Writer> diag_;
  jq_state* jq_ = nullptr;
  std::vector<std::string> messages_;
};

}  // namespace tav::render
