/*
 * Serves a directory listing in pages. A call without a cursor starts a listing: it takes a
 * snapshot of every entry from the directory cache, synchronising with the server only when the
 * server knows the inode. It then loads any attributes the entries lack, with a bounded number of
 * loads running at once, and stores the snapshot on the file handle. A call with a cursor reads
 * the stored snapshot for that handle and never reloads it. Each page is a slice of that one
 * snapshot, and its cursor is the decimal index of the next entry to return.
 */
#include "ostrel_client/operations/readdir.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include "ostrel_client/operations/file_system.h"
#include "sollan_common/async/join_set.h"
#include "sollan_common/async/semaphore.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/panic.h"

namespace ostrel_client::operations {

namespace readdir {

// Writes the position in plain decimal, so decode accepts every cursor this produces, for example
// 42 becomes "42".
std::string DirectoryCursor::encode(std::uint64_t position) {
  return std::to_string(position);
}

std::expected<std::uint64_t, err::FileError> DirectoryCursor::decode(std::string_view text) {
  // from_chars rejects a leading '+' for unsigned types, so one '+' is stripped here and "+7"
  // decodes to 7; a second '+' fails the digit check below.
  if (text.starts_with('+')) text.remove_prefix(1);
  // Rejects empty text, a sign of '-', spaces and any other non-digit before parsing, so the only
  // parse failure left is overflow.
  const bool digits_only =
      !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  if (!digits_only) return std::unexpected(err::FileError::Kind::InvalidArguments);
  std::uint64_t position = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), position);
  // A digit string above 2^64-1 sets result_out_of_range and is refused like any other malformed
  // cursor.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(err::FileError::Kind::InvalidArguments);
  }
  return position;
}

}  // namespace readdir

namespace {

using FetchedAttributes = std::pair<std::size_t, std::expected<vfs::InodeAttributes, err::FileError>>;

// One entry's attributes, for the entry at `index`. Takes its permit first, so that at most so many loads
// of one listing run at once.
boost::asio::awaitable<FetchedAttributes> fetch_entry_attributes(
    const OstrelFileSystem* fs, std::shared_ptr<sollan_common::async::Semaphore> permits, std::size_t index,
    sollan_common::types::InodeIdV1 inode, std::optional<sollan_common::types::UnixUserV1> caller) {
  // The permit is a local, so it is held until this coroutine finishes and bounds the whole load,
  // not just its start.
  const sollan_common::async::SemaphorePermit permit =
      co_await sollan_common::async::wait(permits->acquire(1));
  auto reference = co_await fs->get_or_load_attributes(inode, caller);
  // The placeholder error is always replaced by one of the two branches below.
  FetchedAttributes fetched{index, std::unexpected(err::FileError::Kind::NoSuchFile)};
  if (reference) {
    // Copies the attributes out of the read view, so the result does not depend on the cache entry
    // staying locked.
    fetched.second = reference->read()->attributes;
  } else {
    fetched.second = std::unexpected(std::move(reference.error()));
  }
  co_return fetched;
}

// Fills in the attributes that the snapshot's entries lack; entries whose inode is gone leave the listing.
boost::asio::awaitable<std::expected<void, err::FileError>> complete_entry_attributes(
    const OstrelFileSystem& fs, cache::directory::DirectorySnapshot& snapshot,
    std::optional<sollan_common::types::UnixUserV1> caller) {
  auto& entries = snapshot.entries;
  // Also true for an empty listing, so no semaphore or tasks are created in either case.
  const bool complete =
      std::ranges::all_of(entries, [](const auto& entry) { return entry.attributes.has_value(); });
  if (complete) co_return std::expected<void, err::FileError>{};

  const auto executor = co_await boost::asio::this_coro::executor;
  // Shared by pointer so every spawned task counts against the same limit; fs is passed as a raw
  // pointer and must outlive the join set, which it does because the set is drained or dropped
  // before this coroutine returns.
  auto permits = std::make_shared<sollan_common::async::Semaphore>(readdir::MAX_CONCURRENT_ATTRIBUTE_FETCHES);
  // Dropped on an early return, which aborts the loads still running.
  sollan_common::async::JoinSet<FetchedAttributes> fetches(executor);
  for (std::size_t index = 0; index < entries.size(); ++index) {
    if (entries[index].attributes) continue;
    // Each task carries its entry's index, because join_next yields results in completion order,
    // not in spawn order.
    fetches.spawn(fetch_entry_attributes(&fs, permits, index, entries[index].inode_id, caller));
  }

  std::vector<std::size_t> vanished;
  while (auto joined = co_await sollan_common::async::wait(fetches.join_next())) {
    // The outer empty result means the task itself ended abnormally rather than returning an
    // error, which is treated as a bug.
    if (!joined->has_value()) sollan_common::panic("attribute fetch task panicked");
    const std::size_t index = joined->value().first;
    auto& fetched = joined->value().second;
    if (fetched) {
      entries[index].attributes = std::move(*fetched);
    } else if (fetched.error().kind() == err::FileError::Kind::NoSuchFile) {
      vanished.push_back(index);
    } else {
      // Any other error fails the whole listing, and entries already filled in stay in the
      // snapshot, which is then discarded by the caller.
      co_return std::unexpected(std::move(fetched.error()));
    }
  }
  // Erasing from the highest index down keeps the lower indices valid. With vanished {1, 3}, index
  // 3 is erased first and index 1 still names the same entry.
  std::ranges::sort(vanished, std::greater<>());
  for (const std::size_t index : vanished)
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
  co_return std::expected<void, err::FileError>{};
}

}  // namespace

// Decodes the cursor before any load, so a malformed cursor fails without touching the cache or
// the handle.
Result<readdir::DirectoryPage> OstrelFileSystem::list_directory(InodeIdV1 inode, handles::FileHandle handle,
                                                                std::uint64_t limit,
                                                                std::optional<std::string> cursor,
                                                                std::optional<UnixUserV1> caller) const {
  std::uint64_t start = 0;
  if (cursor) {
    auto decoded = readdir::DirectoryCursor::decode(*cursor);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    start = *decoded;
  }

  handles::SharedDirectorySnapshot snapshot;
  // A listing without a cursor always takes a new snapshot and passes it to the handle, replacing
  // whatever an earlier listing left there.
  if (!cursor) {
    auto reference = co_await get_or_load_attributes(inode, caller);
    if (!reference) co_return std::unexpected(std::move(reference.error()));
    // An inode the server does not know yet has only local entries, so the snapshot is taken from
    // the cache alone.
    const auto synchronize = cache_.is_inode_known_to_server(inode)
                                 ? cache::directory::Synchronize::WithServer
                                 : cache::directory::Synchronize::CacheOnly;
    auto taken = co_await cache_.directory_cache().snapshot_and_synchronize_directory(
        *reference, *service_, caller, synchronize, cache::directory::SnapshotExtent::AllEntries);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    // Attributes are completed before the snapshot is stored, so every later page is served from
    // memory without loads.
    auto completed = co_await complete_entry_attributes(*this, *taken, caller);
    if (!completed) co_return std::unexpected(std::move(completed.error()));
    auto stored = handles_->get_or_update_directory_snapshot(inode, handle, std::move(*taken));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    snapshot = std::move(*stored);
  } else {
    // With nullopt the handle is only read; an empty result means no first page was ever taken
    // through this handle.
    auto stored = handles_->get_or_update_directory_snapshot(inode, handle, std::nullopt);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // A cursor belongs to a listing, which a first page through this handle begins.
    if (!*stored) co_return std::unexpected(err::FileError::Kind::InvalidArguments);
    snapshot = std::move(*stored);
  }

  const auto& entries = snapshot->entries;
  const std::uint64_t count = entries.size();
  // A cursor past the end is clamped rather than refused. With 10 entries and cursor 25, first is
  // 10 and the page is empty with no next cursor.
  const std::uint64_t first = std::min(start, count);
  // Guards first + limit against wrapping, since the limit is caller-supplied and may be the
  // maximum uint64.
  if (limit > std::numeric_limits<std::uint64_t>::max() - first) {
    co_return std::unexpected(err::FileError::Kind::InvalidArguments);
  }
  const std::uint64_t end = std::min(first + limit, count);
  readdir::DirectoryPage page;
  page.entries.assign(entries.begin() + static_cast<std::ptrdiff_t>(first),
                      entries.begin() + static_cast<std::ptrdiff_t>(end));
  // A next cursor is given only while entries remain. With 10 entries, start 0 and limit 4, the
  // page holds entries 0 to 3 with cursor "4"; with start 8 it holds 8 and 9 and no cursor.
  if (first + limit < count) page.next_cursor = readdir::DirectoryCursor::encode(first + limit);
  co_return page;
}

}  // namespace ostrel_client::operations
