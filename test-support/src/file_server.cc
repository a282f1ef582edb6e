#include "ostrel_test_support/file_server.h"

#include <algorithm>
#include <chrono>
#include <span>

#include "sollan_common/crc.h"

namespace ostrel_test_support {

namespace fp = file_protocol;
using Response = fp::ResponseOperation;

namespace {

void set_location(fp::InodeLocation& location, std::uint64_t inode) {
  location.set_inode_id(inode);
  location.set_inode_location(0);
}

std::uint64_t crc_of(const std::string& bytes) {
  return sollan_common::crc::crc64_ecma_refl_with_init(
      0, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

TestFileServer::TestFileServer() {
  Inode& root = make(kRoot, fp::Directory);
  root.attributes.set_nlink(2);
  root.attributes.set_mode(0755);
}

void TestFileServer::serve(TestDataServer& server) {
  server.set_handler([this](const DataRequest& request) { return answer(request); });
  server.set_handshake_handler([this](const DataRequest& request) { return answer_handshake(request); });
}

Reply TestFileServer::answer_handshake(const DataRequest& request) {
  std::lock_guard lock(mutex_);
  const fp::RequestOperation operation = request.operation(0);
  mount_requests_.push_back(operation.mountrequest());
  Response response;
  if (mount_response_) *response.mutable_mountresponse() = *mount_response_;
  return Reply::answer(response);
}

Reply TestFileServer::answer(const DataRequest& request) {
  std::lock_guard lock(mutex_);
  Reply reply;
  for (std::size_t index = 0; index < request.frame.messages.size(); ++index) {
    const fp::RequestOperation operation = request.operation(index);
    operations_.push_back(operation);
    std::vector<std::string> attachments;
    Response response;
    auto fault = faults_.find(operation.request_data_case());
    if (fault != faults_.end()) {
      response.set_operation_id(operation.operation_id());
      response.set_status(fault->second.first);
      if (--fault->second.second == 0) faults_.erase(fault);
    } else {
      response = apply(operation, request.frame.messages[index].attachments, attachments);
    }
    reply.messages.push_back(response_message(response, std::move(attachments)));
  }
  return reply;
}

TestFileServer::Inode* TestFileServer::find(std::uint64_t inode) {
  auto found = inodes_.find(inode);
  return found == inodes_.end() ? nullptr : &found->second;
}

TestFileServer::Inode& TestFileServer::make(std::uint64_t inode, fp::InodeType type) {
  Inode& made = inodes_[inode];
  made.attributes.set_inode_id(inode);
  made.attributes.set_inode_type(type);
  made.attributes.set_nlink(type == fp::Directory ? 2 : 1);
  made.attributes.set_mode(type == fp::Directory ? 0755 : 0644);
  if (type == fp::Directory) made.attributes.set_size(4096);
  return made;
}

void TestFileServer::link(std::uint64_t parent, const std::string& name, std::uint64_t child) {
  inodes_.at(parent).entries[name] = child;
  auto* backpointer = inodes_.at(child).attributes.add_backpointers();
  backpointer->set_name(name);
  backpointer->set_parent_id(parent);
}

void TestFileServer::fill_nonce(fp::JournalNonce& nonce) const {
  nonce.set_epoch(kEpoch);
  nonce.set_nonce(nonce_);
}

std::uint64_t TestFileServer::advance() {
  return ++nonce_;
}

void TestFileServer::add_file(std::uint64_t parent, const std::string& name, std::uint64_t inode,
                              std::string data) {
  std::lock_guard lock(mutex_);
  Inode& file = make(inode, fp::File);
  file.attributes.set_size(data.size());
  file.data = std::move(data);
  link(parent, name, inode);
}

void TestFileServer::add_directory(std::uint64_t parent, const std::string& name, std::uint64_t inode) {
  std::lock_guard lock(mutex_);
  make(inode, fp::Directory);
  link(parent, name, inode);
}

void TestFileServer::set_xattr(std::uint64_t inode, const std::string& name, std::string value) {
  std::lock_guard lock(mutex_);
  inodes_.at(inode).xattrs[name] = std::move(value);
}

void TestFileServer::set_mount_response(fp::MountResponse response) {
  std::lock_guard lock(mutex_);
  mount_response_ = std::move(response);
}

void TestFileServer::set_page_size(std::size_t entries) {
  std::lock_guard lock(mutex_);
  page_size_ = std::max<std::size_t>(entries, 1);
}

void TestFileServer::fail_next(RequestKind kind, fp::ResponseStatus status, std::size_t count) {
  std::lock_guard lock(mutex_);
  if (count == 0) return;
  faults_[kind] = {status, count};
}

Response TestFileServer::apply(const fp::RequestOperation& request,
                               const std::vector<std::string>& attachments, std::vector<std::string>& out) {
  Response response;
  response.set_operation_id(request.operation_id());
  auto fail = [&](fp::ResponseStatus status) {
    response.set_status(status);
    return response;
  };
  switch (request.request_data_case()) {
    case fp::RequestOperation::REQUEST_DATA_NOT_SET: {
      if (request.commands().empty()) return fail(fp::InvalidRequest);
      const fp::ResponseStatus status = commit(request, attachments);
      if (status != fp::Ok) return fail(status);
      fill_nonce(*response.mutable_commitresponse()->mutable_journal_nonce());
      return response;
    }
    case fp::RequestOperation::kGetAttributes: {
      const Inode* inode = find(request.getattributes().inode_location().inode_id());
      if (inode == nullptr) return fail(fp::FileNotFound);
      auto& answer = *response.mutable_getattributesresponse();
      *answer.mutable_attributes() = inode->attributes;
      fill_nonce(*answer.mutable_journal_nonce());
      return response;
    }
    case fp::RequestOperation::kLookupInode: {
      const auto& lookup = request.lookupinode();
      const Inode* parent = find(lookup.parent_location().inode_id());
      if (parent == nullptr) return fail(fp::FileNotFound);
      if (parent->attributes.inode_type() != fp::Directory) return fail(fp::NotDirectory);
      auto entry = parent->entries.find(lookup.name());
      if (entry == parent->entries.end()) return fail(fp::NoEntry);
      auto& answer = *response.mutable_lookupresponse();
      set_location(*answer.mutable_inode_location(), entry->second);
      *answer.mutable_attributes() = inodes_.at(entry->second).attributes;
      answer.set_offset(static_cast<std::uint64_t>(std::distance(parent->entries.begin(), entry)) + 1);
      fill_nonce(*answer.mutable_journal_nonce());
      return response;
    }
    case fp::RequestOperation::kReadDirectory: {
      const auto& read = request.readdirectory();
      const Inode* directory = find(read.inode_location().inode_id());
      if (directory == nullptr) return fail(fp::FileNotFound);
      if (directory->attributes.inode_type() != fp::Directory) return fail(fp::NotDirectory);
      // Positions count entries in name order; the verifier names the journal position of the listing.
      if (read.has_offset_verifier() && read.offset_verifier() != 0 && read.offset_verifier() != nonce_) {
        return fail(fp::DirectoryModified);
      }
      auto& page = *response.mutable_readdirectoryresponse();
      const std::uint64_t start = read.has_offset() ? read.offset() : 0;
      std::uint64_t position = 0;
      for (const auto& [name, child] : directory->entries) {
        ++position;
        if (position <= start) continue;
        if (static_cast<std::size_t>(page.entries_size()) == page_size_) {
          page.set_is_truncated(true);
          page.set_next_offset(position - 1);
          break;
        }
        auto& entry = *page.add_entries();
        entry.set_name(name);
        set_location(*entry.mutable_inode_location(), child);
        *entry.mutable_attributes() = inodes_.at(child).attributes;
        entry.set_offset(position);
        fill_nonce(*entry.mutable_journal_nonce());
      }
      page.set_offset_verifier(nonce_);
      return response;
    }
    case fp::RequestOperation::kGetExtendedAttribute: {
      const Inode* inode = find(request.getextendedattribute().inode_location().inode_id());
      if (inode == nullptr) return fail(fp::FileNotFound);
      auto found = inode->xattrs.find(request.getextendedattribute().name());
      if (found == inode->xattrs.end()) return fail(fp::NoSuchXattr);
      response.mutable_extendedattribute()->set_name(found->first);
      response.mutable_extendedattribute()->set_value(found->second);
      return response;
    }
    case fp::RequestOperation::kListExtendedAttributes: {
      const Inode* inode = find(request.listextendedattributes().inode_location().inode_id());
      if (inode == nullptr) return fail(fp::FileNotFound);
      auto& list = *response.mutable_listextendedattributesresponse();
      for (const auto& [name, value] : inode->xattrs) {
        auto& attribute = *list.add_attributes();
        attribute.set_name(name);
        attribute.set_value(value);
      }
      return response;
    }
    case fp::RequestOperation::kReadInode:
    case fp::RequestOperation::kLeaderlessReadInode: {
      const bool leaderless = request.has_leaderlessreadinode();
      const auto& location =
          leaderless ? request.leaderlessreadinode().inode_location() : request.readinode().inode_location();
      const std::uint64_t offset =
          leaderless ? request.leaderlessreadinode().offset() : request.readinode().offset();
      const std::uint64_t length =
          leaderless ? request.leaderlessreadinode().length() : request.readinode().length();
      const Inode* inode = find(location.inode_id());
      if (inode == nullptr) return fail(fp::FileNotFound);
      if (inode->attributes.inode_type() == fp::Directory) return fail(fp::IsDirectory);
      out.push_back(offset >= inode->data.size() ? std::string() : inode->data.substr(offset, length));
      return response;
    }
    case fp::RequestOperation::kReserveInodeIds: {
      auto& reserved = *response.mutable_reserveinodeidsresponse();
      reserved.set_start_inode_id(next_reserved_);
      reserved.set_inode_id_count(request.reserveinodeids().count());
      next_reserved_ += request.reserveinodeids().count();
      return response;
    }
    case fp::RequestOperation::kCheckoutInodeSubtree: {
      const std::uint64_t inode = request.checkoutinodesubtree().inode_id();
      if (find(inode) == nullptr) return fail(fp::FileNotFound);
      if (delegations_.contains(inode) && !request.checkoutinodesubtree().force()) {
        return fail(fp::InodeDelegationUnavailable);
      }
      delegations_.insert(inode);
      response.mutable_checkoutinodesubtreeresponse()->set_inode_id(inode);
      return response;
    }
    case fp::RequestOperation::kCheckinInodeSubtree: {
      const std::uint64_t inode = request.checkininodesubtree().inode_id();
      delegations_.erase(inode);
      response.mutable_checkininodesubtreeresponse()->set_inode_id(inode);
      return response;
    }
    case fp::RequestOperation::kCheckinAllDelegations:
      response.mutable_checkinalldelegationsresponse()->set_count(
          static_cast<std::uint32_t>(delegations_.size()));
      delegations_.clear();
      return response;
    case fp::RequestOperation::kCreateInode: {
      const auto& create = request.createinode();
      Inode* parent = find(create.parent_id());
      if (parent == nullptr) return fail(fp::FileNotFound);
      if (parent->attributes.inode_type() != fp::Directory) return fail(fp::NotDirectory);
      if (parent->entries.contains(create.name())) return fail(fp::FileExists);
      Inode& made = make(create.inode_id(), create.inode_type());
      made.attributes = create.attributes();
      made.attributes.set_inode_id(create.inode_id());
      made.attributes.clear_backpointers();
      link(create.parent_id(), create.name(), create.inode_id());
      advance();
      fill_nonce(*response.mutable_commitresponse()->mutable_journal_nonce());
      return response;
    }
    case fp::RequestOperation::kSetImmutable:
      immutable_.insert(request.setimmutable().inode_location().inode_id());
      return response;
    case fp::RequestOperation::kSetMutable:
      immutable_.erase(request.setmutable().inode_location().inode_id());
      return response;
    case fp::RequestOperation::kListImmutableSubtrees:
      for (std::uint64_t inode : immutable_) {
        response.mutable_listimmutablesubtreesresponse()->add_immutable_subtrees()->set_inode_id(inode);
      }
      return response;
    case fp::RequestOperation::kPing:
      response.mutable_pingresponse()->set_client_send_timestamp_ns(
          request.ping().client_send_timestamp_ns());
      response.mutable_pingresponse()->set_server_receive_timestamp_ns(now_ns());
      return response;
    case fp::RequestOperation::kCreateCheckpoint:
      advance();
      fill_nonce(*response.mutable_createcheckpointresponse()->mutable_journal_nonce());
      return response;
    case fp::RequestOperation::kReportClientFailure:
      return response;
    default:
      return fail(fp::InvalidRequest);
  }
}

fp::ResponseStatus TestFileServer::commit(const fp::RequestOperation& request,
                                          const std::vector<std::string>& attachments) {
  // Checked as a whole before anything is applied: a refused commit changes nothing.
  std::size_t next_attachment = 0;
  for (const fp::UnconditionalCommand& command : request.commands()) {
    if (!command.has_writedata() || command.writedata().data_len() == 0) continue;
    if (next_attachment == attachments.size()) return fp::InvalidRequest;
    const std::string& data = attachments[next_attachment++];
    if (command.writedata().has_crc64() && command.writedata().crc64() != crc_of(data)) {
      ++crc_mismatches_;
      return fp::CrcMismatch;
    }
  }
  next_attachment = 0;
  for (const fp::UnconditionalCommand& command : request.commands()) {
    switch (command.command_case()) {
      case fp::UnconditionalCommand::kWriteData: {
        const auto& write = command.writedata();
        Inode* file = find(write.inode_location().inode_id());
        if (file == nullptr) file = &make(write.inode_location().inode_id(), fp::File);
        const std::uint64_t zeroes = std::min(write.prepend_zeroes(), write.offset());
        std::string data = write.data_len() == 0 ? std::string() : attachments[next_attachment++];
        const std::uint64_t end = write.offset() + data.size();
        if (file->data.size() < end) file->data.resize(end, '\0');
        std::fill_n(file->data.begin() + static_cast<std::ptrdiff_t>(write.offset() - zeroes), zeroes, '\0');
        std::copy(data.begin(), data.end(), file->data.begin() + static_cast<std::ptrdiff_t>(write.offset()));
        if (write.has_new_file_size()) file->data.resize(write.new_file_size(), '\0');
        file->attributes.set_size(file->data.size());
        break;
      }
      case fp::UnconditionalCommand::kLinkInode: {
        const auto& link_command = command.linkinode();
        if (find(link_command.target_inode_id()) == nullptr) {
          make(link_command.target_inode_id(),
               link_command.has_inode_type() ? link_command.inode_type() : fp::File);
        }
        link(link_command.parent_location().inode_id(), link_command.name(), link_command.target_inode_id());
        break;
      }
      case fp::UnconditionalCommand::kUnlinkInode: {
        const auto& unlink = command.unlinkinode();
        if (Inode* parent = find(unlink.parent_location().inode_id())) parent->entries.erase(unlink.name());
        break;
      }
      case fp::UnconditionalCommand::kRenameInode: {
        const auto& rename = command.renameinode();
        Inode* from = find(rename.old_parent_location().inode_id());
        Inode* to = find(rename.new_parent_location().inode_id());
        if (from == nullptr || to == nullptr) break;
        from->entries.erase(rename.old_name());
        to->entries[rename.new_name()] = rename.child_location().inode_id();
        break;
      }
      case fp::UnconditionalCommand::kSetExtendedAttribute: {
        const auto& set = command.setextendedattribute();
        if (Inode* inode = find(set.inode_location().inode_id()))
          inode->xattrs[set.attribute().name()] = set.attribute().value();
        break;
      }
      case fp::UnconditionalCommand::kRemoveExtendedAttribute: {
        const auto& remove = command.removeextendedattribute();
        if (Inode* inode = find(remove.inode_location().inode_id())) inode->xattrs.erase(remove.name());
        break;
      }
      default:
        break;
    }
    for (const fp::SetAttributes& set : command.set_attributes()) {
      const std::uint64_t id = set.inode_location().inode_id();
      Inode* inode = find(id);
      if (inode == nullptr) inode = &make(id, set.attributes().inode_type());
      inode->attributes = set.attributes();
      inode->attributes.set_inode_id(id);
      if (inode->attributes.inode_type() != fp::Directory) inode->data.resize(inode->attributes.size(), '\0');
    }
  }
  advance();
  return fp::Ok;
}

std::optional<std::string> TestFileServer::file_data(std::uint64_t inode) const {
  std::lock_guard lock(mutex_);
  auto found = inodes_.find(inode);
  if (found == inodes_.end()) return std::nullopt;
  return found->second.data;
}

std::optional<fp::InodeAttributes> TestFileServer::attributes(std::uint64_t inode) const {
  std::lock_guard lock(mutex_);
  auto found = inodes_.find(inode);
  if (found == inodes_.end()) return std::nullopt;
  return found->second.attributes;
}

std::vector<fp::MountRequest> TestFileServer::mount_requests() const {
  std::lock_guard lock(mutex_);
  return mount_requests_;
}

std::vector<fp::RequestOperation> TestFileServer::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

std::set<std::uint64_t> TestFileServer::delegations() const {
  std::lock_guard lock(mutex_);
  return delegations_;
}

std::uint64_t TestFileServer::journal_nonce() const {
  std::lock_guard lock(mutex_);
  return nonce_;
}

std::size_t TestFileServer::crc_mismatches() const {
  std::lock_guard lock(mutex_);
  return crc_mismatches_;
}

}  // namespace ostrel_test_support
