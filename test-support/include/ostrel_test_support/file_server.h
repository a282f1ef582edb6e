#pragma once
// The in-memory file server that tests run against: one disk model (disk_model.h) answering every request
// kind of the file protocol with the statuses a data server gives, on the wire as the handler of a
// TestDataServer, or in process behind the client's service interface (in_process_service.h). Reads return
// the bytes that exist, never padding; a commit applies its commands in order, all or nothing, at one
// journal position; written data is checked against its CRC-64; a create or a command under another
// client's delegation is refused, and in strict mode so is any command outside the committing client's own.
//
// Instrumentation: a log of every request answered (kind, arguments, caller, read form, status), written
// at debug level too; failure injection per request kind; gates that hold every request of a kind, or its
// answer, until the test releases it; listing and handshake options; a snapshot of the model and its
// consistency check.
//
// A frame's requests are answered in order, each applied when it is reached: a held request holds the rest
// of its frame, and the frame's answer leaves when its last request is answered. A client is the client id
// of its connection's handshake (0 before one); delegations are held per client, and each handshake names
// the client's own directory and grants the client its delegation.
//
// Thread-safe. Its state lives as long as any server it serves or in-process client it backs; requests
// still held when the last of them goes are dropped unanswered.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_test_support/data_server.h"
#include "ostrel_test_support/disk_model.h"
#include "sollan_common/proto/file_protocol.h"

namespace ostrel_test_support {

struct ListingOptions {
  std::size_t page_size = 100;   // entries per page, at least 1
  bool dot_entries = true;       // "." and ".." open every listing
  bool entry_attributes = true;  // entries carry their inode's attributes and journal position
};

struct FileServerOptions {
  ModelOptions model;
  ListingOptions listing;
  bool strict_delegations = false;
  std::optional<std::uint32_t> max_concurrent_operations;  // announced by every handshake when set
  bool delegate_created_inodes = false;  // a conditional create issues its client the new inode's delegation
  bool keep_log = true;  // a server that runs for long (the program) keeps no log, which would only grow
};

// How a read asked for its bytes.
enum class ReadForm { Ordinary, Leaderless };

// One request as the server read and answered it.
struct LoggedRequest {
  std::uint64_t session = 0;  // the connection (or in-process client) it came on
  ClientId client = 0;        // the client of that connection's handshake
  file_protocol::RequestOperation::RequestDataCase kind{};
  file_protocol::RequestOperation operation;  // with its arguments and commands
  std::vector<std::size_t> attachment_sizes;
  std::optional<Caller> caller;
  std::optional<ReadForm> read_form;  // for reads
  Status status = file_protocol::Ok;
  std::string text;  // the request in one line
};

class InProcessTransport;

class TestFileServer {
 public:
  using RequestKind = file_protocol::RequestOperation::RequestDataCase;
  using SessionId = std::uint64_t;
  using Responder = std::function<void(Reply)>;
  // Changes one answer of a frame on its way out, given the kind of request it answers.
  using AnswerRewriter = std::function<void(RequestKind kind, FrameMessage& answer)>;
  // Commits carry no request data; handshakes carry a mount request.
  static constexpr RequestKind kCommit = file_protocol::RequestOperation::REQUEST_DATA_NOT_SET;
  static constexpr RequestKind kMount = file_protocol::RequestOperation::kMountRequest;
  static constexpr std::uint64_t kRoot = kRootInode;
  static constexpr std::uint64_t kEpoch = kJournalEpoch;

  explicit TestFileServer(FileServerOptions options = {});
  ~TestFileServer();
  TestFileServer(const TestFileServer&) = delete;
  TestFileServer& operator=(const TestFileServer&) = delete;

  // ---- Serving ----
  // Answers the data server's handshakes and requests from now on (its own scripting goes first).
  void serve(TestDataServer& server);
  // Answers a frame synchronously, on connection `request.connection` of no data server; waits while one
  // of its requests is held.
  Reply answer(const DataRequest& request);
  Reply answer_handshake(const DataRequest& request);

  // ---- The model ----
  DiskModel snapshot() const;
  // Runs `change` on the model under the server's lock (it must not call back into the server).
  void edit(const std::function<void(DiskModel&)>& change);
  // The model's broken invariants and the disagreements clients caused; empty when all is well.
  std::vector<std::string> check_consistency() const;
  // Seeding shortcuts.
  void add_file(std::uint64_t parent, const std::string& name, std::uint64_t inode, std::string data);
  void add_directory(std::uint64_t parent, const std::string& name, std::uint64_t inode);
  void set_xattr(std::uint64_t inode, const std::string& name, std::string value);

  // ---- Options ----
  void set_listing_options(ListingOptions options);
  void set_page_size(std::size_t entries);
  void set_strict_delegations(bool strict);
  void set_max_concurrent_operations(std::optional<std::uint32_t> operations);
  void set_delegate_created_inodes(bool delegate);
  // Answered to every handshake instead of the model's announcement.
  void set_mount_response(file_protocol::MountResponse response);
  // Every answer from now on, handshakes' too, passes through `rewrite` after the model has made it, so that
  // a test can make the server say what a sound one never says (the model is not told). It runs without the
  // server's lock on the answering thread and must not call back into the server; an empty one stops it.
  void rewrite_answers(AnswerRewriter rewrite);

  // ---- Failures and gates ----
  // The next `count` requests of `kind` are answered with `status`, changing nothing.
  void fail_next(RequestKind kind, Status status, std::size_t count = 1);
  // Requests of `kind` are held from now on, each until released.
  void hold(RequestKind kind);
  std::size_t held(RequestKind kind) const;
  bool wait_for_held(RequestKind kind, std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Lets the `count` oldest held requests of `kind` go on; how many there were.
  std::size_t release(RequestKind kind, std::size_t count = 1);
  // Stops holding `kind` and lets every held request of it go on.
  void open(RequestKind kind);
  // The next `count` frames with a request of `kind` are answered when they arrive, but their answers are
  // held, each until released: answers that reach their client after changes it made later.
  void hold_answers(RequestKind kind, std::size_t count = 1);
  // Sends the `count` oldest held answers of `kind`; how many there were.
  std::size_t release_answers(RequestKind kind, std::size_t count = 1);

  // ---- Records ----
  std::vector<LoggedRequest> log() const;
  std::vector<LoggedRequest> log(RequestKind kind) const;
  bool wait_for_requests(RequestKind kind, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Every request answered but handshakes, in order.
  std::vector<file_protocol::RequestOperation> operations() const;
  std::vector<file_protocol::MountRequest> mount_requests() const;
  std::size_t crc_mismatches() const;
  std::uint64_t journal_nonce() const;
  std::optional<std::string> file_data(std::uint64_t inode) const;
  std::optional<file_protocol::InodeAttributes> attributes(std::uint64_t inode) const;
  std::map<InodeId, ClientId> delegations() const;

 private:
  friend class InProcessTransport;
  struct Core;

  // What an in-process client goes through: a session of its own, and frames handed in directly.
  static std::uint64_t open_session(Core& core);
  static void handle(const std::shared_ptr<Core>& core, std::uint64_t session, const Frame& frame,
                     bool handshake, Responder respond);

  std::shared_ptr<Core> core_;
};

// The request kind's name as the log shows it ("Commit" for commits).
std::string request_kind_name(TestFileServer::RequestKind kind);

}  // namespace ostrel_test_support
