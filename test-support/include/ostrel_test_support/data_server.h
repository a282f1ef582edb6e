#pragma once
// A data server for tests: speaks the batch frames and the file protocol on a loopback address, over plain
// TCP or TLS (with a certificate of the test CA), on its own thread, independent of the runtime under test.
// It records every connection's handshake and every request frame, and a test scripts what it does with
// each: answer (any status, response data, attachments, another request id), wait first, hold the answer
// until released, stay silent, close or reset the connection, or send raw bytes. It can push unsolicited
// frames, drop or reset connections, refuse or ignore handshakes, and stop and restart on the same port.
//
// A connection: accepted -> (TLS handshake) -> handshake frame read and answered by the handshake script
// -> request frames, each answered by the request script -> closed (by the peer, a script, the test, or
// `stop`). Frames are read with this library's own frame reader; a malformed frame closes the connection.
//
// What answers a request, in order: the next queued reply (`enqueue`), else the handler (`set_handler`, or
// `set_async_handler` for one that answers later, from any thread), else the default: per message an Ok
// response echoing its operation id, and for a read of n bytes an attachment of n bytes (`pattern_bytes`).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_test_support/frames.h"
#include "sollan_common/proto/file_protocol.h"

namespace ostrel_test_support {

namespace file_protocol = ::file_protocol;

// One frame the server read, on the connection numbered `connection` (0 for the first accepted).
struct DataRequest {
  std::size_t connection = 0;
  Frame frame;

  // The protobuf message of message `index` as a request; panics on bytes that do not parse.
  file_protocol::RequestOperation operation(std::size_t index = 0) const;
};

// What the server does with one frame.
struct Reply {
  enum class Kind {
    Answer,   // write `messages` as one frame (or `raw` bytes)
    Silence,  // write nothing; the connection stays open
    Close,    // close the connection gracefully
    Reset,    // reset the connection (RST)
  };
  Kind kind = Kind::Answer;
  std::vector<FrameMessage> messages;
  std::optional<std::uint64_t> request_id;  // the answering frame's id; none: the request's
  std::optional<std::string> raw;           // bytes written instead of a frame
  std::chrono::milliseconds delay{0};       // waited before acting; later frames are read meanwhile
  bool hold = false;                        // kept until `release`, then acted on

  static Reply answer(std::vector<FrameMessage> messages) { return Reply{.messages = std::move(messages)}; }
  static Reply answer(const file_protocol::ResponseOperation& response,
                      std::vector<std::string> attachments = {});
  static Reply silence() { return Reply{.kind = Kind::Silence}; }
  static Reply close() { return Reply{.kind = Kind::Close}; }
  static Reply reset() { return Reply{.kind = Kind::Reset}; }
  static Reply bytes(std::string raw) { return Reply{.raw = std::move(raw)}; }

  Reply&& after(std::chrono::milliseconds wait) && {
    delay = wait;
    return std::move(*this);
  }
  Reply&& held() && {
    hold = true;
    return std::move(*this);
  }
  Reply&& with_request_id(std::uint64_t id) && {
    request_id = id;
    return std::move(*this);
  }
};

FrameMessage response_message(const file_protocol::ResponseOperation& response,
                              std::vector<std::string> attachments = {});

// The default answer to `request`, as described at the top.
Reply default_reply(const DataRequest& request);
// The default answer to a handshake: one Ok response.
Reply default_handshake_reply(const DataRequest& request);
// `length` bytes of a pattern that depends on `offset`, so that misplaced bytes show.
std::string pattern_bytes(std::uint64_t offset, std::uint64_t length);

// The server's certificate chain and private key, in PEM form.
struct ServerCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

struct DataServerOptions {
  std::string address = "127.0.0.1";  // any loopback address, so that several servers are told apart
  std::uint16_t port = 0;             // 0: a free port
  std::optional<ServerCertificate> certificate;  // TLS when present
  bool expect_handshake = true;                  // the first frame of a connection is its handshake
  // Whether `handshakes()` and `requests()` keep what was read: a server that runs for long (the program)
  // keeps nothing, which would only grow. Its traffic is counted either way.
  bool keep_requests = true;
};

// What crossed the server's connections so far: the frames it read (handshakes apart) and the frames it
// wrote, each with their bytes on the wire.
struct DataTraffic {
  std::size_t request_frames = 0;
  std::size_t request_bytes = 0;
  std::size_t handshake_frames = 0;
  std::size_t sent_frames = 0;
  std::size_t sent_bytes = 0;

  friend bool operator==(const DataTraffic&, const DataTraffic&) = default;
};

class TestDataServer {
 public:
  using Handler = std::function<Reply(const DataRequest&)>;
  // Acts on the reply to one frame; called once, from any thread. A reply that comes after the
  // connection closed or the server ended is dropped.
  using Responder = std::function<void(Reply)>;
  using AsyncHandler = std::function<void(const DataRequest&, Responder)>;

  explicit TestDataServer(DataServerOptions options = {});
  ~TestDataServer();
  TestDataServer(const TestDataServer&) = delete;
  TestDataServer& operator=(const TestDataServer&) = delete;

  std::uint16_t port() const;
  // "<address>:<port>".
  std::string endpoint() const;

  // Request scripting.
  void enqueue(Reply reply);
  void set_handler(Handler handler);
  void set_async_handler(AsyncHandler handler);
  // Handshake scripting, the same way.
  void enqueue_handshake(Reply reply);
  void set_handshake_handler(Handler handler);
  void set_async_handshake_handler(AsyncHandler handler);

  // Held replies, in the order they were held.
  std::size_t held() const;
  bool wait_for_held(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Acts on the held reply to the request with this frame id (the first such); false when none is held.
  bool release(std::uint64_t request_id);
  void release_all();

  // Sends a frame that answers nothing on connection `connection`; false when it is not open.
  bool push(std::size_t connection, const Frame& frame);
  // Closes / resets connection `connection`; false when it is not open.
  bool close_connection(std::size_t connection);
  bool reset_connection(std::size_t connection);

  // Closes the listener and every connection. `start` listens again on the same port.
  void stop();
  void start();

  // Records.
  std::size_t connections() const;   // accepted so far (TLS failures included)
  std::size_t open_connections() const;
  DataTraffic traffic() const;
  std::vector<DataRequest> handshakes() const;
  std::vector<DataRequest> requests() const;
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_handshakes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel_test_support
