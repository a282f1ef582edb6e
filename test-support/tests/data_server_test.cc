/*
 * Drives the test data server from blocking Boost.Asio clients over loopback: each test sends
 * encoded frames, reads back parsed ones, then checks what the server recorded and counted. `Peer`
 * wraps any stream with a frame buffer. `PlainPeer` owns the I/O context and socket and connects
 * as it is built, so the server must already be listening. The tests cover the handshake and the
 * default read answers, turning request records off, scripted replies that are held, delayed or
 * silent, pushed frames, ended connections, malformed input, stopping and restarting on one port,
 * and other loopback addresses.
 */
#include "ostrel_test_support/data_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace ostrel_test_support {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Offset 100 is fixed. By default the server answers with `pattern_bytes(100, length)`, as the
// first test shows.
file_protocol::RequestOperation read_request(std::uint64_t operation_id, std::uint64_t length) {
  file_protocol::RequestOperation operation;
  operation.set_operation_id(operation_id);
  operation.mutable_readinode()->set_offset(100);
  operation.mutable_readinode()->set_length(length);
  return operation;
}

Frame request_frame(std::uint64_t id, const file_protocol::RequestOperation& operation) {
  // One message with no attachments, tagged with the frame's request id.
  return Frame{id, {FrameMessage{operation.SerializeAsString(), {}}}};
}

// A blocking client over a plain or TLS stream.
template <class Stream>
class Peer {
 public:
  explicit Peer(Stream& stream) : stream_(stream) {}

  // Blocks until the whole encoded frame has been written.
  void send(const Frame& frame) { asio::write(stream_, asio::buffer(encode_frame(frame))); }

  // The next frame, or none when the server closed or reset the connection.
  std::optional<Frame> receive() {
    while (true) {
      // Parsing comes before reading, so a frame that arrived in the same read as an earlier one
      // is returned without waiting on the socket.
      auto parse = parse_frame(buffer_);
      if (auto* parsed = std::get_if<ParsedFrame>(&parse)) {
        // Drops only the consumed bytes; any bytes after them start the next frame.
        buffer_.erase(0, parsed->consumed);
        return std::move(parsed->frame);
      }
      char chunk[65536];
      boost::system::error_code ec;
      // Any read error, including end of file on close and a reset, ends the call with no frame
      // and is kept for `last_error`. Bytes of an unfinished frame stay buffered.
      const std::size_t n = stream_.read_some(asio::buffer(chunk), ec);
      last_error_ = ec;
      if (ec) return std::nullopt;
      buffer_.append(chunk, n);
    }
  }

  boost::system::error_code last_error() const { return last_error_; }

 private:
  Stream& stream_;
  std::string buffer_;
  boost::system::error_code last_error_;
};

struct PlainPeer {
  // Members are built in declaration order (context, then socket, then peer), which this
  // initialiser list relies on. The connect takes no error code, so it throws if nothing listens.
  explicit PlainPeer(const TestDataServer& server) : socket(context), peer(socket) {
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  }
  asio::io_context context;
  tcp::socket socket;
  Peer<tcp::socket> peer;
};

file_protocol::ResponseOperation response_of(const Frame& frame, std::size_t index = 0) {
  file_protocol::ResponseOperation response;
  // A parse failure is recorded as a test failure, but the default response is still returned.
  EXPECT_TRUE(response.ParseFromString(frame.messages.at(index).protobuf));
  return response;
}

TEST(TestDataServer, AnswersTheHandshakeThenServesReadsByDefault) {
  TestDataServer server;
  PlainPeer client(server);
  file_protocol::RequestOperation mount;
  mount.mutable_mountrequest()->set_user_agent("tests");
  // The handshake's answer comes back with this same request id.
  client.peer.send(request_frame(0xDEADBEEF, mount));
  auto handshake_answer = client.peer.receive();
  ASSERT_TRUE(handshake_answer);
  EXPECT_EQ(handshake_answer->request_id, 0xDEADBEEF);
  EXPECT_EQ(response_of(*handshake_answer).status(), file_protocol::Ok);

  client.peer.send(request_frame(5, read_request(77, 4096)));
  auto answer = client.peer.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->request_id, 5u);
  EXPECT_EQ(response_of(*answer).operation_id(), 77u);
  EXPECT_EQ(answer->messages[0].attachments, std::vector<std::string>{pattern_bytes(100, 4096)});

  // The handshake is recorded apart from the requests, so `requests` holds only the read.
  ASSERT_EQ(server.handshakes().size(), 1u);
  EXPECT_EQ(server.handshakes()[0].operation().mountrequest().user_agent(), "tests");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].frame.request_id, 5u);

  // Bytes on the wire are the sum of the frame's encoded pieces; the expected traffic re-encodes
  // the same frames.
  const auto wire_size = [](Frame frame) {
    std::size_t bytes = 0;
    for (const std::string& piece : frame_pieces(std::move(frame))) bytes += piece.size();
    return bytes;
  };
  // Request counts leave out the handshake, which has its own count, while sent frames count both
  // answers.
  EXPECT_EQ(server.traffic(), (DataTraffic{.request_frames = 1,
                                           .request_bytes = wire_size(request_frame(5, read_request(77, 4096))),
                                           .handshake_frames = 1,
                                           .sent_frames = 2,
                                           .sent_bytes = wire_size(*handshake_answer) + wire_size(*answer)}));
}

// A server that keeps no requests answers and counts its traffic all the same.
TEST(TestDataServer, KeepsNoRequestsWhenToldSoAndStillAnswersAndCounts) {
  TestDataServer server(DataServerOptions{.keep_requests = false});
  PlainPeer client(server);
  file_protocol::RequestOperation mount;
  mount.mutable_mountrequest()->set_user_agent("tests");
  client.peer.send(request_frame(1, mount));
  ASSERT_TRUE(client.peer.receive());
  client.peer.send(request_frame(2, read_request(7, 16)));
  auto answer = client.peer.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->messages[0].attachments, std::vector<std::string>{pattern_bytes(100, 16)});

  EXPECT_TRUE(server.handshakes().empty());
  EXPECT_TRUE(server.requests().empty());
  const DataTraffic traffic = server.traffic();
  EXPECT_EQ(traffic.handshake_frames, 1u);
  EXPECT_EQ(traffic.request_frames, 1u);
  EXPECT_EQ(traffic.sent_frames, 2u);
}

TEST(TestDataServer, FollowsScriptsAndHoldsAnswersUntilReleased) {
  TestDataServer server;
  file_protocol::ResponseOperation timeout;
  timeout.set_status(file_protocol::Timeout);
  // Scripted replies are used in order by the requests after the handshake. The first is held. The
  // second waits 20 ms and answers with request id 99 whatever the request's id was. The third
  // gets nothing.
  server.enqueue(Reply::answer(timeout).held());
  server.enqueue(Reply::answer(timeout).with_request_id(99).after(20ms));
  server.enqueue(Reply::silence());
  PlainPeer client(server);
  // An empty operation still passes as the handshake.
  client.peer.send(request_frame(0xDEADBEEF, {}));
  ASSERT_TRUE(client.peer.receive());

  for (std::uint64_t id : {1, 2, 3}) client.peer.send(request_frame(id, read_request(id, 1)));
  // The delayed answer overtakes the held one; the silent request gets nothing.
  auto first = client.peer.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->request_id, 99u);
  ASSERT_TRUE(server.wait_for_held(1));
  // Request 3 was silenced rather than held, so releasing its id finds nothing.
  EXPECT_FALSE(server.release(3));
  EXPECT_TRUE(server.release(1));
  auto second = client.peer.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->request_id, 1u);
  EXPECT_EQ(response_of(*second).status(), file_protocol::Timeout);
  // Nothing stays held once request 1 is released.
  EXPECT_EQ(server.held(), 0u);
}

TEST(TestDataServer, PushesFramesAndEndsConnections) {
  TestDataServer server;
  PlainPeer a(server);
  PlainPeer b(server);
  ASSERT_TRUE(server.wait_for_connections(2));

  // An empty protobuf with one attachment; the peer receives it intact even though it answers no
  // request.
  const Frame hint{12345, {FrameMessage{"", {"xyz"}}}};
  // Connections are numbered in the order they were accepted; `a` connected first.
  EXPECT_TRUE(server.push(0, hint));
  EXPECT_EQ(a.peer.receive(), hint);

  // A close shows at the peer as end of file and a reset as a connection reset; pushing to a reset
  // connection then fails.
  EXPECT_TRUE(server.close_connection(0));
  EXPECT_FALSE(a.peer.receive());
  EXPECT_EQ(a.peer.last_error(), asio::error::eof);

  EXPECT_TRUE(server.reset_connection(1));
  EXPECT_FALSE(b.peer.receive());
  EXPECT_EQ(b.peer.last_error(), asio::error::connection_reset);
  EXPECT_FALSE(server.push(1, hint));
}

TEST(TestDataServer, ClosesOnAMalformedFrame) {
  // With no handshake expected, the first frame would count as a request, so the empty record
  // shows the bad frame was not taken as one.
  TestDataServer server({.expect_handshake = false});
  PlainPeer client(server);
  // Ten zero bytes written raw, bypassing the frame encoder.
  asio::write(client.socket, asio::buffer(std::string(8, '\0') + std::string(2, '\0')));
  EXPECT_FALSE(client.peer.receive());
  EXPECT_TRUE(server.requests().empty());
}

TEST(TestDataServer, StopsAndRestartsOnTheSamePort) {
  TestDataServer server;
  const auto port = server.port();
  PlainPeer before(server);
  ASSERT_TRUE(server.wait_for_connections(1));
  // Stopping ends the open connection and the listening, so a new connect is refused.
  server.stop();
  EXPECT_FALSE(before.peer.receive());
  asio::io_context context;
  tcp::socket refused(context);
  boost::system::error_code ec;
  refused.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);

  // Restarting listens on the same port as before and answers a handshake again.
  server.start();
  EXPECT_EQ(server.port(), port);
  PlainPeer after(server);
  after.peer.send(request_frame(0xDEADBEEF, {}));
  EXPECT_TRUE(after.peer.receive());
}

TEST(TestDataServer, ListensOnOtherLoopbackAddresses) {
  TestDataServer server({.address = "127.0.0.2"});
  // The endpoint text joins the address and the port the server took.
  EXPECT_EQ(server.endpoint(), "127.0.0.2:" + std::to_string(server.port()));
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect({asio::ip::make_address("127.0.0.2"), server.port()});
  EXPECT_TRUE(server.wait_for_connections(1));
}

}  // namespace
}  // namespace ostrel_test_support
