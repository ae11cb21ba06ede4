// The JSON body of a request to the panel, encoded when it is made; an
// encoding failure (a NaN, say) is reported when the request is sent.
//
//   CallJSON(ctx, "POST", "/api/repos", api::Body::Of(create), answer);      // a record with Fields
//   CallNoAnswer(ctx, "POST", path, api::Body::Members({{"url", url}}));    // an object of texts
//   CallNoAnswer(ctx, "PUT", path, api::Body::Write([&](json::Writer& w) { ... }));
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/fields.h"
#include "json/write.h"

namespace tav::api {

class Body {
 public:
  // A value the JSON writer knows: a record with Fields or WriteJSON, text,
  // a list, a map.
  template <class T>
  requires json::Writable<T>
  static Body Of(const T& value) {
    return Write([&](json::Writer& w) { json::Write(w, value); });
  }

  // An object of text members, in the order given.
  static Body Members(const std::vector<std::pair<std::string_view, std::string_view>>& members) {
    return Write([&](json::Writer& w) {
      w.BeginObject();
      for (const auto& [name, value] : members) {
        w.Key(name);
        w.String(value);
      }
      w.EndObject();
    });
  }

  // Whatever the function writes: one JSON value.
  static Body Write(const std::function<void(json::Writer&)>& write) {
    Body b;
    json::Writer w(b.text_);
    write(w);
    b.err_ = w.Err();
    return b;
  }

  const std::string& Text() const { return text_; }
  // The encoding failure, or none.
  const base::Error& Err() const { return err_; }

 private:
  Body() = default;

  std::string text_;
  base::Error err_;
};

}  // namespace tav::api
