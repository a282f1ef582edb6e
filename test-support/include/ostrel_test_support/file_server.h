#pragma once
// A small in-memory file system that answers every request kind of the file protocol, installed as the
// handshake and request handler of a TestDataServer: attributes, lookups, paged directory listings,
// extended attributes, reads returning their bytes as attachments, inode-id reservations, check-outs and
// check-ins, conditional creates, unconditional commits (each write's CRC-64 checked against its
// attachment), immutable subtrees, pings and checkpoints. Every change advances the journal nonce.
// Faults: the next operations of a kind can be answered with any status; the data server's own scripting
// (silence, close, reset, delays) takes precedence over the model.
//
// The model is plausible, not faithful: it checks what a test needs to see go wrong (missing names and
// inodes, wrong types, CRCs) and applies the rest as asked. Thread-safe: the server calls it on its own
// thread while the test inspects it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ostrel_test_support/data_server.h"
#include "sollan_common/proto/file_protocol.h"

namespace ostrel_test_support {

class TestFileServer {
 public:
  using RequestKind = file_protocol::RequestOperation::RequestDataCase;
  static constexpr std::uint64_t kRoot = 1;
  static constexpr std::uint64_t kEpoch = 1;

  TestFileServer();

  // Answers the server's handshakes and requests from now on.
  void serve(TestDataServer& server);
  Reply answer(const DataRequest& request);
  Reply answer_handshake(const DataRequest& request);

  // Seeding. Ids are the caller's; the parent must be a directory.
  void add_file(std::uint64_t parent, const std::string& name, std::uint64_t inode, std::string data);
  void add_directory(std::uint64_t parent, const std::string& name, std::uint64_t inode);
  void set_xattr(std::uint64_t inode, const std::string& name, std::string value);
  // What handshakes are answered with (an Ok response without data when none is set).
  void set_mount_response(file_protocol::MountResponse response);
  // How many entries a directory page holds.
  void set_page_size(std::size_t entries);

  // The next `count` operations of `kind` (commits: REQUEST_DATA_NOT_SET) are answered with `status`.
  void fail_next(RequestKind kind, file_protocol::ResponseStatus status, std::size_t count = 1);

  // Inspection.
  std::optional<std::string> file_data(std::uint64_t inode) const;
  std::optional<file_protocol::InodeAttributes> attributes(std::uint64_t inode) const;
  std::vector<file_protocol::MountRequest> mount_requests() const;
  std::vector<file_protocol::RequestOperation> operations() const;  // every operation answered, in order
  std::set<std::uint64_t> delegations() const;
  std::uint64_t journal_nonce() const;
  std::size_t crc_mismatches() const;

 private:
  struct Inode {
    file_protocol::InodeAttributes attributes;
    std::string data;                              // files
    std::map<std::string, std::uint64_t> entries;  // directories, by name
    std::map<std::string, std::string> xattrs;
  };

  // Under the lock.
  file_protocol::ResponseOperation apply(const file_protocol::RequestOperation& request,
                                         const std::vector<std::string>& attachments,
                                         std::vector<std::string>& out);
  file_protocol::ResponseStatus commit(const file_protocol::RequestOperation& request,
                                       const std::vector<std::string>& attachments);
  Inode* find(std::uint64_t inode);
  Inode& make(std::uint64_t inode, file_protocol::InodeType type);
  void link(std::uint64_t parent, const std::string& name, std::uint64_t child);
  void fill_nonce(file_protocol::JournalNonce& nonce) const;
  std::uint64_t advance();

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Inode> inodes_;
  std::map<RequestKind, std::pair<file_protocol::ResponseStatus, std::size_t>> faults_;
  std::optional<file_protocol::MountResponse> mount_response_;
  std::vector<file_protocol::MountRequest> mount_requests_;
  std::vector<file_protocol::RequestOperation> operations_;
  std::set<std::uint64_t> delegations_;
  std::set<std::uint64_t> immutable_;
  std::size_t page_size_ = 100;
  std::uint64_t next_reserved_ = 1000000;
  std::uint64_t nonce_ = 1;
  std::size_t crc_mismatches_ = 0;
};

}  // namespace ostrel_test_support
