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
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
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
};

class Renderer {
 public:
  // "table", "json" or "yaml".
  const std::string& Format() const { return format_; }
  bool HasJQ() const { return jq_ != nullptr; }
  int Width() const { return width_; }
  const std::shared_ptr<iostreams::IOStreams>& Streams() const { return ios_; }

  // The table layout of headers and rows. On a terminal: control characters
  // as spaces, the columns aligned (padding 2, the last cell not padded), a
  // line longer than the width limit (Width(), or the terminal's width when
  // 0) cut to limit-1 characters and "…", all in one write; the header alone
  // when there are no rows. Elsewhere: no header, cells joined by a tab, one
  // line per row, one write, nothing without rows.
  base::Error WriteTable(const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows) const;

  // The structured output of a value: JSON (indented on a terminal), YAML, or
  // the jq program's results.
  base::Error WriteValue(const base::Context& ctx, const JSONValue& value) const;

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

// Prints rows: a table of the columns, or the rows as one list (empty, never
// null, when there are none) in the structured forms.
template <json::Writable T>
base::Error Print(const base::Context& ctx, const Renderer& r, const std::vector<T>& rows,
                  const std::vector<Column<T>>& columns) {
  if (r.Format() == "table") {
    std::vector<std::string> headers;
    headers.reserve(columns.size());
    for (const auto& c : columns) headers.push_back(c.Header);
    std::vector<std::vector<std::string>> cells;
    cells.reserve(rows.size());
    for (const T& row : rows) {
      std::vector<std::string> line;
      line.reserve(columns.size());
      for (const auto& c : columns) line.push_back(c.Value ? c.Value(row) : std::string());
      cells.push_back(std::move(line));
    }
    return r.WriteTable(headers, cells);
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

// Prints one record: a table with it as the only row, or the record itself
// (not a list) in the structured forms.
template <json::Writable T>
base::Error PrintItem(const base::Context& ctx, const Renderer& r, const T& item,
                      const std::vector<Column<T>>& columns) {
  if (r.Format() == "table") return Print(ctx, r, std::vector<T>{item}, columns);
  return r.WriteJSON(ctx, [&](json::Writer& w, const Renderer::Flush&) -> base::Error {
    json::Write(w, item);
    return {};
  });
}

}  // namespace tav::render
