/*
 * Builds a directory tree in a DiskModel from a JSON description. seed_tree parses the text
 * without exceptions, and add_entries then walks each object recursively. A string is a file's
 * contents; a one-key object with $bytes or $symlink is a sized file or a link; an object with
 * $file is a file that may have attributes; $xattrs attaches attributes to the enclosing inode;
 * any other object is a directory. Shape errors throw invalid_argument carrying the entry's path,
 * which seed_tree turns into an error value, and entries added before the error stay in the model.
 */
#include "ostrel_test_support/seed.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <cstdint>
#include <stdexcept>

#include "ostrel_test_support/data_server.h"

namespace ostrel_test_support {

namespace {

using Json = nlohmann::json;

// Every attribute value must be a string; the first one that is not stops the walk with an error
// naming it.
void add_xattrs(DiskModel& model, InodeId inode, const Json& xattrs, const std::string& here) {
  if (!xattrs.is_object()) throw std::invalid_argument(fmt::format("{}: extended attributes are an object", here));
  for (const auto& [name, value] : xattrs.items()) {
    if (!value.is_string())
      throw std::invalid_argument(fmt::format("{}: the extended attribute {} is no text", here, name));
    model.add_xattr(inode, name, value.get<std::string>());
  }
}

void add_entries(DiskModel& model, InodeId parent, const Json& entries, const std::string& path) {
  for (const auto& [name, value] : entries.items()) {
    // Top-level entries read "/a" and nested ones "/a/b", because the root path starts empty.
    const std::string here = path + "/" + name;
    if (name == "$xattrs") {
      // At the top level the path is empty, so messages about the root's attributes name "/".
      add_xattrs(model, parent, value, path.empty() ? "/" : path);
    } else if (value.is_string()) {
      model.add_file(parent, name, value.get<std::string>());
    } else if (value.is_object() && value.size() == 1 && value.contains("$bytes")) {
      if (!value["$bytes"].is_number_unsigned() || value["$bytes"].get<std::uint64_t>() > kMaxSeededFileBytes)
        throw std::invalid_argument(fmt::format("{}: a file size is a number of at most {}", here, kMaxSeededFileBytes));
      model.add_file(parent, name, pattern_bytes(0, value["$bytes"].get<std::uint64_t>()));
    } else if (value.is_object() && value.size() == 1 && value.contains("$symlink")) {
      if (!value["$symlink"].is_string())
        throw std::invalid_argument(fmt::format("{}: a link target is text", here));
      model.add_symlink(parent, name, value["$symlink"].get<std::string>());
    } else if (value.is_object() && value.contains("$file")) {
      // Only $xattrs may accompany $file; {"$file":"x","mode":1} is refused.
      if (!value["$file"].is_string() || value.size() > (value.contains("$xattrs") ? 2u : 1u))
        throw std::invalid_argument(fmt::format("{}: a file is text, with extended attributes or without", here));
      const InodeId file = model.add_file(parent, name, value["$file"].get<std::string>());
      if (value.contains("$xattrs")) add_xattrs(model, file, value["$xattrs"], here);
    } else if (value.is_object()) {
      // Each key of any other object is added recursively under a new directory.
      add_entries(model, model.add_directory(parent, name), value, here);
    } else {
      throw std::invalid_argument(fmt::format("{}: an entry is text, an object or a link", here));
    }
  }
}

}  // namespace

std::expected<void, std::string> seed_tree(DiskModel& model, InodeId parent, std::string_view json) {
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  Json tree = Json::parse(json, nullptr, false);
  if (tree.is_discarded()) return std::unexpected(std::string("the seed is no JSON"));
  if (!tree.is_object()) return std::unexpected(std::string("the seed is no JSON object"));
  try {
    add_entries(model, parent, tree, "");
  } catch (const std::invalid_argument& error) {
    return std::unexpected(std::string(error.what()));
  }
  return {};
}

}  // namespace ostrel_test_support
