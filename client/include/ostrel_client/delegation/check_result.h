#pragma once
// What the delegation check of an inode's path answers: a guard on the `Active` delegation that covers the
// path, a block on new delegations (asked for by a create that will go to the server), or neither.

#include <expected>
#include <variant>

#include "ostrel_client/delegation/block_guard.h"
#include "ostrel_client/delegation/guard.h"
#include "ostrel_client/err.h"

namespace ostrel_client::delegation {

// No delegation covers the path, and blocking was not asked for.
struct NoDelegation {};

class [[nodiscard]] DelegationCheckResult {
 public:
  using Variant = std::variant<DelegationGuard, DelegationBlockGuard, NoDelegation>;

  // Implicit, so that `return guard;` reads as the answer it is.
  DelegationCheckResult(DelegationGuard guard) : value_(std::move(guard)) {}       // NOLINT
  DelegationCheckResult(DelegationBlockGuard guard) : value_(std::move(guard)) {}  // NOLINT
  DelegationCheckResult(NoDelegation none) : value_(none) {}                       // NOLINT

  bool is_delegated() const noexcept { return std::holds_alternative<DelegationGuard>(value_); }
  bool is_blocked() const noexcept { return std::holds_alternative<DelegationBlockGuard>(value_); }
  bool is_no_delegation() const noexcept { return std::holds_alternative<NoDelegation>(value_); }

  // The guards themselves, for a caller that handles each answer its own way.
  Variant into_variant() && { return std::move(value_); }

  // The covering delegation's guard; a block is released and answers `ServerError("Unexpected blocked
  // delegations")`; no delegation answers `ReadOnly`.
  std::expected<DelegationGuard, err::FileError> get_guard() &&;

 private:
  Variant value_;
};

}  // namespace ostrel_client::delegation
