/*
 * Checks the output helpers against real failures of the system: a lowered file size limit makes
 * writes stop part-way, and /dev/full refuses them outright. The tests then look at what is left
 * on disk, at errno and at a second attempt on the same path. The last test compares file
 * identities through links.
 */
#include "driver/output_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "driver/test_temp_dir.h"

namespace scenediff {
namespace {

namespace fs = std::filesystem;

fs::path tempDir() { return freshTestTempDir("scenediff-output-file-"); }

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A file size limit for this process, as a full disk would impose one: writes beyond
// it fail part-way (EFBIG, the signal ignored). Restored at the end of the scope.
class FileSizeLimit {
  public:
    // Only the soft limit is lowered, so the destructor may raise it again without privileges. The
    // signal is ignored before the limit applies, because SIGXFSZ by default ends the process.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

  private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST(LineFile, AFailedWriteIsCutBackToTheLastCompleteLine) {
    const fs::path dir = tempDir();
    LineFile file;
    ASSERT_TRUE(file.open((dir / "report.jsonl").string()));
    const std::string first = "{\"frame\":1}\n", second = "{\"frame\":2," + std::string(300, 'x') + "}\n";
    {
        // The first line has 12 bytes, so the limit is 112. The second has 313: 100 of them fit,
        // the next write fails, and the file is cut back to 12.
        FileSizeLimit limit(first.size() + 100);
        EXPECT_TRUE(file.writeLine(first));
        EXPECT_FALSE(file.writeLine(second));  // would need 300 bytes more than allowed
    }
    EXPECT_EQ(slurp(dir / "report.jsonl"), first);
    // The next line follows the last complete one.
    EXPECT_TRUE(file.writeLine(second));
    // This also shows that the file position went back to 12: left at 112, the new line would
    // follow a gap of zero bytes.
    EXPECT_EQ(slurp(dir / "report.jsonl"), first + second);
}

TEST(LineFile, FullDeviceFails) {
    LineFile file;
    ASSERT_TRUE(file.open("/dev/full"));
    errno = 0;
    EXPECT_FALSE(file.writeLine("line\n"));
    EXPECT_EQ(errno, ENOSPC);
}

TEST(WriteWholeFile, AFailedWriteLeavesNoFile) {
    const fs::path dir = tempDir();
    const std::vector<unsigned char> bytes(5000, 7);
    {
        // The first write takes 1000 of the 5000 bytes and the retry fails, so there is a partial
        // file to remove.
        FileSizeLimit limit(1000);
        EXPECT_FALSE(writeWholeFile((dir / "image.png").string(), bytes));
    }
    EXPECT_FALSE(fs::exists(dir / "image.png"));
    EXPECT_TRUE(writeWholeFile((dir / "image.png").string(), bytes));
    EXPECT_EQ(fs::file_size(dir / "image.png"), bytes.size());
}

TEST(WriteWholeFile, AFailedWriteToADeviceLeavesTheDevice) {
    EXPECT_FALSE(writeWholeFile("/dev/full", std::vector<unsigned char>(10, 1)));
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST(StreamHealthy, SeesAWriteErrorOnlyAfterItHappened) {
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Nothing is buffered yet, so the flush has nothing to write and can't fail.
    EXPECT_TRUE(streamHealthy(full));
    std::fprintf(full, "a console line\n");
    // fprintf only filled the buffer; the flush inside streamHealthy is what meets the full
    // device.
    EXPECT_FALSE(streamHealthy(full));
    std::fclose(full);
}

TEST(SameFile, LinksNameTheFileTheyLeadTo) {
    const fs::path dir = tempDir();
    std::ofstream(dir / "input.jpg") << "x";
    std::ofstream(dir / "other") << "y";
    fs::create_symlink("input.jpg", dir / "symlink");
    // A hard link shares device and inode with its file, while the symbolic link matches because
    // stat follows it.
    fs::create_hard_link(dir / "input.jpg", dir / "hardlink");
    const std::vector<FileId> inputs = {fileIdOf((dir / "input.jpg").string())};
    struct Case {
        const char* name;
        fs::path path;
        bool same;
    } cases[] = {
        {"itself", dir / "input.jpg", true},
        {"by another spelling", dir / "." / "input.jpg", true},
        {"symbolic link", dir / "symlink", true},
        {"hard link", dir / "hardlink", true},
        {"another file", dir / "other", false},
        {"a file that does not exist yet", dir / "new.jsonl", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isOneOf(c.path.string(), inputs), c.same);
    }
}

}  // namespace
}  // namespace scenediff
