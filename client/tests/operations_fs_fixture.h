#pragma once
// Test support for the file-system object: one over the in-memory file server, through the product's
// service client (with the caches taking the server's hints and the delegation manager its grants, as a
// connected client's do), over caches whose clock the test moves by hand, with its transaction scheduler
// on a runtime of its own (interval syncs an hour apart, so only the test syncs); helpers to seed cached
// inodes, to count the server's requests by kind and to hold the runtime's workers.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cache_fixture.h"
#include "ostrel_client/cache/cache_hints.h"
#include "ostrel_client/delegation/manager.h"
#include "ostrel_client/leaderless.h"
#include "ostrel_client/operations/file_system.h"
#include "ostrel_client/transaction/scheduler.h"
#include "ostrel_test_support/eventually.h"
#include "ostrel_test_support/file_server.h"
#include "ostrel_test_support/in_process_service.h"
#include "sollan_common/log.h"
#include "sollan_common/runtime.h"

namespace ostrel_client::operations::testing {

using cache::testing::attributes_of;
using cache::testing::id;
using cache::testing::name;
using RequestKind = ostrel_test_support::TestFileServer::RequestKind;

inline constexpr RequestKind kGetAttributes = file_protocol::RequestOperation::kGetAttributes;
inline constexpr RequestKind kLookup = file_protocol::RequestOperation::kLookupInode;
inline constexpr RequestKind kReadDirectory = file_protocol::RequestOperation::kReadDirectory;
inline constexpr RequestKind kCommit = ostrel_test_support::TestFileServer::kCommit;

// The attributes of a directory (mode 0755 unless given) linked once from `parent` under `entry`.
inline vfs::InodeAttributes directory_attributes(std::uint64_t inode, std::uint64_t parent,
                                                 std::string_view entry, std::uint16_t mode = 0755) {
  vfs::InodeAttributes attributes = attributes_of(inode, vfs::InodeType::Directory, 4096);
  attributes.mode = mode;
  attributes.nlink = 2;
  attributes.backpointers.push_back(vfs::InodeBackpointer{name(entry), id(parent)});
  return attributes;
}

inline constexpr sollan_common::types::FileSystemId kTestDisk{0x1234};

// Holds the scheduler's first share. The file-system object's share goes first; this one goes next and
// waits until the sync manager's final sync has ended, while the runtime and the server still stand.
class SchedulerShare {
 public:
  explicit SchedulerShare(std::shared_ptr<transaction::TransactionScheduler> scheduler)
      : scheduler_(std::move(scheduler)) {}
  ~SchedulerShare() {
    scheduler_.reset();
    EXPECT_TRUE(ostrel_test_support::eventually([&] { return ended_.contains(kEnded); }))
        << "the sync manager never ended";
  }
  SchedulerShare(const SchedulerShare&) = delete;
  SchedulerShare& operator=(const SchedulerShare&) = delete;

  const std::shared_ptr<transaction::TransactionScheduler>& get() const { return scheduler_; }

 private:
  static constexpr std::string_view kEnded = "[dsk-0000000000001234] sync manager channel closed";
  sollan_common::log::LogCapture ended_{"warn"};
  std::shared_ptr<transaction::TransactionScheduler> scheduler_;
};

// Holds every worker of a runtime, from when each has entered it until it is dropped: no task runs
// meanwhile, and as no task keeps a blocking lock across an await, none holds a lock then.
class HeldWorkers {
 public:
  HeldWorkers(sollan_common::runtime::Runtime& runtime, std::size_t workers)
      : gate_(std::make_shared<Gate>(static_cast<std::ptrdiff_t>(workers))) {
    for (std::size_t i = 0; i < workers; ++i) {
      boost::asio::post(runtime.get_executor(), [gate = gate_] {
        gate->entered.count_down();
        gate->released.wait();
      });
    }
    gate_->entered.wait();
  }
  ~HeldWorkers() { gate_->released.count_down(); }
  HeldWorkers(const HeldWorkers&) = delete;
  HeldWorkers& operator=(const HeldWorkers&) = delete;

 private:
  // Shared with the workers, which may still be leaving it when the holder is gone.
  struct Gate {
    explicit Gate(std::ptrdiff_t workers) : entered(workers) {}
    std::latch entered;
    std::latch released{1};
  };
  std::shared_ptr<Gate> gate_;
};

struct FileSystemWorld : cache::testing::CacheWorld {
  static constexpr std::size_t kRuntimeWorkers = 2;

  ostrel_test_support::TestFileServer files;
  std::shared_ptr<delegation::DelegationManager> delegations = delegation::DelegationManager::create();
  std::pair<leaderless::Sender, leaderless::Receiver> leaderless_switch = leaderless::make_switch();
  service::network::ClientDirectory client_directory =
      std::make_shared<sollan_common::sync::Mutex<std::optional<sollan_common::types::InodeIdV1>>>();
  sollan_common::runtime::Runtime runtime{kRuntimeWorkers};
  SchedulerShare scheduler;
  // The connection of the file-system object's own requests (the scheduler's commits have another).
  ostrel_test_support::InProcessNetwork fs_network;
  OstrelFileSystem fs;

  explicit FileSystemWorld(cache::CacheBuilder builder = cache::testing::small_builder(128))
      : CacheWorld(builder),
        scheduler(transaction::TransactionScheduler::create(runtime.get_executor(), cache, service(), status.first, 2,
                                                            kTestDisk, transaction::SyncTimings{std::chrono::hours(1),
                                                                                                std::chrono::hours(1)})),
        fs_network(ostrel_test_support::make_in_process_network(files, service_options())),
        fs(cache,
           service::client::OwnedOstrelServiceClient(std::make_unique<ostrel_test_support::InProcessNetwork>(fs_network)),
           scheduler.get(), delegations, leaderless_switch.first, client_directory, std::nullopt) {}

  ostrel_test_support::InProcessServiceOptions service_options() {
    ostrel_test_support::InProcessServiceOptions options;
    options.cache = std::make_shared<cache::CacheHints>(cache);
    options.delegation_manager = delegations;
    options.client_directory = client_directory;
    options.leaderless = leaderless_switch.first;
    return options;
  }
  service::client::OwnedOstrelServiceClient service() {
    return ostrel_test_support::make_in_process_service(files, service_options());
  }
  // The file-system object's next request opens a new connection, whose handshake the server answers anew.
  void reconnect() { fs_network.transport()->reconnect(); }

  std::size_t requests(RequestKind kind) const { return files.log(kind).size(); }
  // `try_getattr_cached` with the runtime's workers held: the scheduler's sync manager takes the inode
  // cache's engine mutex whenever it registers for flush requests, first when its worker gets to it after
  // the world is made, and an answer at once is refused while it does. Held, only the test's locks refuse.
  std::optional<vfs::InodeAttributes> getattr_at_once(std::uint64_t inode) {
    const HeldWorkers held(runtime, kRuntimeWorkers);
    return fs.try_getattr_cached(id(inode));
  }
  std::optional<delegation::DelegationState> state(std::uint64_t inode) const {
    return delegations->get_delegation_state(id(inode));
  }
  // The client that holds the inode's delegation on the server.
  std::optional<ostrel_test_support::ClientId> holder(std::uint64_t inode) const {
    const auto held = files.delegations();
    const auto found = held.find(inode);
    if (found == held.end()) return std::nullopt;
    return found->second;
  }

  // Caches the inode's metadata and gives a reference to it.
  cache::InodeRef cached(vfs::InodeAttributes attributes,
                         cache::CacheValidity validity = cache::CacheValidity::NeverExpires{},
                         bool known_to_server = true) const {
    const auto inode = attributes.inode_id;
    const vfs::InodeType type = attributes.inode_type;
    auto reference = cache.insert_inode(inode,
                                        cache::InodeMetadata{.inode_type = type,
                                                             .attributes = std::move(attributes),
                                                             .validity = validity,
                                                             .is_deleted = false,
                                                             .known_to_server = known_to_server},
                                        std::nullopt);
    if (!reference) throw std::runtime_error("the inode was not stored");
    return std::move(*reference);
  }
};

}  // namespace ostrel_client::operations::testing
