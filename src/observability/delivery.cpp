#include "observability/delivery.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "observability/report.hpp"

namespace observability {
namespace {

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeaderListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

// The outcome of a delivery is its response head, and nobody looks even at that: the
// transfer is ended as soon as the blank line that closes the final head arrives, so a
// slow or endless body never holds the delivery thread, nor the panicking process that
// waits for it. A short count is how libcurl is told to stop. An interim head (1xx,
// such as an unasked "100 Continue") is not the answer, so the exchange goes on past it.
std::size_t end_at_response_head(char* line, std::size_t size, std::size_t count, void* easy) {
  const std::size_t length = size * count;
  const std::string_view text(line, length);
  if (text != "\r\n" && text != "\n") return length;
  long status = 0;
  curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return length;
  return 0;
}

// The body is never read; should any of it be handed over before the head has ended
// the transfer, that ends it too.
std::size_t refuse_body(char*, std::size_t, std::size_t, void*) { return 0; }

}  // namespace

void send_error_report(std::string body) { send_error_report(std::move(body), compiled_in_endpoint()); }

void send_error_report(std::string body, const ReportEndpoint& endpoint) {
  if (!curl_ready()) return;
  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  if (!easy) return;
  std::unique_ptr<curl_slist, HeaderListFree> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!headers) return;

  const long timeout_ms = static_cast<long>(REPORT_SEND_TIMEOUT.count());
  CURL* handle = easy.get();
  // Option errors are not checked one by one: a request that ends up malformed fails
  // like any other delivery failure, silently.
  curl_easy_setopt(handle, CURLOPT_URL, endpoint.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // This runs on a thread of its own: timeouts must not be done with signals.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, end_at_response_head);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, handle);
  // A proxy's answer to CONNECT also ends in a blank line; it must not reach the
  // callback, or a delivery through a proxy would end before its request was sent.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, refuse_body);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!endpoint.ca_file.empty()) {
    // A configured bundle is the only trust: the system's directory is not consulted.
    curl_easy_setopt(handle, CURLOPT_CAINFO, endpoint.ca_file.c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_perform(handle);
}

}  // namespace observability
