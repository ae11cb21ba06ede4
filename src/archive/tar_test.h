// Builds small tar files for the tests, header by header, so that a test
// can make exactly the form it needs (ustar prefix, pax, GNU long names,
// base-256 sizes, links, damaged headers).
#pragma once

#include <cstdio>
#include <string>

namespace tav::archive::tartest {

// A header block; size_field, when given, replaces the 12 bytes of the size.
inline std::string Header(const std::string& name, char type, long long size, const std::string& link = "",
                          const std::string& prefix = "", const std::string& size_field = "") {
  std::string h(512, '\0');
  auto put = [&](std::size_t off, const std::string& s) { h.replace(off, s.size(), s); };
  char num[32];
  put(0, name.substr(0, 100));
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  std::snprintf(num, sizeof num, "%011llo", size);
  put(124, size_field.empty() ? std::string(num) : size_field);
  put(136, "00000000000");
  h[156] = type;
  put(157, link.substr(0, 100));
  put(257, std::string("ustar\0", 6));
  put(263, "00");
  put(345, prefix.substr(0, 155));
  put(148, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(num, sizeof num, "%06o", sum);
  h.replace(148, 7, std::string(num, 6) + '\0');
  return h;
}

inline std::string Pad(const std::string& data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }

// A member: header and padded data.
inline std::string Member(const std::string& name, const std::string& data, char type = '0') {
  return Header(name, type, static_cast<long long>(data.size())) + Pad(data);
}
inline std::string Link(const std::string& name, const std::string& target, char type = '2') {
  return Header(name, type, 0, target);
}
// A pax record "<len> key=value\n".
inline std::string PaxRecord(const std::string& key, const std::string& value) {
  std::string body = " " + key + "=" + value + "\n";
  std::size_t n = body.size() + 1;
  while (std::to_string(n).size() + body.size() != n) ++n;
  return std::to_string(n) + body;
}
inline std::string Pax(const std::string& records, char type = 'x') { return Member("PaxHeader", records, type); }
inline std::string End() { return std::string(1024, '\0'); }

}  // namespace tav::archive::tartest
