// The error-collection endpoint, fixed when the program is configured. It is the only
// thing in this file, so that a test build can link the same program with another one.
#include <string_view>

#include "observability/delivery.hpp"
#include "observability/report.hpp"

#if !defined(TARNWICK_REPORT_URL) || !defined(TARNWICK_REPORT_CA_FILE)
#error "TARNWICK_REPORT_URL and TARNWICK_REPORT_CA_FILE must be defined by the build"
#endif

namespace observability {
namespace {

constexpr std::string_view URL = TARNWICK_REPORT_URL;
static_assert(URL.starts_with("https://"), "error reports are only ever sent over https");
static_assert(URL.ends_with(REPORT_ENDPOINT_PATH), "the report URL must end in the report path");

}  // namespace

const ReportEndpoint& compiled_in_endpoint() {
  static const ReportEndpoint endpoint{std::string(URL), TARNWICK_REPORT_CA_FILE};
  return endpoint;
}

}  // namespace observability
