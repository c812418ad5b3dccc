// Delivery of a serialised error report: one HTTPS POST, bounded in time, whose
// outcome nobody looks at.
#pragma once

#include <string>

namespace observability {

// Where reports go and which certificate authorities are trusted for it. The program
// only ever uses the endpoint compiled into it; other values exist for tests.
struct ReportEndpoint {
  std::string url;      // https only
  std::string ca_file;  // empty: the system's trust store
};

// The endpoint chosen when the program was configured. It is defined in a translation
// unit of its own, so that a test build can link the same program against a local
// endpoint.
const ReportEndpoint& compiled_in_endpoint();

// POSTs `body` to the compiled-in endpoint as "application/json" and returns as soon
// as the final response head has arrived (its body is never read), the exchange has
// failed or REPORT_SEND_TIMEOUT has run out. Writes nothing anywhere, never retries.
// Meant to be the whole body of a delivery thread; any thread.
void send_error_report(std::string body);

// The same against a given endpoint.
void send_error_report(std::string body, const ReportEndpoint& endpoint);

}  // namespace observability
