// Every result of tav reaches standard output through a Renderer: a list of
// rows or a single record, printed as a table for people, as JSON or YAML
// for scripts, or filtered by a jq expression.
//
//   auto r = render::New(ios, opts.Output, opts.JQ, 0);   // usage errors up front
//   if (!r.ok()) return r.error();
//   std::vector<render::Column<Repo>> columns = {
//       {"NAME", [](const Repo& x) { return x.Name; }},
//       {"TYPE", [](const Repo& x) { return x.Type; }},
//   };
//   return render::Print(ctx, *r, repos, columns);
//
// The structured forms print the records themselves, written straight to
// the output from their Fields (json/fields.h) or their WriteJSON, with no
// tree in between. A RawJSON document is printed with its numbers as
// written.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "base/seq.h"
#include "base/strings.h"
#include "iostreams/iostreams.h"
#include "json/fields.h"
#include "json/write.h"
#include "render/jq.h"
#include "render/json.h"

namespace tav::render {

// The output form: output when non-empty, else "json" when jq is non-empty,
// else "table".
std::string ResolveFormat(const std::string& output, const std::string& jq);

// One table column: its header and the cell text of a row.
template <class T>
struct Column {
  std::string Header;
  std::function<std::string(const T&)> Value;
  // Set by ViewColumn: the cell as a view, which a table to a pipe reads
  // without a copy; Value then gives the same text as a copy. The view is
  // of text the row holds, of a constant, or of storage the column keeps,
  // and is read before the column is asked for its next cell.
  std::function<std::string_view(const T&)> View;
};

// A column whose cell view(row) gives as a view: of text the row holds, of a
// constant, or of storage the column keeps (good until its next cell).
template <class T, class F>
Column<T> ViewColumn(std::string header, F view) {
  Column<T> c;
  c.Header = std::move(header);
  c.Value = [view](const T& row) { return std::string(view(row)); };
  c.View = std::move(view);
  return c;
}

class Renderer {
 public:
  // "table", "json" or "yaml".
  const std::string& Format() const { return format_; }
  bool HasJQ() const { return jq_ != nullptr; }
  int Width() const { return width_; }
  const std::shared_ptr<iostreams::IOStreams>& Streams() const { return ios_; }

  // The cell of a table at a row and a column, as its column gives it.
  using Cell = std::function<std::string(size_t row, size_t column)>;

  // The table layout of headers and rows (one cell per header in each row).
  // On a terminal: control characters as spaces, the columns aligned
  // (padding 2, the last cell not padded), a line longer than the width limit
  // (Width(), or the terminal's width when 0) cut to limit-1 characters and
  // "…", all in one write; the header alone when there are no rows.
  // Elsewhere: no header, cells joined by a tab, one line per row, written in
  // pieces of about 1 MiB that each end after a whole row, nothing without
  // rows. Each cell is asked for once.
  base::Error WriteTable(const std::vector<std::string>& headers, size_t rows, const Cell& cell) const;

  // The structured output of a value: JSON (indented on a terminal), YAML, or
  // the jq program's results.
  base::Error WriteValue(const base::Context& ctx, const json::Node& value) const;

  // The structured output of what write puts into a JSON writer: written
  // straight to Out for JSON; read back as a value for YAML and jq. A writer
  // failure gives "encoding output: %w". write may call flush between whole
  // records: for JSON, the text so far goes to Out once it has grown past a
  // chunk, so a long list is never held twice; flush's error (a failed
  // write) ends the output.
  using Flush = std::function<base::Error()>;
  base::Error WriteJSON(const base::Context& ctx,
                        const std::function<base::Error(json::Writer&, const Flush& flush)>& write) const;

 private:
  friend base::Result<Renderer> New(std::shared_ptr<iostreams::IOStreams> streams, const std::string& output,
                                    const std::string& jq, int width);

  std::shared_ptr<iostreams::IOStreams> ios_;
  std::string format_;
  std::shared_ptr<JQProgram> jq_;
  int width_ = 0;
};

// A renderer for the --output and --jq values, or the usage error
// "unknown output format %q; use table, json or yaml", "--jq works on JSON
// only; remove --output %s or use --output json" or "invalid --jq
// expression: %v". width: the columns to cut table lines to; 0 means the
// terminal's width.
base::Result<Renderer> New(std::shared_ptr<iostreams::IOStreams> streams, const std::string& output,
                           const std::string& jq, int width);

namespace detail {

// Text for standard output in pieces of about 1 MiB, each ending after a
// whole row or record: the pieces the direct forms write one by one.
class Pieces {
 public:
  // The first piece has the room of a whole one from the start, as each
  // later one has, so it is never copied while it grows (the room is only
  // reserved: pages that no text reaches are never touched).
  Pieces() { text_.reserve(kRoom); }

  // The open piece.
  std::string& Text() { return text_; }
  // After a whole row or record: the open piece is closed once it has grown
  // to a chunk.
  void RowEnd() {
    if (text_.size() >= kChunk) Close();
  }
  // Writes the closed pieces in order, then the open one unless it is empty
  // or rest is false; the first write error ends it.
  base::Error WriteTo(base::Writer& out, bool rest);

  static constexpr size_t kChunk = size_t{1} << 20;
  // The room of a piece: a chunk and the most of a row beyond it that
  // needs no copy.
  static constexpr size_t kRoom = kChunk + kChunk / 8;

 private:
  void Close();

  std::vector<std::string> closed_;
  std::string text_;
};

// The line of one row of a table to a pipe: the cells, control characters
// as spaces, joined by a tab.
void AppendPipeRow(std::string& out, const std::vector<std::string>& cells);

// The table of n rows (row_at(i) is the i-th) in the columns.
template <class T, class RowAt>
base::Error WriteTableOf(const Renderer& r, const std::vector<Column<T>>& columns, size_t n, const RowAt& row_at) {
  std::vector<std::string> headers;
  headers.reserve(columns.size());
  for (const auto& c : columns) headers.push_back(c.Header);
  return r.WriteTable(headers, n, [&](size_t row, size_t column) {
    const auto& value = columns[column].Value;
    return value ? value(row_at(row)) : std::string();
  });
}

}  // namespace detail

// Prints rows: a table of the columns, or the rows as one list (empty, never
// null, when there are none) in the structured forms.
template <json::Writable T>
base::Error Print(const base::Context& ctx, const Renderer& r, const std::vector<T>& rows,
                  const std::vector<Column<T>>& columns) {
  if (r.Format() == "table") {
    return detail::WriteTableOf(r, columns, rows.size(), [&](size_t row) -> const T& { return rows[row]; });
  }
  return r.WriteJSON(ctx, [&](json::Writer& w, const Renderer::Flush& flush) -> base::Error {
    w.BeginArray();
    for (const T& row : rows) {
      json::Write(w, row);
      if (base::Error err = flush()) return err;
    }
    w.EndArray();
    return {};
  });
}

// Prints the rows of a sequence as Print prints them once collected, with
// the same bytes and errors, and nothing printed when the sequence fails.
// JSON without jq and a table to a pipe render each row as it comes and
// keep only the text; the other forms collect the rows (reserving expected)
// and Print them.
template <json::Writable T>
base::Error PrintSeq(const base::Context& ctx, const Renderer& r, const base::Seq<T>& seq,
                     const std::vector<Column<T>>& columns, size_t expected = 0) {
  const auto& ios = r.Streams();
  const bool tty = ios && ios->IsStdoutTTY();
  const bool json_direct = r.Format() == "json" && !r.HasJQ();
  const bool pipe_table = r.Format() == "table" && ios && !tty;
  if (!json_direct && !pipe_table) {
    auto rows = base::Collect(seq, expected);
    if (!rows.ok()) return rows.error();
    return Print(ctx, r, *rows, columns);
  }
  detail::Pieces pieces;
  base::Error failure;
  if (json_direct) {
    json::Writer w(pieces.Text(), json::WriteOptions{.Indent = tty});
    w.BeginArray();
    seq([&](T&& row, const base::Error& err) {
      if (err) {
        failure = err;
        return false;
      }
      json::Write(w, row);
      if (!w.Err()) pieces.RowEnd();
      return true;
    });
    if (failure) return failure;
    if (!ios || !ios->Out) return base::Error::New("render: the renderer has no output streams");
    if (w.Err()) {
      // What Print writes before it meets the failure: the pieces closed
      // until then.
      if (base::Error err = pieces.WriteTo(*ios->Out, false)) return err;
      return base::Errorf("encoding output: %w", w.Err());
    }
    w.EndArray();
    pieces.Text().push_back('\n');
    return pieces.WriteTo(*ios->Out, true);
  }
  // The line of AppendPipeRow: the row's cells are asked for, then written
  // into room made for them at once (the filter at most triples a text).
  std::vector<std::string_view> cells(columns.size());
  std::vector<std::string> made(columns.size());
  seq([&](T&& row, const base::Error& err) {
    if (err) {
      failure = err;
      return false;
    }
    size_t room = columns.size() + 1;
    for (size_t j = 0; j < columns.size(); ++j) {
      if (columns[j].View) {
        cells[j] = columns[j].View(row);
      } else if (columns[j].Value) {
        made[j] = columns[j].Value(row);
        cells[j] = made[j];
      } else {
        cells[j] = {};
      }
      room += 3 * cells[j].size();
    }
    std::string& out = pieces.Text();
    const size_t start = out.size();
    out.resize(start + room);
    char* p = out.data() + start;
    for (size_t j = 0; j < columns.size(); ++j) {
      if (j > 0) *p++ = '\t';
      p = base::PutStripControl(p, cells[j]);
    }
    *p++ = '\n';
    out.resize(static_cast<size_t>(p - out.data()));
    pieces.RowEnd();
    return true;
  });
  if (failure) return failure;
  if (!ios->Out) return base::Error::New("render: the renderer has no output streams");
  return pieces.WriteTo(*ios->Out, true);
}

// Prints one record: a table with it as the only row, or the record itself
// (not a list) in the structured forms.
template <json::Writable T>
base::Error PrintItem(const base::Context& ctx, const Renderer& r, const T& item,
                      const std::vector<Column<T>>& columns) {
  if (r.Format() == "table") {
    return detail::WriteTableOf(r, columns, 1, [&](size_t) -> const T& { return item; });
  }
  return r.WriteJSON(ctx, [&](json::Writer& w, const Renderer::Flush&) -> base::Error {
    json::Write(w, item);
    return {};
  });
}

}  // namespace tav::render
