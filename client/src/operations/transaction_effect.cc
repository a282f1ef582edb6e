/*
 * Writes a transaction effect for debug output as a tuple named after its kind: the inode alone
 * for the strong and weak inode kinds, and the inode followed by the entry name for a strong
 * entry.
 */
#include "ostrel_client/operations/transaction_effect.h"

#include "sollan_common/debug.h"

namespace ostrel_client::operations {

void debug_fmt(std::string& out, const TransactionEffect& effect) {
  namespace debug = sollan_common::debug;
  switch (effect.kind) {
    case TransactionEffect::Kind::StrongInode:
      debug::TupleWriter(out, "StrongInode").field(effect.inode).finish();
      return;
    case TransactionEffect::Kind::WeakInode:
      debug::TupleWriter(out, "WeakInode").field(effect.inode).finish();
      return;
    case TransactionEffect::Kind::StrongEntry:
      debug::TupleWriter(out, "StrongEntry").field(effect.inode).field(effect.name).finish();
      return;
  }
}

}  // namespace ostrel_client::operations
