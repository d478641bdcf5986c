/*
 * Checks output destinations before use and writes files so that a failure leaves no partial
 * result in a regular file where it can be undone. Destinations are compared by device and inode,
 * or by resolved path when a file does not exist yet. The writers return false on failure with the
 * cause in errno, which they preserve across their own cleanup calls.
 */
#include "driver/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace scenediff {
namespace {

// Writes all of data or fails; retries after signals and short writes.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // No progress and no error would loop forever, so it is turned into an I/O error.
        if (done == 0) {
            errno = EIO;
            return false;
        }
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

}  // namespace

bool operator==(const FileId& a, const FileId& b) {
    // An invalid id equals nothing, not even another invalid one, so two missing files do not pass
    // for the same file.
    return a.valid && b.valid && a.dev == b.dev && a.ino == b.ino;
}

FileId fileIdOf(const std::string& path) {
    FileId id;
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.valid = true;
    return id;
}

bool isOneOf(const std::string& path, const std::vector<FileId>& files) {
    const FileId id = fileIdOf(path);
    if (!id.valid) return false;
    for (const FileId& f : files)
        if (f == id) return true;
    return false;
}

std::string resolvedPath(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p = fs::absolute(path, ec).lexically_normal();
    if (ec) return path;
    // Bounded, as the system bounds its own link resolution.
    for (int hop = 0; hop < 40; ++hop) {
        // Only the parent must resolve; the last name may be missing or a link to a missing file.
        // A relative target starts at the link's folder: /out/a linking to ../data/b becomes
        // /data/b.
        const fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
        if (ec) break;
        p = parent / p.filename();
        if (!fs::is_symlink(p, ec)) break;
        const fs::path target = fs::read_symlink(p, ec);
        if (ec) break;
        p = (target.is_absolute() ? target : parent / target).lexically_normal();
    }
    return p.lexically_normal().string();
}

bool sameDestination(const std::string& a, const std::string& b) {
    return fileIdOf(a) == fileIdOf(b) || resolvedPath(a) == resolvedPath(b);
}

bool canWrite(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        // Devices and pipes are accepted unopened, since opening a pipe can block or disturb its
        // reader.
        if (!S_ISREG(st.st_mode)) return true;
        // Without O_TRUNC, so the check leaves the contents alone.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }
    // O_EXCL makes sure that the file removed below is the one created here.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(path.c_str());
    return true;
}

void reopenClosedStandardStreams() {
    // Goes upwards, so the lower descriptors are already filled when fd is opened.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open returns the lowest free descriptor, which is fd itself.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

bool streamHealthy(std::FILE* stream) {
    // Flushes first, because errors of buffered output show only then; ferror adds those of
    // earlier writes.
    const bool flushed = std::fflush(stream) == 0;
    return flushed && !std::ferror(stream);
}

LineFile::~LineFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool LineFile::open(const std::string& path) {
    if (fd_ >= 0) close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    end_ = 0;
    return fd_ >= 0;
}

bool LineFile::writeLine(const std::string& text) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    // One write for the whole line: a signal that ends the program between lines
    // never leaves a part of one behind.
    if (writeAll(fd_, text.data(), text.size())) {
        // Advances only after a complete line, so end_ is the length to cut back to after a failed
        // one.
        end_ += static_cast<off_t>(text.size());
        return true;
    }
    const int err = errno;
    // Cut back to the last complete line; the position follows for the next write.
    if (::ftruncate(fd_, end_) == 0) ::lseek(fd_, end_, SEEK_SET);
    errno = err;
    return false;
}

bool LineFile::close() {
    if (fd_ < 0) return true;
    const int result = ::close(fd_);
    // Cleared even when close fails, so the descriptor is not closed a second time.
    fd_ = -1;
    return result == 0;
}

bool writeWholeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    struct stat st;
    // Only a regular file is removed after a failure: never a device node.
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    bool ok = writeAll(fd, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    int err = errno;
    // close can report a write error that came late; an earlier error from writeAll takes
    // precedence.
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        if (regular) ::unlink(path.c_str());
        errno = err;
    }
    return ok;
}

}  // namespace scenediff
