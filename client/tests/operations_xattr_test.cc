// Extended attribute queries: values answered once by the server and then by the cache (absence included),
// listings that merge the server's names with local changes, names too long, service errors, and the read
// permission that whatever the cache answers needs.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "operations_data_fixture.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using Kind = err::FileError::Kind;
using ostrel_test_support::run;
using sollan_common::types::UnixUserV1;

// requests() counts these two request kinds, which shows whether the server was asked or the cache
// answered.
constexpr RequestKind kGetXattr = file_protocol::RequestOperation::kGetExtendedAttribute;
constexpr RequestKind kListXattrs = file_protocol::RequestOperation::kListExtendedAttributes;

// Copies the characters of text into the byte type the file system calls take, with no terminator
// added.
vfs::Bytes bytes(std::string_view text) { return vfs::Bytes(text.begin(), text.end()); }

struct XattrWorld : DataWorld {
  // Every world starts with two attributes set on the server for kFile, giving the tests known
  // names for a listing and a known value for a get.
  XattrWorld() {
    files.set_xattr(kFile, "user.a", "alpha");
    files.set_xattr(kFile, "user.b", "beta");
  }

  // The value, "<absent>", or the error's debug form.
  std::string get(std::uint64_t inode, std::string_view attribute, std::optional<UnixUserV1> caller = {}) {
    // One string carries all three outcomes: an error's debug form, "<absent>" for a success with
    // no value, or the value's bytes.
    auto value = run(fs.get_extended_attribute(id(inode), bytes(attribute), caller));
    if (!value) return sollan_common::debug::debug(value.error());
    if (!*value) return "<absent>";
    return std::string((*value)->begin(), (*value)->end());
  }
  std::expected<std::set<std::string>, err::FileError> list(std::uint64_t inode,
                                                            std::optional<UnixUserV1> caller = {}) {
    // Names are collected into a set, so their order does not matter and duplicates collapse.
    auto names = run(fs.list_extended_attributes(id(inode), caller));
    if (!names) return std::unexpected(names.error());
    return std::set<std::string>(names->begin(), names->end());
  }
  // A set (a value) or a removal (none) recorded locally and not yet committed.
  void change_locally(std::uint64_t inode, std::string_view attribute, std::optional<std::string_view> value) {
    // A missing value is a removal. The entry is stored dirty, with or without a value, under a
    // fresh request nonce, and the result of try_insert is ignored.
    std::optional<vfs::Bytes> stored;
    if (value) stored = bytes(*value);
    (void)cache.xattr_cache().try_insert(
        cache::ExtendedAttributeKey{id(inode), cache::ExtendedAttributeName(attribute)},
        cache::ExtendedAttributeEntry::dirty(bytes(attribute), std::move(stored), fs.get_next_request_nonce()),
        std::nullopt);
  }
};

TEST(GetExtendedAttribute, TheServerIsAskedOnceForAValueAndForAnAbsence) {
  XattrWorld world;
  EXPECT_EQ(world.get(kFile, "user.a"), "alpha");
  EXPECT_EQ(world.get(kFile, "user.missing"), "<absent>");
  // The first two gets send one request each. The repeats add none, because the absence is cached
  // as well as the value.
  EXPECT_EQ(world.requests(kGetXattr), 2u);
  EXPECT_EQ(world.get(kFile, "user.a"), "alpha");
  EXPECT_EQ(world.get(kFile, "user.missing"), "<absent>");
  EXPECT_EQ(world.requests(kGetXattr), 2u);
}

TEST(GetExtendedAttribute, NameLengths) {
  XattrWorld world;
  // A name of exactly the maximum length is still sent and answered absent. One byte more is
  // refused locally, with no request and no new cache entry, so the cache keeps only the first
  // lookup's entry.
  const std::string longest(MAX_EXTENDED_ATTRIBUTE_NAME_LENGTH, 'n');
  EXPECT_EQ(world.get(kFile, longest), "<absent>");
  EXPECT_EQ(world.requests(kGetXattr), 1u);

  EXPECT_EQ(world.get(kFile, longest + "n"), "AttributeTooLong");
  EXPECT_EQ(world.requests(kGetXattr), 1u);
  EXPECT_EQ(world.cache.xattr_cache().all_entry_counts().size(), 1u);
}

TEST(GetExtendedAttribute, AServiceErrorCachesNothing) {
  XattrWorld world;
  // Only the next get fails. Afterwards the cache holds no value and no reservation for any key,
  // so the retry asks again and gets the real value, making two requests in all.
  world.files.fail_next(kGetXattr, file_protocol::ServerError);
  EXPECT_EQ(world.get(kFile, "user.a"), "ServerError(\"Server error: SERVER_ERROR\")");
  for (const auto& [key, counts] : world.cache.xattr_cache().all_entry_counts()) {
    EXPECT_FALSE(counts.has_value);
    EXPECT_EQ(counts.reservations, 0u);
  }
  EXPECT_EQ(world.get(kFile, "user.a"), "alpha");
  EXPECT_EQ(world.requests(kGetXattr), 2u);
}

TEST(ExtendedAttributes, AnInodeNotYetOnTheServerIsAnsweredByTheCache) {
  XattrWorld world;
  vfs::InodeAttributes created = attributes_of(40);
  created.backpointers.push_back(vfs::InodeBackpointer{name("new"), id(1)});
  // Inode 40 exists only in the cache: it is not known to the server and never expires. An unknown
  // name reads absent, the set value reads back, the removal hides its name, and no request of
  // either kind is sent.
  world.cached(created, cache::CacheValidity::NeverExpires{}, /*known_to_server=*/false);
  world.change_locally(40, "user.set", "v");
  world.change_locally(40, "user.removed", std::nullopt);

  EXPECT_EQ(world.get(40, "user.other"), "<absent>");
  EXPECT_EQ(world.get(40, "user.set"), "v");
  EXPECT_EQ(world.list(40), (std::set<std::string>{"user.set"}));
  EXPECT_EQ(world.requests(kGetXattr) + world.requests(kListXattrs), 0u);
}

TEST(ListExtendedAttributes, LocalChangesAmendTheServersNames) {
  XattrWorld world;
  EXPECT_EQ(world.list(kFile), (std::set<std::string>{"user.a", "user.b"}));
  // On top of the server's a and b, removing b, adding c and overwriting a lists a and c. The
  // second listing still asks the server, so there are two list requests.
  world.change_locally(kFile, "user.b", std::nullopt);
  world.change_locally(kFile, "user.c", "gamma");
  world.change_locally(kFile, "user.a", "again");
  EXPECT_EQ(world.list(kFile), (std::set<std::string>{"user.a", "user.c"}));
  EXPECT_EQ(world.requests(kListXattrs), 2u);
}

TEST(ListExtendedAttributes, InvalidUtf8IsReplaced) {
  XattrWorld world;
  // Each of the two invalid bytes becomes its own replacement character in the listed name.
  world.files.set_xattr(kFile, "user.\xff\xfe", "x");
  EXPECT_EQ(world.list(kFile), (std::set<std::string>{"user.a", "user.b", "user.\xEF\xBF\xBD\xEF\xBF\xBD"}));
}

TEST(ExtendedAttributes, WhatTheCacheAnswersNeedsReadPermission) {
  XattrWorld world;
  // With mode 0640, owner 1000 and group 100, the owner and a member of gid 100 may read. User
  // 3000 in group 300 falls under others, which have no read bit.
  world.set_server_mode(kFile, 0640, 1000, 100);
  EXPECT_EQ(world.get(kFile, "user.a"), "alpha");  // cached now
  EXPECT_EQ(world.get(kFile, "user.a", UnixUserV1{1000, 1}), "alpha");
  EXPECT_EQ(world.get(kFile, "user.a", UnixUserV1{2000, 100}), "alpha");
  // The refusal comes although the value is cached, and the listing is refused without any list
  // request, as the counts below show.
  EXPECT_EQ(world.get(kFile, "user.a", UnixUserV1{3000, 300}), "InsufficientPermissions");
  auto names = world.list(kFile, UnixUserV1{3000, 300});
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error(), Kind::InsufficientPermissions);
  EXPECT_EQ(world.requests(kGetXattr), 1u);
  EXPECT_EQ(world.requests(kListXattrs), 0u);
}

}  // namespace
}  // namespace ostrel_client::operations
