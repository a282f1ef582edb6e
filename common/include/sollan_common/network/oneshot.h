#pragma once
// A request-response exchange on a stream that does not serve requests yet: the handshake of a newly
// opened data connection. The connection task wraps its new stream in a `OneshotNetworkClient`, hands it
// to the delegate's `initialize_connection`, and takes the stream back with `into_inner` afterwards.
//
// Each exchange writes one frame with request id 0xDEADBEEF and takes whatever frame comes next as the
// answer, or `Unanswered` when the deadline passes first; the stream is then unfit for further use (a frame
// may be half written or half read). One exchange at a time holds the stream.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <memory>
#include <utility>
#include <variant>

#include "sollan_common/context/deadline.h"
#include "sollan_common/network/client.h"
#include "sollan_common/network/error.h"
#include "sollan_common/network/response.h"
#include "sollan_common/retry.h"
#include "sollan_common/sync/async_lock.h"

namespace sollan_common::network {

inline constexpr NetworkRequestId kOneshotRequestId{0xDEADBEEF};

template <Protocol P, class Stream>
class OneshotNetworkClient {
 public:
  using Decoder = typename P::Decoder;
  using DecodedBatch = decltype(std::declval<typename Decoder::Frame>().messages);
  using Outcome = std::expected<Response<DecodedBatch>, NetworkError>;

  OneshotNetworkClient(boost::asio::ip::tcp::endpoint address, std::shared_ptr<const P> protocol,
                       Stream stream)
      : address_(std::move(address)), protocol_(std::move(protocol)), stream_(std::move(stream)) {}

  // The location is not used: the stream already leads to its peer.
  template <class RequestBatch>
  boost::asio::awaitable<Outcome> send_request(NetworkLocationId, std::shared_ptr<const RequestBatch> batch,
                                               context::Deadline deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto raced = co_await (exchange(std::move(batch)) || deadline.as_future());
    if (raced.index() == 1) co_return Response<DecodedBatch>(Unanswered{kOneshotRequestId});
    co_return std::move(std::get<0>(raced));
  }

  // A single exchange cannot be retried on the same stream: the strategy is not consulted.
  template <class RequestBatch>
  boost::asio::awaitable<Outcome> send_request_with_retry(NetworkLocationId location,
                                                          std::shared_ptr<const RequestBatch> batch,
                                                          context::Deadline deadline,
                                                          const retry::RetryStrategy&) {
    return send_request(location, std::move(batch), deadline);
  }

  // The stream back; panics when an earlier exchange poisoned its lock.
  Stream into_inner() && { return std::move(stream_).into_inner(); }

 private:
  template <class RequestBatch>
  boost::asio::awaitable<Outcome> exchange(std::shared_ptr<const RequestBatch> batch) {
    auto encoder = protocol_->new_encoder();
    auto decoder = protocol_->new_decoder();
    auto stream = co_await stream_.lock_checked();
    auto written = co_await encoder.encode_into(address_, kOneshotRequestId, *batch, *stream);
    if (!written) co_return std::unexpected(std::move(written.error()));
    auto frame = co_await decoder.decode_from(address_, *stream);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    co_return Response<DecodedBatch>(std::move(*frame));
  }

  boost::asio::ip::tcp::endpoint address_;
  std::shared_ptr<const P> protocol_;
  sync::AsyncMutex<Stream> stream_;
};

}  // namespace sollan_common::network
