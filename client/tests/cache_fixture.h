/*
 * Builds a real Cache for tests and two doubles that make its timing and listings exact.
 * CacheWorld hands the cache a ManualClock together with a sleep that records each wait and moves
 * that same clock on, so a test can read back every wait and never really sleeps. small_builder
 * gives all four caches one small capacity. ScriptedService records each `read_directory` call,
 * runs an optional hook, then returns the oldest scripted answer. Each of its other requests
 * returns a "not scripted" error, and `clone_box` throws.
 */
#pragma once
// Test support for the client cache: a cache built over a hand-moved clock whose waits are recorded (and
// move the clock) instead of slept, small capacities, and a service double that answers directory listings
// from a script, so that every listing sequence, error included, is exact.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel_client/cache/cache.h"
#include "ostrel_client/cache/cache_builder.h"
#include "ostrel_client/filesystem_status.h"
#include "ostrel_client/service/client/service.h"
#include "sollan_common/types.h"
#include "ostrel_test_support/context.h"

namespace ostrel_client::cache::testing {

using ostrel_test_support::ManualClock;
using sollan_common::types::DirectoryEntryName;
using sollan_common::types::InodeIdV1;

inline InodeIdV1 id(std::uint64_t value) {
  return InodeIdV1{value};
}
inline DirectoryEntryName name(std::string_view text) {
  return DirectoryEntryName(text);
}
inline vfs::Bytes bytes(std::string_view text) {
  return vfs::Bytes(text.begin(), text.end());
}

// The attributes of a plain inode.
inline vfs::InodeAttributes attributes_of(std::uint64_t inode, vfs::InodeType type = vfs::InodeType::File,
                                          std::uint64_t size = 0) {
  // Fills only what the tests compare, and sets a link count of one and mode 0644 (octal) so the
  // inode looks like an ordinary existing file.
  vfs::InodeAttributes attributes;
  attributes.inode_id = InodeIdV1{inode};
  attributes.inode_type = type;
  attributes.size = size;
  attributes.nlink = 1;
  attributes.mode = 0644;
  return attributes;
}

// The file data, directory, inode and xattr caches all get the same capacity, so an eviction can
// be forced in any of them with few entries.
inline CacheBuilder small_builder(std::size_t capacity = 16) {
  CacheBuilder builder;
  builder.file_data_capacity = capacity;
  builder.directory_capacity = capacity;
  builder.inode_capacity = capacity;
  builder.xattr_capacity = capacity;
  return builder;
}

struct CacheWorld {
  std::pair<filesystem_status::FileSystemStatus, filesystem_status::FileSystemStatus::Notifications> status =
      filesystem_status::FileSystemStatus::create();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Every wait of the caches, in order; each moves the clock on by its length.
  std::shared_ptr<std::vector<std::chrono::milliseconds>> sleeps =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  // The cache is declared after status, clock and sleeps because members are built in declaration
  // order, and the constructor's initializer reads all three.
  Cache cache;

  explicit CacheWorld(CacheBuilder builder = small_builder())
      : cache(builder.build(InodeIdV1{1}, status.first, CacheTimeSource{clock, recording_sleep()})) {}

  // The lambda holds its own copies of the two shared pointers, so every sleep the cache calls
  // writes to this world's vector and clock. It finishes without suspending, so a wait of 250 ms
  // appends 250 ms and moves `now()` on by exactly that much.
  service::network::Sleep recording_sleep() const {
    return
        [sleeps = sleeps, clock = clock](std::chrono::milliseconds duration) -> boost::asio::awaitable<void> {
          sleeps->push_back(duration);
          clock->advance(duration);
          co_return;
        };
  }

  const directory::DirectoryEntryCache& directories() const { return cache.directory_cache(); }
  Instant now() const { return clock->now(); }

  // Inserts inode metadata and lets the reference go.
  void put_inode(std::uint64_t inode, CacheValidity validity, bool known_to_server = true,
                 bool is_deleted = false) const {
    // insert_inode hands back a reference, which is dropped when this function returns, so the
    // stored entry is left with no holder.
    auto reference = cache.insert_inode(
        id(inode),
        InodeMetadata{vfs::InodeType::File, attributes_of(inode), validity, is_deleted, known_to_server},
        std::nullopt);
    // A failed ASSERT here only leaves this helper; the calling test keeps running, with the
    // failure recorded.
    ASSERT_TRUE(reference) << "inode " << inode << " was not stored";
  }
};

// One `read_directory` request as the double received it.
struct ListingRequest {
  // Each field holds the argument exactly as passed, so a test can check the offsets and verifiers
  // the cache sent page by page.
  InodeIdV1 directory;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> offset_verifier;
  std::optional<sollan_common::types::UnixUserV1> caller;
};

// A listing page: `names` (with child ids) in server order; the page is truncated when `next` is set.
struct ScriptedPage {
  // Entries are copied into the response in this order, each as a name and a child inode id.
  std::vector<std::pair<std::string, std::uint64_t>> entries;
  std::optional<std::uint64_t> next;
};

// A page with no entries and no `next` becomes an empty, untruncated response. With `next` set,
// both `is_truncated` and `next_offset` are filled in.
inline file_protocol::ReadDirectoryResponse page_of(const ScriptedPage& page) {
  file_protocol::ReadDirectoryResponse response;
  for (const auto& [entry_name, child] : page.entries) {
    auto* entry = response.add_entries();
    entry->set_name(entry_name);
    entry->mutable_inode_location()->set_inode_id(child);
  }
  response.set_is_truncated(page.next.has_value());
  if (page.next) response.set_next_offset(*page.next);
  return response;
}

// Answers `read_directory` from a script of answers, one per request, and records the requests. A hook
// runs before each answer (to change the cache or the clock between pages). Other requests are not
// expected here and fail.
class ScriptedService : public service::client::OstrelService {
 public:
  using Answer = std::expected<file_protocol::ReadDirectoryResponse, err::FileError>;

  // Answers are used from the front, one per request, whether it is a page or an error.
  std::deque<Answer> answers;
  std::vector<ListingRequest> requests;
  // Receives the zero-based index of the request just recorded, so the first call gets 0.
  std::function<void(std::size_t request_index)> before_answer;

  void script(const ScriptedPage& page) { answers.push_back(page_of(page)); }
  void script(err::FileError error) { answers.push_back(std::unexpected(std::move(error))); }

  service::client::Result<file_protocol::ReadDirectoryResponse> read_directory(
      InodeIdV1 directory, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> offset_verifier,
      std::optional<sollan_common::types::UnixUserV1> caller) override {
    requests.push_back(ListingRequest{directory, offset, offset_verifier, caller});
    // The hook runs after the request is recorded and before an answer is taken, so it can still
    // script the answer for this very request or move the clock between pages.
    if (before_answer) before_answer(requests.size() - 1);
    // An extra request gets an error instead of waiting. A listing that asks once more than
    // scripted therefore ends in a failure the test can see.
    if (answers.empty()) co_return std::unexpected(err::FileError::generic_failure("listing not scripted"));
    Answer answer = std::move(answers.front());
    answers.pop_front();
    co_return answer;
  }

  // This override returns no Result, so it has no error value to give back and throws instead.
  service::client::OwnedOstrelServiceClient clone_box() const override {
    throw std::logic_error("not scripted");
  }
  service::client::Result<std::pair<std::uint64_t, std::uint64_t>> reserve_inodes(std::uint64_t) override {
    co_return unexpected();
  }
  service::client::Result<std::pair<vfs::InodeAttributes, vfs::JournalNonce>> get_attributes(
      InodeIdV1, std::optional<sollan_common::types::UnixUserV1>) override {
    co_return unexpected();
  }
  service::client::Result<std::optional<service::client::LookupResponse>> lookup_inode(
      InodeIdV1, const DirectoryEntryName&, std::optional<sollan_common::types::UnixUserV1>) override {
    co_return unexpected();
  }
  service::client::Result<std::pair<std::optional<service::client::LookupResponse>,
                                    std::optional<file_protocol::ReadDirectoryResponse>>>
  lookup_inode_with_readdir(InodeIdV1, const DirectoryEntryName&,
                            std::optional<sollan_common::types::UnixUserV1>) override {
    co_return unexpected();
  }
  service::client::Result<std::optional<vfs::Bytes>> get_extended_attribute(
      InodeIdV1, std::span<const std::uint8_t>, std::optional<sollan_common::types::UnixUserV1>) override {
    co_return unexpected();
  }
  service::client::Result<void> list_extended_attributes(
      InodeIdV1, std::set<service::client::XattrName>&,
      std::optional<sollan_common::types::UnixUserV1>) override {
    co_return unexpected();
  }
  service::client::Result<service::ResponseAttachment> read_inode(
      InodeIdV1, std::uint64_t, std::uint64_t, service::client::ReadRoute,
      std::optional<sollan_common::types::UnixUserV1>) override {
    co_return unexpected();
  }
  service::client::Result<void> checkout(InodeIdV1, service::client::CheckoutForce,
                                         std::optional<sollan_common::types::UnixUserV1>) override {
    co_return unexpected();
  }
  service::client::Result<void> checkin(InodeIdV1, std::optional<sollan_common::types::UnixUserV1>) override {
    co_return unexpected();
  }
  service::client::Result<std::uint32_t> checkin_all() override { co_return unexpected(); }
  service::client::Result<std::pair<std::vector<InodeIdV1>, vfs::JournalNonce>> conditional_create(
      InodeIdV1, const DirectoryEntryName&, InodeIdV1, vfs::InodeAttributes,
      std::optional<sollan_common::types::UnixUserV1>) override {
    co_return unexpected();
  }
  boost::asio::awaitable<service::client::CommitResult> commit_unconditional(
      std::span<service::client::UnconditionalTransactionBatch> batches, std::uint64_t) override {
    // The failure carries one empty nonce per batch, so its vector is as long as the batches
    // passed in.
    co_return std::unexpected(service::client::CommitFailure{
        err::FileError::generic_failure("not scripted"),
        std::vector<std::optional<vfs::JournalNonce>>(batches.size())});
  }
  service::client::Result<void> set_immutable(InodeIdV1) override { co_return unexpected(); }
  service::client::Result<void> set_mutable(InodeIdV1) override { co_return unexpected(); }
  service::client::Result<std::vector<InodeIdV1>> list_immutable_subtrees() override {
    co_return unexpected();
  }
  service::client::Result<std::vector<service::client::EndpointPingResult>> ping_all_endpoints(
      std::uint32_t) override {
    co_return unexpected();
  }
  service::client::Result<vfs::JournalNonce> create_checkpoint(std::string_view) override {
    co_return unexpected();
  }
  // Shutdown is the one request that succeeds without a script.
  boost::asio::awaitable<void> shutdown() override { co_return; }

 private:
  // Every unscripted request returns this same generic failure, so a test cannot tell which one
  // was called by the error alone.
  static std::unexpected<err::FileError> unexpected() {
    return std::unexpected(err::FileError::generic_failure("not scripted"));
  }
};

}  // namespace ostrel_client::cache::testing
