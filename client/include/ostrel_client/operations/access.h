#pragma once
// The mode check of a caller's requested rights against an inode's Unix mode. The caller's class (owner,
// group or other) is chosen by its full 32-bit ids, so an id above 65535 matches no owner or group of the
// 16-bit attributes, and only uid 0 is root. A request is granted only when the class grants every bit of it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "ostrel_client/err.h"
#include "ostrel_client/vfs.h"
#include "sollan_common/types.h"

namespace ostrel_client::operations::access {

inline constexpr std::string_view log_target = "ostrel_client::operations::access";

// The bits of one class of a Unix mode, as a permission mask.
inline constexpr std::uint32_t MASK_READ = 4;
inline constexpr std::uint32_t MASK_WRITE = 2;
inline constexpr std::uint32_t MASK_EXECUTE = 1;  // search, for a directory
inline constexpr std::uint32_t MASK_ALL = MASK_READ | MASK_WRITE | MASK_EXECUTE;

// `InvalidArguments` for a mask that asks for more than read, write and execute.
std::expected<void, err::FileError> validate_mask(std::uint32_t mask);

// Granted for a mask of 0 or without a caller (the checks are off); otherwise root may do anything but
// execute an inode without any execute bit, and anyone else needs every requested bit in its class.
// A refusal logs a warn line and is `InsufficientPermissions`.
std::expected<void, err::FileError> evaluate_permissions_without_delegations(
    std::uint32_t mask, const vfs::InodeAttributes& attributes,
    std::optional<sollan_common::types::UnixUserV1> caller);

}  // namespace ostrel_client::operations::access
