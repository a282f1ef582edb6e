#pragma once
// A tree to seed a disk model with, written as JSON: an object maps entry names to a string (a file
// holding the string's UTF-8 bytes), an object (a directory with those entries) or an object with the one
// key "$symlink" (a symbolic link to that target) or "$bytes" (a file of that many bytes of the data
// server's read pattern, `pattern_bytes`, for files too large to spell out). A file with extended
// attributes is an object with the keys "$file" (its text) and "$xattrs" (names to texts); "$xattrs" among
// a directory's entries gives the directory its own. For example
//   {"docs": {"a.txt": "hello"}, "empty": {}, "link": {"$symlink": "docs/a.txt"}, "big": {"$bytes": 1048576},
//    "tagged": {"$file": "x", "$xattrs": {"user.tag": "blue"}}}

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ostrel_test_support/disk_model.h"

namespace ostrel_test_support {

// The largest file that "$bytes" makes: the seed lives in the server's memory.
inline constexpr std::uint64_t kMaxSeededFileBytes = std::uint64_t{1} << 30;

// Adds the tree under `parent`; on a failure the model may hold part of it.
std::expected<void, std::string> seed_tree(DiskModel& model, InodeId parent, std::string_view json);

}  // namespace ostrel_test_support
