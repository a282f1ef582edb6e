#pragma once
// A counted cache reference in the form that commits carry (the service layer's `CacheEntryRef`): while a
// commit holds it, the entry cannot be evicted, and the commit can print it.

#include <memory>
#include <string>
#include <utility>

#include "ostrel_client/service/layers.h"
#include "sollan_common/debug.h"

namespace ostrel_client::cache {

template <class Ref>
class CarriedCacheRef final : public service::CacheEntryRef {
 public:
  explicit CarriedCacheRef(Ref reference) : reference_(std::move(reference)) {}

  const Ref& get() const noexcept { return reference_; }
  // The reference's own form: CacheRef { key: .., value: RwLock { data: .. } }
  void debug_fmt(std::string& out) const override { sollan_common::debug::append(out, reference_); }

 private:
  Ref reference_;
};

template <class Ref>
std::shared_ptr<service::CacheEntryRef> carry(Ref reference) {
  return std::make_shared<CarriedCacheRef<Ref>>(std::move(reference));
}

}  // namespace ostrel_client::cache
