/*
 * Serves file reads from the file data cache and goes to the server only for bytes the cache
 * lacks. read validates the range, loads the attributes, requires a regular file and read
 * permission by mode bits, and then reads the cached chain. The result is clipped to the cache's
 * own file size when it has one, and otherwise to the attribute size. Missing bytes are fetched,
 * possibly with read-ahead, inserted into the cache and laid into the chain's gaps; any gap still
 * left is filled with zeros. A final check panics unless exactly read_len bytes are covered.
 */
#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel_client/operations/access.h"
#include "ostrel_client/operations/file_range.h"
#include "ostrel_client/operations/file_system.h"
#include "ostrel_client/statistics.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::operations {

namespace {

constexpr std::string_view log_target = "ostrel_client::operations::read";

using cache::file::ReadChain;
using sollan_common::debug::dbg;

// The first `length` bytes of the chain; its pieces are shared, not copied.
ReadChain cut_chain(const ReadChain& chain, std::uint64_t length) {
  // A chain no longer than length is returned whole.
  if (chain.len() <= length) return chain;
  ReadChain cut;
  for (const auto& entry : chain.items()) {
    // Items are walked in order, and the first one starting at or past length ends the walk. An
    // item over 10..30 with length 20 keeps only its first 10 bytes.
    if (entry.offset >= length) break;
    const std::uint64_t end = std::min(entry.end(), length);
    cut.apply_over(entry.offset, entry.item.clone_range(0, end - entry.offset));
  }
  return cut;
}

// What the result holds of [offset, offset + requested): up to the size the file data cache holds, or,
// when it holds none, up to the attributes' size, so that a read past the end of the file ends there
// instead of reading as zeros.
std::uint64_t read_length(std::uint64_t offset, std::uint64_t requested, std::uint64_t size) {
  // For example, offset 100, requested 50 and size 120 give 20; offset 130 gives 0.
  if (offset >= size) return 0;
  return std::min(requested, size - offset);
}

}  // namespace

Result<ReadChain> OstrelFileSystem::read(InodeIdV1 inode, std::uint64_t offset, std::uint64_t length,
                                         std::optional<UnixUserV1> caller) const {
  // Invalid ranges are rejected before any attributes are loaded.
  if (auto valid = validate_file_range(offset, length); !valid) co_return std::unexpected(std::move(valid.error()));

  // Each phase gets its own timer, emplaced and then reset, so each histogram times one phase
  // only.
  std::optional<statistics::TimerMetric> timer;
  timer.emplace(statistics::histogram("client.operations.read.getattr_us"));
  auto reference = co_await get_or_load_attributes(inode, caller);
  if (!reference) co_return std::unexpected(std::move(reference.error()));
  // The attributes are copied once, so later checks use a single snapshot.
  const vfs::InodeAttributes attributes = reference->read()->attributes;
  const bool known_to_server = reference->read()->known_to_server;
  if (attributes.inode_type != vfs::InodeType::File) co_return std::unexpected(err::FileError::Kind::CannotReadNonFile);
  // Cached bytes are served to no caller that the file's mode bars from reading them.
  if (auto permitted = access::evaluate_permissions_without_delegations(access::MASK_READ, attributes, caller);
      !permitted) {
    co_return std::unexpected(std::move(permitted.error()));
  }
  const std::uint64_t attributes_size = attributes.size;
  timer.reset();

  const cache::file::FileDataCache& files = cache_.file_data_cache();
  timer.emplace(statistics::histogram("client.operations.read.cache_read_us"));
  // The entry is reserved first; get_or_create_ref failing after a reservation is treated as
  // impossible.
  auto reservation = co_await files.reserve_ref(inode);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  std::optional<cache::file::FileDataCache::MetadataRef> data = files.get_or_create_ref(inode, std::move(*reservation));
  if (!data) sollan_common::panic("a reserved file data entry must be available");
  cache::file::CachedRead cached = cache_.read(*data, sollan_common::types::FileOffset{offset}, length);
  timer.reset();

  // Whether the cache knows the size decides below whether a short server answer shortens the
  // read.
  const bool size_from_cache = cached.file_size.has_value();
  std::uint64_t read_len = read_length(offset, length, cached.file_size.value_or(attributes_size));
  ReadChain output_buffer = cut_chain(cached.chain, read_len);

  // A read at or past the end, or one the cache covers completely, returns without any server
  // call.
  if (read_len == 0 || output_buffer.is_range_full(0, read_len)) {
    OSTREL_LOG_TRACE(log_target,
                     "read (satisfied from cache): inode_id={}, offset={}, requested_len={}, attributes_size={}, "
                     "read_len={}, output_buffer_len={}",
                     inode, offset, length, attributes_size, read_len, output_buffer.len());
    co_return output_buffer;
  }

  // For an inode the server does not know, nothing is fetched and the gaps are zero-filled below.
  if (known_to_server) {
    std::uint64_t fetch_len = read_len;
    // Read-ahead widens the fetch up to the attribute size. With offset 0, read_len 4096,
    // read-ahead 65536 and size 10000, fetch_len becomes 10000.
    if (read_ahead_ && *read_ahead_ > 0 && offset < attributes_size) {
      fetch_len = std::max(read_len, std::min(*read_ahead_, attributes_size - offset));
    }
    OSTREL_LOG_TRACE(log_target,
                     "read (going to network): inode_id={}, offset={}, requested_len={}, attributes_size={}, "
                     "read_len={}, fetch_len={}, output_buffer_len={}, output_buffer={}",
                     inode, offset, length, attributes_size, read_len, fetch_len, output_buffer.len(),
                     dbg(output_buffer));

    timer.emplace(statistics::histogram("client.operations.read.read_from_server_us"));
    // The route follows whether leaderless reads are currently switched on.
    const auto route =
        leaderless_sender_.borrow() ? service::client::ReadRoute::Leaderless : service::client::ReadRoute::Leader;
    auto answer = co_await service_->read_inode(inode, offset, fetch_len, route, caller);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    timer.reset();
    // An answer longer than asked breaks the request's contract: the excess is not used.
    std::span<const std::uint8_t> bytes = answer->get();
    // Bytes beyond fetch_len are dropped.
    if (bytes.size() > fetch_len) bytes = bytes.first(fetch_len);
    const std::uint64_t network_read_len = bytes.size();

    timer.emplace(statistics::histogram("client.operations.read.cache_insert_us"));
    // Every fetched byte is cached, including read-ahead past read_len.
    files.insert(*data, sollan_common::types::FileOffset{offset}, bytes,
                 cache::file::PopulationSource::UserRequest);
    timer.reset();

    // Without a size of its own in the file data cache, a short answer is where the file ends.
    if (!size_from_cache && network_read_len < read_len) {
      // With read_len 100 and an answer of 60 bytes, the read shrinks to 60 and the chain is cut
      // to match.
      read_len = network_read_len;
      output_buffer = cut_chain(output_buffer, read_len);
    }
    // Read-ahead bytes beyond read_len are left out of the result.
    const std::uint64_t laid = std::min(read_len, network_read_len);
    // The fetched bytes go beneath the chain's existing pieces, in the same way as the zero fill
    // below.
    output_buffer.apply_vec_under(0, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + laid));
    OSTREL_LOG_TRACE(log_target,
                     "read (satisfied from network): inode_id={}, offset={}, requested_len={}, attributes_size={}, "
                     "read_len={}, fetch_len={}, output_buffer_len={}, network_read_len={}, buffer={}",
                     inode, offset, length, attributes_size, read_len, fetch_len, output_buffer.len(),
                     network_read_len, dbg(output_buffer));
  }

  // Any gap still left, for example on an inode the server does not know, reads as zeros.
  output_buffer.apply_under(0, ReadChain::Item::StaticZeroData{read_len});
  // The result must be exactly read_len bytes with no holes; anything else ends the process.
  if (output_buffer.len() != read_len || !output_buffer.is_range_full(0, read_len)) {
    sollan_common::panic("read result must cover exactly {} bytes, got {}", read_len,
                         sollan_common::debug::debug(output_buffer));
  }
  co_return output_buffer;
}

}  // namespace ostrel_client::operations
