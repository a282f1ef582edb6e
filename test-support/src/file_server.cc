/*
 * Runs a fake file server for tests. Protocol frames are decoded into jobs, each request is
 * answered in order against an in-memory DiskModel, and the answers go back through a responder.
 * Frames arrive through serve, which installs handlers on a TestDataServer, through the blocking
 * answer and answer_handshake, or through handle with sessions from open_session, and all of these
 * meet in Core::handle and Core::run. Tests steer the flow by gating kinds with hold, release and
 * open, by parking finished frames with hold_answers and release_answers, by injecting failures
 * with fail_next and by rewriting answers. Core's state sits behind one mutex, and responders are
 * called with it released.
 */
#include "ostrel_test_support/file_server.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <utility>

#include "ostrel_test_support/checksum.h"
#include "sollan_common/log.h"

namespace ostrel_test_support {

namespace fp = file_protocol;
using Response = fp::ResponseOperation;
using RequestKind = TestFileServer::RequestKind;

namespace {

constexpr std::string_view kTarget = "ostrel_test_support::file_server";
// Sessions of synchronous answers are their connection numbers; in-process clients come after them, and
// the connections of served data servers after those.
constexpr std::uint64_t kFirstInProcessSession = std::uint64_t{1} << 31;
// A served session is (listener << 32) | connection: listener 1 and connection 5 give 4294967301.
constexpr int kListenerShift = 32;

// Wall-clock nanoseconds since the system clock's epoch, used as the server receive time of a
// ping.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Journal nonces always carry kJournalEpoch; only the position varies.
void set_nonce(fp::JournalNonce& nonce, std::uint64_t position) {
  nonce.set_epoch(kJournalEpoch);
  nonce.set_nonce(position);
}

// Locations name the inode only, with the location field set to 0.
void set_location(fp::InodeLocation& location, InodeId inode) {
  location.set_inode_id(inode);
  location.set_inode_location(0);
}

std::optional<Caller> caller_of(const fp::RequestOperation& request) {
  // Without a requesting user the model is called with no caller.
  if (!request.has_requesting_user()) return std::nullopt;
  return Caller{request.requesting_user().uid(), request.requesting_user().gid()};
}

// A frame on its way through the server: the requests answered so far, and where it stopped.
struct Job {
  // The connection or in-process client that sent the frame; a mount binds a client to it.
  std::uint64_t session = 0;
  // Set for handshake frames, where only mount requests count as readable.
  bool handshake = false;
  std::vector<std::optional<fp::RequestOperation>> requests;  // none: bytes that are no request
  // Attachments of each message, parallel to requests.
  std::vector<std::vector<std::string>> attachments;
  // Index of the next request to answer; a parked job resumes here.
  std::size_t next = 0;
  bool admitted = false;  // the request at `next` passed its gate
  // One answer per request answered so far, in request order.
  std::vector<FrameMessage> answers;
  // Called once with all answers when the frame is delivered.
  TestFileServer::Responder respond;

  // Handshake messages count as kMount even when unreadable; an unreadable message elsewhere
  // counts as kCommit.
  RequestKind kind(std::size_t index) const {
    if (handshake) return TestFileServer::kMount;
    return requests[index] ? requests[index]->request_data_case() : TestFileServer::kCommit;
  }
};

}  // namespace

// Kinds are oneof field numbers, so the descriptor gives the field name; kCommit has no field, and
// a number with no field gives a name like Request99.
std::string request_kind_name(RequestKind kind) {
  if (kind == TestFileServer::kCommit) return "Commit";
  const auto* field = fp::RequestOperation::descriptor()->FindFieldByNumber(static_cast<int>(kind));
  return field == nullptr ? fmt::format("Request{}", static_cast<int>(kind)) : field->name();
}

// Shared state of the server; the handlers installed by serve hold it by shared_ptr, so it stays
// alive while they can still be called.
struct TestFileServer::Core {
  // model is declared before options, so it is copied from options.model before options is moved
  // from; swapping the two members would copy a moved-from model.
  explicit Core(FileServerOptions options) : model(options.model), options(std::move(options)) {}

  // Guards every field below, including the model and the options.
  mutable std::mutex mutex;
  // Notified whenever a job parks at a gate or finishes answering; wait_for_held and
  // wait_for_requests wait on it.
  mutable std::condition_variable changed;
  DiskModel model;
  FileServerOptions options;
  // When set, every mount gets this response as is, though the client is still recorded.
  std::optional<fp::MountResponse> mount_override;
  // Held by shared_ptr so deliver can use its copy after the lock is dropped, even if
  // rewrite_answers replaces it meanwhile.
  std::shared_ptr<const AnswerRewriter> rewrite;
  // Kind to the status to fail with and how many more requests of that kind still fail.
  std::map<RequestKind, std::pair<Status, std::size_t>> faults;
  // Kinds whose requests park before they are answered.
  std::set<RequestKind> gated;
  // Parked jobs per kind, oldest first.
  std::map<RequestKind, std::deque<std::shared_ptr<Job>>> held;
  // Kind to how many more frames containing it park after being answered.
  std::map<RequestKind, std::size_t> answers_to_hold;
  // Frames answered but not yet delivered, under the kind that parked them.
  std::map<RequestKind, std::deque<std::shared_ptr<Job>>> held_answers;
  std::vector<LoggedRequest> log;
  std::map<std::uint64_t, ClientId> clients;         // by session
  std::map<std::string, std::uint64_t> checkpoints;  // journal position by checkpoint id
  std::size_t crc_mismatches = 0;
  // Listener numbers start at 1, so every served session has a nonzero listener in its upper bits.
  std::uint64_t next_listener = 1;
  std::uint64_t next_session = kFirstInProcessSession;

  // Takes the frame through its requests, as far as the gates let it.
  static void run(const std::shared_ptr<Core>& core, std::shared_ptr<Job> job) {
    // Held while answering, so requests of different frames never interleave in the model.
    std::unique_lock lock(core->mutex);
    while (job->next < job->requests.size()) {
      const RequestKind kind = job->kind(job->next);
      // A released job is admitted past one gate, and an unreadable message is never held; parking
      // moves the job out and returns, and release later calls run again to continue from next.
      if (!job->admitted && job->requests[job->next] && core->gated.contains(kind)) {
        core->held[kind].push_back(std::move(job));
        core->changed.notify_all();
        return;
      }
      // Admission covers only this request, so a later gated request in the same frame parks
      // again.
      job->admitted = false;
      job->answers.push_back(core->answer(*job, job->next));
      ++job->next;
    }
    // Wakes wait_for_requests for the log entries just added.
    core->changed.notify_all();
    // The first request whose kind has a pending answer hold parks the whole frame and uses one
    // count: after hold_answers for a kind with 2, the next two frames containing that kind stay
    // undelivered.
    for (std::size_t index = 0; index < job->requests.size(); ++index) {
      if (!job->requests[index]) continue;
      auto to_hold = core->answers_to_hold.find(job->kind(index));
      if (to_hold == core->answers_to_hold.end()) continue;
      if (--to_hold->second == 0) core->answers_to_hold.erase(to_hold);
      core->held_answers[job->kind(index)].push_back(std::move(job));
      return;
    }
    // The rewriter is copied so deliver runs without the lock, letting a responder or rewriter
    // call back into the server without deadlocking.
    const std::shared_ptr<const AnswerRewriter> rewrite = core->rewrite;
    lock.unlock();
    deliver(*job, rewrite.get());
  }

  // Sends the frame's answers, each through `rewrite` when there is one.
  static void deliver(Job& job, const AnswerRewriter* rewrite) {
    // The rewriter sees each answer with its kind and may change it in place before sending.
    if (rewrite != nullptr) {
      for (std::size_t index = 0; index < job.answers.size(); ++index) (*rewrite)(job.kind(index), job.answers[index]);
    }
    // All answers of the frame go out in one reply, in request order.
    job.respond(Reply::answer(std::move(job.answers)));
  }

  static void handle(const std::shared_ptr<Core>& core, std::uint64_t session, const Frame& frame,
                     bool handshake, Responder respond) {
    auto job = std::make_shared<Job>();
    job->session = session;
    job->handshake = handshake;
    job->respond = std::move(respond);
    for (const FrameMessage& message : frame.messages) {
      fp::RequestOperation request;
      // A message that fails to parse, or a handshake message without a mount request, is kept as
      // an empty slot and answered as an invalid request.
      if (request.ParseFromString(message.protobuf) && (!handshake || request.has_mountrequest())) {
        job->requests.emplace_back(std::move(request));
      } else {
        job->requests.emplace_back(std::nullopt);
      }
      // Attachments are copied per message, so the job can outlive the frame while parked.
      job->attachments.push_back(message.attachments);
    }
    run(core, std::move(job));
  }

  std::uint64_t open_session() {
    std::lock_guard lock(mutex);
    // Each call hands out a new in-process session.
    return next_session++;
  }

  ClientId client_of(std::uint64_t session) const {
    auto found = clients.find(session);
    // 0 until a mount on this session has named a client.
    return found == clients.end() ? 0 : found->second;
  }

  // ---- Under the lock ----

  FrameMessage answer(const Job& job, std::size_t index) {
    const std::vector<std::string>& attachments = job.attachments[index];
    Response response;
    std::vector<std::string> data;
    // Attachment sizes are logged even for unreadable messages.
    LoggedRequest entry{.session = job.session, .kind = job.kind(index)};
    for (const std::string& attachment : attachments) entry.attachment_sizes.push_back(attachment.size());
    // Unreadable messages get InvalidRequest and no operation id.
    if (!job.requests[index]) {
      response.set_status(fp::InvalidRequest);
      entry.status = fp::InvalidRequest;
      entry.text = "unreadable request";
    } else {
      const fp::RequestOperation& request = *job.requests[index];
      entry.operation = request;
      entry.caller = caller_of(request);
      entry.text = request.ShortDebugString();
      // The read form is noted for both read requests, so tests can tell which one a client sent.
      if (request.has_readinode()) entry.read_form = ReadForm::Ordinary;
      if (request.has_leaderlessreadinode()) entry.read_form = ReadForm::Leaderless;
      response.set_operation_id(request.operation_id());
      Status status = fp::Ok;
      auto fault = faults.find(entry.kind);
      // An injected fault wins over the model: the request is not applied at all, and its count
      // runs down until the fault is removed.
      if (fault != faults.end()) {
        status = fault->second.first;
        if (--fault->second.second == 0) faults.erase(fault);
      } else {
        status = apply(job.session, request, attachments, response, data);
      }
      // On failure the response is rebuilt so nothing apply set before failing goes out; only the
      // operation id and the status remain, and any read data is dropped.
      if (status != fp::Ok) {
        response = Response();
        response.set_operation_id(request.operation_id());
        response.set_status(status);
        data.clear();
      }
      entry.status = status;
    }
    entry.client = client_of(job.session);  // after a handshake: the client it made
    OSTREL_LOG_DEBUG(kTarget, "{} from client {}: {} -> {}", request_kind_name(entry.kind), entry.client,
                     entry.text, fp::ResponseStatus_Name(entry.status));
    // Without keep_log nothing is kept, so log readers and wait_for_requests see no entries.
    if (options.keep_log) log.push_back(std::move(entry));
    return response_message(response, std::move(data));
  }

  Status apply(std::uint64_t session, const fp::RequestOperation& request,
               const std::vector<std::string>& attachments, Response& response,
               std::vector<std::string>& data) {
    // 0 when the session has not mounted.
    const ClientId client = client_of(session);
    const std::optional<Caller> caller = caller_of(request);
    // Delegation checks are strict only when the option is set.
    const Actor actor{client, options.strict_delegations};
    switch (request.request_data_case()) {
      case fp::RequestOperation::REQUEST_DATA_NOT_SET:
        // A commit with no commands is rejected before any batch starts.
        if (request.commands().empty()) return fp::InvalidRequest;
        return commit(actor, request, attachments, response);
      case fp::RequestOperation::kMountRequest:
        return mount(session, request.mountrequest(), response);
      case fp::RequestOperation::kGetAttributes: {
        const Inode* inode = model.find(request.getattributes().inode_location().inode_id());
        if (inode == nullptr) return fp::FileNotFound;
        auto& answer = *response.mutable_getattributesresponse();
        *answer.mutable_attributes() = inode->attributes;
        // The nonce carries the inode's own journal position, not the model's.
        set_nonce(*answer.mutable_journal_nonce(), inode->journal);
        return fp::Ok;
      }
      case fp::RequestOperation::kLookupInode: {
        const InodeId parent = request.lookupinode().parent_location().inode_id();
        const std::string& name = request.lookupinode().name();
        // Lookup checks the caller, and its error status is returned as is.
        auto child = model.lookup(parent, name, caller);
        if (!child) return child.error();
        const Inode& inode = *model.find(*child);
        auto& answer = *response.mutable_lookupresponse();
        set_location(*answer.mutable_inode_location(), *child);
        *answer.mutable_attributes() = inode.attributes;
        // A successful lookup means the parent and the entry exist, so both finds are dereferenced
        // directly.
        answer.set_offset(model.find(parent)->entries.find(name)->second.offset);
        set_nonce(*answer.mutable_journal_nonce(), inode.journal);
        return fp::Ok;
      }
      case fp::RequestOperation::kReadDirectory:
        return read_directory(request.readdirectory(), caller, response);
      case fp::RequestOperation::kGetExtendedAttribute: {
        const auto& get = request.getextendedattribute();
        auto value = model.get_xattr(get.inode_location().inode_id(), get.name());
        if (!value) return value.error();
        response.mutable_extendedattribute()->set_name(get.name());
        response.mutable_extendedattribute()->set_value(std::move(*value));
        return fp::Ok;
      }
      case fp::RequestOperation::kListExtendedAttributes: {
        const Inode* inode = model.find(request.listextendedattributes().inode_location().inode_id());
        if (inode == nullptr) return fp::FileNotFound;
        auto& list = *response.mutable_listextendedattributesresponse();
        for (const auto& [name, value] : inode->xattrs) {
          auto& attribute = *list.add_attributes();
          attribute.set_name(name);
          attribute.set_value(value);
        }
        return fp::Ok;
      }
      case fp::RequestOperation::kReadInode:
      case fp::RequestOperation::kLeaderlessReadInode: {
        // Both read forms share one path; whichever field is set supplies the location, offset and
        // length.
        const bool leaderless = request.has_leaderlessreadinode();
        const fp::InodeLocation& location = leaderless ? request.leaderlessreadinode().inode_location()
                                                       : request.readinode().inode_location();
        const std::uint64_t offset =
            leaderless ? request.leaderlessreadinode().offset() : request.readinode().offset();
        const std::uint64_t length =
            leaderless ? request.leaderlessreadinode().length() : request.readinode().length();
        auto bytes = model.read(location.inode_id(), offset, length, caller);
        if (!bytes) return bytes.error();
        // The bytes travel as data beside the response, not inside the response message.
        data.push_back(std::move(*bytes));
        return fp::Ok;
      }
      case fp::RequestOperation::kReserveInodeIds: {
        const std::uint64_t count = request.reserveinodeids().count();
        // On success the start id and the requested count are echoed back.
        auto first = model.reserve(count);
        if (!first) return first.error();
        response.mutable_reserveinodeidsresponse()->set_start_inode_id(*first);
        response.mutable_reserveinodeidsresponse()->set_inode_id_count(count);
        return fp::Ok;
      }
      case fp::RequestOperation::kCheckoutInodeSubtree: {
        const auto& checkout = request.checkoutinodesubtree();
        // The force flag is passed through to the model.
        if (const Status status = model.checkout(client, checkout.inode_id(), checkout.force());
            status != fp::Ok) {
          return status;
        }
        response.mutable_checkoutinodesubtreeresponse()->set_inode_id(checkout.inode_id());
        return fp::Ok;
      }
      case fp::RequestOperation::kCheckinInodeSubtree: {
        const InodeId inode = request.checkininodesubtree().inode_id();
        if (const Status status = model.checkin(client, inode); status != fp::Ok) return status;
        response.mutable_checkininodesubtreeresponse()->set_inode_id(inode);
        return fp::Ok;
      }
      case fp::RequestOperation::kCheckinAllDelegations:
        response.mutable_checkinalldelegationsresponse()->set_count(model.checkin_all(client));
        return fp::Ok;
      case fp::RequestOperation::kListDelegations: {
        auto& list = *response.mutable_listdelegationsresponse();
        // Only this client's delegations are listed.
        for (const auto& [inode, holder] : model.delegations()) {
          if (holder == client) list.add_delegations()->set_inode_id(inode);
        }
        return fp::Ok;
      }
      case fp::RequestOperation::kCreateInode: {
        const auto& create = request.createinode();
        // Creation always uses a non-strict actor, whatever strict_delegations says.
        const Status status = model.create(Actor{client, false}, caller, create.parent_id(), create.name(),
                                           create.inode_id(), create.inode_type(), create.attributes());
        if (status != fp::Ok) return status;
        // With delegate_created_inodes the creator is granted the new inode and told so in the
        // response.
        if (options.delegate_created_inodes) {
          model.grant_delegation(client, create.inode_id());
          response.add_delegations_issued()->set_inode_id(create.inode_id());
        }
        // The nonce is the model's journal position after the create.
        set_nonce(*response.mutable_commitresponse()->mutable_journal_nonce(), model.journal());
        return fp::Ok;
      }
      case fp::RequestOperation::kSetImmutable:
        return model.set_immutable(client, request.setimmutable().inode_location().inode_id());
      case fp::RequestOperation::kSetMutable:
        // set_mutable reports no status, so this kind always succeeds.
        model.set_mutable(request.setmutable().inode_location().inode_id());
        return fp::Ok;
      case fp::RequestOperation::kListImmutableSubtrees: {
        auto& list = *response.mutable_listimmutablesubtreesresponse();
        for (InodeId inode : model.immutable_subtrees()) list.add_immutable_subtrees()->set_inode_id(inode);
        return fp::Ok;
      }
      case fp::RequestOperation::kPing:
        // Echoes the client's send time next to the server's receive time.
        response.mutable_pingresponse()->set_client_send_timestamp_ns(
            request.ping().client_send_timestamp_ns());
        response.mutable_pingresponse()->set_server_receive_timestamp_ns(now_ns());
        return fp::Ok;
      case fp::RequestOperation::kCreateCheckpoint: {
        // A retried request names the same checkpoint: it is taken once.
        auto [checkpoint, made] = checkpoints.try_emplace(request.createcheckpoint().checkpoint_id(), 0);
        // A new checkpoint stores the position advance_journal returns, and a repeat answers with
        // that stored position.
        if (made) checkpoint->second = model.advance_journal();
        set_nonce(*response.mutable_createcheckpointresponse()->mutable_journal_nonce(), checkpoint->second);
        return fp::Ok;
      }
      case fp::RequestOperation::kReportClientFailure:
        // Client failure reports are accepted and otherwise ignored.
        return fp::Ok;
      default:
        // Any kind without a case here is answered as invalid.
        return fp::InvalidRequest;
    }
  }

  Status mount(std::uint64_t session, const fp::MountRequest& mount, Response& response) {
    // The session is bound to the client before the override check, so overridden mounts still
    // bind it.
    clients[session] = mount.client_id();
    if (mount_override) {
      *response.mutable_mountresponse() = *mount_override;
      return fp::Ok;
    }
    auto& answer = *response.mutable_mountresponse();
    // Fresh mounts are told every immutable subtree.
    for (InodeId inode : model.immutable_subtrees()) answer.add_immutable_subtrees()->set_inode_id(inode);
    // When the model opens a directory for the client, the client is granted a delegation on it.
    if (const auto directory = model.open_client_directory(mount.client_id())) {
      model.grant_delegation(mount.client_id(), *directory);
      answer.set_client_directory_inode_id(*directory);
    }
    // The limit is sent only when one is set.
    if (options.max_concurrent_operations)
      answer.set_max_concurrent_operations(*options.max_concurrent_operations);
    return fp::Ok;
  }

  Status read_directory(const fp::ReadDirectory& read, const std::optional<Caller>& caller,
                        Response& response) {
    const InodeId directory = read.inode_location().inode_id();
    // A request without offset or verifier starts at 0 with verifier 0; page size and dot entries
    // come from the listing options.
    auto page = model.list(directory, read.has_offset() ? read.offset() : 0,
                           read.has_offset_verifier() ? read.offset_verifier() : 0, options.listing.page_size,
                           options.listing.dot_entries, caller);
    if (!page) return page.error();
    auto& answer = *response.mutable_readdirectoryresponse();
    for (const ListedEntry& listed : page->entries) {
      auto& entry = *answer.add_entries();
      entry.set_name(listed.name);
      set_location(*entry.mutable_inode_location(), listed.inode);
      entry.set_offset(listed.offset);
      // Attributes and nonces are added per entry only when entry_attributes is on.
      if (options.listing.entry_attributes) {
        const Inode& inode = *model.find(listed.inode);
        *entry.mutable_attributes() = inode.attributes;
        set_nonce(*entry.mutable_journal_nonce(), inode.journal);
      }
    }
    // is_truncated and next_offset are set together, from whether the page has a next offset.
    answer.set_is_truncated(page->next_offset.has_value());
    if (page->next_offset) answer.set_next_offset(*page->next_offset);
    answer.set_offset_verifier(page->verifier);
    return fp::Ok;
  }

  // A commit: the written data is checked first, then the commands are applied in order with the
  // attributes each sets, as one batch.
  Status commit(const Actor& actor, const fp::RequestOperation& request,
                const std::vector<std::string>& attachments, Response& response) {
    // The attachment for each command index; null for commands that carry no data.
    std::vector<const std::string*> data(static_cast<std::size_t>(request.commands_size()), nullptr);
    std::size_t next_attachment = 0;
    for (int index = 0; index < request.commands_size(); ++index) {
      const fp::UnconditionalCommand& command = request.commands(index);
      // Each write with nonzero data_len takes the next attachment in order and zero-length writes
      // take none: commands [write 4, link, write 0, write 2] with attachments of 4 and 2 bytes
      // fill data[0] and data[3].
      if (!command.has_writedata() || command.writedata().data_len() == 0) continue;
      const fp::WriteData& write = command.writedata();
      if (next_attachment == attachments.size()) return fp::InvalidRequest;
      const std::string& bytes = attachments[next_attachment++];
      if (bytes.size() != write.data_len()) return fp::InvalidRequest;
      // A CRC mismatch is counted and rejects the whole commit before anything is applied.
      if (write.has_crc64() && write.crc64() != crc64(bytes)) {
        ++crc_mismatches;
        return fp::CrcMismatch;
      }
      data[static_cast<std::size_t>(index)] = &bytes;
    }
    // Leftover attachments make the commit invalid.
    if (next_attachment != attachments.size()) return fp::InvalidRequest;

    // Validation runs first, so a bad attachment never opens a batch.
    model.begin_batch();
    Status status = fp::Ok;
    // Each command is applied, then its set_attributes, and the loop stops at the first failure.
    for (int index = 0; index < request.commands_size() && status == fp::Ok; ++index) {
      const fp::UnconditionalCommand& command = request.commands(index);
      status = apply_command(actor, command, data[static_cast<std::size_t>(index)]);
      for (const fp::SetAttributes& set : command.set_attributes()) {
        if (status != fp::Ok) break;
        status = model.set_attributes(actor, set.inode_location().inode_id(), set.attributes());
      }
    }
    // The batch is ended with its outcome either way; on success the position it returns becomes
    // the commit's nonce.
    const std::uint64_t position = model.end_batch(status == fp::Ok);
    if (status != fp::Ok) return status;
    set_nonce(*response.mutable_commitresponse()->mutable_journal_nonce(), position);
    return fp::Ok;
  }

  Status apply_command(const Actor& actor, const fp::UnconditionalCommand& command, const std::string* data) {
    switch (command.command_case()) {
      // A command with nothing set only carries its set_attributes.
      case fp::UnconditionalCommand::COMMAND_NOT_SET:
        return fp::Ok;
      case fp::UnconditionalCommand::kWriteData: {
        const fp::WriteData& write = command.writedata();
        // Writes without data get an empty view; new_file_size is passed only when present.
        return model.write(actor, write.inode_location().inode_id(), write.offset(), write.prepend_zeroes(),
                           data == nullptr ? std::string_view() : std::string_view(*data),
                           write.has_new_file_size() ? std::optional(write.new_file_size()) : std::nullopt);
      }
      case fp::UnconditionalCommand::kLinkInode: {
        const fp::LinkInode& link = command.linkinode();
        std::optional<fp::InodeType> create_type;
        if (link.is_create()) {
          // A create link must name the inode type.
          if (!link.has_inode_type()) return fp::InvalidRequest;
          create_type = link.inode_type();
        }
        return model.link(actor, link.parent_location().inode_id(), link.name(), link.target_inode_id(),
                          create_type);
      }
      case fp::UnconditionalCommand::kUnlinkInode: {
        const fp::UnlinkInode& unlink = command.unlinkinode();
        // The claims carry only the fields the request sets and leave the rest empty.
        UnlinkClaims claims;
        if (unlink.has_inode_location()) claims.inode = unlink.inode_location().inode_id();
        if (unlink.has_inode_type()) claims.inode_type = unlink.inode_type();
        if (unlink.has_is_last_link()) claims.is_last_link = unlink.is_last_link();
        return model.unlink(actor, unlink.parent_location().inode_id(), unlink.name(), claims);
      }
      case fp::UnconditionalCommand::kRenameInode: {
        const fp::RenameInode& rename = command.renameinode();
        RenameClaims claims;
        if (rename.has_child_location()) claims.child = rename.child_location().inode_id();
        if (rename.has_child_inode_type()) claims.child_type = rename.child_inode_type();
        if (rename.has_clobbered_location()) claims.clobbered = rename.clobbered_location().inode_id();
        if (rename.has_clobbered_inode_type()) claims.clobbered_type = rename.clobbered_inode_type();
        if (rename.has_clobbered_is_final_link())
          claims.clobbered_is_final_link = rename.clobbered_is_final_link();
        return model.rename(actor, rename.old_parent_location().inode_id(), rename.old_name(),
                            rename.new_parent_location().inode_id(), rename.new_name(), claims);
      }
      case fp::UnconditionalCommand::kSetExtendedAttribute: {
        const fp::SetExtendedAttribute& set = command.setextendedattribute();
        return model.set_xattr(actor, set.inode_location().inode_id(), set.attribute().name(),
                               set.attribute().value());
      }
      case fp::UnconditionalCommand::kRemoveExtendedAttribute: {
        const fp::RemoveExtendedAttribute& remove = command.removeextendedattribute();
        return model.remove_xattr(actor, remove.inode_location().inode_id(), remove.name());
      }
      default:
        return fp::InvalidRequest;
    }
  }
};

TestFileServer::TestFileServer(FileServerOptions options)
    : core_(std::make_shared<Core>(std::move(options))) {}

TestFileServer::~TestFileServer() = default;

std::uint64_t TestFileServer::open_session(Core& core) {
  return core.open_session();
}

void TestFileServer::handle(const std::shared_ptr<Core>& core, std::uint64_t session, const Frame& frame,
                            bool handshake, Responder respond) {
  Core::handle(core, session, frame, handshake, std::move(respond));
}

void TestFileServer::serve(TestDataServer& server) {
  // Each serve call gets a new listener number, so the same connection number on two data servers
  // maps to different sessions.
  std::uint64_t listener = 0;
  {
    std::lock_guard lock(core_->mutex);
    listener = core_->next_listener++;
  }
  // Builds one handler per flag; both share core and listener, so a connection's handshake and its
  // later frames land in the same session.
  auto handler = [core = core_, listener](bool handshake) {
    return [core, listener, handshake](const DataRequest& request, Responder respond) {
      Core::handle(core, (listener << kListenerShift) | request.connection, request.frame, handshake,
                   std::move(respond));
    };
  };
  server.set_async_handler(handler(false));
  server.set_async_handshake_handler(handler(true));
}

// Blocks until the frame is delivered; when a kind in it is held, that happens only after another
// thread releases it.
Reply TestFileServer::answer(const DataRequest& request) {
  std::promise<Reply> reply;
  auto answered = reply.get_future();
  // The connection number itself is the session here.
  Core::handle(core_, request.connection, request.frame, false,
               [&reply](Reply made) { reply.set_value(std::move(made)); });
  return answered.get();
}

Reply TestFileServer::answer_handshake(const DataRequest& request) {
  std::promise<Reply> reply;
  auto answered = reply.get_future();
  Core::handle(core_, request.connection, request.frame, true,
               [&reply](Reply made) { reply.set_value(std::move(made)); });
  return answered.get();
}

// Returns a copy taken under the lock.
DiskModel TestFileServer::snapshot() const {
  std::lock_guard lock(core_->mutex);
  return core_->model;
}

// change runs under the server's mutex, so it must not call back into this server.
void TestFileServer::edit(const std::function<void(DiskModel&)>& change) {
  std::lock_guard lock(core_->mutex);
  change(core_->model);
}

std::vector<std::string> TestFileServer::check_consistency() const {
  std::lock_guard lock(core_->mutex);
  return core_->model.check_consistency();
}

void TestFileServer::add_file(std::uint64_t parent, const std::string& name, std::uint64_t inode,
                              std::string data) {
  edit([&](DiskModel& model) { model.add_file(parent, name, std::move(data), inode); });
}

void TestFileServer::add_directory(std::uint64_t parent, const std::string& name, std::uint64_t inode) {
  edit([&](DiskModel& model) { model.add_directory(parent, name, inode); });
}

void TestFileServer::set_xattr(std::uint64_t inode, const std::string& name, std::string value) {
  edit([&](DiskModel& model) { model.add_xattr(inode, name, std::move(value)); });
}

// A page size of 0 is raised to 1.
void TestFileServer::set_listing_options(ListingOptions options) {
  std::lock_guard lock(core_->mutex);
  options.page_size = std::max<std::size_t>(options.page_size, 1);
  core_->options.listing = options;
}

void TestFileServer::set_page_size(std::size_t entries) {
  std::lock_guard lock(core_->mutex);
  core_->options.listing.page_size = std::max<std::size_t>(entries, 1);
}

void TestFileServer::set_strict_delegations(bool strict) {
  std::lock_guard lock(core_->mutex);
  core_->options.strict_delegations = strict;
}

void TestFileServer::set_max_concurrent_operations(std::optional<std::uint32_t> operations) {
  std::lock_guard lock(core_->mutex);
  core_->options.max_concurrent_operations = operations;
}

void TestFileServer::set_delegate_created_inodes(bool delegate) {
  std::lock_guard lock(core_->mutex);
  core_->options.delegate_created_inodes = delegate;
}

void TestFileServer::rewrite_answers(AnswerRewriter rewrite) {
  std::lock_guard lock(core_->mutex);
  // An empty function clears the rewriter.
  core_->rewrite = rewrite ? std::make_shared<const AnswerRewriter>(std::move(rewrite)) : nullptr;
}

void TestFileServer::set_mount_response(fp::MountResponse response) {
  std::lock_guard lock(core_->mutex);
  core_->mount_override = std::move(response);
}

void TestFileServer::fail_next(RequestKind kind, Status status, std::size_t count) {
  std::lock_guard lock(core_->mutex);
  // A count of 0 clears the fault for that kind; any other count replaces an earlier fault.
  if (count == 0) {
    core_->faults.erase(kind);
  } else {
    core_->faults[kind] = {status, count};
  }
}

void TestFileServer::hold(RequestKind kind) {
  std::lock_guard lock(core_->mutex);
  // The gate applies to requests whose turn comes after this; ones already answered are not
  // affected.
  core_->gated.insert(kind);
}

std::size_t TestFileServer::held(RequestKind kind) const {
  std::lock_guard lock(core_->mutex);
  auto found = core_->held.find(kind);
  return found == core_->held.end() ? 0 : found->second.size();
}

bool TestFileServer::wait_for_held(RequestKind kind, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(core_->mutex);
  // Returns false if fewer than count are parked when the timeout ends.
  return core_->changed.wait_for(lock, timeout, [&] {
    auto found = core_->held.find(kind);
    return found != core_->held.end() && found->second.size() >= count;
  });
}

std::size_t TestFileServer::release(RequestKind kind, std::size_t count) {
  std::vector<std::shared_ptr<Job>> released;
  {
    std::lock_guard lock(core_->mutex);
    auto& queue = core_->held[kind];
    // Jobs are released oldest first and each is admitted past one gate.
    while (!queue.empty() && released.size() < count) {
      released.push_back(std::move(queue.front()));
      queue.pop_front();
      released.back()->admitted = true;
    }
  }
  // run takes the lock itself, so it is called after the lock is dropped; a released job may park
  // again at a later gated request or be delivered from this thread.
  for (auto& job : released) Core::run(core_, std::move(job));
  return released.size();
}

void TestFileServer::open(RequestKind kind) {
  {
    std::lock_guard lock(core_->mutex);
    // The gate is removed first, so the released jobs do not park again at this kind.
    core_->gated.erase(kind);
  }
  // The largest count releases every parked job of the kind.
  release(kind, ~std::size_t{0});
}

void TestFileServer::hold_answers(RequestKind kind, std::size_t count) {
  std::lock_guard lock(core_->mutex);
  // Counts add up, and 0 is ignored.
  if (count > 0) core_->answers_to_hold[kind] += count;
}

std::size_t TestFileServer::release_answers(RequestKind kind, std::size_t count) {
  std::vector<std::shared_ptr<Job>> released;
  std::shared_ptr<const AnswerRewriter> rewrite;
  {
    std::lock_guard lock(core_->mutex);
    auto& queue = core_->held_answers[kind];
    while (!queue.empty() && released.size() < count) {
      released.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    // The rewriter current at delivery is used, not the one set when the frame was answered.
    rewrite = core_->rewrite;
  }
  // Delivered without the lock, in the order they were held.
  for (auto& job : released) Core::deliver(*job, rewrite.get());
  return released.size();
}

std::vector<LoggedRequest> TestFileServer::log() const {
  std::lock_guard lock(core_->mutex);
  return core_->log;
}

std::vector<LoggedRequest> TestFileServer::log(RequestKind kind) const {
  std::lock_guard lock(core_->mutex);
  std::vector<LoggedRequest> out;
  for (const LoggedRequest& entry : core_->log) {
    if (entry.kind == kind) out.push_back(entry);
  }
  return out;
}

bool TestFileServer::wait_for_requests(RequestKind kind, std::size_t count,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(core_->mutex);
  // Counts logged entries of the kind, so only requests already answered are seen.
  return core_->changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::count_if(core_->log.begin(), core_->log.end(),
                             [kind](const LoggedRequest& entry) { return entry.kind == kind; })) >= count;
  });
}

std::vector<fp::RequestOperation> TestFileServer::operations() const {
  std::lock_guard lock(core_->mutex);
  std::vector<fp::RequestOperation> out;
  for (const LoggedRequest& entry : core_->log) {
    // Mounts and unreadable handshake messages are left out; unreadable messages elsewhere appear
    // as empty operations.
    if (entry.kind != kMount) out.push_back(entry.operation);
  }
  return out;
}

std::vector<fp::MountRequest> TestFileServer::mount_requests() const {
  std::lock_guard lock(core_->mutex);
  std::vector<fp::MountRequest> out;
  for (const LoggedRequest& entry : core_->log) {
    // An unreadable handshake message gives a default MountRequest.
    if (entry.kind == kMount) out.push_back(entry.operation.mountrequest());
  }
  return out;
}

std::size_t TestFileServer::crc_mismatches() const {
  std::lock_guard lock(core_->mutex);
  return core_->crc_mismatches;
}

std::uint64_t TestFileServer::journal_nonce() const {
  std::lock_guard lock(core_->mutex);
  return core_->model.journal();
}

std::optional<std::string> TestFileServer::file_data(std::uint64_t inode) const {
  std::lock_guard lock(core_->mutex);
  const Inode* found = core_->model.find(inode);
  if (found == nullptr) return std::nullopt;
  // Reads the whole file, with unstored ranges as zeros.
  return found->data.read(0, found->data.size());
}

std::optional<fp::InodeAttributes> TestFileServer::attributes(std::uint64_t inode) const {
  std::lock_guard lock(core_->mutex);
  const Inode* found = core_->model.find(inode);
  if (found == nullptr) return std::nullopt;
  return found->attributes;
}

std::map<InodeId, ClientId> TestFileServer::delegations() const {
  std::lock_guard lock(core_->mutex);
  return core_->model.delegations();
}

}  // namespace ostrel_test_support
