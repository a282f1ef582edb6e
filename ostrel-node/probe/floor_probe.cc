// A module for the cache-miss benchmark: the least a getAttributes that misses the cache must do under the
// binding's own rules, as a second yardstick beside the plain TCP ping-pong. A call takes the reference to
// `this`, makes its Promise and its settlement channel, runs a body on the process-wide runtime that
// writes the given request bytes to a TCP peer and reads an answer of the given size, and settles the
// Promise with an attributes record on the JavaScript thread. Everything the client does besides (the
// cache, the protocol, request slots and windows, the connection's own tasks) is left out. The peer is an
// echo of sizes, or the test data server itself, which is greeted on each new connection with the
// client's handshake frame. Never shipped.

#include <napi.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ostrel_node/method_call.h"
#include "ostrel_node/runtime.h"
#include "ostrel_node/types.h"
#include "ostrel_node/wrapper.h"

namespace {

using namespace ostrel_node;
using boost::asio::ip::tcp;

// What a new connection sends before its first request (nothing when `bytes` is empty), and the size of the
// answer it waits for.
struct Greeting {
  std::string bytes;
  std::size_t answer = 0;
};

// The connections to one peer on the loopback address, each used by one call at a time: as many are
// opened as calls run at once.
class Peer {
 public:
  Peer(std::uint16_t port, Greeting greeting)
      : endpoint_(boost::asio::ip::address_v4::loopback(), port), greeting_(std::move(greeting)) {}

  boost::asio::awaitable<tcp::socket> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        tcp::socket socket = std::move(idle_.back());
        idle_.pop_back();
        co_return socket;
      }
    }
    tcp::socket socket(runtime::executor());
    co_await socket.async_connect(endpoint_, boost::asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    if (!greeting_.bytes.empty()) {
      using boost::asio::buffer;
      co_await boost::asio::async_write(socket, buffer(greeting_.bytes), boost::asio::use_awaitable);
      std::vector<char> answer(greeting_.answer);
      co_await boost::asio::async_read(socket, buffer(answer), boost::asio::use_awaitable);
    }
    co_return socket;
  }

  void give(tcp::socket socket) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(socket));
  }

 private:
  tcp::endpoint endpoint_;
  const Greeting greeting_;
  std::mutex mutex_;
  std::vector<tcp::socket> idle_;
};

// Never destroyed: their sockets must not outlive the runtime at process exit. A port's greeting is read
// (`greeting_of()`) with its first call only.
template <class GreetingOf>
std::shared_ptr<Peer> peer_at(std::uint16_t port, GreetingOf greeting_of) {
  static auto* mutex = new std::mutex();
  static auto* peers = new std::map<std::uint16_t, std::shared_ptr<Peer>>();
  std::lock_guard lock(*mutex);
  auto& peer = (*peers)[port];
  if (!peer) peer = std::make_shared<Peer>(port, greeting_of());
  return peer;
}

methods::Body<types::InodeAttributes> exchange_body(std::shared_ptr<Peer> peer, std::string request,
                                                    std::size_t answer) {
  tcp::socket socket = co_await peer->take();
  std::vector<char> bytes(answer);
  co_await boost::asio::async_write(socket, boost::asio::buffer(request), boost::asio::use_awaitable);
  co_await boost::asio::async_read(socket, boost::asio::buffer(bytes), boost::asio::use_awaitable);
  peer->give(std::move(socket));
  co_return types::InodeAttributes::from_core(ostrel_client::vfs::InodeAttributes{});
}

std::string bytes_of(const Napi::Value& value) {
  auto buffer = value.As<Napi::Buffer<char>>();
  return std::string(buffer.Data(), buffer.Length());
}

// exchange(port, request, answerBytes[, greeting, greetingAnswerBytes]): a Promise of an attributes record,
// settled once the peer has answered `request` (a Buffer, copied here).
Napi::Value exchange(const Napi::CallbackInfo& info) {
  const auto port = static_cast<std::uint16_t>(info[0].As<Napi::Number>().Uint32Value());
  std::string request = bytes_of(info[1]);
  const std::size_t answer = info[2].As<Napi::Number>().Uint32Value();
  auto peer = peer_at(port, [&info] {
    if (info.Length() <= 3) return Greeting{};
    return Greeting{bytes_of(info[3]), info[4].As<Napi::Number>().Uint32Value()};
  });
  napi_ref self = wrapper::reference_self(info.Env(), info.This(), "failed to create napi ref");
  return wrapper::start(info.Env(), self, nullptr, exchange_body(std::move(peer), std::move(request), answer),
                        &methods::write_attributes, "Failed to get reference value for `this`");
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
  runtime::attach_environment(env);
  exports.Set("exchange", Napi::Function::New(env, exchange));
  return exports;
}

}  // namespace

NODE_API_MODULE(ostrel_node_floor_probe, init)
