#pragma once
// A server for benchmarks: answers every request frame with one fixed answer frame, only its request id
// set to the request's, written from one buffer that every answer shares. It records nothing and runs no
// script, so a client under measurement and the plain-socket baseline it is compared with can talk to the
// same server and find it doing the same work for both.
//
// A connection: accepted -> (its first frame answered with the handshake answer, when there is one) ->
// every frame answered, the answers to the frames of one read in one gathering write -> closed by the
// peer or by the server's end. A malformed frame closes the connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "ostrel_test_support/frames.h"

namespace ostrel_test_support {

// How much of the front of `bytes` one whole frame takes, read from its headers only (no copy).
struct FrameIncomplete {};
using FrameExtent = std::variant<FrameIncomplete, std::size_t, MalformedFrame>;
FrameExtent frame_extent(std::string_view bytes);

class FixedAnswerServer {
 public:
  // Every frame gets `answer`, the first frame of a connection `handshake_answer` when there is one.
  explicit FixedAnswerServer(const Frame& answer, std::optional<Frame> handshake_answer = std::nullopt);
  ~FixedAnswerServer();
  FixedAnswerServer(const FixedAnswerServer&) = delete;
  FixedAnswerServer& operator=(const FixedAnswerServer&) = delete;

  std::uint16_t port() const;
  // The bytes of one answer frame.
  std::size_t answer_size() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel_test_support
