/*
 * Decides whether a caller may access an inode and whether a write is covered by a delegation.
 * Permission checks use the Unix owner, group and other bits; root passes every check except
 * execute, which needs at least one execute bit. check_for_delegation_on_inode_path walks
 * backpointers from the target toward the root, asking the DelegationManager for a guard at each
 * step, caching the path on a hit and optionally blocking new delegations over the ancestors it
 * visited. evaluate_permissions_on_snapshot demands a delegation for writes when asked, and
 * check_access runs the mode-bit check only.
 */
#include "ostrel_client/operations/access.h"

#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel_client/operations/file_system.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::operations {

namespace access {

std::expected<void, err::FileError> validate_mask(std::uint32_t mask) {
  // Any bit outside MASK_ALL is rejected as InvalidArguments.
  if ((mask & ~MASK_ALL) != 0) return std::unexpected(err::FileError::Kind::InvalidArguments);
  return {};
}

std::expected<void, err::FileError> evaluate_permissions_without_delegations(
    std::uint32_t mask, const vfs::InodeAttributes& attributes,
    std::optional<sollan_common::types::UnixUserV1> caller) {
  if (auto valid = validate_mask(mask); !valid) return valid;
  // An empty mask or an unknown caller is granted without looking at the mode.
  if (mask == 0 || !caller) return {};

  bool granted;
  if (caller->uid == 0) {
    granted = (mask & MASK_EXECUTE) == 0 || (attributes.mode & 0111) != 0;
  } else {
    // Widened, so that an id above 65535 matches no 16-bit owner or group.
    std::uint32_t class_bits;
    if (caller->uid == std::uint32_t{attributes.uid}) {
      class_bits = (attributes.mode >> 6) & MASK_ALL;
    } else if (caller->gid == std::uint32_t{attributes.gid}) {
      class_bits = (attributes.mode >> 3) & MASK_ALL;
    } else {
      class_bits = attributes.mode & MASK_ALL;
    }
    // Only one class applies, checked in the order owner, group, other. Example: mode 0074 denies
    // its owner any access, even though group and other bits would allow reading.
    granted = (mask & class_bits) == mask;
  }
  if (granted) return {};

  OSTREL_LOG_WARN(log_target,
                  "Permission denied: inode={}, uid={}, gid={}, file_mode=0o{:o}, file_uid={}, file_gid={}, "
                  "mask=0o{:o}",
                  attributes.inode_id, caller->uid, caller->gid, attributes.mode, attributes.uid,
                  attributes.gid, mask);
  return std::unexpected(err::FileError::Kind::InsufficientPermissions);
}

}  // namespace access

namespace {

using access::log_target;
using sollan_common::types::InodeIdV1;

constexpr InodeIdV1 kRoot{1};

struct Ancestry {
  std::vector<vfs::InodeBackpointer> backpointers;
  vfs::OwnerMode owner_mode;
};

Ancestry ancestry_of(const cache::InodeRef& reference) {
  const auto value = reference.read();
  return Ancestry{value->attributes.backpointers, value->attributes.owner_mode};
}

}  // namespace

Result<delegation::DelegationCheckResult> OstrelFileSystem::check_for_delegation_on_inode_path(
    const cache::InodeRef& target, NewDelegations blocking) const {
  delegation::DelegationManager& manager = *delegations_;
  // A delegation of the root covers everything.
  if (auto guard = manager.try_get_delegation_guard(kRoot))
    co_return delegation::DelegationCheckResult(std::move(*guard));

  const InodeIdV1 target_id = target.key();
  const bool block = blocking == NewDelegations::Block;
  if (target_id == kRoot) {
    // The target is the root and no root delegation exists, so blocking covers the root alone.
    if (block) co_return manager.try_block_new_delegations({kRoot});
    co_return delegation::NoDelegation{};
  }
  if (auto guard = manager.try_get_delegation_guard(target_id)) {
    co_return delegation::DelegationCheckResult(std::move(*guard));
  }

  const std::vector<vfs::InodeBackpointer> backpointers = ancestry_of(target).backpointers;
  if (backpointers.empty()) {
    OSTREL_LOG_WARN(log_target, "Orphaned inode {} has no backpointers", target_id);
    co_return std::unexpected(err::FileError::Kind::StaleFileHandle);
  }

  std::unordered_set<InodeIdV1> visited;
  // Each backpointer of the target starts its own walk. visited collects ancestors across all of
  // the walks.
  for (const vfs::InodeBackpointer& backpointer : backpointers) {
    std::vector<InodeIdV1> path{target_id};
    InodeIdV1 current = backpointer.parent_inode_id;
    std::size_t depth = 0;
    // With a limit of 3 and no delegation anywhere, guards are looked up on the first three
    // ancestors only, and then the warning below fires.
    while (depth < max_delegation_depth_) {
      if (auto guard = manager.try_get_delegation_guard(current)) {
        // The cached path holds the target and every ancestor passed before the hit, all mapped to
        // the guarding inode.
        manager.try_cache_delegation_path(path, guard->inode_id());
        co_return delegation::DelegationCheckResult(std::move(*guard));
      }
      // Reaching the root ends this walk before the root is added to visited or loaded.
      if (current == kRoot) break;
      if (block) visited.insert(current);
      path.push_back(current);

      auto loaded = co_await get_or_load_attributes(current, std::nullopt);
      if (!loaded) {
        OSTREL_LOG_WARN(log_target, "Failed to get attributes for inode {}: {}", current,
                        sollan_common::debug::dbg(loaded.error()));
        // A failed load, like each break below, ends only this walk; the next backpointer is still
        // tried.
        break;
      }
      const Ancestry ancestry = ancestry_of(*loaded);
      if (ancestry.owner_mode == vfs::OwnerMode::Server) {
        OSTREL_LOG_DEBUG(log_target, "Stopping delegation traversal at server-owned inode {}", current);
        break;
      }
      if (ancestry.backpointers.empty()) {
        OSTREL_LOG_WARN(log_target, "Orphaned inode {} has no backpointers", current);
        break;
      }
      if (ancestry.backpointers.size() > 1) {
        // A directory has one parent; an ancestor with several cannot tell which path leads to the target.
        OSTREL_LOG_WARN(log_target, "Ancestor {} of inode {} has {} backpointers, giving up this path",
                        current, target_id, ancestry.backpointers.size());
        break;
      }
      current = ancestry.backpointers.front().parent_inode_id;
      ++depth;
    }
    // depth reaches the limit only when the loop ran out rather than broke.
    if (depth >= max_delegation_depth_) {
      OSTREL_LOG_WARN(log_target, "Max path depth ({}) exceeded while checking delegations for inode {}",
                      max_delegation_depth_, target_id);
    }
  }

  // The target and the root are never in visited, so blocking covers only the intermediate
  // ancestors.
  if (block) co_return manager.try_block_new_delegations(visited);
  co_return delegation::NoDelegation{};
}

Result<std::optional<delegation::DelegationGuard>> OstrelFileSystem::evaluate_permissions_on_snapshot(
    const cache::InodeRef& inode, std::uint32_t mask, std::optional<UnixUserV1> caller,
    DelegationCheck delegation_check) const {
  if (auto valid = access::validate_mask(mask); !valid) co_return std::unexpected(std::move(valid.error()));
  const vfs::InodeAttributes attributes = inode.read()->attributes;
  if (mask == 0) co_return std::nullopt;

  // Only a write checked with Make requires a delegation. Without a delegation the write is
  // refused as ReadOnly, whatever the mode bits say.
  if ((mask & access::MASK_WRITE) != 0 && delegation_check == DelegationCheck::Make) {
    auto checked = co_await check_for_delegation_on_inode_path(inode, NewDelegations::Allow);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto answer = std::move(*checked).into_variant();
    if (std::holds_alternative<delegation::NoDelegation>(answer)) {
      co_return std::unexpected(err::FileError::Kind::ReadOnly);
    }
    // Allow was requested, so a block guard here would break the manager's contract.
    if (std::holds_alternative<delegation::DelegationBlockGuard>(answer)) {
      sollan_common::panic(
          "internal error: entered unreachable code: We did not request that delegations be blocked.");
    }
    // The delegation comes first. Its guard reaches the caller only if the mode bits also pass.
    auto permitted = access::evaluate_permissions_without_delegations(mask, attributes, caller);
    if (!permitted) co_return std::unexpected(std::move(permitted.error()));
    co_return std::get<delegation::DelegationGuard>(std::move(answer));
  }

  auto permitted = access::evaluate_permissions_without_delegations(mask, attributes, caller);
  if (!permitted) co_return std::unexpected(std::move(permitted.error()));
  co_return std::nullopt;
}

Result<void> OstrelFileSystem::check_access(InodeIdV1 inode, std::uint32_t mask,
                                            std::optional<UnixUserV1> caller) const {
  auto reference = co_await get_or_load_attributes(inode, caller);
  if (!reference) co_return std::unexpected(std::move(reference.error()));
  // Skip means no delegation lookup, so a write can pass here on mode bits alone.
  auto checked = co_await evaluate_permissions_on_snapshot(*reference, mask, caller, DelegationCheck::Skip);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return std::expected<void, err::FileError>{};
}

}  // namespace ostrel_client::operations
