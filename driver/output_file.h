#pragma once
// Writing outputs safely: lines that are never left half-written, whole files that
// are never left empty or partial, checks that an output is not one of the inputs,
// and checks of the console streams.

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace scenediff {

// Device and inode of a file, after following symbolic links.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool valid = false;
};
// Equal only when both are valid and name the same file.
bool operator==(const FileId& a, const FileId& b);

// The identity of the file that path names now (symbolic links followed); an invalid
// id when it does not exist or cannot be reached.
FileId fileIdOf(const std::string& path);

// Whether path names (now, through any links) one of the files in `files`.
bool isOneOf(const std::string& path, const std::vector<FileId>& files);

// Where writing to path would go, for files that may not exist yet: the absolute
// path with its folders resolved and a symbolic link (even one to a file that does
// not exist) followed to its target, lexically normal.
std::string resolvedPath(const std::string& path);

// Whether writing to a and to b would write one file: the same existing file (also
// through links), or the same resolved path.
bool sameDestination(const std::string& a, const std::string& b);

// Whether the file at path can be opened for writing, tried without changing it: an
// existing file is opened without truncation, a new one is created and removed again.
// A path that exists but is not a regular file (a device, a FIFO) is not tried and
// passes. False with errno set when it can't.
bool canWrite(const std::string& path);

// Descriptors 0, 1 and 2 that are closed at start are opened on /dev/null, so that no
// file opened later takes their place and receives console lines or messages.
void reopenClosedStandardStreams();

// Flushes stream and tells whether everything written to it so far arrived (no
// write error such as a full device or a broken pipe).
bool streamHealthy(std::FILE* stream);

// A text file written one whole line at a time: each line goes out in a single
// write, and a write that fails part-way is cut back to the end of the last complete
// line, so the file only ever holds whole lines.
class LineFile {
  public:
    LineFile() = default;
    ~LineFile();
    LineFile(const LineFile&) = delete;
    LineFile& operator=(const LineFile&) = delete;

    // Creates or truncates path; false with errno set when it can't.
    bool open(const std::string& path);
    bool isOpen() const { return fd_ >= 0; }
    // Appends text, which should end with a line end; false with errno set when it
    // could not be written in full (the file then ends at the previous line).
    bool writeLine(const std::string& text);
    // Closes the file; false with errno set when the close reported an error.
    bool close();

  private:
    int fd_ = -1;
    off_t end_ = 0;  // end of the last complete line
};

// Writes bytes as the whole content of path (created or truncated). On failure the
// file is removed, so no empty or partial file is left, and false is returned with
// errno set.
bool writeWholeFile(const std::string& path, const std::vector<unsigned char>& bytes);

}  // namespace scenediff
