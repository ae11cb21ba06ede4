// Pieces of the scan and deploy-token tools.
#include "mcpserver/internal.h"

namespace tav::mcpserver {

// Reads a numeric argument as int64: missing, null or non-numeric gives 0, an unsigned value above
// INT64_MAX gives INT64_MAX, and a float is truncated toward zero.
int64_t intArg(const json& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return 0;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // 9.2e18 lies just below 2^63 (about 9.223e18), so the cast never sees a value outside int64;
    // 1e300 gives INT64_MAX.
    return d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(d);
  }
  return 0;
}

}  // namespace tav::mcpserver
