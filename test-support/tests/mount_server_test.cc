/*
 * Checks the TestMountServer over plain TCP and over TLS, acting as a client each time with a
 * blocking Boost.Asio socket. The first test queues two scripts and then switches the endpoint in
 * the default answer. It expects the connections to be served in order: first the two scripts,
 * then the default answer. The second test has the server present a certificate from a
 * TestCertificateAuthority and checks that a client verifying host names accepts the issued names
 * and refuses any other. The helper converse writes each request in two pieces, so the server must
 * put it back together from separate reads.
 */
#include "ostrel_test_support/mount_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

namespace ostrel_test_support {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Sends `request` in two pieces and reads until the server closes.
template <class Stream>
std::string converse(Stream& stream, const std::string& request) {
  // An odd size puts the extra byte in the second write: a 5-byte request goes as 2 then 3, and
  // "{}" goes as one byte each.
  const auto half = request.size() / 2;
  asio::write(stream, asio::buffer(request.data(), half));
  asio::write(stream, asio::buffer(request.data() + half, request.size() - half));
  std::string answer;
  boost::system::error_code ec;
  // The read ends only with an error, such as end of stream when the server closes, so the error
  // is dropped and whatever arrived is returned.
  asio::read(stream, asio::dynamic_buffer(answer), ec);
  return answer;
}

TEST(TestMountServer, RecordsRequestsAndFollowsScripts) {
  TestMountServer server;
  // The answer arrives as two writes 20 ms apart, and the client must still see their
  // concatenation.
  server.enqueue({MountStep::send("{\"partial"), MountStep::pause(std::chrono::milliseconds(20)),
                  MountStep::send("\"}\n")});
  // An empty script sends nothing before closing, which gives the second expected answer "".
  server.enqueue({});
  asio::io_context context;
  // The string value holds braces and an escaped quote, so the test expects the request to be
  // recorded whole.
  const std::string request = R"({"FileSystemId":"a}\"{","IsFirstMount":true})";
  const std::string expected[] = {"{\"partial\"}\n", ""};
  for (const auto& answer : expected) {
    tcp::socket socket(context);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    EXPECT_EQ(converse(socket, request), answer);
  }
  // Without a script the current answer is sent, with the endpoint switched to.
  server.switch_endpoint("10.0.0.7", "9100");
  tcp::socket socket(context);
  socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  const std::string answer = converse(socket, request);
  EXPECT_NE(answer.find(R"("Endpoint":"10.0.0.7","EndpointPort":"9100")"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("}\n"));

  // Each of the three connections sent the same request, and each must be recorded once and in
  // order.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{request, request, request}));
  EXPECT_EQ(server.connections(), 3u);
}

TEST(TestMountServer, SpeaksTlsWithACertificateOfTheTestAuthority) {
  TestCertificateAuthority authority;
  TestMountServer server(authority.issue({"localhost"}, {"127.0.0.1"}));
  asio::io_context context;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.add_certificate_authority(asio::buffer(authority.certificate_pem()));
  tls.set_verify_mode(asio::ssl::verify_peer);

  for (const char* name : {"localhost", "127.0.0.1"}) {
    asio::ssl::stream<tcp::socket> stream(context, tls);
    stream.set_verify_callback(asio::ssl::host_name_verification(name));
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
    stream.handshake(asio::ssl::stream_base::client);
    // The default answer is expected to begin with an Ok of true.
    EXPECT_TRUE(converse(stream, "{}").starts_with(R"({"Ok":true,)")) << name;
  }

  asio::ssl::stream<tcp::socket> stream(context, tls);
  stream.set_verify_callback(asio::ssl::host_name_verification("other.test"));
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  // The connection is the same as before; only the name checked against the certificate differs.
  EXPECT_TRUE(ec) << "a name the certificate does not carry is refused";
}

}  // namespace
}  // namespace ostrel_test_support
