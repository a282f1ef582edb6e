/*
 * Wraps one of five operation records in FileSystemCommand and forwards each call to whichever
 * record it holds through std::visit. The records supply their own transaction effects, cache
 * cleaning and wire form. Debug output tags the record with a short variant name.
 */
#include "ostrel_client/operations/command.h"

#include <string_view>
#include <type_traits>

#include "sollan_common/debug.h"

namespace ostrel_client::operations {

namespace {

template <class Record>
constexpr std::string_view variant_name() {
  if constexpr (std::is_same_v<Record, unlink::UnlinkInode>) return "Unlink";
  if constexpr (std::is_same_v<Record, rename::RenameEntry>) return "Rename";
  if constexpr (std::is_same_v<Record, link::LinkOperation>) return "Link";
  if constexpr (std::is_same_v<Record, write::WriteFileData>) return "Write";
  if constexpr (std::is_same_v<Record, setxattr::SetExtendedAttribute>) return "SetExtendedAttribute";
}

}  // namespace

void FileSystemCommand::add_transaction_effects(TransactionEffects& effects) const {
  std::visit([&](const auto& record) { record.add_transaction_effects(effects); }, value_);
}

void FileSystemCommand::mark_cache_clean(const cache::Cache& cache, vfs::RequestNonce nonce,
                                         vfs::JournalNonce) const {
  std::visit([&](const auto& record) { record.mark_cache_clean(cache, nonce); }, value_);
}

::file_protocol::UnconditionalCommand FileSystemCommand::into_wire() const {
  return std::visit([](const auto& record) { return record.into_wire(); }, value_);
}

void debug_fmt(std::string& out, const FileSystemCommand& command) {
  std::visit(
      [&](const auto& record) {
        using Record = std::remove_cvref_t<decltype(record)>;
        // The output reads as the tag followed by the record's own debug form in parentheses, like
        // a tuple.
        sollan_common::debug::TupleWriter(out, variant_name<Record>()).field(record).finish();
      },
      command.value());
}

}  // namespace ostrel_client::operations
