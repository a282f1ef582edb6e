#include "ostrel_client/delegation/check_result.h"

namespace ostrel_client::delegation {

std::expected<DelegationGuard, err::FileError> DelegationCheckResult::get_guard() && {
  if (auto* guard = std::get_if<DelegationGuard>(&value_)) return std::move(*guard);
  if (std::holds_alternative<DelegationBlockGuard>(value_)) {
    value_ = NoDelegation{};  // releases the block before the caller sees the error
    return std::unexpected(err::FileError::server_error("Unexpected blocked delegations"));
  }
  return std::unexpected(err::FileError::Kind::ReadOnly);
}

}  // namespace ostrel_client::delegation
