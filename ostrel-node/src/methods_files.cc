/*
 * Provides the file and directory methods: opening and releasing files, reading and writing inode
 * data, directories read page by page, symbolic links and extended attributes. Read results travel
 * as byte vectors taken from the process-wide `result_blocks`. `buffer_of` then wraps them in
 * external Buffers whose finaliser, `free_bytes`, gives the storage back for later reads. Writes
 * copy the caller's Buffer on the JavaScript thread before the body runs. `close_directory`
 * completes synchronously and throws, while the other wrappers start asynchronous bodies through
 * `Self`.
 */
#include "ostrel_node/methods_files.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ostrel_client/handles/file_handles.h"
#include "ostrel_client/vfs.h"
#include "ostrel_node/convert.h"
#include "ostrel_node/method_call.h"
#include "ostrel_node/types.h"
#include "ostrel_node/wrapper.h"
#include "sollan_common/bytes/recycled_blocks.h"

namespace ostrel_node::methods {
namespace {

using ostrel_client::handles::FileHandle;
using sollan_common::types::InodeIdV1;
using sollan_common::types::UnixUserV1;
using Bytes = std::vector<std::uint8_t>;

// ---- Result writers

// The memory of large results, kept for later ones when JavaScript lets go of them. Shared by every
// environment and never destroyed: Buffers may be finalised at any point of the process's exit.
sollan_common::bytes::RecycledBlocks& result_blocks() {
  // The pool is built once, on first use, with 64 << 20 = 67,108,864 bytes as its argument.
  // Function-local static initialisation is thread-safe in C++.
  static auto* blocks = new sollan_common::bytes::RecycledBlocks(std::size_t{64} << 20);
  return *blocks;
}

void free_bytes(napi_env, void*, void* owner) noexcept {
  // The unique_ptr takes back ownership of the heap vector. Its contents go back to the pool, and
  // the emptied vector object is deleted at scope end.
  std::unique_ptr<Bytes> bytes(static_cast<Bytes*>(owner));
  result_blocks().give_back(std::move(*bytes));
}

// A Buffer over the bytes themselves where Node-API lets JavaScript take them over, else over a copy.
JsResult<Napi::Value> buffer_of(Napi::Env env, Bytes& bytes) {
  napi_value buffer = nullptr;
  // An empty result gets a plain zero-length Buffer, with no owner and no finaliser.
  if (bytes.empty()) {
    void* data = nullptr;
    if (const napi_status status = napi_create_buffer(env, 0, &data, &buffer); status != napi_ok)
      return std::unexpected(status_error(status, "Failed to create an empty Buffer"));
    return Napi::Value(env, buffer);
  }
  // The bytes move to the heap, leaving the caller's vector moved-from. The Buffer points into
  // `owner`'s storage, which never changes size after this.
  auto owner = std::make_unique<Bytes>(std::move(bytes));
  const napi_status status =
      napi_create_external_buffer(env, owner->size(), owner->data(), &free_bytes, owner.get(), &buffer);
  if (status == napi_ok) {
    // From here on, only `free_bytes` frees the vector.
    owner.release();  // the Buffer's finaliser frees it
    return Napi::Value(env, buffer);
  }
  if (status == napi_no_external_buffers_allowed) {
    // When the runtime refuses external buffers, Node copies the bytes. `owner` then frees the
    // original at scope end without returning it to the pool.
    if (const napi_status copied = napi_create_buffer_copy(env, owner->size(), owner->data(), nullptr, &buffer);
        copied != napi_ok) {
      return std::unexpected(status_error(copied, "Failed to create a Buffer"));
    }
    return Napi::Value(env, buffer);
  }
  // Past its argument checks Node.js may already have run the finaliser on a failure: leaking the bytes
  // of a failed call is the safe side of a double free. A closing environment refuses the call before
  // those checks, with either of its two refusals.
  if (status != napi_pending_exception && status != napi_cannot_run_js && status != napi_invalid_arg)
    owner.release();
  return std::unexpected(status_error(status, "Failed to create an external Buffer"));
}

JsResult<Napi::Value> write_bytes(Napi::Env env, napi_value, Bytes& bytes) { return buffer_of(env, bytes); }

JsResult<Napi::Value> write_attribute_value(Napi::Env env, napi_value, std::optional<Bytes>& value) {
  // An absent attribute resolves to null. An empty one resolves to a zero-length Buffer.
  if (!value) return env.Null();
  return buffer_of(env, *value);
}

JsResult<Napi::Value> write_text(Napi::Env env, napi_value, std::string& text) { return Napi::String::New(env, text); }

JsResult<Napi::Value> write_texts(Napi::Env env, napi_value, std::vector<std::string>& texts) {
  return types::write_array(env, texts,
                            [](Napi::Env env, const std::string& text) -> JsResult<Napi::Value> {
                              return Napi::String::New(env, text);
                            });
}

JsResult<Napi::Value> write_handle(Napi::Env env, napi_value, std::uint64_t& handle) {
  // `from_file_handle` does the conversion, so JavaScript gets the handle in whatever form that
  // function produces.
  return convert::from_file_handle(env, handle);
}

JsResult<Napi::Value> write_opened(Napi::Env env, napi_value, types::OpenFileResult& opened) {
  return opened.write(env);
}

JsResult<Napi::Value> write_page(Napi::Env env, napi_value, types::DirectoryPage& page) { return page.write(env); }

// ---- Bodies (on the runtime; the native object stays alive while they run: the call holds a share of it)

// Flags above the 16 bits of a mask are refused as `checkAccess` refuses them, rather than cut off: cut,
// 0x10000 would be granted as the empty mask.
Body<types::OpenFileResult> open_file_body(OstrelClient& client, InodeIdV1 inode, std::uint32_t flags,
                                           std::optional<UnixUserV1> caller) {
  // For example, flags 0x10000 exceed 0xffff and are refused. `map_error` gives the refusal the
  // code "GenericFailure", with the InvalidArguments kind in its message.
  if (flags > 0xffff) co_return std::unexpected(map_error(ostrel_client::err::FileError::Kind::InvalidArguments));
  // The check above means this narrowing loses nothing.
  auto opened = co_await client.fs->open_file(inode, static_cast<std::uint16_t>(flags), caller);
  co_return js_result(std::move(opened), [](const auto& opened) {
    // Only the handle's raw value and the checkin flag reach JavaScript.
    return types::OpenFileResult{opened.handle.value, opened.needs_checkin};
  });
}

Body<Nothing> release_file_body(OstrelClient& client, InodeIdV1 inode, FileHandle handle,
                                std::optional<UnixUserV1> caller) {
  auto released = co_await client.fs->release_file(inode, handle, caller);
  co_return js_result(std::move(released));
}

Body<Bytes> read_inode_body(OstrelClient& client, InodeIdV1 inode, std::uint64_t offset, std::uint32_t length,
                            std::optional<UnixUserV1> caller) {
  auto chain = co_await client.fs->read(inode, offset, length, caller);
  co_return js_result(std::move(chain), [](const auto& chain) {
    // The storage for `chain.len()` bytes comes from the shared pool. When `buffer_of` succeeds
    // with an external Buffer, `free_bytes` later returns it there.
    Bytes bytes = result_blocks().take(chain.len());
    chain.flatten_into(bytes);
    return bytes;
  });
}

// `data` is the body's own copy, which lives in its frame for as long as the write may read it.
Body<Nothing> write_data_body(OstrelClient& client, InodeIdV1 inode, std::uint64_t offset, Bytes data,
                              std::optional<UnixUserV1> caller) {
  // The span only views `data`. No bytes are copied a second time.
  const std::span<const std::uint8_t> bytes(data);
  auto written = co_await client.fs->write(inode, offset, bytes, caller);
  co_return js_result(std::move(written));
}

Body<std::uint64_t> open_directory_body(OstrelClient& client, InodeIdV1 inode, std::optional<UnixUserV1> caller) {
  auto handle = co_await client.fs->open_directory(inode, caller);
  // JavaScript receives the handle's raw 64-bit value, which `to_handle` turns back into a
  // FileHandle on later calls.
  co_return js_result(std::move(handle), [](FileHandle handle) { return handle.value; });
}

Body<types::DirectoryPage> read_directory_body(OstrelClient& client, InodeIdV1 inode, FileHandle handle,
                                               std::uint64_t limit, std::optional<std::string> cursor,
                                               std::optional<UnixUserV1> caller) {
  // The page's `next_cursor` goes back to JavaScript to be passed as `cursor` on the next call.
  auto listed = co_await client.fs->list_directory(inode, handle, limit, std::move(cursor), caller);
  co_return js_result(std::move(listed), [](auto&& listed) {
    types::DirectoryPage page;
    // Reserving first means the conversions below never regrow the vector.
    page.entries.reserve(listed.entries.size());
    for (const auto& entry : listed.entries) page.entries.push_back(types::DirectoryEntry::from_core(entry));
    page.next_cursor = std::move(listed.next_cursor);
    return page;
  });
}

Body<std::string> readlink_body(OstrelClient& client, InodeIdV1 inode, std::optional<UnixUserV1> caller) {
  auto target = co_await client.fs->readlink(inode, caller);
  co_return js_result(std::move(target));
}

Body<std::optional<Bytes>> get_extended_attribute_body(OstrelClient& client, InodeIdV1 inode, Bytes name,
                                                       std::optional<UnixUserV1> caller) {
  // The attribute name travels as raw bytes, not as a string.
  auto value = co_await client.fs->get_extended_attribute(inode, std::move(name), caller);
  co_return js_result(std::move(value));
}

Body<std::vector<std::string>> list_extended_attributes_body(OstrelClient& client, InodeIdV1 inode,
                                                             std::optional<UnixUserV1> caller) {
  auto names = co_await client.fs->list_extended_attributes(inode, caller);
  co_return js_result(std::move(names));
}

JsResult<FileHandle> to_handle(Napi::Env env, napi_value value) {
  // The error, if any, is moved through unchanged. Only a success is wrapped as a FileHandle.
  auto handle = convert::to_file_handle(env, value);
  if (!handle) return std::unexpected(std::move(handle.error()));
  return FileHandle{*handle};
}

JsResult<std::optional<std::string>> read_cursor(Napi::Env env, napi_value value) {
  // An optional cursor is read through `optional_argument` with `convert::to_string`.
  return optional_argument<std::string>(env, value, convert::to_string);
}

}  // namespace

// ---- Wrappers (on the JavaScript thread)

// Completes at once: a handle that the inode does not have throws.
Napi::Value close_directory(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  auto native = wrapper::unwrap(env, info.This());
  // Each `throw_error` throws, so each step runs only after the one before succeeded.
  if (!native) throw_error(env, native.error());
  auto inode = convert::to_inode_id(env, info[0]);
  if (!inode) throw_error(env, inode.error());
  auto handle = to_handle(env, info[1]);
  if (!handle) throw_error(env, handle.error());
  // The call is made directly on the file system, with no await and no caller, on the JavaScript
  // thread.
  auto closed = (*native)->fs->close_directory(*inode, *handle);
  if (!closed) throw_error(env, map_error(std::move(closed.error())));
  return env.Undefined();
}

Napi::Value get_extended_attribute(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  const InodeIdV1 inode = self.arg(convert::to_inode_id(info.Env(), info[0]));
  const std::string name = self.arg(convert::to_string(info.Env(), info[1]));
  const auto options = self.arg(read_options(info.Env(), info[2]));
  // The name's characters are copied byte for byte, with no terminator.
  Bytes name_bytes(name.begin(), name.end());
  return self.start(get_extended_attribute_body(self.native(), inode, std::move(name_bytes), caller_of(options)),
                    &write_attribute_value);
}

Napi::Value list_extended_attributes(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  const InodeIdV1 inode = self.arg(convert::to_inode_id(info.Env(), info[0]));
  const auto options = self.arg(read_options(info.Env(), info[1]));
  return self.start(list_extended_attributes_body(self.native(), inode, caller_of(options)), &write_texts);
}

Napi::Value open_directory(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  const InodeIdV1 inode = self.arg(convert::to_inode_id(info.Env(), info[0]));
  const auto options = self.arg(read_options(info.Env(), info[1]));
  return self.start(open_directory_body(self.native(), inode, caller_of(options)), &write_handle);
}

Napi::Value open_file(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  const InodeIdV1 inode = self.arg(convert::to_inode_id(info.Env(), info[0]));
  const std::uint32_t flags = self.arg(convert::to_uint32(info.Env(), info[1], "Flags"));
  const auto options = self.arg(read_options(info.Env(), info[2]));
  return self.start(open_file_body(self.native(), inode, flags, caller_of(options)), &write_opened);
}

Napi::Value read_directory(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  const InodeIdV1 inode = self.arg(convert::to_inode_id(info.Env(), info[0]));
  const FileHandle handle = self.arg(to_handle(info.Env(), info[1]));
  // A negative limit stands for a very large one.
  const auto limit = static_cast<std::uint64_t>(self.arg(convert::to_int64(info.Env(), info[2], "Limit")));
  auto cursor = self.arg(read_cursor(info.Env(), info[3]));
  const auto options = self.arg(read_options(info.Env(), info[4]));
  return self.start(read_directory_body(self.native(), inode, handle, limit, std::move(cursor), caller_of(options)),
                    &write_page);
}

Napi::Value read_inode(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  const InodeIdV1 inode = self.arg(convert::to_inode_id(info.Env(), info[0]));
  // The offset is read by `to_offset`, which is separate from the 32-bit reader used for the
  // length.
  const std::uint64_t offset = self.arg(convert::to_offset(info.Env(), info[1]));
  // A single read asks for at most 2^32 - 1 bytes, since the length is a uint32.
  const std::uint32_t length = self.arg(convert::to_uint32(info.Env(), info[2], "Length"));
  const auto options = self.arg(read_options(info.Env(), info[3]));
  return self.start(read_inode_body(self.native(), inode, offset, length, caller_of(options)), &write_bytes);
}

Napi::Value readlink(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  const InodeIdV1 inode = self.arg(convert::to_inode_id(info.Env(), info[0]));
  const auto options = self.arg(read_options(info.Env(), info[1]));
  return self.start(readlink_body(self.native(), inode, caller_of(options)), &write_text);
}

Napi::Value release_file(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  const InodeIdV1 inode = self.arg(convert::to_inode_id(info.Env(), info[0]));
  const FileHandle handle = self.arg(to_handle(info.Env(), info[1]));
  const auto options = self.arg(read_options(info.Env(), info[2]));
  return self.start(release_file_body(self.native(), inode, handle, caller_of(options)), &write_nothing);
}

// The Buffer's bytes are copied here, on the JavaScript thread: JavaScript may change, reuse or detach the
// Buffer as soon as the call returns, while the body only runs later on a worker.
Napi::Value write_data(const Napi::CallbackInfo& info) {
  Self self(info, Self::Kind::Instance);
  const InodeIdV1 inode = self.arg(convert::to_inode_id(info.Env(), info[0]));
  const std::uint64_t offset = self.arg(convert::to_offset(info.Env(), info[1]));
  // `to_bytes` returns a vector of its own, which is the copy the comment above describes.
  Bytes data = self.arg(convert::to_bytes(info.Env(), info[2]));
  const auto options = self.arg(read_options(info.Env(), info[3]));
  // The copy moves into the body's frame, which keeps it alive until the write completes.
  return self.start(write_data_body(self.native(), inode, offset, std::move(data), caller_of(options)),
                    &write_nothing);
}

}  // namespace ostrel_node::methods
