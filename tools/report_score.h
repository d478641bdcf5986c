#pragma once
// Scores a run report (JSON Lines, one object per frame pair) or a tracks file
// (MOTChallenge text) against the truth of the demo scene: alignment error, object
// detection precision and recall, how consistently each true object keeps one
// identifier, and the tracking figures MOTA and IDF1.

#include <array>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace scenediff {

struct TruthObject {
    int truthId = 0;
    std::array<double, 4> box{};  // x, y, w, h in B's pixels
    double cx = 0.0;
    double cy = 0.0;
    std::optional<std::string> side;  // "side": which view holds it, where the truth says
};

struct TruthFrame {
    std::array<double, 9> M{};  // b_from_a, row-major, with perspective division
    std::vector<TruthObject> objects;
};

struct Truth {
    int width = 0;
    int height = 0;
    std::map<int, TruthFrame> frames;  // by frame number
    // Boxes alone (a MOTChallenge ground-truth file): no transforms to score, and a
    // detection corresponds to a truth object when their boxes overlap by an
    // intersection over union of 0.5 or more, instead of the grown-box test.
    bool boxesOnly = false;
};

// One object line of a report; the centre takes part in the scoring against
// truth.json, the box against MOTChallenge truth.
struct ReportObject {
    std::optional<int> id;
    double cx = 0.0;  // "cx"/"cy", or the centre of "box" when they are absent
    double cy = 0.0;
    std::optional<std::array<double, 4>> box;  // x, y, w, h in B's pixels, 0-based
    std::optional<std::string> side;  // "side", where the report gives it
};

// One line of a report. Every field but the frame number may be absent.
struct ReportFrame {
    int frame = 0;
    int line = 0;  // 1-based line in the report file
    std::optional<int> matches;
    std::optional<std::array<double, 9>> Mr;
    std::optional<std::vector<ReportObject>> objects;
    std::optional<double> distance;
};

// Parse the truth file and the report. On malformed input they return false with
// error = "<name>:<line>: what is wrong"; outputs are then incomplete.
bool parseTruth(std::istream& in, const std::string& name, Truth& truth, std::string& error);
// A last line that has no line end and is not valid JSON is taken as cut off while it
// was written: it is skipped, and warning (when given) says so.
bool parseReport(std::istream& in, const std::string& name, std::vector<ReportFrame>& frames,
                 std::string& error, std::string* warning = nullptr);

// Parses a tracks file in the MOTChallenge text format, one object per line:
// frame,id,bb_left,bb_top,bb_width,bb_height[,conf,x,y,z]; numbers only, frame and id
// integral; boxes 1-based, as the format has them (pixel (1, 1) is the top-left one).
// Every frame present becomes a ReportFrame whose objects (with their ids, their
// boxes made 0-based and centres at the box centres) are its lines, in file order; no
// other field is set. A repeated (frame, id) is an error like a malformed line.
bool parseTracks(std::istream& in, const std::string& name, std::vector<ReportFrame>& frames,
                 std::string& error);

// Parses MOTChallenge ground truth (gt.txt), the lines of parseTracks with an optional
// seventh field: a line whose seventh field is 0 (an object the format's evaluation
// leaves out) is skipped; the class and visibility fields are not read. The truth
// covers every frame from 1 to the file's last frame (a frame without lines has no
// object), with 0-based boxes and boxesOnly set; width and height stay 0.
bool parseMotTruth(std::istream& in, const std::string& name, Truth& truth, std::string& error);

// Intersection over union of two boxes x, y, w, h (continuous extents [x, x + w));
// 0 when either is empty.
double boxIou(const std::array<double, 4>& a, const std::array<double, 4>& b);

// Adds an empty object list for every truth frame the tracks file has no line for: a
// frame without lines is a frame in which the tracker reported nothing.
void addTruthFramesWithoutTracks(const Truth& truth, std::vector<ReportFrame>& frames);

// Mean distance in pixels between the four image corners (0, 0), (W-1, 0), (0, H-1),
// (W-1, H-1) carried by Mr and by the true M, both with division by the third
// component. Not finite when Mr sends a corner to infinity or is not finite.
double alignmentError(const std::array<double, 9>& Mr, const std::array<double, 9>& M, int width,
                      int height);

// Whether a detection centre counts for a truth box: it lies inside the box grown by
// 25% about its centre (each side 1.25 times as long), borders included.
bool insideGrownBox(double x, double y, const std::array<double, 4>& box);

struct FrameScore {
    int frame = 0;
    std::optional<int> matches;
    std::optional<double> alignPx;  // absent without Mr
    bool detectionScored = false;   // the report has "objects"
    int truePositives = 0;
    int falsePositives = 0;
    int falseNegatives = 0;
    std::vector<std::pair<int, std::optional<int>>> assigned;  // (truth id, report id)
};

struct ObjectIdentity {
    int truthId = 0;
    int detectedFrames = 0;  // frames in which it was detected with an id
    int modeId = 0;          // its most common id (the smallest of equally common ones)
    int modeCount = 0;
    int switches = 0;  // id changes between consecutive detected frames
};

struct ScoreSummary {
    int frames = 0;         // report lines whose frame is in the truth
    int unknownFrames = 0;  // report lines whose frame is not, skipped
    int alignFrames = 0;    // frames with a finite alignment error
    int alignInvalid = 0;   // frames whose Mr gives no finite error
    double alignMeanPx = 0.0;
    double alignMaxPx = 0.0;
    int detectionFrames = 0;
    int truePositives = 0;
    int falsePositives = 0;
    int falseNegatives = 0;
    std::optional<double> precision;      // absent when nothing was detected
    std::optional<double> recall;         // absent when no truth object was scored
    std::optional<double> idConsistency;  // sum of mode counts / sum of detected frames
    int idSwitches = 0;
    std::vector<ObjectIdentity> identities;
    // Side: over the detected true objects where both the truth and the detection
    // give a "side", how many agree.
    int sideScored = 0;
    int sideCorrect = 0;
    std::optional<double> sideAccuracy;  // sideCorrect / sideScored
    // The same objects by the truth's side, then the report's: how often each is taken
    // for each.
    std::map<std::string, std::map<std::string, int>> sideConfusion;

    // CLEAR MOT over the scored frames. The tracker's output is every object with an
    // id; a truth object and an output correspond when insideGrownBox holds for the
    // output's centre (boxesOnly truth: when their boxes' IoU is at least 0.5). Per
    // frame the correspondences of the previous frame are kept where they still hold,
    // the rest are paired by a minimum-cost assignment of centre distances (boxesOnly:
    // of 1 - IoU) (as many pairs as possible, then the least summed cost); a
    // switch is a truth object paired with another id than at its last pairing.
    int motTruth = 0;  // truth objects over all scored frames
    int motMisses = 0;
    int motFalsePositives = 0;
    int motSwitches = 0;
    std::optional<double> mota;  // 1 - (misses + false positives + switches) / truth
    // Identity measures: truth trajectories and output ids paired one to one over the
    // whole run so that the frames in which paired ones correspond are most; IDTP is
    // that number, IDFP the output objects outside it, IDFN the truth objects outside.
    int idTruePositives = 0;
    int idFalsePositives = 0;
    int idFalseNegatives = 0;
    std::optional<double> idf1;         // 2 IDTP / (2 IDTP + IDFP + IDFN)
    std::optional<double> idPrecision;  // IDTP / (IDTP + IDFP)
    std::optional<double> idRecall;     // IDTP / (IDTP + IDFN)
};

// Scores every report frame found in the truth. Each truth object is matched at most
// once per frame, each detection at most once; candidate pairs are taken nearest
// first (boxesOnly truth: largest IoU first). Against boxesOnly truth an object
// without a box corresponds to none.
ScoreSummary scoreReport(const Truth& truth, const std::vector<ReportFrame>& report,
                         std::vector<FrameScore>& perFrame);

// Prints one readable line per frame and per true object, then as the LAST line one
// JSON object with the summary (undefined ratios as null).
void printScores(std::ostream& out, const std::vector<FrameScore>& perFrame,
                 const ScoreSummary& summary);

}  // namespace scenediff
