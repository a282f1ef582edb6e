#pragma once
// Test support for the transaction executor: the in-memory file server behind the product's service
// client, a cache over a hand-moved clock, and pending work built as the write and set-attributes paths
// build it (dirty pages in the file data cache, the inode's attributes, the transaction).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cache_fixture.h"
#include "operations_fixture.h"
#include "ostrel_client/transaction/executor.h"
#include "ostrel_client/transaction/pending_commands.h"
#include "ostrel_test_support/file_server.h"
#include "ostrel_test_support/in_process_service.h"
#include "ostrel_test_support/run.h"

namespace ostrel_client::transaction::testing {

using namespace operations::testing;
using DataRef = cache::file::FileDataCache::MetadataRef;
using Bytes = std::vector<std::uint8_t>;
using ostrel_test_support::TestFileServer;

inline constexpr std::uint64_t MiB = 1048576;

// Bytes that differ with the seed and the position and are never zero.
inline Bytes pattern(std::uint64_t seed, std::uint64_t length) {
  Bytes bytes(length);
  for (std::uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>((seed * 131 + i * 7) % 255 + 1);
  return bytes;
}

struct ExecutorWorld : cache::testing::CacheWorld {
  ExecutorWorld() : CacheWorld(cache::testing::small_builder(12800)) {}

  mutable TestFileServer files;
  service::client::OwnedOstrelServiceClient service = ostrel_test_support::make_in_process_service(files);
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_pushed = std::make_shared<std::atomic<std::uint64_t>>(0);

  TransactionExecutor executor() const { return TransactionExecutor(service, status.first, bytes_pushed, cache); }

  void add_file(std::uint64_t inode) const { files.add_file(TestFileServer::kRoot, "f" + std::to_string(inode), inode, ""); }

  DataRef data(std::uint64_t inode) const {
    auto reference = cache.file_data_cache().get_or_create_ref(id(inode), std::nullopt);
    if (!reference) throw std::runtime_error("no room for the file's data entry");
    return std::move(*reference);
  }

  // The inode's entry, dirty by `n` with `size`.
  cache::InodeRef record(std::uint64_t inode, std::uint64_t n, std::uint64_t size) const {
    if (auto cached = cache.get_inode_ref(id(inode))) {
      auto value = cached->write();
      value->attributes.size = size;
      value->validity = cache::CacheValidity::Dirty{nonce(n)};
      return std::move(*cached);
    }
    auto reference =
        cache.insert_inode(id(inode),
                           cache::InodeMetadata{.inode_type = vfs::InodeType::File,
                                                .attributes = attributes_of(inode, vfs::InodeType::File, size),
                                                .validity = cache::CacheValidity::Dirty{nonce(n)},
                                                .is_deleted = false,
                                                .known_to_server = true},
                           std::nullopt);
    if (!reference) throw std::runtime_error("no room for the inode");
    return std::move(*reference);
  }

  // A write of `data` at `offset` as the write path queues it; the gap before a write past the end is a
  // whiteout. The file's changes are of one pending work unless `work_start` says where the write's work
  // began.
  PendingCommands write(std::uint64_t inode, std::uint64_t offset, std::span<const std::uint8_t> data,
                        std::uint64_t n, std::optional<delegation::DelegationGuard> guard = std::nullopt,
                        std::uint64_t work_start = 0) const {
    auto [transaction, file] = write_transaction(inode, offset, data, n, std::move(guard), work_start);
    return PendingCommands::initialize(std::move(transaction), std::move(file));
  }
  // The same, as the write path hands it to the scheduler.
  std::pair<FileSystemTransaction, DataRef> write_transaction(
      std::uint64_t inode, std::uint64_t offset, std::span<const std::uint8_t> data, std::uint64_t n,
      std::optional<delegation::DelegationGuard> guard = std::nullopt, std::uint64_t work_start = 0) const {
    DataRef file = this->data(inode);
    const auto& files_cache = cache.file_data_cache();
    auto reservations = ostrel_test_support::run(
        files_cache.reserve_dirty(id(inode), sollan_common::types::FileOffset{offset}, data.size()));
    if (!reservations) throw std::runtime_error("no reservation");
    const std::uint64_t size = file.read()->metadata()->current_file_size.value_or(0);
    const std::uint64_t end = offset + data.size();
    const std::uint64_t new_size = std::max(size, end);
    const cache::file::DirtyChange change{nonce(n), nonce(work_start)};
    {
      cache::file::FileDataCache::Change changing = files_cache.change(file);
      if (offset > size)
        changing.deallocate(sollan_common::types::FileOffset{size}, offset - size, end, change);
      changing.write(std::move(*reservations), sollan_common::types::FileOffset{offset}, data, new_size,
                     change);
    }
    FileSystemTransaction transaction(nonce(n), operations::write::WriteFileData{id(inode), data.size()});
    transaction.add_attributes(record(inode, n, new_size), attributes_of(inode, vfs::InodeType::File, new_size));
    if (guard) transaction.add_sync_guard(std::move(*guard));
    return {std::move(transaction), std::move(file)};
  }

  PendingCommands setxattr(std::uint64_t inode, std::uint64_t n, std::string_view attribute,
                           std::string_view value) const {
    return PendingCommands::initialize(FileSystemTransaction(nonce(n), setxattr_of(inode, attribute, value)),
                                       std::nullopt);
  }

  bool execute(std::vector<PendingCommands> batch, std::uint64_t batch_number = 1) const {
    return ostrel_test_support::run(executor().execute(std::move(batch), batch_number));
  }

  // Whether the file's data is all clean and no flush runs.
  bool data_clean(std::uint64_t inode) const {
    const DataRef file = data(inode);
    const auto metadata = *file.read()->metadata();
    return !metadata.actively_flushing && metadata.data_dirty.empty();
  }
  bool inode_clean(std::uint64_t inode) const { return !cache.get_inode_ref(id(inode))->read()->validity.is_dirty(); }
};

}  // namespace ostrel_client::transaction::testing
