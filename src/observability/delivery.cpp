#include "observability/delivery.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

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

// Nobody reads the service's answer; its body is taken off the connection and dropped.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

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
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard_body);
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
