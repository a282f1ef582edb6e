#pragma once
// Declarations that the engine's reference and reservation types need before the engine is defined.

namespace ostrel_client::cache::engine {

template <class K, class V, class S>
class CacheEngine;

namespace detail {
template <class K, class V, class S>
struct EngineState;
template <class K, class V, class S>
class ReservationAttempt;
}  // namespace detail

}  // namespace ostrel_client::cache::engine
