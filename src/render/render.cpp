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

namespace detail {

void Pieces::Close() {
  closed_.push_back(std::move(text_));
  text_ = std::string();
  text_.reserve(kRoom);
}

base::Error Pieces::WriteTo(base::Writer& out, bool rest) {
  for (const std::string& piece : closed_) {
    if (base::Error err = out.Write(piece)) return err;
  }
  if (!rest || text_.empty()) return {};
  return out.Write(text_);
}

void AppendPipeRow(std::string& out, const std::vector<std::string>& cells) {
  for (size_t j = 0; j < cells.size(); ++j) {
    if (j > 0) out.push_back('\t');
    base::AppendStripControl(out, cells[j]);
  }
  out.push_back('\n');
}

}  // namespace detail

base::Error Renderer::WriteTable(const std::vector<std::string>& headers, size_t rows, const Cell& cell) const {
  if (!ios_ || !ios_->Out) return base::Error::New("render: the renderer has no output streams");
  const size_t columns = headers.size();
  if (!ios_->IsStdoutTTY()) {
    // Bare rows, written in pieces that end after whole rows, so a long
    // table is never held whole. Out redacts each piece.
    constexpr size_t kChunk = size_t{1} << 20;
    std::string out;
    out.reserve(std::min(kChunk + kChunk / 8, rows * 64));
    std::vector<std::string> cells(columns);
    for (size_t i = 0; i < rows; ++i) {
      for (size_t j = 0; j < columns; ++j) cells[j] = cell(i, j);
      detail::AppendPipeRow(out, cells);
      if (out.size() >= kChunk) {
        if (base::Error err = ios_->Out->Write(out)) return err;
        out.clear();
      }
    }
    if (out.empty()) return {};
    return ios_->Out->Write(out);
  }
  // Secrets go first, so the widths and the cut are those of the text as it
  // is printed; a secret cut in the middle would no longer be recognised.
  // Each cleaned cell keeps its width in characters.
  struct Cleaned {
    std::string text;
    size_t width;
  };
  auto clean = [this](std::string_view raw) {
    Cleaned c;
    base::AppendStripControl(c.text, ios_->Redact(raw));
    c.width = base::utf8::RuneCount(c.text);
    return c;
  };
  std::vector<Cleaned> cells;
  cells.reserve((rows + 1) * columns);
  for (const auto& h : headers) cells.push_back(clean(h));
  for (size_t i = 0; i < rows; ++i) {
    for (size_t j = 0; j < columns; ++j) cells.push_back(clean(cell(i, j)));
  }
  // Go's text/tabwriter with minimum width 0, padding 2 and the space as
  // padding character: every cell but the last of a line is padded to the
  // widest cell of its column (in characters) plus 2.
  std::vector<size_t> widths(columns, 0);
  for (size_t k = 0; k < cells.size(); ++k) {
    size_t j = k % columns;
    if (j + 1 < columns) widths[j] = std::max(widths[j], cells[k].width);
  }
  // A line longer than limit characters becomes its first limit-1
  // characters and "…".
  int limit = width_ != 0 ? width_ : ios_->TerminalWidth();
  std::string out;
  std::string line;
  for (size_t i = 0; i <= rows; ++i) {
    line.clear();
    size_t line_width = 0;
    for (size_t j = 0; j < columns; ++j) {
      const Cleaned& c = cells[i * columns + j];
      line += c.text;
      line_width += c.width;
      if (j + 1 < columns) {
        line.append(widths[j] + 2 - c.width, ' ');
        line_width += widths[j] + 2 - c.width;
      }
    }
    if (limit > 0 && line_width > static_cast<size_t>(limit)) {
      out += base::utf8::CutRunes(line, static_cast<size_t>(limit - 1));
      out += "…";
    } else {
      out += line;
    }
    out.push_back('\n');
  }
  return ios_->Out->Write(out);
}

base::Error Renderer::WriteValue(const base::Context& ctx, const json::Node& value) const {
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
