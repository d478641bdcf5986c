#pragma once
// Temporary folders of the driver's unit tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace scenediff {

// A fresh, empty folder named after the current test, below one folder per test
// process (`prefix` followed by the process id), so that builds tested side by side
// never share one.
inline std::filesystem::path freshTestTempDir(const std::string& prefix) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / (prefix + std::to_string(getpid())) / info->name();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace scenediff
