#pragma once
// Test support for the file data cache: a cache on a hand-moved clock, the steps by which the write,
// set-attributes, read and executor paths drive it (reservations run to their end on a single-threaded
// context), byte patterns, and a server file that flushed pieces are applied to.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ostrel_test_support/async_probe.h"
#include "ostrel_client/cache/file/file_data_cache.h"
#include "ostrel_client/filesystem_status.h"
#include "sollan_common/bytes/iter.h"
#include "ostrel_test_support/context.h"

namespace ostrel_client::cache::file::testing {

using namespace std::chrono_literals;
using sollan_common::bytes::Range;
using ostrel_test_support::ManualClock;
using sollan_common::types::FileOffset;
using sollan_common::types::InodeIdV1;
using Bytes = std::vector<std::uint8_t>;
using MetadataRef = FileDataCache::MetadataRef;

inline constexpr std::uint64_t PAGE = CACHE_PAGE_SIZE;
inline constexpr std::chrono::seconds TTL{30};

inline vfs::RequestNonce nonce(std::uint64_t value) {
  return vfs::RequestNonce{value};
}

// Bytes that differ with the seed and the position and are never zero, so that zeros in a result are
// gaps or whiteouts.
inline Bytes pattern(std::uint64_t seed, std::uint64_t length) {
  Bytes bytes(length);
  for (std::uint64_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<std::uint8_t>((seed * 131 + i * 7 + (i >> 8) * 3) % 255 + 1);
  }
  return bytes;
}

// The bytes of a chain from 0 to `length`: gaps and what lies past the chain's end as zeros.
template <class Chain>
Bytes flatten_to(const Chain& chain, std::uint64_t length) {
  Bytes bytes = chain.flatten();
  bytes.resize(std::max<std::uint64_t>(length, bytes.size()), 0);
  bytes.resize(length);
  return bytes;
}

// The positions a chain's pieces cover.
template <class Chain>
std::vector<Range<>> held_ranges(const Chain& chain) {
  std::vector<Range<>> held;
  for (const auto& entry : chain.items()) {
    if (!held.empty() && held.back().end() == entry.offset) {
      held.back() = Range<>(held.back().start(), entry.end());
    } else {
      held.emplace_back(entry.offset, entry.end());
    }
  }
  return held;
}

// One portion of a flush as the executor takes it: the pieces and the range it marks clean afterwards.
struct Portion {
  std::vector<FlushPiece> pieces;
  Range<> range;
};

// A file on the server: the flushed pieces are written to it as the data server does.
struct ServerFile {
  Bytes bytes;

  void apply(const FlushPiece& piece) {
    const auto& command = piece.command;
    bytes.resize(command.new_file_size, 0);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(command.offset.value), command.prepend_zeroes, 0);
    if (piece.attachment) {
      const Bytes data = flatten_to(*piece.attachment, command.data_len);
      std::copy(data.begin(), data.end(),
                bytes.begin() + static_cast<std::ptrdiff_t>(command.offset.value + command.prepend_zeroes));
    }
  }
  void apply(const Portion& portion) {
    for (const FlushPiece& piece : portion.pieces) apply(piece);
  }
};

struct FileWorld {
  explicit FileWorld(std::size_t capacity = 12800)
      : cache(capacity, TTL, status.first, clock) {}

  std::pair<filesystem_status::FileSystemStatus, filesystem_status::FileSystemStatus::Notifications> status =
      filesystem_status::FileSystemStatus::create();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  FileDataCache cache;
  boost::asio::io_context context;

  MetadataRef meta(std::uint64_t inode) {
    auto reference = cache.get_or_create_ref(InodeIdV1{inode}, std::nullopt);
    if (!reference) throw std::runtime_error("no room for the file's metadata entry");
    return std::move(*reference);
  }

  std::vector<FileDataCache::Reservation> reserve_pages(const MetadataRef& file, std::uint64_t offset,
                                                        std::uint64_t length) {
    auto probe = ostrel_test_support::start(
        context, cache.reserve_dirty(file.key().inode_id, FileOffset{offset}, length));
    ostrel_test_support::drain(context);
    if (!probe->done || !probe->value || !*probe->value) throw std::runtime_error("reservation did not end at once");
    return std::move(**probe->value);
  }

  // A copy taken under the lock.
  BlockmapMetadata state(const MetadataRef& file) const { return *file.read()->metadata(); }
  std::uint64_t size_of(const MetadataRef& file) const { return state(file).current_file_size.value_or(0); }

  // A local write as the write path records it: the gap before a write past the end becomes a whiteout.
  // The size before it is the one the cache holds, else `known_size` (what the server holds). Changes are of
  // one pending work unless `work_start` says where the write's work began.
  void write(const MetadataRef& file, std::uint64_t offset, std::span<const std::uint8_t> data,
             std::uint64_t n, std::uint64_t known_size = 0, std::uint64_t work_start = 0) {
    auto reservations = reserve_pages(file, offset, data.size());
    const std::uint64_t size = state(file).current_file_size.value_or(known_size);
    const std::uint64_t end = offset + data.size();
    const DirtyChange change{nonce(n), nonce(work_start)};
    FileDataCache::Change changing = cache.change(file);
    if (offset > size) changing.deallocate(FileOffset{size}, offset - size, end, change);
    changing.write(std::move(reservations), FileOffset{offset}, data, std::max(size, end), change);
  }
  // A size change as set-attributes records it.
  void resize(const MetadataRef& file, std::uint64_t new_size, std::uint64_t n,
              std::uint64_t work_start = 0) {
    const std::uint64_t size = size_of(file);
    const DirtyChange change{nonce(n), nonce(work_start)};
    FileDataCache::Change changing = cache.change(file);
    if (new_size > size) {
      changing.deallocate(FileOffset{size}, new_size - size, new_size, change);
    } else {
      changing.set_file_size(new_size, change);
    }
  }
  void insert_clean(const MetadataRef& file, std::uint64_t offset, std::span<const std::uint8_t> data,
                    PopulationSource source = PopulationSource::UserRequest) {
    cache.insert(file, FileOffset{offset}, data, source);
  }

  // Every portion of the running flush, asked for as the executor does: from 0, then from each next offset.
  std::vector<Portion> take_portions(const MetadataRef& file, std::size_t max_attachments = 254) {
    std::vector<Portion> portions;
    std::uint64_t offset = 0;
    while (auto dirty = cache.get_dirty_data(file, FileOffset{offset}, max_attachments)) {
      portions.push_back(Portion{std::move(dirty->pieces), Range<>(offset, dirty->next_offset.value)});
      offset = dirty->next_offset.value;
    }
    return portions;
  }
  void commit(const MetadataRef& file, const Portion& portion, std::uint64_t synced) {
    cache.mark_data_clean(file, nonce(synced), portion.range);
  }
  // Starts a flush of every change the file has, at the size the cache holds: the flush nonce, or none when
  // nothing is dirty.
  std::optional<vfs::RequestNonce> start_flush(const MetadataRef& file) {
    return cache.snapshot_for_flush(file, FlushBound{nonce(std::numeric_limits<std::uint64_t>::max()), size_of(file)});
  }
  // A whole flush, committed portion by portion in order; none when nothing was dirty.
  std::optional<std::vector<Portion>> flush(const MetadataRef& file, std::size_t max_attachments = 254) {
    const auto start = start_flush(file);
    if (!start) return std::nullopt;
    std::vector<Portion> portions = take_portions(file, max_attachments);
    for (const Portion& portion : portions) commit(file, portion, start->value);
    return portions;
  }

  struct Read {
    Bytes bytes;                // the cut range, gaps as zeros
    std::vector<Range<>> held;  // chain positions that pieces cover
    std::optional<std::uint64_t> file_size;
  };
  Read read(const MetadataRef& file, std::uint64_t offset, std::uint64_t length) {
    CachedRead result = cache.read(file, FileOffset{offset}, length);
    std::uint64_t cut = length;
    if (result.file_size) cut = *result.file_size < offset ? 0 : std::min(length, *result.file_size - offset);
    return Read{flatten_to(result.chain, cut), held_ranges(result.chain), result.file_size};
  }

  std::optional<engine::EntryCounts> counts(std::uint64_t inode, DataKey key) const {
    return cache.shard_for(InodeIdV1{inode}).entry_counts({InodeIdV1{inode}, key});
  }
  bool page_cached(std::uint64_t inode, std::uint64_t page_start) const {
    return counts(inode, DataKey::page(page_start)).has_value();
  }
};

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
inline Bytes zeros(std::uint64_t length) {
  return Bytes(length, 0);
}

}  // namespace ostrel_client::cache::file::testing
