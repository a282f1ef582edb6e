#pragma once
// An HTTP(S) server for tests, on 127.0.0.1, that stands in for the AWS endpoints a client reaches (instance
// metadata, container credentials, STS). A handler answers each request, or leaves it unanswered to test
// time-outs; every request is recorded. It runs on its own thread, independent of the runtime under test.
//
// A connection: accepted -> (TLS handshake) -> one request read -> handler -> answered and closed, or held
// open until the server stops.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ostrel_test_support/test_certificates.h"

namespace ostrel_test_support {

struct TestHttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct TestHttpResponse {
  unsigned status = 200;
  std::string body;
  // Never answer: the connection stays open until the server stops.
  bool hang = false;
};

class TestHttpServer {
 public:
  using Handler = std::function<TestHttpResponse(const TestHttpRequest&)>;

  // Plain HTTP.
  explicit TestHttpServer(Handler handler);
  // TLS with this certificate.
  TestHttpServer(Handler handler, const IssuedCertificate& certificate);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string url() const;
  // Every request read so far, in order of arrival.
  std::vector<TestHttpRequest> requests() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel_test_support
