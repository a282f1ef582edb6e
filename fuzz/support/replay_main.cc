// Replays committed inputs through a fuzz target without libFuzzer: every regular file of the directories
// named on the command line, in name order, each once. A target reports a broken property by aborting, so
// the run fails on the first bad input and names it first.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  std::size_t replayed = 0;
  for (int arg = 1; arg < argc; ++arg) {
    const std::filesystem::path directory(argv[arg]);
    if (!std::filesystem::is_directory(directory)) continue;  // a target may have no regressions yet
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::fprintf(stderr, "replaying %s\n", file.c_str());
      std::ifstream in(file, std::ios::binary);
      const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A copy of exactly the input's size, so that ASan sees a read past its end.
      std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
      auto* data = input.empty() ? nullptr : input.data();
      LLVMFuzzerTestOneInput(data, input.size());
      ++replayed;
    }
  }
  std::fprintf(stderr, "replayed %zu inputs\n", replayed);
  // An empty corpus would let a broken glob or path pass silently.
  return replayed == 0 ? 1 : 0;
}
