/*
 * Reads ground truth and run output from JSON or MOTChallenge text, pairs objects frame by frame
 * and turns the pairings into alignment, detection, side and tracking scores. The parsers fill
 * Truth and ReportFrame values and describe a failure as text with its place in the input.
 * scoreReport visits the report's frames in ascending number, pairs objects greedily for precision
 * and recall, and hands the same pair costs to TrackingTally, which pairs them its own way. The
 * tally carries state between frames, so frame order matters and finish comes after the last
 * addFrame. printScores writes text lines followed by one JSON line.
 */
#include "tools/report_score.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <istream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <sstream>
#include <tuple>

#include "numeric/assignment.h"

namespace scenediff {
namespace {

using nlohmann::json;

// Thrown inside the parsers only, turned into the error text at their boundary.
struct SchemaError {
    std::string what;
};

// Integers pass too and are widened to double; a boolean or a number in quotes does not.
double number(const json& j, const char* field) {
    if (!j.is_number()) throw SchemaError{std::string("\"") + field + "\" must be a number"};
    const double v = j.get<double>();
    if (!std::isfinite(v)) throw SchemaError{std::string("\"") + field + "\" must be finite"};
    return v;
}

// A number written with a fraction, such as 3.0, is stored as floating point by the JSON library
// and is refused even though its value is whole.
int integer(const json& j, const char* field) {
    // An unsigned value above the largest long long would read back as a negative one
    // (18446744073709551615 as -1): it is compared as unsigned.
    const bool inRange =
        j.is_number_unsigned()
            ? j.get<unsigned long long>() <= unsigned(std::numeric_limits<int>::max())
            : j.is_number_integer() && j.get<long long>() >= std::numeric_limits<int>::min() &&
                  j.get<long long>() <= std::numeric_limits<int>::max();
    if (!inRange)
        throw SchemaError{std::string("\"") + field + "\" must be an integer from " +
                          std::to_string(std::numeric_limits<int>::min()) + " to " +
                          std::to_string(std::numeric_limits<int>::max())};
    // The range test above comes first because the conversion itself would narrow a larger value
    // without an error.
    return j.get<int>();
}

std::string textField(const json& j, const char* field) {
    if (!j.is_string()) throw SchemaError{std::string("\"") + field + "\" must be a string"};
    return j.get<std::string>();
}

// N is fixed by the caller, so M must have exactly 9 entries and a box exactly 4. A bad element is
// reported under the name of the whole array, without its index.
template <std::size_t N>
std::array<double, N> numbers(const json& j, const char* field) {
    if (!j.is_array() || j.size() != N)
        throw SchemaError{std::string("\"") + field + "\" must be an array of " +
                          std::to_string(N) + " numbers"};
    std::array<double, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = number(j[i], field);
    return out;
}

// The reference points into j, so it lasts only as long as the document. A member that is present
// but null is found here and then fails the type check of the caller.
const json& member(const json& j, const char* field) {
    const auto it = j.find(field);
    if (it == j.end()) throw SchemaError{std::string("missing \"") + field + "\""};
    return *it;
}

// Turns the byte position of a JSON syntax error into a 1-based line by counting the line ends
// before it: with two of them in the first `byte` characters the answer is 3. The position is
// capped at the text's size because an unexpected end can be reported past the last character.
int lineOfByte(const std::string& text, std::size_t byte) {
    const std::size_t end = std::min(byte, text.size());
    return 1 + int(std::count(text.begin(), text.begin() + std::ptrdiff_t(end), '\n'));
}

// Position of a point under M with division by the third component.
void mapPoint(const std::array<double, 9>& M, double x, double y, double& u, double& v) {
    // At w = 0 the divisions give an infinite or NaN coordinate. It travels through alignmentError
    // to scoreReport, which counts such a frame as invalid and keeps it out of the mean.
    const double w = M[6] * x + M[7] * y + M[8];
    u = (M[0] * x + M[1] * y + M[2]) / w;
    v = (M[3] * x + M[4] * y + M[5]) / w;
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The cost of pairing detection d with truth object t, or -1 when they do not
// correspond: the centre distance within the grown box, or 1 - IoU at IoU >= 0.5.
double pairingCost(const Truth& truth, const TruthObject& t, const ReportObject& d) {
    // Truth that has only boxes is compared by overlap, so a detection without a box cannot
    // correspond to anything there. Real costs are never negative in either mode, which leaves -1
    // free as the mark for "no pair".
    if (truth.boxesOnly) {
        if (!d.box) return -1.0;
        const double iou = boxIou(*d.box, t.box);
        // Two 10x10 boxes shifted by 3 along one side overlap in 70 of 130, IoU 0.54, cost 0.46.
        // Shifted by 4 they share 60 of 140, IoU 0.43, and do not correspond.
        return iou >= 0.5 ? 1.0 - iou : -1.0;
    }
    if (!insideGrownBox(d.cx, d.cy, t.box)) return -1.0;
    return std::hypot(d.cx - t.cx, d.cy - t.cy);
}

// One line of a MOTChallenge text file.
struct MotRow {
    // Kept so that checks made after the whole file is read can still name the line.
    int line = 0;
    int frame = 0;
    int id = 0;
    std::array<double, 4> box{};  // as written, 1-based
    // parseMotTruth reads the first of these as a flag that can exclude the row; parseTracks
    // ignores them.
    std::vector<double> rest;     // the fields after the box
};

// Reads every line of a MOTChallenge text file (see parseTracks); false with the
// error on the first malformed line or repeated (frame, id).
bool readMotRows(std::istream& in, const std::string& name, std::vector<MotRow>& rows,
                 std::string& error) {
    // Covers the whole file, so a repeated (frame, id) is caught even when its two lines are far
    // apart.
    std::set<std::pair<int, int>> seen;
    std::string text;
    for (int lineNo = 1; std::getline(in, text); ++lineNo) {
        // getline leaves the carriage return of a Windows line end in the text.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        // Blank lines are skipped but still counted, so the numbers in messages match the file.
        if (text.find_first_not_of(" \t") == std::string::npos) continue;
        const std::string prefix = name + ":" + std::to_string(lineNo) + ": ";
        std::vector<double> v;
        std::size_t pos = 0;
        bool ok = true;
        while (ok) {
            // Splits at commas by hand so that an empty field is seen: "1,2,3,4,5,6," ends with
            // one, which fails to read as a number and makes the line malformed.
            const std::size_t comma = text.find(',', pos);
            const std::string field =
                text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            std::istringstream f(field);
            double x = 0.0;
            std::string rest;
            // The second extraction must fail: it finds what is left after the number, so "12 3"
            // is refused while blanks around a number are accepted.
            if (!(f >> x) || (f >> rest) || !std::isfinite(x)) ok = false;
            v.push_back(x);
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
        if (!ok || v.size() < 6) {
            error = prefix + "expected frame,id,bb_left,bb_top,bb_width,bb_height[,...] as numbers";
            return false;
        }
        // Fields are read as doubles, so 3.0 is accepted as 3 and 3.5 is not. The bound on the
        // size keeps the casts to int below defined.
        auto integral = [](double x) {
            return x == std::floor(x) && std::abs(x) <= std::numeric_limits<int>::max();
        };
        if (!integral(v[0]) || !integral(v[1])) {
            error = prefix + "frame and id must be integers";
            return false;
        }
        MotRow row;
        row.line = lineNo;
        row.frame = int(v[0]);
        row.id = int(v[1]);
        row.box = {v[2], v[3], v[4], v[5]};
        row.rest.assign(v.begin() + 6, v.end());
        if (!seen.emplace(row.frame, row.id).second) {
            error = prefix + "frame " + std::to_string(row.frame) + " has id " +
                    std::to_string(row.id) + " twice";
            return false;
        }
        rows.push_back(std::move(row));
    }
    // The loop ends in the same way at the end of the file and on a failed read; only badbit tells
    // the second case, where the rows so far may be incomplete.
    if (in.bad()) {
        error = name + ": read error";
        return false;
    }
    return true;
}

// The CLEAR MOT and identity bookkeeping over the scored frames, in frame order.
class TrackingTally {
  public:
    // held[t * dets.size() + d]: the cost of pairing detection d with truth object t
    // (pairingCost), -1 where they do not correspond.
    void addFrame(const TruthFrame& tf, const std::vector<ReportObject>& dets,
                  const std::vector<double>& held, ScoreSummary& s);
    // Call it once, after the last addFrame. It derives the ratios from the sums and reuses cost_
    // and rowToCol_ for one assignment over the whole sequence.
    void finish(ScoreSummary& s);

  private:
    // Outlives frames in which the object is missed, unlike previousPairs_, so a return under
    // another id still counts as a switch.
    std::map<int, int> lastId_;                    // truth id -> output id at its last pairing
    // Replaced as a whole by each frame, so an object missed once has no pairing to carry into the
    // next frame.
    std::map<int, int> previousPairs_;             // the pairings of the previous scored frame
    // Counts frames in which the two correspond at all, whether or not the CLEAR MOT step paired
    // them.
    std::map<std::pair<int, int>, int> together_;  // (truth id, output id) -> frames
    int truthObjects_ = 0, outputObjects_ = 0;
    // The solver and the two buffers are members so that their storage can be reused from frame to
    // frame.
    AssignmentSolver solver_;
    std::vector<double> cost_;
    std::vector<int> rowToCol_;
};

void TrackingTally::addFrame(const TruthFrame& tf, const std::vector<ReportObject>& dets,
                             const std::vector<double>& held, ScoreSummary& s) {
    // A detection without an id takes no part in tracking: it is no false positive here, although
    // scoreReport counts it among the detections.
    std::vector<std::size_t> outputs;  // the objects with an id
    for (std::size_t d = 0; d < dets.size(); ++d)
        if (dets[d].id) outputs.push_back(d);
    const std::size_t nT = tf.objects.size(), nO = outputs.size();
    // o counts only the detections with an id, while held is laid out over all of them, so the
    // column goes through outputs.
    auto distance = [&](std::size_t t, std::size_t o) {
        return held[t * dets.size() + outputs[o]];
    };
    auto holds = [&](std::size_t t, std::size_t o) { return distance(t, o) >= 0.0; };
    truthObjects_ += int(nT);
    outputObjects_ += int(nO);

    // Identity: every (truth, id) pair that corresponds in this frame, once.
    std::set<std::pair<int, int>> seen;
    // One id may correspond to several truth objects here, and the reverse; finish decides which
    // trajectory gets which id. The set keeps an id reported twice in a frame from counting twice
    // for the same object.
    for (std::size_t t = 0; t < nT; ++t)
        for (std::size_t o = 0; o < nO; ++o)
            if (holds(t, o)) seen.emplace(tf.objects[t].truthId, *dets[outputs[o]].id);
    for (const auto& p : seen) ++together_[p];

    // CLEAR MOT: first the previous frame's pairings that still hold.
    std::vector<bool> truthUsed(nT, false), outputUsed(nO, false);
    std::map<int, int> pairs;
    // A pairing from the previous frame is kept even when another detection is now nearer: if
    // object 1 had id 7, and 7 is at cost 4 and 9 at cost 1, it stays with 7. Without this step
    // two close objects could swap ids through small changes in distance.
    for (std::size_t t = 0; t < nT; ++t) {
        const auto prev = previousPairs_.find(tf.objects[t].truthId);
        if (prev == previousPairs_.end()) continue;
        for (std::size_t o = 0; o < nO; ++o) {
            if (outputUsed[o] || *dets[outputs[o]].id != prev->second || !holds(t, o)) continue;
            truthUsed[t] = outputUsed[o] = true;
            pairs[tf.objects[t].truthId] = prev->second;
            break;
        }
    }
    // Then the rest by one assignment of the pairs that hold.
    std::vector<std::size_t> ts, os;
    for (std::size_t t = 0; t < nT; ++t)
        if (!truthUsed[t]) ts.push_back(t);
    for (std::size_t o = 0; o < nO; ++o)
        if (!outputUsed[o]) os.push_back(o);
    // Starts with every pair marked -1, not allowed; the loop then fills in the costs of those
    // that correspond. Rows are the truth objects left over, columns the outputs left over.
    cost_.assign(ts.size() * os.size(), -1.0);
    for (std::size_t a = 0; a < ts.size(); ++a)
        for (std::size_t b = 0; b < os.size(); ++b)
            if (holds(ts[a], os[b])) cost_[a * os.size() + b] = distance(ts[a], os[b]);
    solver_.solveAllowed(cost_, int(ts.size()), int(os.size()), rowToCol_);
    for (std::size_t a = 0; a < ts.size(); ++a) {
        const int b = rowToCol_[a];
        // A negative column means that this truth object got no output; it stays unused and is
        // counted as a miss below.
        if (b < 0) continue;
        const std::size_t t = ts[a], o = os[std::size_t(b)];
        truthUsed[t] = outputUsed[o] = true;
        const int truthId = tf.objects[t].truthId, id = *dets[outputs[o]].id;
        const auto last = lastId_.find(truthId);
        // Switches can arise only in this step, since a kept pairing has the same id as before. An
        // object with id 7 in frame 1, missed in frame 2 and paired with 9 in frame 3 gives one
        // switch; a first pairing gives none.
        if (last != lastId_.end() && last->second != id) ++s.motSwitches;
        pairs[truthId] = id;
    }
    for (const auto& [truthId, id] : pairs) lastId_[truthId] = id;
    // Also runs when pairs is empty, which clears the pairings of the frame before.
    previousPairs_ = pairs;
    s.motTruth += int(nT);
    s.motMisses += int(std::count(truthUsed.begin(), truthUsed.end(), false));
    s.motFalsePositives += int(std::count(outputUsed.begin(), outputUsed.end(), false));
}

void TrackingTally::finish(ScoreSummary& s) {
    // With 10 truth objects, 2 misses, 3 false positives and 1 switch this is 1 - 6/10 = 0.4.
    // False positives have no upper limit, so the value can be negative. Without truth objects it
    // stays empty.
    if (s.motTruth > 0)
        s.mota = 1.0 - double(s.motMisses + s.motFalsePositives + s.motSwitches) / s.motTruth;
    // Truth trajectories against output ids, most frames together; the weights are
    // negated for the minimum-cost solver.
    std::vector<int> truthIds, outputIds;
    for (const auto& [p, n] : together_) {
        truthIds.push_back(p.first);
        outputIds.push_back(p.second);
    }
    // Sorting and removing repeats turns arbitrary ids into dense row and column positions, which
    // the binary searches below look up.
    std::sort(truthIds.begin(), truthIds.end());
    truthIds.erase(std::unique(truthIds.begin(), truthIds.end()), truthIds.end());
    std::sort(outputIds.begin(), outputIds.end());
    outputIds.erase(std::unique(outputIds.begin(), outputIds.end()), outputIds.end());
    // Pairs that were never together keep weight 0: the solver may choose them, but they add
    // nothing to the sum.
    cost_.assign(truthIds.size() * outputIds.size(), 0.0);
    for (const auto& [p, n] : together_) {
        const std::size_t a = std::size_t(
            std::lower_bound(truthIds.begin(), truthIds.end(), p.first) - truthIds.begin());
        const std::size_t b = std::size_t(
            std::lower_bound(outputIds.begin(), outputIds.end(), p.second) - outputIds.begin());
        // Say object 1 was with id 7 for 8 frames and with id 9 for 3, and object 2 with id 7 for
        // 6. Giving 7 to object 2 and 9 to object 1 costs -9, against -8 the other way, so the
        // total decides and not the longest single pair.
        cost_[a * outputIds.size() + b] = -double(n);
    }
    solver_.solve(cost_, int(truthIds.size()), int(outputIds.size()), rowToCol_);
    int idtp = 0;
    // Subtracting the negated weights gives back the number of frames.
    for (std::size_t a = 0; a < truthIds.size(); ++a)
        if (rowToCol_[a] >= 0) idtp -= int(cost_[a * outputIds.size() + std::size_t(rowToCol_[a])]);
    s.idTruePositives = idtp;
    s.idFalsePositives = outputObjects_ - idtp;
    s.idFalseNegatives = truthObjects_ - idtp;
    // With 10 truth objects, 8 outputs and 6 identity true positives: IDF1 12/18 = 0.667,
    // precision 6/8 = 0.75, recall 6/10 = 0.6.
    if (truthObjects_ + outputObjects_ > 0)
        s.idf1 = 2.0 * idtp / double(truthObjects_ + outputObjects_);
    if (outputObjects_ > 0) s.idPrecision = double(idtp) / outputObjects_;
    if (truthObjects_ > 0) s.idRecall = double(idtp) / truthObjects_;
}

}  // namespace

// Works in two stages: a syntax error is placed by line, a wrong structure by "top level" or the
// index in frames. truth is filled along the way and not cleared first, so pass one without frames
// and do not use it after false.
bool parseTruth(std::istream& in, const std::string& name, Truth& truth, std::string& error) {
    // The whole text is kept because lineOfByte needs it to place a syntax error.
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        error = name + ":" + std::to_string(lineOfByte(text, e.byte)) + ": " + e.what();
        return false;
    }
    std::string where = "top level";
    try {
        if (!doc.is_object()) throw SchemaError{"expected an object"};
        truth.width = integer(member(doc, "width"), "width");
        truth.height = integer(member(doc, "height"), "height");
        if (truth.width < 1 || truth.height < 1) throw SchemaError{"width and height must be > 0"};
        const json& frames = member(doc, "frames");
        if (!frames.is_array()) throw SchemaError{"\"frames\" must be an array"};
        for (std::size_t i = 0; i < frames.size(); ++i) {
            where = "frames[" + std::to_string(i) + "]";
            const json& f = frames[i];
            if (!f.is_object()) throw SchemaError{"expected an object"};
            const int n = integer(member(f, "frame"), "frame");
            TruthFrame tf;
            tf.M = numbers<9>(member(f, "M"), "M");
            const json& objects = member(f, "objects");
            if (!objects.is_array()) throw SchemaError{"\"objects\" must be an array"};
            for (const json& o : objects) {
                if (!o.is_object()) throw SchemaError{"objects must be objects"};
                TruthObject t;
                t.truthId = integer(member(o, "truth_id"), "truth_id");
                t.box = numbers<4>(member(o, "box"), "box");
                t.cx = number(member(o, "cx"), "cx");
                t.cy = number(member(o, "cy"), "cy");
                // Optional: an object without a side is still scored as a detection and only left
                // out of the side accuracy.
                if (o.contains("side")) t.side = textField(o["side"], "side");
                tf.objects.push_back(t);
            }
            if (!truth.frames.emplace(n, tf).second)
                throw SchemaError{"frame " + std::to_string(n) + " appears twice"};
        }
    } catch (const SchemaError& e) {
        error = name + ": " + where + ": " + e.what;
        return false;
    }
    return true;
}

// Reads one JSON object per line and appends to frames. Only "frame" is required; an absent field
// stays empty, and scoreReport then leaves out the score that needs it.
bool parseReport(std::istream& in, const std::string& name, std::vector<ReportFrame>& frames,
                 std::string& error, std::string* warning) {
    std::string text;
    std::set<int> seen;
    for (int lineNo = 1; std::getline(in, text); ++lineNo) {
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        const std::string prefix = name + ":" + std::to_string(lineNo) + ": ";
        // A last line without its line end was cut off while it was written (a full
        // disk, an interrupted run): the complete lines before it still count.
        if (in.eof() && !json::accept(text)) {
            if (warning != nullptr)
                *warning = prefix + "the last line is incomplete (" + std::to_string(text.size()) +
                           " bytes, no line end) and is ignored";
            break;
        }
        try {
            const json j = json::parse(text);
            if (!j.is_object()) throw SchemaError{"expected one JSON object per line"};
            ReportFrame f;
            f.line = lineNo;
            f.frame = integer(member(j, "frame"), "frame");
            if (!seen.insert(f.frame).second)
                throw SchemaError{"frame " + std::to_string(f.frame) + " appears twice"};
            if (j.contains("matches")) f.matches = integer(j["matches"], "matches");
            if (j.contains("Mr")) f.Mr = numbers<9>(j["Mr"], "Mr");
            if (j.contains("distance")) f.distance = number(j["distance"], "distance");
            if (j.contains("objects")) {
                const json& objects = j["objects"];
                if (!objects.is_array()) throw SchemaError{"\"objects\" must be an array"};
                // Creates the list even for an empty array. "objects": [] means that nothing was
                // found, so every truth object of the frame is missed; no "objects" at all leaves
                // the frame out of the detection scores.
                f.objects.emplace();
                for (const json& o : objects) {
                    if (!o.is_object()) throw SchemaError{"objects must be objects"};
                    ReportObject r;
                    if (o.contains("id")) r.id = integer(o["id"], "id");
                    if (o.contains("box")) r.box = numbers<4>(o["box"], "box");
                    if (o.contains("side")) r.side = textField(o["side"], "side");
                    // A given centre wins over the box, but only when both coordinates are there.
                    // Otherwise the box centre is used: [10, 20, 30, 40] gives (25, 40).
                    if (o.contains("cx") && o.contains("cy")) {
                        r.cx = number(o["cx"], "cx");
                        r.cy = number(o["cy"], "cy");
                    } else if (r.box) {
                        r.cx = (*r.box)[0] + (*r.box)[2] / 2.0;
                        r.cy = (*r.box)[1] + (*r.box)[3] / 2.0;
                    } else {
                        throw SchemaError{"an object needs \"cx\" and \"cy\" or a \"box\""};
                    }
                    f.objects->push_back(r);
                }
            }
            frames.push_back(std::move(f));
        } catch (const json::exception& e) {
            // Covers syntax errors from the parser; SchemaError below covers valid JSON of the
            // wrong shape.
            error = prefix + e.what();
            return false;
        } catch (const SchemaError& e) {
            error = prefix + e.what;
            return false;
        }
    }
    if (in.bad()) {
        error = name + ": read error";
        return false;
    }
    return true;
}

// Groups rows by frame number in order of first appearance, so the lines of a frame need not stand
// together. The frames are not sorted here; scoreReport does that.
bool parseTracks(std::istream& in, const std::string& name, std::vector<ReportFrame>& frames,
                 std::string& error) {
    std::vector<MotRow> rows;
    if (!readMotRows(in, name, rows, error)) return false;
    // Holds indices and not pointers, because push_back can move the elements of frames.
    std::map<int, std::size_t> frameAt;  // frame number -> index in frames
    for (const MotRow& row : rows) {
        auto it = frameAt.find(row.frame);
        if (it == frameAt.end()) {
            ReportFrame f;
            f.frame = row.frame;
            f.line = row.line;
            f.objects.emplace();
            it = frameAt.emplace(row.frame, frames.size()).first;
            frames.push_back(std::move(f));
        }
        ReportObject r;
        r.id = row.id;
        // The file counts pixels from 1 and the scores from 0, so left and top lose 1 while width
        // and height stay: a box at left 1 starts at 0.
        r.box = {row.box[0] - 1.0, row.box[1] - 1.0, row.box[2], row.box[3]};
        r.cx = (*r.box)[0] + row.box[2] / 2.0;
        r.cy = (*r.box)[1] + row.box[3] / 2.0;
        frames[it->second].objects->push_back(r);
    }
    return true;
}

// Goes over the rows twice: first to check them and find the last frame, then to fill in the
// objects once every frame exists.
bool parseMotTruth(std::istream& in, const std::string& name, Truth& truth, std::string& error) {
    std::vector<MotRow> rows;
    if (!readMotRows(in, name, rows, error)) return false;
    truth = Truth{};
    // Makes pairingCost compare by IoU and scoreReport skip the alignment, as this format gives no
    // M.
    truth.boxesOnly = true;
    int last = 0;
    for (const MotRow& row : rows) {
        if (row.frame < 1) {
            error = name + ":" + std::to_string(row.line) + ": frame numbers start at 1";
            return false;
        }
        if (row.box[2] <= 0.0 || row.box[3] <= 0.0) {
            error = name + ":" + std::to_string(row.line) + ": a box needs a width and height > 0";
            return false;
        }
        // Taken before rows are excluded below, so a frame that has only excluded rows still
        // extends the sequence.
        last = std::max(last, row.frame);
    }
    // Every frame of the sequence, so that what a run reports where no object is
    // counts as false positives.
    for (int n = 1; n <= last; ++n) truth.frames[n] = TruthFrame{};
    for (const MotRow& row : rows) {
        // A 0 in the first field after the box excludes the row from the truth; a row without that
        // field is kept.
        if (!row.rest.empty() && row.rest[0] == 0.0) continue;
        TruthObject t;
        t.truthId = row.id;
        t.box = {row.box[0] - 1.0, row.box[1] - 1.0, row.box[2], row.box[3]};
        t.cx = t.box[0] + t.box[2] / 2.0;
        t.cy = t.box[1] + t.box[3] / 2.0;
        truth.frames[row.frame].objects.push_back(t);
    }
    return true;
}

double boxIou(const std::array<double, 4>& a, const std::array<double, 4>& b) {
    const double w = std::min(a[0] + a[2], b[0] + b[2]) - std::max(a[0], b[0]);
    const double h = std::min(a[1] + a[3], b[1] + b[3]) - std::max(a[1], b[1]);
    // A box without area overlaps nothing. Returning here also keeps the divisor below above zero.
    if (a[2] <= 0.0 || a[3] <= 0.0 || b[2] <= 0.0 || b[3] <= 0.0) return 0.0;
    // Boxes that lie apart give negative extents. Each is clamped by itself, since two negative
    // ones would multiply to a positive area. [0, 0, 10, 10] and [5, 0, 10, 10] share 50 of 150,
    // IoU 1/3.
    const double inter = std::max(0.0, w) * std::max(0.0, h);
    return inter / (a[2] * a[3] + b[2] * b[3] - inter);
}

// A track file has no line for a frame in which nothing was reported, and scoreReport visits only
// the frames it is given. Without these empty entries the truth objects there would not count as
// misses. They go at the end, as scoreReport sorts.
void addTruthFramesWithoutTracks(const Truth& truth, std::vector<ReportFrame>& frames) {
    std::set<int> present;
    for (const ReportFrame& f : frames) present.insert(f.frame);
    for (const auto& [n, tf] : truth.frames) {
        if (present.count(n)) continue;
        ReportFrame f;
        f.frame = n;
        f.objects.emplace();
        frames.push_back(std::move(f));
    }
}

// Mean distance between the places where the two transforms put the four corner pixels, the last
// being (width - 1, height - 1). If they differ by a shift of (3, 4) alone, each corner is off by
// 5 and so is the mean.
double alignmentError(const std::array<double, 9>& Mr, const std::array<double, 9>& M, int width,
                      int height) {
    const double xs[4] = {0.0, width - 1.0, 0.0, width - 1.0};
    const double ys[4] = {0.0, 0.0, height - 1.0, height - 1.0};
    double sum = 0.0;
    for (int k = 0; k < 4; ++k) {
        double ur, vr, ut, vt;
        mapPoint(Mr, xs[k], ys[k], ur, vr);
        mapPoint(M, xs[k], ys[k], ut, vt);
        sum += std::hypot(ur - ut, vr - vt);
    }
    return sum / 4.0;
}

bool insideGrownBox(double x, double y, const std::array<double, 4>& box) {
    const double cx = box[0] + box[2] / 2.0;
    const double cy = box[1] + box[3] / 2.0;
    // 0.625 is half of 1.25: the box grown by a quarter about its centre, edges included. A box
    // from x = 100 with width 40 has its centre at 120 and reaches 25 to each side, from 95 to
    // 145.
    return std::abs(x - cx) <= 0.625 * box[2] && std::abs(y - cy) <= 0.625 * box[3];
}

ScoreSummary scoreReport(const Truth& truth, const std::vector<ReportFrame>& report,
                         std::vector<FrameScore>& perFrame) {
    ScoreSummary s;
    perFrame.clear();
    std::vector<const ReportFrame*> ordered;
    for (const ReportFrame& f : report) ordered.push_back(&f);
    // The tally and the switch counts compare a frame with those before it, so the order of the
    // report must not matter.
    std::sort(ordered.begin(), ordered.end(),
              [](const ReportFrame* a, const ReportFrame* b) { return a->frame < b->frame; });

    // Per truth object, the ids it was matched to, in frame order.
    std::map<int, std::vector<int>> idsOf;
    TrackingTally tally;
    std::vector<double> held;  // per frame, see TrackingTally::addFrame
    double alignSum = 0.0;
    for (const ReportFrame* f : ordered) {
        const auto it = truth.frames.find(f->frame);
        if (it == truth.frames.end()) {
            // Such a frame is only counted: it gets no entry in perFrame and does not touch the
            // tracking state.
            ++s.unknownFrames;
            continue;
        }
        const TruthFrame& tf = it->second;
        ++s.frames;
        FrameScore fs;
        fs.frame = f->frame;
        fs.matches = f->matches;
        if (f->Mr && !truth.boxesOnly) {
            const double e = alignmentError(*f->Mr, tf.M, truth.width, truth.height);
            // Stored even when it is not finite, so that printScores can show "invalid" for the
            // frame.
            fs.alignPx = e;
            if (std::isfinite(e)) {
                ++s.alignFrames;
                alignSum += e;
                s.alignMaxPx = std::max(s.alignMaxPx, e);
            } else {
                ++s.alignInvalid;
            }
        }
        if (f->objects) {
            fs.detectionScored = true;
            ++s.detectionFrames;
            const auto& dets = *f->objects;
            // The pairs that correspond and their distances, once for both tallies.
            held.assign(tf.objects.size() * dets.size(), -1.0);
            // Candidate pairs nearest first; ties by truth order, then report order.
            std::vector<std::tuple<double, std::size_t, std::size_t>> pairs;
            for (std::size_t t = 0; t < tf.objects.size(); ++t)
                for (std::size_t d = 0; d < dets.size(); ++d) {
                    const double cost = pairingCost(truth, tf.objects[t], dets[d]);
                    if (cost < 0.0) continue;
                    held[t * dets.size() + d] = cost;
                    pairs.emplace_back(cost, t, d);
                }
            // Greedy pairing need not find the most pairs. If object 1 has detections 1 and 2 at
            // costs 1 and 2, and object 2 has only detection 1 at cost 3, then object 1 takes
            // detection 1, and object 2 and detection 2 stay alone: TP 1, FP 1, FN 1.
            std::sort(pairs.begin(), pairs.end());
            std::vector<bool> truthUsed(tf.objects.size(), false), detUsed(dets.size(), false);
            for (const auto& [dist, t, d] : pairs) {
                if (truthUsed[t] || detUsed[d]) continue;
                truthUsed[t] = detUsed[d] = true;
                fs.assigned.emplace_back(tf.objects[t].truthId, dets[d].id);
                // A detection without an id is still a true positive but says nothing about
                // identity, so it leaves no trace in this list.
                if (dets[d].id) idsOf[tf.objects[t].truthId].push_back(*dets[d].id);
                if (tf.objects[t].side && dets[d].side) {
                    ++s.sideScored;
                    if (*tf.objects[t].side == *dets[d].side) ++s.sideCorrect;
                    ++s.sideConfusion[*tf.objects[t].side][*dets[d].side];
                }
            }
            // The pairs were added nearest first; sorting puts them in order of truth id for the
            // printout.
            std::sort(fs.assigned.begin(), fs.assigned.end());
            fs.truePositives = int(fs.assigned.size());
            fs.falsePositives = int(dets.size()) - fs.truePositives;
            fs.falseNegatives = int(tf.objects.size()) - fs.truePositives;
            s.truePositives += fs.truePositives;
            s.falsePositives += fs.falsePositives;
            s.falseNegatives += fs.falseNegatives;
            // Uses held and not the greedy pairs above, so the tracking counts can differ from the
            // detection counts of the same frame.
            tally.addFrame(tf, dets, held, s);
        }
        perFrame.push_back(fs);
    }
    if (s.alignFrames > 0) s.alignMeanPx = alignSum / s.alignFrames;
    // Precision and recall stay empty when there is nothing to divide by, which prints as null and
    // not as 0.
    if (s.truePositives + s.falsePositives > 0)
        s.precision = double(s.truePositives) / (s.truePositives + s.falsePositives);
    if (s.truePositives + s.falseNegatives > 0)
        s.recall = double(s.truePositives) / (s.truePositives + s.falseNegatives);

    int modeSum = 0, detectedSum = 0;
    for (const auto& [truthId, ids] : idsOf) {
        ObjectIdentity oi;
        oi.truthId = truthId;
        oi.detectedFrames = int(ids.size());
        std::map<int, int> counts;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            ++counts[ids[i]];
            // Compares neighbours in the list, so frames without an id are passed over. Ids 7, 7,
            // 9, 7 give 2 switches, most common id 7 in 3 of 4 frames.
            if (i > 0 && ids[i] != ids[i - 1]) ++oi.switches;
        }
        // The map runs in ascending id and the test is strict, so a tie goes to the smaller id.
        for (const auto& [id, count] : counts)
            if (count > oi.modeCount) oi.modeId = id, oi.modeCount = count;
        modeSum += oi.modeCount;
        detectedSum += oi.detectedFrames;
        s.idSwitches += oi.switches;
        s.identities.push_back(oi);
    }
    // Sums the frames first, so an object seen in many frames weighs more than one seen in few.
    if (detectedSum > 0) s.idConsistency = double(modeSum) / detectedSum;
    if (s.sideScored > 0) s.sideAccuracy = double(s.sideCorrect) / s.sideScored;
    tally.finish(s);
    return s;
}

void printScores(std::ostream& out, const std::vector<FrameScore>& perFrame,
                 const ScoreSummary& s) {
    for (const FrameScore& f : perFrame) {
        out << "frame " << f.frame << ":";
        if (f.matches) out << " matches " << *f.matches << ",";
        // Three cases are told apart: a number, "invalid" for a transform that sends a corner to
        // no finite place, and "-" when no alignment was measured.
        if (f.alignPx)
            out << " align " << (std::isfinite(*f.alignPx) ? fixed(*f.alignPx, 2) : "invalid")
                << " px,";
        else
            out << " align -,";
        if (f.detectionScored) {
            out << " TP " << f.truePositives << " FP " << f.falsePositives << " FN "
                << f.falseNegatives;
            for (const auto& [truthId, id] : f.assigned)
                out << " [" << truthId << "->" << (id ? std::to_string(*id) : "?") << "]";
        } else {
            out << " objects -";
        }
        out << "\n";
    }
    for (const ObjectIdentity& oi : s.identities) {
        // detectedFrames is at least 1 here, because scoreReport creates an entry only when it
        // stores an id, so the percentage has a divisor.
        out << "truth object " << oi.truthId << ": " << oi.detectedFrames
            << " frames with an id, most common id " << oi.modeId << " in " << oi.modeCount << " ("
            << fixed(100.0 * oi.modeCount / oi.detectedFrames, 1) << "%), " << oi.switches
            << " switches\n";
    }
    auto ratio = [](const std::optional<double>& v) { return v ? fixed(*v, 3) : std::string("-"); };
    out << "tracking: truth " << s.motTruth << ", misses " << s.motMisses << ", false positives "
        << s.motFalsePositives << ", switches " << s.motSwitches << ", MOTA " << ratio(s.mota)
        << "; IDTP " << s.idTruePositives << ", IDFP " << s.idFalsePositives << ", IDFN "
        << s.idFalseNegatives << ", IDF1 " << ratio(s.idf1) << "\n";
    // The ordered variant writes the keys in the order they are added; the plain json type would
    // sort them by name.
    nlohmann::ordered_json summary;
    summary["frames"] = s.frames;
    summary["unknown_frames"] = s.unknownFrames;
    summary["align_frames"] = s.alignFrames;
    summary["align_invalid"] = s.alignInvalid;
    // null when no frame gave a finite error, since a 0 would read as perfect alignment.
    summary["align_mean_px"] =
        s.alignFrames > 0 ? nlohmann::ordered_json(s.alignMeanPx) : nlohmann::ordered_json(nullptr);
    summary["align_max_px"] =
        s.alignFrames > 0 ? nlohmann::ordered_json(s.alignMaxPx) : nlohmann::ordered_json(nullptr);
    summary["detection_frames"] = s.detectionFrames;
    summary["true_positives"] = s.truePositives;
    summary["false_positives"] = s.falsePositives;
    summary["false_negatives"] = s.falseNegatives;
    summary["precision"] =
        s.precision ? nlohmann::ordered_json(*s.precision) : nlohmann::ordered_json(nullptr);
    summary["recall"] =
        s.recall ? nlohmann::ordered_json(*s.recall) : nlohmann::ordered_json(nullptr);
    summary["id_consistency"] = s.idConsistency ? nlohmann::ordered_json(*s.idConsistency)
                                                : nlohmann::ordered_json(nullptr);
    summary["id_switches"] = s.idSwitches;
    auto orNull = [](const std::optional<double>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    summary["mot_truth"] = s.motTruth;
    summary["mot_misses"] = s.motMisses;
    summary["mot_false_positives"] = s.motFalsePositives;
    summary["mot_switches"] = s.motSwitches;
    summary["mota"] = orNull(s.mota);
    summary["idtp"] = s.idTruePositives;
    summary["idfp"] = s.idFalsePositives;
    summary["idfn"] = s.idFalseNegatives;
    summary["idf1"] = orNull(s.idf1);
    summary["idp"] = orNull(s.idPrecision);
    summary["idr"] = orNull(s.idRecall);
    summary["side_scored"] = s.sideScored;
    summary["side_correct"] = s.sideCorrect;
    summary["side_accuracy"] = orNull(s.sideAccuracy);
    // Starts as an object so that it prints as {} and not null when no side was scored. The outer
    // key is the true side, the inner one the reported side.
    nlohmann::ordered_json confusion = nlohmann::ordered_json::object();
    for (const auto& [truthSide, reported] : s.sideConfusion)
        for (const auto& [side, count] : reported) confusion[truthSide][side] = count;
    summary["side_confusion"] = confusion;
    out << summary.dump() << "\n";
}

}  // namespace scenediff
