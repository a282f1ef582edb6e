/*
 * Debug formatters for transaction types. A pending state prints as its bare enumerator name, and
 * a submission index prints as a struct with one inner field. A pointer prints as a Strong or Weak
 * tuple around its index, chosen by is_strong.
 */
#include "sollan_common/tx/transaction.h"

namespace sollan_common::tx {

void debug_fmt(std::string& out, PendingTransactionState state) {
  switch (state) {
    case PendingTransactionState::WaitingForDependencies:
      out.append("WaitingForDependencies");
      return;
    case PendingTransactionState::ReadyToQueue:
      out.append("ReadyToQueue");
      return;
    case PendingTransactionState::Queued:
      out.append("Queued");
      return;
    case PendingTransactionState::Running:
      out.append("Running");
      return;
  }
}

void debug_fmt(std::string& out, const TransactionSubmissionIndex& index) {
  debug::StructWriter(out, "TransactionSubmissionIndex").field("inner", index.inner).finish();
}

void debug_fmt(std::string& out, const TransactionPointer& pointer) {
  debug::TupleWriter(out, pointer.is_strong() ? "Strong" : "Weak").field(pointer.index).finish();
}

}  // namespace sollan_common::tx
