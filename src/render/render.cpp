#include "render/render.h"

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "errs/errs.h"
#include "render/yaml.h"

namespace tav::render {

std::string ResolveFormat(const std::string& output, const std::string& jq) {
  if (!output.empty()) return output;
  if (!jq.empty()) return "json";
  return "table";
}

base::Result<Renderer> New(std::shared_ptr<iostreams::IOStreams> streams, const std::string& output,
                           const std::string& jq, int width) {
  if (!streams || !streams->Out) return base::Error::New("render: the renderer has no output streams");
  Renderer r;
  r.ios_ = std::move(streams);
  r.width_ = width;
  r.format_ = ResolveFormat(output, jq);
  if (r.format_ != "table" && r.format_ != "json" && r.format_ != "yaml") {
    return errs::Usagef("unknown output format %q; use table, json or yaml", r.format_);
  }
  if (!jq.empty()) {
    if (r.format_ != "json") {
      return errs::Usagef("--jq works on JSON only; remove --output %s or use --output json", r.format_);
    }
    auto program = JQProgram::Compile(jq, r.ios_->ErrOut);
    if (!program.ok()) return errs::Usagef("invalid --jq expression: %v", program.error());
    r.jq_ = std::move(*program);
  }
  return r;
}

namespace {

// Go's text/tabwriter with minimum width 0, padding 2 and the space as
// padding character: every cell but the last of a line is padded to the
// widest cell of its column (in characters) plus 2.
std::string AlignColumns(const std::vector<std::vector<std::string>>& lines) {
  std::vector<size_t> widths;
  for (const auto& line : lines) {
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      size_t w = base::utf8::RuneCount(line[i]);
      if (i >= widths.size()) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], w);
    }
  }
  std::string out;
  for (const auto& line : lines) {
    for (size_t i = 0; i < line.size(); ++i) {
      out += line[i];
      if (i + 1 < line.size()) out.append(widths[i] + 2 - base::utf8::RuneCount(line[i]), ' ');
    }
    out.push_back('\n');
  }
  return out;
}

// Each line longer than limit characters becomes its first limit-1
// characters and "…".
std::string CutLines(const std::string& text, int limit) {
  if (limit <= 0) return text;
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    bool has_newline = end != std::string::npos;
    if (!has_newline) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (base::utf8::RuneCount(line) > static_cast<size_t>(limit)) {
      out += base::utf8::CutRunes(line, static_cast<size_t>(limit - 1));
      out += "…";
    } else {
      out += line;
    }
    if (has_newline) out.push_back('\n');
    start = end + 1;
  }
  return out;
}

}  // namespace

base::Error Renderer::WriteTable(const std::vector<std::string>& headers,
                                 const std::vector<std::vector<std::string>>& rows) const {
  if (!ios_ || !ios_->Out) return base::Error::New("render: the renderer has no output streams");
  bool tty = ios_->IsStdoutTTY();
  if (!tty) {
    // Bare rows, written in pieces that end after whole rows, so a long
    // table is never held twice.
    constexpr size_t kChunk = size_t{1} << 20;
    std::string out;
    for (const auto& row : rows) {
      for (size_t i = 0; i < row.size(); ++i) {
        if (i > 0) out.push_back('\t');
        out += base::StripControl(row[i]);
      }
      out.push_back('\n');
      if (out.size() >= kChunk) {
        if (base::Error err = ios_->Out->Write(out)) return err;
        out.clear();
      }
    }
    if (out.empty()) return {};
    return ios_->Out->Write(out);
  }
  std::vector<std::vector<std::string>> lines;
  lines.reserve(rows.size() + 1);
  // Secrets go first, so the widths and the cut are those of the text as it
  // is printed; a secret cut in the middle would no longer be recognised.
  auto clean = [this](const std::vector<std::string>& cells) {
    std::vector<std::string> out;
    out.reserve(cells.size());
    for (const auto& cell : cells) out.push_back(base::StripControl(ios_->Redact(cell)));
    return out;
  };
  lines.push_back(clean(headers));
  for (const auto& row : rows) lines.push_back(clean(row));
  int limit = width_ != 0 ? width_ : ios_->TerminalWidth();
  return ios_->Out->Write(CutLines(AlignColumns(lines), limit));
}

base::Error Renderer::WriteValue(const base::Context& ctx, const JSONValue& value) const {
  if (!ios_ || !ios_->Out) return base::Error::New("render: the renderer has no output streams");
  if (jq_) return jq_->Run(ctx, value, ios_->IsStdoutTTY(), *ios_->Out, ios_->IsStdoutTTY());
  if (format_ == "yaml") return ios_->Out->Write(EncodeYAML(value));
  return ios_->Out->Write(EncodeJSON(value, ios_->IsStdoutTTY()) + "\n");
}

base::Error Renderer::WriteJSON(const base::Context& ctx,
                                const std::function<base::Error(json::Writer&, const Flush& flush)>& write) const {
  if (!ios_ || !ios_->Out) return base::Error::New("render: the renderer has no output streams");
  // Text written to Out in pieces of about this size, each ending after a
  // whole record.
  constexpr size_t kChunk = size_t{1} << 20;
  bool direct = !jq_ && format_ != "yaml";
  std::string text;
  json::Writer w(text, json::WriteOptions{.Indent = direct && ios_->IsStdoutTTY()});
  Flush flush = [&]() -> base::Error {
    if (!direct || text.size() < kChunk || w.Err()) return {};
    base::Error err = ios_->Out->Write(text);
    text.clear();
    return err;
  };
  if (base::Error err = write(w, flush)) return err;
  if (w.Err()) return base::Errorf("encoding output: %w", w.Err());
  if (direct) {
    text.push_back('\n');
    return ios_->Out->Write(text);
  }
  auto value = ParseJSON(text);
  if (!value.ok()) return base::Errorf("encoding output: %w", value.error());
  return WriteValue(ctx, *value);
}

}  // namespace tav::render
