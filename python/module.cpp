// The Python module's native part, scenediff._scenediff: the pair pipeline on numpy
// arrays, and the frame sources of the command line. The package around it
// (scenediff/__init__.py) turns its results into Result objects.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "driver/frame_source.h"
#include "driver/frames_option.h"
#include "driver/image_input.h"
#include "driver/media.h"
#include "driver/pair_output.h"
#include "driver/pair_pipeline.h"

namespace py = pybind11;

namespace scenediff {
namespace {

// A source that cannot be opened or read: OSError with the program's message.
class SourceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A bad argument: ValueError with the command line's own words.
[[noreturn]] void badArgument(const std::string& what) {
    throw py::value_error(what);
}

// Source messages as one exception text: without the program's prefix and the last
// line end, lines joined.
std::string messageText(std::string text, const std::string& fallback) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (line.rfind("scenediff: ", 0) == 0) line.erase(0, 11);
        if (!line.empty()) out += (out.empty() ? "" : "; ") + line;
        pos = end + 1;
    }
    return out.empty() ? fallback : out;
}

// CLI11's check of a value, as the command line reports it: "--name: why".
template <typename Check, typename T>
void check(const char* option, const Check& validator, const T& value) {
    std::string text = std::to_string(value);
    const std::string why = validator(text);
    if (!why.empty()) badArgument(std::string(option) + ": " + why);
}

void checkMember(const char* option, const std::string& value,
                 std::initializer_list<const char*> names) {
    std::vector<std::string> set(names.begin(), names.end());
    std::string text = value;
    const std::string why = CLI::IsMember(set)(text);
    if (!why.empty()) badArgument(std::string(option) + ": " + why);
}

// The options of a pipeline, as the command line sets them: --mode sets every stage,
// a stage's own option, given (not None), overrides it.
PipelineOptions pipelineOptions(const std::string& mode, const py::object& align,
                                const py::object& mask, const py::object& tracker, int method,
                                int diffThreshold, double minArea, const py::object& aspect,
                                const py::object& seed, bool console) {
    checkMember("--mode", mode, {"classic", "robust"});
    const bool robustMode = mode == "robust";
    PipelineOptions p;
    const auto stage = [&](const char* option, const py::object& value, const char* robust,
                           std::initializer_list<const char*> names) {
        if (value.is_none()) return robustMode;
        const std::string text = py::cast<std::string>(value);
        checkMember(option, text, names);
        return text == robust;
    };
    p.robustAlign = stage("--align", align, "robust", {"classic", "robust"});
    p.robustMask = stage("--mask", mask, "robust", {"classic", "robust"});
    p.tracker = stage("--tracker", tracker, "optimal", {"greedy", "optimal"}) ? TrackerMode::Optimal
                                                                              : TrackerMode::Greedy;
    p.method = method;
    check("--diff-threshold", CLI::Range(0, 255), diffThreshold);
    p.diffThreshold = diffThreshold;
    // The range check lets a NaN through (every comparison with it is false).
    if (!(minArea >= 0.0 && minArea <= 1.0))
        badArgument("--min-area wants a fraction from 0 to 1, got " + std::to_string(minArea));
    p.limits.minAreaFraction = minArea;
    if (!aspect.is_none()) {
        const auto pair = py::cast<std::pair<double, double>>(aspect);
        const float low = static_cast<float>(pair.first), high = static_cast<float>(pair.second);
        if (!(low >= 0.0f && low < high && std::isfinite(high)))
            badArgument("--aspect wants MIN-MAX with 0 <= MIN < MAX, got '" +
                        std::to_string(pair.first) + "-" + std::to_string(pair.second) + "'");
        p.limits.minAspect = low;
        p.limits.maxAspect = high;
    }
    if (!seed.is_none()) {
        const long long value = py::cast<long long>(seed);
        check("--seed", CLI::Range(0LL, 4294967295LL), value);
        p.seed = value;
    }
    p.console = console;
    return p;
}

py::object toPython(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::object: {
            py::dict d;
            for (auto it = j.begin(); it != j.end(); ++it) d[py::str(it.key())] = toPython(*it);
            return std::move(d);
        }
        case nlohmann::json::value_t::array: {
            py::list l(j.size());
            for (std::size_t i = 0; i < j.size(); ++i) l[i] = toPython(j[i]);
            return std::move(l);
        }
        case nlohmann::json::value_t::string:
            return py::str(j.get_ref<const std::string&>());
        case nlohmann::json::value_t::boolean:
            return py::bool_(j.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return py::int_(j.get<long long>());
        case nlohmann::json::value_t::number_unsigned:
            return py::int_(j.get<unsigned long long>());
        case nlohmann::json::value_t::number_float: {
            // The report writes a value that is not finite as null.
            const double v = j.get<double>();
            if (!std::isfinite(v)) return py::none();
            return py::float_(v);
        }
        default:
            return py::none();
    }
}

// A numpy image as a cv::Mat header on its pixels (no copy): uint8, H x W (gray) or
// H x W x 3 (BGR), C-contiguous, at least one pixel, within the size limits.
cv::Mat imageOf(const py::object& object, const char* name, const InputLimits& limits) {
    const std::string who = name;
    if (!py::isinstance<py::array>(object))
        badArgument(who + ": a numpy array wanted (uint8, as OpenCV gives an image), got " +
                    py::str(py::type::of(object).attr("__name__")).cast<std::string>());
    const py::array array = py::reinterpret_borrow<py::array>(object);
    if (array.dtype().kind() != 'u' || array.itemsize() != 1)
        badArgument(who + ": dtype " + py::str(array.dtype()).cast<std::string>() +
                    ", wanted uint8 (an image as OpenCV gives it)");
    std::string shape = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i)
        shape += (i ? ", " : "") + std::to_string(array.shape(i));
    shape += array.ndim() == 1 ? ",)" : ")";
    const bool gray = array.ndim() == 2 || (array.ndim() == 3 && array.shape(2) == 1);
    if (!gray && !(array.ndim() == 3 && array.shape(2) == 3))
        badArgument(who + ": shape " + shape + ", wanted H x W (gray) or H x W x 3 (BGR)");
    if (!(array.flags() & py::array::c_style))
        badArgument(who +
                    ": the array is not C-contiguous (a slice or a transposed view); "
                    "numpy.ascontiguousarray makes a copy that is");
    ImageFile size;
    size.width = array.shape(1) > INT_MAX ? 0 : static_cast<int>(array.shape(1));
    size.height = array.shape(0) > INT_MAX ? 0 : static_cast<int>(array.shape(0));
    std::string why;
    if (!checkImageSize(size, limits, why)) badArgument(who + " " + why);
    return cv::Mat(size.height, size.width, gray ? CV_8UC1 : CV_8UC3,
                   const_cast<void*>(array.data()));
}

// The frame sources of a run (folder, pattern, video, still image), read pair by pair.
class Sources {
  public:
    Sources(const std::string& real, const std::string& sim, const py::object& frames,
            long long maxPixels, int step, int simOffset) {
        check("--max-pixels", CLI::Range(1LL, 1LL << 40), maxPixels);
        check("--step", CLI::Range(1, 1000000000), step);
        check("--sim-offset", CLI::Range(-1000000000, 1000000000), simOffset);
        step_ = step;
        sources_.setSimOffset(simOffset);
        limits_.maxPixels = maxPixels;
        FrameRange given;
        if (!frames.is_none()) {
            std::string text;
            if (py::isinstance<py::str>(frames)) {
                text = py::cast<std::string>(frames);
            } else {
                const auto range = py::cast<std::pair<long long, long long>>(frames);
                text = std::to_string(range.first) + "-" + std::to_string(range.second);
            }
            const std::string error = parseFrames(text, given);
            if (!error.empty()) badArgument(error);
        }
        if (real.empty()) badArgument("--real is an empty path");
        if (sim.empty()) badArgument("--sim is an empty path");
        std::string messages;
        bool opened = false;
        {
            const SourceMessages held(messages);
            try {
                opened = sources_.open(real, sim, limits_);
            } catch (const MediaUnavailable& e) {
                // A video or an image file source, and no module to read it with.
                messages += std::string(e.what()) + "\n";
            }
        }
        if (!opened) throw SourceError(messageText(messages, "cannot open the sources"));
        range_ = resolveFrameRange(given, sources_.real(), sources_.sim());
        next_ = range_.first;
    }

    // Reads the next pair into `pair`; false at the end of the range. A missing or
    // unreadable frame raises OSError with the program's message.
    bool read(FramePair& pair) {
        if (next_ > (range_.last < 0 ? INT_MAX : range_.last)) return false;
        std::string messages;
        PairStatus got;
        {
            const SourceMessages held(messages);
            got = sources_.read(static_cast<int>(next_), range_, pair);
        }
        if (got == PairStatus::End) {
            next_ = static_cast<long long>(INT_MAX) + 1;
            return false;
        }
        if (got == PairStatus::Error)
            throw SourceError(messageText(messages, "cannot read the frames"));
        pair.frame = static_cast<int>(next_);
        next_ += step_;
        return true;
    }

    const InputLimits& limits() const { return limits_; }

  private:
    PairSource sources_;
    InputLimits limits_;
    FrameRange range_;
    long long next_ = 1;
    int step_ = 1;
};

// A pipeline with the frame pair it reuses; one pair at a time (a lock), the GIL
// released while it runs.
class Pipeline {
  public:
    Pipeline(const PipelineOptions& options, const py::object& threads, long long maxPixels)
        : pipeline_(options) {
        check("--max-pixels", CLI::Range(1LL, 1LL << 40), maxPixels);
        limits_.maxPixels = maxPixels;
        if (!threads.is_none()) {
            const int count = py::cast<int>(threads);
            check("--threads", CLI::Range(1, 1024), count);
            cv::setNumThreads(count);
        }
    }

    py::tuple process(const py::object& camera, const py::object& render) {
        const cv::Mat a = imageOf(camera, "camera", limits_);
        const cv::Mat b = imageOf(render, "render", limits_);
        if (a.size() != b.size())
            badArgument("camera is " + std::to_string(a.cols) + "x" + std::to_string(a.rows) +
                        ", render is " + std::to_string(b.cols) + "x" + std::to_string(b.rows) +
                        ": the two images must have one size");
        if (a.channels() != b.channels())
            badArgument(std::string("camera is ") + (a.channels() == 3 ? "BGR" : "gray") +
                        ", render is " + (b.channels() == 3 ? "BGR" : "gray") +
                        ": give both images in one form");
        {
            py::gil_scoped_release released;
            const std::lock_guard<std::mutex> lock(mutex_);
            if (a.channels() == 3) {
                pair_.imgA = a;
                pair_.imgB = b;
            } else if (pipeline_.options().robustMask) {
                // The robust mask's colour term reads three channels: the level in each,
                // as a gray file reads.
                cv::cvtColor(a, colourA_, cv::COLOR_GRAY2BGR);
                cv::cvtColor(b, colourB_, cv::COLOR_GRAY2BGR);
                pair_.imgA = colourA_;
                pair_.imgB = colourB_;
            } else {
                // The preparation takes gray images as they are (the same levels).
                pair_.imgA = a;
                pair_.imgB = b;
            }
            pair_.prepared = false;
            pair_.frame = ++pairs_;
            runPair();
        }
        return result();
    }

    // The next pair of the sources, or None at their end.
    py::object next(Sources& sources) {
        bool got = false;
        {
            py::gil_scoped_release released;
            const std::lock_guard<std::mutex> lock(mutex_);
            got = sources.read(pair_);
            if (got) {
                ++pairs_;
                runPair();
            }
        }
        if (!got) return py::none();
        return result();
    }

  private:
    void runPair() {
        record_ = PairRecord{};
        record_.frame = pair_.frame;
        const auto start = std::chrono::steady_clock::now();
        pipeline_.process(pair_, record_, display_, nullptr);
        processMs_ =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        // The images of the caller's arrays are not kept past the call.
        pair_.imgA.release();
        pair_.imgB.release();
    }

    py::tuple result() {
        py::array_t<double> Mr({3, 3});
        std::memcpy(Mr.mutable_data(), record_.Mr.data(), sizeof(double) * 9);
        const cv::Mat& mask = pipeline_.mask();
        py::array_t<std::uint8_t> maskArray({mask.rows, mask.cols});
        for (int r = 0; r < mask.rows; ++r)
            std::memcpy(maskArray.mutable_data(r, 0), mask.ptr(r),
                        static_cast<std::size_t>(mask.cols));
        return py::make_tuple(Mr, maskArray, toPython(reportLine(record_)));
    }

  public:
    // Wall time of the last pair's PairPipeline::process, for the overhead benchmark.
    double processMs() const { return processMs_; }

  private:
    PairPipeline pipeline_;
    double processMs_ = 0.0;
    InputLimits limits_;
    Display display_;  // headless: no window, no pause
    FramePair pair_;
    cv::Mat colourA_, colourB_;
    PairRecord record_;
    int pairs_ = 0;
    std::mutex mutex_;
};

}  // namespace
}  // namespace scenediff

PYBIND11_MODULE(_scenediff, m) {
    using namespace scenediff;
    m.doc() = "scenediff's pair pipeline on numpy arrays (see the scenediff package)";
    m.def("_set_media_dir", &setMediaModuleDir);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const SourceError& e) {
            PyErr_SetString(PyExc_OSError, e.what());
        } catch (const cv::Exception& e) {
            PyErr_SetString(PyExc_RuntimeError,
                            (e.code == cv::Error::StsNoMem ? std::string("out of memory")
                                                           : "OpenCV error: " + e.err)
                                .c_str());
        }
    });
    py::class_<Sources>(m, "Sources")
        .def(py::init<const std::string&, const std::string&, const py::object&, long long, int,
                      int>(),
             py::arg("real"), py::arg("sim"), py::arg("frames") = py::none(),
             py::arg("max_pixels") = DefaultMaxPixels, py::arg("step") = 1,
             py::arg("sim_offset") = 0);
    py::class_<Pipeline>(m, "Pipeline")
        .def(py::init([](const std::string& mode, const py::object& align, const py::object& mask,
                         const py::object& tracker, int method, int diffThreshold, double minArea,
                         const py::object& aspect, const py::object& seed,
                         const py::object& threads, bool console, long long maxPixels) {
                 return new Pipeline(pipelineOptions(mode, align, mask, tracker, method,
                                                     diffThreshold, minArea, aspect, seed, console),
                                     threads, maxPixels);
             }),
             py::arg("mode") = "classic", py::arg("align") = py::none(),
             py::arg("mask") = py::none(), py::arg("tracker") = py::none(), py::arg("method") = 1,
             py::arg("diff_threshold") = 30, py::arg("min_area") = 0.001,
             py::arg("aspect") = py::none(), py::arg("seed") = py::none(),
             py::arg("threads") = py::none(), py::arg("console") = false,
             py::arg("max_pixels") = DefaultMaxPixels)
        .def("process", &Pipeline::process, py::arg("camera"), py::arg("render"))
        .def("next", &Pipeline::next, py::arg("sources"))
        .def("process_ms", &Pipeline::processMs);
}
