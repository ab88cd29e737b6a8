// Any bytes on a connection of the metrics endpoint, through its real
// request handling in memory: a scrape of the page or the index is answered
// with it, anything else is refused or closed, within the request limit, and
// nothing of the server's metrics changes.
#include <cstring>
#include <string>

#include "env/metrics.h"
#include "fuzz_support.h"
#include "server/metrics_endpoint.h"

namespace {

const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "get", "BREW"};
const char* const kPaths[] = {"/metrics", "/", "/metrics/", "/metrics?x=1", "/index.html",
                              "//metrics", "/%6detrics", "*"};
const char* const kHeaders[] = {"Host", "User-Agent", "Accept", "Accept-Encoding", "X-Scrape"};
const char* const kVersions[] = {"HTTP/1.1", "HTTP/1.0"};

// The counts the page shows; no request may change them.
metrics::Registry registry;
// The page as it stands before any request, rendered once: each input's
// page is compared with it.
std::string pageBefore;
MetricsLimits limits;
MetricsEndpoint* endpoint = nullptr;
int pagesGiven = 0;

std::string Page() {
  ++pagesGiven;
  return registry.RenderText(metrics::BuildInfo{"fuzz", "fuzz"}, 0);
}

// The status of an answer, 0 for one that is no HTTP response.
int Status(const std::string& answer) {
  if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || answer.size() < 12) return 0;
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return 0;
    status = status * 10 + (answer[i] - '0');
  }
  return status;
}

std::string Body(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// A value that stays one header's: printable, no line end.
std::string HeaderValue(fuzz::Input& input) {
  std::string value = input.Text(200);
  for (char& c : value) {
    if (c < 0x21 || c > 0x7e) c = 'x';
  }
  return value;
}

struct Request {
  std::string bytes;
  bool wellFormed = false;  // built whole here, with the fields below
  std::string method, path;
};

Request Build(fuzz::Input& input) {
  Request request;
  if (input.Flag()) {
    std::vector<uint8_t> raw = input.Rest();
    request.bytes.assign(raw.begin(), raw.end());
    return request;
  }
  request.wellFormed = true;
  request.method = kMethods[input.Choose(8)];
  request.path = kPaths[input.Choose(8)];
  request.bytes = request.method + " " + request.path + " " + kVersions[input.Choose(2)] + "\r\n";
  unsigned headers = input.Choose(6);
  for (unsigned i = 0; i < headers; ++i) {
    request.bytes += std::string(kHeaders[input.Choose(5)]) + ": " + HeaderValue(input) + "\r\n";
  }
  request.bytes += "\r\n";
  // Bytes after the request: the endpoint reads one request and no body.
  std::vector<uint8_t> rest = input.Rest();
  request.bytes.append(rest.begin(), rest.end());
  return request;
}

// What a request built here must get: the page or the index for GET (their
// head alone for HEAD), 400 for a method HTTP does not name, else 404.
void CheckWellFormed(const Request& request, const std::string& answer, const std::string& page,
                     size_t headLength) {
  bool fits = headLength <= static_cast<size_t>(limits.requestBytes);
  int status = Status(answer);
  if (!fits) {
    if (status == 200) fuzz::Fail("a request over the limit was answered 200");
    return;
  }
  bool get = request.method == "GET" || request.method == "HEAD";
  // A path's escapes are decoded and its query is no part of it.
  bool known = request.path == "/metrics" || request.path == "/" ||
               request.path == "/metrics?x=1" || request.path == "/%6detrics";
  // A method that HTTP does not name is a bad request.
  bool named = request.method != "BREW" && request.method != "get";
  int expected = get && known ? 200 : named ? 404 : 400;
  if (status != expected) {
    fuzz::Fail("%s %s answered %d, not %d: %s", request.method.c_str(), request.path.c_str(),
               status, expected, fuzz::Hex(answer.data(), answer.size() < 64 ? answer.size() : 64).c_str());
  }
  if (status != 200) return;
  bool scrape = request.path != "/";
  if (scrape != (pagesGiven == 1)) fuzz::Fail("the page was made %d times for %s", pagesGiven, request.path.c_str());
  std::string body = Body(answer);
  if (request.method == "HEAD") {
    if (!body.empty()) fuzz::Fail("a HEAD was answered with a body");
  } else if (scrape && body != page) {
    fuzz::Fail("a scrape was answered with another page");
  } else if (!scrape && body.find("/metrics") == std::string::npos) {
    fuzz::Fail("the index does not link to the page");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  pageBefore = registry.RenderText(metrics::BuildInfo{"fuzz", "fuzz"}, 0);
  endpoint = new MetricsEndpoint(Page, limits);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  Request request = Build(input);
  pagesGiven = 0;
  const std::string& before = pageBefore;
  std::string answer = endpoint->Answer(request.bytes);
  int made = pagesGiven;
  pagesGiven = 0;
  if (registry.RenderText(metrics::BuildInfo{"fuzz", "fuzz"}, 0) != before) {
    fuzz::Fail("a request changed the server's metrics");
  }
  pagesGiven = made;
  if (!answer.empty() && Status(answer) == 0) {
    fuzz::Fail("an answer that is no HTTP response: %s",
               fuzz::Hex(answer.data(), answer.size() < 64 ? answer.size() : 64).c_str());
  }
  // One answer at most, of bounded size: the page once, or a short one.
  if (answer.size() > before.size() + 4096) fuzz::Fail("an answer of %zu bytes", answer.size());
  if (pagesGiven > 1) fuzz::Fail("the page was made %d times for one request", pagesGiven);
  // A page made is given whole, or the ranges asked of it.
  int status = Status(answer);
  if (pagesGiven == 1 && status != 200 && status != 206 && status != 416) {
    fuzz::Fail("a page made was not given: %d", status);
  }
  if (request.wellFormed) {
    CheckWellFormed(request, answer, before, request.bytes.find("\r\n\r\n") + 4);
  }
  return 0;
}
