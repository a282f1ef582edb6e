#include "ostrel_client/operations/write.h"

#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace ostrel_client::operations::write {

void WriteFileData::add_transaction_effects(TransactionEffects& effects) const {
  effects.insert(TransactionEffect::strong_inode(inode_id));
}

void WriteFileData::mark_cache_clean(const cache::Cache&, vfs::RequestNonce) const {
  sollan_common::panic("mark_cache_clean not implemented for WriteFileData");
}

::file_protocol::UnconditionalCommand WriteFileData::into_wire() const {
  sollan_common::panic("internal error: entered unreachable code: WriteFileData is not serializable");
}

void debug_fmt(std::string& out, const WriteFileData& write) {
  sollan_common::debug::StructWriter(out, "WriteFileData")
      .field("inode_id", write.inode_id)
      .field("length", write.length)
      .finish();
}

}  // namespace ostrel_client::operations::write
