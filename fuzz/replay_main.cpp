// Replays inputs through a fuzz target's entry point without libFuzzer, so that the ordinary build
// compiles every target and the test run feeds each its seeds (and any reproducer kept beside
// them). Arguments are files or folders; a folder's files are taken in name order, so a failure
// names the same input on every machine. A target's own check stops the process; anything else
// that goes wrong here is reported and exits non-zero.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

namespace {

bool read_file(const fs::path& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The files an argument names: itself, or a folder's regular files in name order.
bool collect(const fs::path& arg, std::vector<fs::path>& files) {
  std::error_code ec;
  if (fs::is_regular_file(arg, ec)) {
    files.push_back(arg);
    return true;
  }
  if (!fs::is_directory(arg, ec)) return false;
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(arg, ec)) {
    std::error_code entry_ec;
    if (entry.is_regular_file(entry_ec)) found.push_back(entry.path());
  }
  if (ec) return false;  // the folder could not be opened
  std::sort(found.begin(), found.end());
  files.insert(files.end(), found.begin(), found.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], files)) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "no inputs found\n");
    return 2;
  }
  // libFuzzer starts every run with the empty input; so does a replay.
  static const uint8_t kEmpty = 0;
  LLVMFuzzerTestOneInput(&kEmpty, 0);
  std::vector<uint8_t> data;
  for (const auto& file : files) {
    if (!read_file(file, data)) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 2;
    }
    // Named before the run: when the target's check stops the process, this is the last line.
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", file.c_str(), data.size());
    // An empty vector's data() may be null; libFuzzer never passes null, so neither do we.
    LLVMFuzzerTestOneInput(data.empty() ? &kEmpty : data.data(), data.size());
  }
  std::fprintf(stderr, "%zu inputs replayed\n", files.size());
  return 0;
}
