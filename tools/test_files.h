#pragma once
// File helpers of the dataset generators' unit tests.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace scenediff {

// The whole file, byte for byte; empty when it cannot be read.
inline std::string readBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The folder `name` under the test's working directory, removed with all it held
// (not created: the generator under test makes it).
inline std::filesystem::path freshTestDir(const std::string& name) {
    const std::filesystem::path dir = std::filesystem::current_path() / name;
    std::filesystem::remove_all(dir);
    return dir;
}

}  // namespace scenediff
