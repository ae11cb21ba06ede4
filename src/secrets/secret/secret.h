// secret::String: a text that never prints. Every text form of it is "***";
// only Reveal gives the value, at the one place where it is sent or stored
// (a record's JSON, written through json/fields.h, carries it: that is how a
// new secret is shown once).
//
//   secret::String token("tvn_abc...");
//   Sprintf("%v", token);        // "***"
//   request.SetBearer(token.Reveal());
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace tav::secret {

class String {
 public:
  String() = default;
  explicit String(std::string value) : value_(std::move(value)) {}

  const std::string& Reveal() const { return value_; }
  bool IsEmpty() const { return value_.empty(); }
  // The masked form, whatever the text (the empty text included); %s and %v
  // print it.
  std::string Text() const { return "***"; }
  std::string MarshalText() const { return "***"; }

  friend bool operator==(const String& a, const String& b) { return a.value_ == b.value_; }

 private:
  std::string value_;
};

inline std::ostream& operator<<(std::ostream& os, const String&) { return os << "***"; }

}  // namespace tav::secret
