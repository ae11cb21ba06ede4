#include "api/paging/paging.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/strings.h"
#include "base/utf8.h"

namespace tav::paging {
namespace {

// ^[A-Za-z][A-Za-z0-9_.]*,(asc|desc)$
bool ValidSort(std::string_view entry) {
  size_t comma = entry.find(',');
  if (comma == std::string_view::npos || comma == 0) return false;
  std::string_view property = entry.substr(0, comma);
  std::string_view order = entry.substr(comma + 1);
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(property.front())) return false;
  for (char c : property.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '.') return false;
  }
  return order == "asc" || order == "desc";
}

}  // namespace

base::url::Values Request::Values() const {
  base::url::Values v;
  v.Set("page", std::to_string(Page));
  v.Set("size", std::to_string(Size));
  for (const std::string& entry : Sort) v.Add("sort", entry);
  return v;
}

bool Meta::HasNext() const {
  const int64_t next = static_cast<int64_t>(static_cast<uint64_t>(Number) + 1);
  return next < TotalPages;
}

template <class V, class R>
requires json::RecordOf<R, Meta>
void Fields(V& v, R& r) {
  v("size", r.Size);
  v("number", r.Number);
  v("totalElements", r.TotalElements);
  v("totalPages", r.TotalPages);
}

base::Error ScanJSON(json::Scanner& s, Meta& out) { return json::ScanRecord(s, out, "paging.Meta"); }

base::Error FromJSON(const json::Value& value, Meta& out) {
  return json::ReadObject(value, "paging.Meta", [&](const json::Object& o) {
    o.Get("size", out.Size);
    o.Get("number", out.Number);
    o.Get("totalElements", out.TotalElements);
    o.Get("totalPages", out.TotalPages);
  });
}

base::Error CheckParams(const Params& params) {
  if (params.Size < 0 || params.Limit < 0) {
    return errs::Usagef("paging: size and limit must not be negative; pass 0 or more");
  }
  for (const std::string& entry : params.Sort) {
    if (!ValidSort(entry)) return errs::Usagef("paging: sort %q must look like property,asc or property,desc", entry);
  }
  return {};
}

int64_t PageSize(const Params& params) {
  int64_t size = params.Size >= 1 && params.Size <= kMaxPageSize ? params.Size : kMaxPageSize;
  if (params.Limit > 0 && params.Limit < size) size = params.Limit;
  return size;
}

namespace paging_detail {

// What the helper and the reader share. The slot holds at most one answer
// (the helper asks for the next page while the reader has not yet taken
// it, and then waits for the slot), so at most two answers are asked for
// beyond the page the reader is at.
struct Ahead::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<std::string>> slot;
  int64_t slot_page = 0;
  bool stop = false;  // the reader is done with the helper
  bool done = false;  // the helper asks for nothing more
  base::CancelFunc cancel;
  std::thread helper;
};

Ahead::Ahead(Get get) : get_(std::move(get)) {}

Ahead::~Ahead() { Stop(); }

void Ahead::Start(const base::Context& ctx, const Params& params, int64_t size, size_t rows, const Meta& meta,
                  size_t bytes) {
  // Page 1 follows only where IterateInto goes on past page 0.
  if (state_ || !params.ReadAhead || !meta.HasNext() || meta.Number != 0 || rows == 0 || bytes > kMaxListBytes ||
      size <= 0) {
    return;
  }
  int64_t end = std::min(meta.TotalPages, kMaxPages);
  if (params.Limit > 0) {
    const int64_t left = params.Limit - static_cast<int64_t>(rows);
    if (left <= 0) return;
    // Pages as long as page 0 when the server keeps a longer page size than
    // asked: a page the limit leaves unread is never asked for.
    const int64_t per = std::max(size, static_cast<int64_t>(rows));
    end = std::min(end, 1 + (left - 1) / per + 1);
  }
  if (end <= 1) return;
  auto state = std::make_unique<State>();
  auto [helper_ctx, cancel] = base::WithCancel(ctx);
  state->cancel = std::move(cancel);
  Request next{1, size, params.Sort};
  try {
    state->helper =
        std::thread([state = state.get(), get = get_, ctx = std::move(helper_ctx), next, end, bytes]() mutable {
          size_t total = bytes;
          try {
            for (; next.Page < end && !ctx.Done(); ++next.Page) {
              auto answer = get(ctx, next);
              const bool last = !answer.ok() || (total += answer->size()) > kMaxListBytes;
              std::unique_lock lock(state->mu);
              state->cv.wait(lock, [&] { return state->stop || !state->slot; });
              if (state->stop) break;
              state->slot = std::move(answer);
              state->slot_page = next.Page;
              state->cv.notify_all();
              if (last) break;
            }
          } catch (...) {
            // Whatever went wrong here goes wrong again when the reader asks
            // for the page itself.
          }
          std::lock_guard lock(state->mu);
          state->done = true;
          state->cv.notify_all();
        });
  } catch (const std::system_error&) {
    return;  // no helper: the reader asks for every page itself
  }
  state_ = std::move(state);
}

base::Result<std::string> Ahead::Take(const base::Context& ctx, const Request& req) {
  if (state_) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->slot || state_->done; });
    if (state_->slot && state_->slot_page == req.Page) {
      base::Result<std::string> answer = std::move(*state_->slot);
      state_->slot.reset();
      state_->cv.notify_all();
      return answer;
    }
    lock.unlock();
    Stop();
  }
  return get_(ctx, req);
}

void Ahead::Stop() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    state_->cv.notify_all();
  }
  state_->cancel();
  state_->helper.join();
  state_.reset();
}

base::Result<Shape> ReadShape(std::string_view body) {
  std::string_view text = base::TrimSpace(body);
  Shape shape;
  shape.Prefix = "decoding a list answer";
  if (text.empty() || text == "null") return shape;
  if (text.front() == '[') {
    auto value = json::Parse(text);
    if (!value.ok()) return base::Errorf("decoding a list answer: %w", value.error());
    shape.Rows = value->Elements();
    return shape;
  }
  if (text.front() == '{') {
    shape.Prefix = "decoding a paged answer";
    auto value = json::Parse(text);
    if (!value.ok()) return base::Errorf("decoding a paged answer: %w", value.error());
    json::Object object(*value);
    // A member of the wrong type reads as absent, as everywhere.
    std::optional<json::Value> content;
    for (const json::Value& v : object.Matches("content")) {
      if (v.kind() == json::Kind::kArray) content = v;
    }
    if (!content) return base::Errorf("decoding a paged answer: the object has no \"content\" member");
    shape.Rows = content->Elements();
    for (const json::Value& v : object.Matches("page")) {
      if (v.kind() != json::Kind::kObject) continue;
      paging::Meta meta;
      (void)FromJSON(v, meta);
      shape.Meta = meta;
    }
    return shape;
  }
  std::string first(text.substr(0, base::utf8::DecodeRune(text).size));
  return base::Errorf("decoding a list answer: expected a JSON array or object, got %q", first);
}

namespace {

// The rows of the array at the cursor; the first row that fails is the
// error, and the rows after it are only checked.
base::Error ScanRows(json::Scanner& s, RowSink& rows) {
  base::Error failed;
  if (!s.EnterArray()) return {};
  bool first = true;
  while (s.NextElement(first)) {
    if (failed) {
      s.Skip();
      continue;
    }
    failed = rows.Row(s);
  }
  return failed;
}

}  // namespace

base::Result<std::optional<paging::Meta>> ScanShape(std::string_view body, RowSink& rows) {
  std::string_view text = base::TrimSpace(body);
  if (text.empty() || text == "null") return std::optional<paging::Meta>();
  json::Scanner s(text);
  if (text.front() == '[') {
    base::Error failed = ScanRows(s, rows);
    s.Finish();
    if (s.Err()) return base::Errorf("decoding a list answer: %w", s.Err());
    if (failed) return base::Errorf("decoding a list answer: %w", failed);
    return std::optional<paging::Meta>();
  }
  if (text.front() == '{') {
    // As ReadShape: the last "content" array holds the rows, the last "page"
    // object the page facts; members of other kinds read as absent.
    bool content = false;
    base::Error failed;
    std::optional<paging::Meta> meta;
    if (s.EnterObject()) {
      bool first = true;
      std::string scratch;
      std::string_view name;
      while (s.NextKey(first, scratch, name)) {
        json::Kind kind;
        if (!s.Peek(kind)) break;
        if (kind == json::Kind::kArray && base::EqualFold(name, "content")) {
          rows.Reset();
          failed = ScanRows(s, rows);
          content = true;
        } else if (kind == json::Kind::kObject && base::EqualFold(name, "page")) {
          paging::Meta m;
          (void)ScanJSON(s, m);
          meta = m;
        } else {
          s.Skip();
        }
      }
    }
    s.Finish();
    if (s.Err()) return base::Errorf("decoding a paged answer: %w", s.Err());
    if (!content) return base::Errorf("decoding a paged answer: the object has no \"content\" member");
    if (failed) return base::Errorf("decoding a paged answer: %w", failed);
    return meta;
  }
  std::string first(text.substr(0, base::utf8::DecodeRune(text).size));
  return base::Errorf("decoding a list answer: expected a JSON array or object, got %q", first);
}

bool SingleObject(std::string_view body, base::Error* err, json::Value* value) {
  std::string_view text = base::TrimSpace(body);
  if (text.empty() || text.front() != '{') return false;
  auto parsed = json::Parse(text);
  if (!parsed.ok()) {
    *err = base::Errorf("decoding a single-object answer: %w", parsed.error());
    return true;
  }
  if (json::Object(*parsed).HasExact("content")) {
    *err = base::Errorf(
        "decoding a list answer: got a paged {content, page} object where a plain list or object was expected; use "
        "Decode for paged lists");
    return true;
  }
  *value = *parsed;
  return true;
}

}  // namespace paging_detail
}  // namespace tav::paging
