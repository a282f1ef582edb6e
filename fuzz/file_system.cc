// The file-system layer against a hostile server: the file-system object's operations (getattr, lookup,
// listing, read, write and sync, create, unlink, rename, open and release) run one at a time against the
// in-memory file server, whose every answer, the handshake's too, the input may change on its way to the
// client: a status of its own (out of range too), another kind of answer, numbers (ids, sizes, offsets,
// counts, nonces one below or above), names and cursors of its own, fields left out or repeated, bytes that
// are no message, attachments dropped, cut, grown or added.
//
// Input: two bytes give the length of the script of operations at the front; the rest says, answer by
// answer, whether and how it is changed. Once the rest has run out the server answers soundly again, so a
// retry that the client makes without limit after a bad answer ends with the input, and the pool's pause
// before it asks again for a reservation is virtual.
// Properties: no operation and no task panics (the client refuses a bad answer with an error), every
// operation ends within 20 s, a read gives no more bytes than asked, and the sanitizers find nothing.

#include "ostrel_client/operations/file_system.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "ostrel_client/cache/cache_builder.h"
#include "ostrel_client/cache/cache_hints.h"
#include "ostrel_client/delegation/manager.h"
#include "ostrel_client/filesystem_status.h"
#include "ostrel_client/leaderless.h"
#include "ostrel_client/transaction/scheduler.h"
#include "ostrel_test_support/file_server.h"
#include "ostrel_test_support/in_process_service.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"
#include "sollan_common/proto/file_protocol.h"
#include "sollan_common/runtime.h"

namespace {

namespace pb = google::protobuf;
namespace fp = file_protocol;
using namespace std::chrono_literals;
using ostrel_client::operations::OstrelFileSystem;
using ostrel_client::transaction::SyncScope;
using ostrel_fuzz::check;
using ostrel_fuzz::fail;
using ostrel_fuzz::Input;
using sollan_common::types::DirectoryEntryName;
using sollan_common::types::InodeIdV1;
using sollan_common::types::UnixUserV1;

constexpr auto kOperationLimit = 20s;
constexpr std::size_t kMostOperations = 24;
constexpr sollan_common::types::FileSystemId kDisk{0x1234};
constexpr ostrel_test_support::ClientId kThisClient = 1;

// The seeded tree: /d (no delegation: creates go to the server) and /w (delegated to this client: changes
// stay local until a sync), each with a file, a directory and, under /w, a symbolic link.
constexpr std::uint64_t kShared = 20;
constexpr std::uint64_t kDelegated = 21;
constexpr std::uint64_t kSeeded[] = {1, kShared, kDelegated, 30, 31, 32, 33, 34};
constexpr std::string_view kNames[] = {"d", "w", "f", "g", "sub", "l", "e", "x"};

// Lines of interest among everything logged, which is formatted (hostile values too) and then dropped.
class WatchingSink final : public sollan_common::log::Sink {
 public:
  void write(const sollan_common::log::Record& record) override {
    std::size_t sum = 0;
    for (const char c : record.message) sum += static_cast<unsigned char>(c);
    touched_ += sum;
    if (record.level == sollan_common::log::Level::Error &&
        record.message.find(" panicked: ") != std::string_view::npos) {
      std::lock_guard lock(mutex_);
      if (!panic_) panic_ = std::string(record.message);
    }
    if (record.message.ends_with("sync manager channel closed")) manager_ended_.store(true);
  }

  void reset() {
    std::lock_guard lock(mutex_);
    panic_.reset();
    manager_ended_.store(false);
  }
  std::optional<std::string> panic() const {
    std::lock_guard lock(mutex_);
    return panic_;
  }
  bool manager_ended() const { return manager_ended_.load(); }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> panic_;
  std::atomic<bool> manager_ended_{false};
  std::atomic<std::size_t> touched_{0};
};

WatchingSink& sink() {
  static const std::shared_ptr<WatchingSink> installed = [] {
    auto made = std::make_shared<WatchingSink>();
    sollan_common::log::install(made, sollan_common::log::Filter::parse("trace"));
    return made;
  }();
  return *installed;
}

// ---- The hostile server: changes to one answer, taken from the input.

std::uint64_t hostile_number(std::uint64_t old, Input& input) {
  switch (input.byte() % 8) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return old - 1;
    case 3:
      return old + 1;
    case 4:
      return ~std::uint64_t{0};
    case 5:
      return old + input.u16();
    case 6:
      return std::uint64_t{1} << (input.byte() % 64);
    default: {
      std::uint64_t value = 0;
      for (int i = 0; i < 8; ++i) value = (value << 8) | input.byte();
      return value;
    }
  }
}

struct FieldAt {
  pb::Message* message;
  const pb::FieldDescriptor* field;
  int index;  // of a repeated field's element; -1 for a singular field
};

void collect_fields(pb::Message& message, std::vector<FieldAt>& out, int depth) {
  const pb::Reflection& reflection = *message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  reflection.ListFields(message, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    const bool nested = field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && depth < 6;
    if (!field->is_repeated()) {
      out.push_back({&message, field, -1});
      if (nested) collect_fields(*reflection.MutableMessage(&message, field), out, depth + 1);
      continue;
    }
    for (int i = 0; i < reflection.FieldSize(message, field); ++i) {
      out.push_back({&message, field, i});
      if (nested) collect_fields(*reflection.MutableRepeatedMessage(&message, field, i), out, depth + 1);
    }
  }
}

void set_scalar(const FieldAt& at, Input& input) {
  pb::Message& message = *at.message;
  const pb::Reflection& reflection = *message.GetReflection();
  const pb::FieldDescriptor* field = at.field;
  const bool repeated = at.index >= 0;
  switch (field->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_UINT64: {
      const auto old = repeated ? reflection.GetRepeatedUInt64(message, field, at.index)
                                : reflection.GetUInt64(message, field);
      const auto value = hostile_number(old, input);
      repeated ? reflection.SetRepeatedUInt64(&message, field, at.index, value)
               : reflection.SetUInt64(&message, field, value);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_INT64: {
      const auto old = repeated ? reflection.GetRepeatedInt64(message, field, at.index)
                                : reflection.GetInt64(message, field);
      const auto value = static_cast<std::int64_t>(hostile_number(static_cast<std::uint64_t>(old), input));
      repeated ? reflection.SetRepeatedInt64(&message, field, at.index, value)
               : reflection.SetInt64(&message, field, value);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_UINT32: {
      const auto old = repeated ? reflection.GetRepeatedUInt32(message, field, at.index)
                                : reflection.GetUInt32(message, field);
      const auto value = static_cast<std::uint32_t>(hostile_number(old, input));
      repeated ? reflection.SetRepeatedUInt32(&message, field, at.index, value)
               : reflection.SetUInt32(&message, field, value);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_INT32:
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      // Enumerations of the file protocol are open: any number, statuses out of range among them.
      const bool is_enum = field->cpp_type() == pb::FieldDescriptor::CPPTYPE_ENUM;
      const std::int32_t old = is_enum ? (repeated ? reflection.GetRepeatedEnumValue(message, field, at.index)
                                                   : reflection.GetEnumValue(message, field))
                                       : (repeated ? reflection.GetRepeatedInt32(message, field, at.index)
                                                   : reflection.GetInt32(message, field));
      const auto value = static_cast<std::int32_t>(hostile_number(static_cast<std::uint32_t>(old), input));
      if (is_enum) {
        repeated ? reflection.SetRepeatedEnumValue(&message, field, at.index, value)
                 : reflection.SetEnumValue(&message, field, value);
      } else {
        repeated ? reflection.SetRepeatedInt32(&message, field, at.index, value)
                 : reflection.SetInt32(&message, field, value);
      }
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL: {
      const bool old = repeated ? reflection.GetRepeatedBool(message, field, at.index)
                                : reflection.GetBool(message, field);
      repeated ? reflection.SetRepeatedBool(&message, field, at.index, !old)
               : reflection.SetBool(&message, field, !old);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string value(input.field());
      repeated ? reflection.SetRepeatedString(&message, field, at.index, std::move(value))
               : reflection.SetString(&message, field, std::move(value));
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      // Bytes of the input merged in: unknown, repeated or contradicting fields.
      pb::Message* nested = repeated ? reflection.MutableRepeatedMessage(&message, field, at.index)
                                     : reflection.MutableMessage(&message, field);
      const std::string_view bytes = input.field();
      (void)nested->MergeFromString(std::string(bytes));
      break;
    }
    default:
      break;
  }
}

// One change of the answer's message.
void change_message(fp::ResponseOperation& response, Input& input) {
  const pb::Reflection& reflection = *response.GetReflection();
  switch (input.byte() % 8) {
    case 0:
      response.set_status(static_cast<fp::ResponseStatus>(input.u16()));
      break;
    case 1: {
      // Another kind of answer, empty or made of input bytes.
      const pb::OneofDescriptor* data = fp::ResponseOperation::descriptor()->FindOneofByName("response_data");
      const pb::FieldDescriptor* kind = data->field(input.byte() % data->field_count());
      pb::Message* made = reflection.MutableMessage(&response, kind);
      (void)made->MergeFromString(std::string(input.field()));
      break;
    }
    case 2:
    case 3:
    case 4: {
      std::vector<FieldAt> fields;
      collect_fields(response, fields, 0);
      if (fields.empty()) break;
      set_scalar(fields[input.byte() % fields.size()], input);
      break;
    }
    case 5: {
      // A field left out, or a repeated one cut short.
      std::vector<FieldAt> fields;
      collect_fields(response, fields, 0);
      if (fields.empty()) break;
      const FieldAt& at = fields[input.byte() % fields.size()];
      const pb::Reflection& owner = *at.message->GetReflection();
      if (at.index < 0) {
        owner.ClearField(at.message, at.field);
      } else {
        owner.RemoveLast(at.message, at.field);
      }
      break;
    }
    case 6: {
      // A repeated message's element twice, or a grant or hint nobody asked for.
      std::vector<FieldAt> fields;
      collect_fields(response, fields, 0);
      std::vector<FieldAt> elements;
      for (const FieldAt& at : fields) {
        if (at.index >= 0 && at.field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE)
          elements.push_back(at);
      }
      if (elements.empty() || input.byte() % 2 == 0) {
        if (input.byte() % 2 == 0) {
          response.add_delegations_issued()->set_inode_id(hostile_number(kDelegated, input));
        } else {
          (void)response.add_hints()->MergeFromString(std::string(input.field()));
        }
        break;
      }
      const FieldAt& at = elements[input.byte() % elements.size()];
      const pb::Reflection& owner = *at.message->GetReflection();
      std::unique_ptr<pb::Message> copy(owner.GetRepeatedMessage(*at.message, at.field, at.index).New());
      copy->CopyFrom(owner.GetRepeatedMessage(*at.message, at.field, at.index));
      owner.AddAllocatedMessage(at.message, at.field, copy.release());
      break;
    }
    default:
      response.set_error_message(std::string(input.field()));
      break;
  }
}

void change_attachments(std::vector<std::string>& attachments, Input& input) {
  switch (input.byte() % 5) {
    case 0:
      attachments.clear();
      break;
    case 1:
      if (!attachments.empty()) attachments.back().resize(input.u16() % (attachments.back().size() + 1));
      break;
    case 2:
      if (!attachments.empty()) attachments.back().resize(attachments.back().size() + input.u16(), 'g');
      break;
    case 3:
      attachments.emplace_back(input.field());
      break;
    default:
      if (!attachments.empty()) attachments.pop_back();
      break;
  }
}

// The answers' part of the input, shared by every answer of the run.
class HostileAnswers {
 public:
  explicit HostileAnswers(Input input) : input_(input) {}

  // A byte below 0x80 (and the end of the input) leaves the answer as the model made it.
  void change(ostrel_test_support::FrameMessage& answer) {
    std::lock_guard lock(mutex_);
    for (int changes = 0; changes < 4; ++changes) {
      const std::uint8_t action = input_.byte();
      if (action < 0x80) return;
      if ((action & 0x30) == 0x30) {
        change_attachments(answer.attachments, input_);
      } else if ((action & 0x30) == 0x20) {
        answer.protobuf = std::string(input_.field());  // bytes that may be no message at all
      } else {
        fp::ResponseOperation response;
        if (!response.ParseFromString(answer.protobuf)) return;
        change_message(response, input_);
        answer.protobuf = response.SerializeAsString();
      }
      if ((action & 0x40) == 0) return;
    }
  }

 private:
  std::mutex mutex_;
  Input input_;
};

// ---- The client, as a connected one is made, over the in-memory server.

struct World {
  explicit World(Input answers) : hostile(std::make_shared<HostileAnswers>(answers)) {
    files.add_directory(1, "d", kShared);
    files.add_directory(1, "w", kDelegated);
    files.add_file(kDelegated, "f", 30, "the file under the delegation");
    files.add_file(kShared, "g", 31, std::string(40000, 'g'));
    files.add_directory(kDelegated, "sub", 32);
    files.edit([](ostrel_test_support::DiskModel& model) {
      model.add_symlink(kDelegated, "l", "f", 33);
      model.add_directory(kShared, "e", 34);
      model.grant_delegation(kThisClient, kDelegated);
    });
    delegations->note_active_delegation_from_server(InodeIdV1{kDelegated});
    files.rewrite_answers(
        [hostile = hostile](ostrel_test_support::TestFileServer::RequestKind,
                            ostrel_test_support::FrameMessage& answer) { hostile->change(answer); });
    scheduler = ostrel_client::transaction::TransactionScheduler::create(
        runtime.get_executor(), cache, service(), status.first, 2, kDisk,
        ostrel_client::transaction::SyncTimings{std::chrono::hours(1), std::chrono::hours(1)});
    // The pool asks again at once: the server is sound again once the input has run out.
    fs.emplace(cache, service(), scheduler, delegations, leaderless_switch.first, client_directory,
               std::nullopt, [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; });
  }

  // The scheduler's last owner goes after the file-system object; its final sync must end while the runtime
  // and the server still stand.
  ~World() {
    fs.reset();
    scheduler.reset();
    const auto deadline = std::chrono::steady_clock::now() + kOperationLimit;
    while (!sink().manager_ended()) {
      check(std::chrono::steady_clock::now() < deadline, "the sync manager did not end within 20 s");
      std::this_thread::sleep_for(1ms);
    }
  }

  ostrel_client::service::client::OwnedOstrelServiceClient service() {
    ostrel_test_support::InProcessServiceOptions options;
    options.client_id = kThisClient;
    options.cache = std::make_shared<ostrel_client::cache::CacheHints>(cache);
    options.delegation_manager = delegations;
    options.client_directory = client_directory;
    options.leaderless = leaderless_switch.first;
    return ostrel_test_support::make_in_process_service(files, std::move(options));
  }

  std::shared_ptr<HostileAnswers> hostile;
  ostrel_test_support::TestFileServer files;
  std::pair<ostrel_client::filesystem_status::FileSystemStatus,
            ostrel_client::filesystem_status::FileSystemStatus::Notifications>
      status = ostrel_client::filesystem_status::FileSystemStatus::create();
  ostrel_client::cache::Cache cache = [this] {
    ostrel_client::cache::CacheBuilder builder;
    // As the tests' worlds: small enough that evictions happen, large enough for a page in every shard.
    builder.file_data_capacity = 128;
    builder.directory_capacity = 128;
    builder.inode_capacity = 128;
    builder.xattr_capacity = 128;
    return builder.build(InodeIdV1{1}, status.first);
  }();
  std::shared_ptr<ostrel_client::delegation::DelegationManager> delegations =
      ostrel_client::delegation::DelegationManager::create();
  std::pair<ostrel_client::leaderless::Sender, ostrel_client::leaderless::Receiver> leaderless_switch =
      ostrel_client::leaderless::make_switch();
  ostrel_client::service::network::ClientDirectory client_directory =
      std::make_shared<sollan_common::sync::Mutex<std::optional<InodeIdV1>>>();
  // One worker: answers are changed in an order that the input alone decides.
  sollan_common::runtime::Runtime runtime{1};
  std::shared_ptr<ostrel_client::transaction::TransactionScheduler> scheduler;
  std::optional<OstrelFileSystem> fs;
};

// What `perform` gives for an operation that succeeded: its value, or nothing to show for one without.
template <class T>
using Outcome = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Runs one operation to its end on the world's runtime; its value, or none when it failed with an error.
template <class T>
std::optional<Outcome<T>> perform(
    World& world, std::string_view what,
    boost::asio::awaitable<std::expected<T, ostrel_client::err::FileError>> body) {
  ostrel_test_support::GuardedTask task(world.runtime, std::move(body));
  if (task.wait_for(kOperationLimit) != std::future_status::ready)
    fail(fmt::format("{} took over 20 s", what));
  std::optional<Outcome<T>> value;
  try {
    auto result = task.get();
    if (result) {
      if constexpr (std::is_void_v<T>) {
        value.emplace();
      } else {
        value.emplace(std::move(*result));
      }
    }
  } catch (const sollan_common::Panic& panic) {
    fail(fmt::format("{} panicked: {}", what, panic.what()));
  } catch (const std::exception& error) {
    fail(fmt::format("{} threw: {}", what, error.what()));
  }
  if (auto panicked = sink().panic()) fail(fmt::format("a task panicked during {}: {}", what, *panicked));
  return value;
}

// The script's choices of what to call, with what.
InodeIdV1 pick_inode(Input& script, const std::vector<InodeIdV1>& made) {
  const std::uint8_t choice = script.byte();
  if (choice >= 0xe0) return InodeIdV1{script.u16()};
  const std::size_t index = choice % (std::size(kSeeded) + made.size());
  return index < std::size(kSeeded) ? InodeIdV1{kSeeded[index]} : made[index - std::size(kSeeded)];
}

DirectoryEntryName pick_name(Input& script) {
  const std::uint8_t choice = script.byte();
  if (choice >= 0xf0) return DirectoryEntryName(script.field());
  return DirectoryEntryName(kNames[choice % std::size(kNames)]);
}

std::optional<UnixUserV1> pick_caller(Input& script) {
  const std::uint8_t choice = script.byte();
  if (choice < 0xc0) return std::nullopt;
  return UnixUserV1{choice % 3 == 0 ? 0u : 1000u, script.byte()};
}

struct Opened {
  InodeIdV1 inode;
  ostrel_client::handles::FileHandle handle;
};

// What the run has made so far, for later operations to use.
struct Made {
  std::vector<InodeIdV1> inodes;
  std::vector<Opened> files;
};

void run_operation(World& world, Input& script, Made& made) {
  OstrelFileSystem& fs = *world.fs;
  switch (script.byte() % 11) {
    case 0: {
      const InodeIdV1 inode = pick_inode(script, made.inodes);
      (void)perform(world, "getattr", fs.getattr(inode, pick_caller(script)));
      break;
    }
    case 1: {
      const InodeIdV1 parent = pick_inode(script, made.inodes);
      const DirectoryEntryName name = pick_name(script);
      (void)perform(world, "lookup", fs.lookup_inode(parent, name, pick_caller(script)));
      break;
    }
    case 2: {
      const InodeIdV1 directory = pick_inode(script, made.inodes);
      const auto caller = pick_caller(script);
      auto handle = perform(world, "open_directory", fs.open_directory(directory, caller));
      if (!handle) break;
      std::optional<std::string> cursor;
      for (int page = 0; page < 3; ++page) {
        const std::uint64_t limit = 1 + script.byte() % 8;
        auto listed =
            perform(world, "list_directory", fs.list_directory(directory, *handle, limit, cursor, caller));
        if (!listed) break;
        check(listed->entries.size() <= limit, "a page of at most {} entries has {}", limit,
              listed->entries.size());
        if (!listed->next_cursor) break;
        // The page's own cursor, or one of the script's.
        cursor = script.byte() % 4 == 0 ? std::string(script.field()) : *listed->next_cursor;
      }
      (void)fs.close_directory(directory, *handle);
      break;
    }
    case 3: {
      const InodeIdV1 inode = pick_inode(script, made.inodes);
      const std::uint64_t offset = std::uint64_t{script.u16()} * (1 + script.byte() % 16);
      const std::uint64_t length = script.u16();
      auto read = perform(world, "read", fs.read(inode, offset, length, pick_caller(script)));
      if (!read) break;
      check(read->len() <= length, "a read of {} bytes gave {}", length, read->len());
      (void)read->flatten();
      break;
    }
    case 4: {
      const InodeIdV1 inode = pick_inode(script, made.inodes);
      const std::uint64_t offset = std::uint64_t{script.u16()} * (1 + script.byte() % 16);
      const std::string_view text = script.field();
      // The bytes outlive the write: `perform` waits for its end.
      const std::vector<std::uint8_t> bytes(text.begin(), text.end());
      (void)perform(world, "write", fs.write(inode, offset, bytes, pick_caller(script)));
      break;
    }
    case 5: {
      const auto scope = script.byte() % 2 == 1 ? SyncScope::FileData : SyncScope::AllChanges;
      (void)perform(world, "sync", fs.scheduler().sync(std::nullopt, scope));
      break;
    }
    case 6: {
      const InodeIdV1 parent = pick_inode(script, made.inodes);
      const DirectoryEntryName name = pick_name(script);
      ostrel_client::vfs::CreateInodeParams params;
      params.inode_type = static_cast<ostrel_client::vfs::InodeType>(script.byte() % 7);
      params.mode = static_cast<std::uint16_t>(script.u16() & 07777);
      if (params.inode_type == ostrel_client::vfs::InodeType::Symlink) params.symlink_target = "f";
      auto created = perform(world, "create", fs.create(parent, name, params, pick_caller(script)));
      if (created) made.inodes.push_back(created->first);
      break;
    }
    case 7: {
      const InodeIdV1 parent = pick_inode(script, made.inodes);
      const DirectoryEntryName name = pick_name(script);
      (void)perform(world, "unlink", fs.unlink(parent, name, pick_caller(script)));
      break;
    }
    case 8: {
      const InodeIdV1 old_parent = pick_inode(script, made.inodes);
      const DirectoryEntryName old_name = pick_name(script);
      const InodeIdV1 new_parent = pick_inode(script, made.inodes);
      const DirectoryEntryName new_name = pick_name(script);
      (void)perform(world, "rename",
                    fs.rename(old_parent, old_name, new_parent, new_name, pick_caller(script)));
      break;
    }
    case 9: {
      const InodeIdV1 inode = pick_inode(script, made.inodes);
      const auto mask = static_cast<std::uint16_t>(script.byte() % 8);
      auto opened = perform(world, "open_file", fs.open_file(inode, mask, pick_caller(script)));
      if (opened) made.files.push_back(Opened{inode, opened->handle});
      break;
    }
    default: {
      // An open handle, or numbers of the script's.
      Opened closing{pick_inode(script, made.inodes), ostrel_client::handles::FileHandle{script.byte()}};
      if (!made.files.empty() && script.byte() % 4 != 0) {
        const std::size_t index = script.byte() % made.files.size();
        closing = made.files[index];
        made.files.erase(made.files.begin() + static_cast<std::ptrdiff_t>(index));
      }
      (void)perform(world, "release_file",
                    fs.release_file(closing.inode, closing.handle, pick_caller(script)));
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sink().reset();
  Input whole(data, size);
  const std::size_t script_size = whole.u16();
  Input script = whole.split(script_size);
  World world(whole);
  Made made;
  for (std::size_t done = 0; done < kMostOperations && !script.empty(); ++done)
    run_operation(world, script, made);
  return 0;
}
