#pragma once
// The interfaces that tie a network client to its wire protocol, its byte streams and the layer above it.
// They are concepts: every implementation is a template argument resolved when the system is assembled,
// with no run-time dispatch on them.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include "sollan_common/context/context.h"
#include "sollan_common/network/error.h"
#include "sollan_common/network/response.h"
#include "sollan_common/retry.h"

namespace sollan_common::network {

using AsTupleAwaitable = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;

// A byte stream read and written asynchronously (a TCP socket or a TLS stream over one).
template <class S>
concept AsyncStream = requires(S& stream, boost::asio::mutable_buffer in, boost::asio::const_buffer out) {
  typename S::executor_type;
  stream.async_read_some(in, AsTupleAwaitable());
  stream.async_write_some(out, AsTupleAwaitable());
};

// Writes one batch as one frame; the peer address serves only in error texts.
template <class E, class Writer, class RequestBatch>
concept NetworkEncoder = requires(E& encoder, const boost::asio::ip::tcp::endpoint& peer, NetworkRequestId id,
                                  const RequestBatch& batch, Writer& writer) {
  {
    encoder.encode_into(peer, id, batch, writer)
    } -> std::same_as<boost::asio::awaitable<std::expected<void, NetworkError>>>;
};

// Reads until one whole frame is decoded; keeps its state and buffered bytes between calls, and a call
// abandoned while it waits loses nothing.
template <class D, class Reader>
concept NetworkDecoder = requires(D& decoder, const boost::asio::ip::tcp::endpoint& peer, Reader& reader) {
  typename D::Frame;
  {
    decoder.decode_from(peer, reader)
    } -> std::same_as<boost::asio::awaitable<std::expected<typename D::Frame, NetworkError>>>;
};

// The wire protocol of a client, shared by all its connections, with the factory of the contexts on which
// the client records its metrics (none: it records none).
template <class P>
concept Protocol = requires(const P& protocol) {
  typename P::Encoder;
  typename P::Decoder;
  { protocol.new_encoder() } -> std::same_as<typename P::Encoder>;
  { protocol.new_decoder() } -> std::same_as<typename P::Decoder>;
  { protocol.contexts() } -> std::same_as<const std::optional<context::ContextFactory>&>;
};

// What the service layer sends request batches through.
template <class C, class RequestBatch, class DecodedBatch, class Deadline>
concept NetworkClient = requires(C& client, NetworkLocationId location,
                                 std::shared_ptr<const RequestBatch> batch, Deadline deadline,
                                 const retry::RetryStrategy& strategy) {
  {
    client.send_request(location, batch, deadline)
    } -> std::same_as<boost::asio::awaitable<std::expected<Response<DecodedBatch>, NetworkError>>>;
  {
    client.send_request_with_retry(location, batch, deadline, strategy)
    } -> std::same_as<boost::asio::awaitable<std::expected<Response<DecodedBatch>, NetworkError>>>;
};

// What the network client asks of the layer above it: addresses (answered from what the delegate holds,
// without waiting on the network), the handshake of every new connection (through a one-shot client over
// the new stream), and answers that no request waits for.
template <class D, class OneshotClient, class DecodedBatch>
concept NetworkDelegate = std::copy_constructible<D> &&
    requires(D& delegate, NetworkLocationId location, OneshotClient& oneshot, NetworkRequestId id,
             DecodedBatch messages) {
  {
    delegate.get_location_address(location)
    } -> std::same_as<boost::asio::awaitable<std::expected<boost::asio::ip::tcp::endpoint, NetworkError>>>;
  {
    delegate.initialize_connection(location, oneshot)
    } -> std::same_as<boost::asio::awaitable<std::expected<void, NetworkError>>>;
  {
    delegate.handle_unknown_operation(id, std::move(messages))
    } -> std::same_as<boost::asio::awaitable<void>>;
};

}  // namespace sollan_common::network
