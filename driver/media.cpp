#include "driver/media.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace scenediff {
namespace {

// The table, or why there is none.
struct LoadedMedia {
    const MediaApi* api = nullptr;
    std::string error;
};

LoadedMedia loadMedia() {
    LoadedMedia loaded;
    const std::string path = mediaModulePath();
    const std::string what = "cannot load the media module '" + path +
                             "' (windows, videos, PNG images, saved images): ";
    // Never closed: the window toolkits and FFmpeg keep threads and exit handlers
    // that must outlive every use.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = dlerror();
        loaded.error = what + (why ? why : "unknown error");
        return loaded;
    }
    using Entry = const MediaApi* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(module, "scenediff_media_api"));
    if (!entry) {
        const char* why = dlerror();
        loaded.error = what + (why ? why : "no entry point scenediff_media_api");
        return loaded;
    }
    const MediaApi* api = entry();
    if (!api || api->version != MediaApiVersion || api->size != sizeof(MediaApi)) {
        loaded.error = what + "it is version " + (api ? std::to_string(api->version) : "?") +
                       ", the program needs version " + std::to_string(MediaApiVersion) +
                       " (build both together)";
        return loaded;
    }
    loaded.api = api;
    return loaded;
}

// The folder of setMediaModuleDir, or "" for the executable's.
std::string& moduleDir() {
    static std::string dir;
    return dir;
}

}  // namespace

void setMediaModuleDir(const std::string& dir) {
    moduleDir() = dir;
}

std::string mediaModulePath() {
    if (!moduleDir().empty()) return moduleDir() + "/scenediff-media.so";
    char exe[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = ".";
    if (length > 0) {
        const std::string self(exe, static_cast<std::size_t>(length));
        const std::size_t slash = self.rfind('/');
        if (slash != std::string::npos) dir = self.substr(0, slash == 0 ? 1 : slash);
    }
    return dir + (dir == "/" ? "" : "/") + "scenediff-media.so";
}

void VideoReaderDeleter::operator()(MediaVideoReader* video) const {
    // A reader exists only when the module was loaded.
    media().destroyVideoReader(video);
}

void VideoWriterDeleter::operator()(MediaVideoWriter* video) const {
    media().destroyVideoWriter(video);
}

const MediaApi& media() {
    // A function-local static: loaded once even when two decoding threads ask at once.
    static const LoadedMedia loaded = loadMedia();
    if (!loaded.api) throw MediaUnavailable(loaded.error);
    return *loaded.api;
}

}  // namespace scenediff
