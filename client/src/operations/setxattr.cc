/*
 * Sets or removes one extended attribute on one inode as a transaction command. The command claims
 * a strong effect on the inode, puts its change into the pending attribute map, marks the cached
 * attribute clean once a request with the given nonce commits, and turns itself into a protocol
 * command. A present value makes a set command on the wire, an absent one makes a remove command,
 * so one type serves both.
 */
#include "ostrel_client/operations/setxattr.h"

#include "ostrel_client/cache/cache.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::operations::setxattr {

namespace debug = sollan_common::debug;
using debug::dbg;

namespace {

constexpr std::string_view log_target = "ostrel_client::operations::setxattr";

// Copies the bytes as they are, with no check or conversion of their encoding.
std::string to_string(const vfs::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

void SetExtendedAttribute::add_transaction_effects(TransactionEffects& effects) const {
  effects.insert(TransactionEffect::strong_inode(inode_id));
}

void SetExtendedAttribute::add_extended_attributes(ExtendedAttributeChanges& changes) const {
  // insert_or_assign lets a later change to the same name within the map replace an earlier one;
  // an empty value is kept as the removal.
  changes.insert_or_assign(cache::ExtendedAttributeName(name), std::pair(inode_type, value));
}

void SetExtendedAttribute::mark_cache_clean(const cache::Cache& cache, vfs::RequestNonce nonce) const {
  cache.mark_xattr_clean(inode_id, cache::ExtendedAttributeName(name), nonce);
}

::file_protocol::UnconditionalCommand SetExtendedAttribute::into_wire() const {
  ::file_protocol::UnconditionalCommand command;
  // Only a present value is sent as a set; without one the same command becomes a removal of the
  // name.
  if (value) {
    OSTREL_LOG_TRACE(log_target,
                     "Converting SetExtendedAttribute command for inode_id={}, name={}, value_len={}",
                     dbg(inode_id), debug::utf8_lossy(name), value->size());
    ::file_protocol::SetExtendedAttribute& wire = *command.mutable_setextendedattribute();
    wire.mutable_inode_location()->set_inode_id(inode_id.value);
    wire.mutable_attribute()->set_name(to_string(name));
    wire.mutable_attribute()->set_value(to_string(*value));
    // The inode type is carried over numerically into the protocol's enumeration.
    wire.set_inode_type(static_cast<::file_protocol::InodeType>(inode_type));
    return command;
  }
  OSTREL_LOG_TRACE(log_target, "Converting RemoveExtendedAttribute command for inode_id={}, name={}",
                   dbg(inode_id), dbg(debug::utf8_lossy(name)));
  ::file_protocol::RemoveExtendedAttribute& wire = *command.mutable_removeextendedattribute();
  wire.mutable_inode_location()->set_inode_id(inode_id.value);
  wire.set_name(to_string(name));
  wire.set_inode_type(static_cast<::file_protocol::InodeType>(inode_type));
  return command;
}

void debug_fmt(std::string& out, const SetExtendedAttribute& change) {
  debug::StructWriter(out, "SetExtendedAttribute")
      .field("inode_id", change.inode_id)
      .field("inode_type", change.inode_type)
      .field("name", change.name)
      .field("value", change.value)
      .finish();
}

}  // namespace ostrel_client::operations::setxattr
