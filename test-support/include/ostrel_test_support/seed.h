#pragma once
// A tree to seed a disk model with, written as JSON: an object maps entry names to a string (a file
// holding the string's UTF-8 bytes), an object (a directory with those entries) or an object with the one
// key "$symlink" (a symbolic link to that target). A file with extended attributes is an object with the
// keys "$file" (its text) and "$xattrs" (names to texts); "$xattrs" among a directory's entries gives the
// directory its own. For example
//   {"docs": {"a.txt": "hello"}, "empty": {}, "link": {"$symlink": "docs/a.txt"},
//    "tagged": {"$file": "x", "$xattrs": {"user.tag": "blue"}}}

#include <expected>
#include <string>
#include <string_view>

#include "ostrel_test_support/disk_model.h"

namespace ostrel_test_support {

// Adds the tree under `parent`; on a failure the model may hold part of it.
std::expected<void, std::string> seed_tree(DiskModel& model, InodeId parent, std::string_view json);

}  // namespace ostrel_test_support
