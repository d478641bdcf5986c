#include "tracking/optimal_tracker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "numeric/console.h"

namespace scenediff {
namespace {

// The motion model, in pixels and frame pairs. The measurement is the centre of the
// object's box, which moves with the mask's outline by a few pixels from pair to pair
// (and with the alignment error); objects drift at a steady speed with small changes.
constexpr double MeasurementSigma = 3.0;    // px, per axis
constexpr double AccelerationSigma = 2.0;   // px per pair per pair
constexpr double InitialSpeedSigma = 15.0;  // px per pair, before a second sighting
// Gate: a track takes an object only when its centre lies within half the track's
// larger box side plus three standard deviations of the predicted centre (the
// larger axis of its innovation covariance). Far-off objects stay new objects however
// few the tracks are.
constexpr double GateSizeFactor = 0.5;
constexpr double GateSigmas = 3.0;

// Largest eigenvalue of the symmetric 2x2 matrix [a b; b c].
double largestEigenvalue(double a, double b, double c) {
    const double mean = 0.5 * (a + c), half = 0.5 * (a - c);
    return mean + std::sqrt(half * half + b * b);
}

}  // namespace

OptimalTracker::OptimalTracker() : tracks_(static_cast<std::size_t>(TrackCapacity)) {
    for (Track& t : tracks_) {
        cv::KalmanFilter& f = t.filter;
        f.init(4, 2, 0, CV_64F);
        f.transitionMatrix = (cv::Mat_<double>(4, 4) << 1, 0, 1, 0,  //
                              0, 1, 0, 1,                            //
                              0, 0, 1, 0,                            //
                              0, 0, 0, 1);
        f.measurementMatrix = (cv::Mat_<double>(2, 4) << 1, 0, 0, 0, 0, 1, 0, 0);
        // Discrete white acceleration: a position change of a/2 and a speed change of
        // a per pair, per axis.
        const double q = AccelerationSigma * AccelerationSigma;
        f.processNoiseCov = (cv::Mat_<double>(4, 4) << q / 4, 0, q / 2, 0,  //
                             0, q / 4, 0, q / 2,                            //
                             q / 2, 0, q, 0,                                //
                             0, q / 2, 0, q);
        cv::setIdentity(f.measurementNoiseCov, cv::Scalar(MeasurementSigma * MeasurementSigma));
    }
    measurement_.create(2, 1, CV_64F);
    rows_.reserve(TrackCapacity);
    predictedX_.reserve(TrackCapacity);
    predictedY_.reserve(TrackCapacity);
    gate_.reserve(TrackCapacity);
    cost_.reserve(static_cast<std::size_t>(TrackCapacity) * ObjectCapacity);
    rowToCol_.reserve(TrackCapacity);
    colToRow_.reserve(ObjectCapacity);
    unmatched_.reserve(TrackCapacity);
}

int OptimalTracker::liveTracks() const {
    return static_cast<int>(
        std::count_if(tracks_.begin(), tracks_.end(), [](const Track& t) { return t.live; }));
}

void OptimalTracker::start(Track& t, const TrackedObject& o) {
    t.live = true;
    t.id = NoObjectId;
    t.hits = 1;
    t.misses = 0;
    t.lastCx = o.cx;
    t.lastCy = o.cy;
    t.width = o.box.width;
    t.height = o.box.height;
    cv::KalmanFilter& f = t.filter;
    f.statePost.at<double>(0) = o.cx;
    f.statePost.at<double>(1) = o.cy;
    f.statePost.at<double>(2) = 0.0;
    f.statePost.at<double>(3) = 0.0;
    const double m = MeasurementSigma * MeasurementSigma, s = InitialSpeedSigma * InitialSpeedSigma;
    f.errorCovPost.setTo(0.0);
    f.errorCovPost.at<double>(0, 0) = f.errorCovPost.at<double>(1, 1) = m;
    f.errorCovPost.at<double>(2, 2) = f.errorCovPost.at<double>(3, 3) = s;
}

double OptimalTracker::gateOf(const Track& t) const {
    const cv::Mat& P = t.filter.errorCovPre;
    const double r = MeasurementSigma * MeasurementSigma;
    const double lambda =
        largestEigenvalue(P.at<double>(0, 0) + r, P.at<double>(0, 1), P.at<double>(1, 1) + r);
    return GateSizeFactor * std::max(t.width, t.height) + GateSigmas * std::sqrt(lambda);
}

int OptimalTracker::freeEntry() const {
    int best = -1;
    for (int k = 0; k < TrackCapacity; ++k) {
        const Track& t = tracks_[static_cast<std::size_t>(k)];
        if (!t.live) return k;
        if (t.misses > 0 && (best < 0 || t.misses > tracks_[static_cast<std::size_t>(best)].misses))
            best = k;
    }
    return best;
}

int OptimalTracker::track(ObjectTable& current) {
    const int count = validPrefix(current);

    // 1. Predict every live track.
    rows_.clear();
    predictedX_.clear();
    predictedY_.clear();
    gate_.clear();
    for (int k = 0; k < TrackCapacity; ++k) {
        Track& t = tracks_[static_cast<std::size_t>(k)];
        if (!t.live) continue;
        const cv::Mat& p = t.filter.predict();
        rows_.push_back(k);
        predictedX_.push_back(p.at<double>(0));
        predictedY_.push_back(p.at<double>(1));
        gate_.push_back(gateOf(t));
    }

    // 2. One assignment of tracks to objects: as many pairs inside their gates as
    // possible, and of those the least summed distance to the predicted centres.
    // Pairs outside the gate are not allowed.
    const int nRows = static_cast<int>(rows_.size());
    cost_.assign(static_cast<std::size_t>(nRows) * static_cast<std::size_t>(count), 0.0);
    for (int r = 0; r < nRows; ++r) {
        for (int c = 0; c < count; ++c) {
            const TrackedObject& o = current[static_cast<std::size_t>(c)];
            const double d = std::hypot(o.cx - predictedX_[static_cast<std::size_t>(r)],
                                        o.cy - predictedY_[static_cast<std::size_t>(r)]);
            const bool inside = d <= gate_[static_cast<std::size_t>(r)];
            cost_[static_cast<std::size_t>(r * count + c)] = inside ? d : -1.0;
        }
    }
    solver_.solveAllowed(cost_, nRows, count, rowToCol_);
    colToRow_.assign(static_cast<std::size_t>(count), -1);
    for (int r = 0; r < nRows; ++r) {
        const int c = rowToCol_[static_cast<std::size_t>(r)];
        if (c >= 0) colToRow_[static_cast<std::size_t>(c)] = r;
    }

    // 3. Tracks without an object: a tentative one is dropped, a confirmed one coasts
    // on its prediction until its misses end it. Done before new tracks are started
    // so that ended tracks free their entries.
    unmatched_.clear();
    for (int r = 0; r < nRows; ++r) {
        if (rowToCol_[static_cast<std::size_t>(r)] >= 0) continue;
        Track& t = tracks_[static_cast<std::size_t>(rows_[static_cast<std::size_t>(r)])];
        ++t.misses;
        if (t.id == NoObjectId) {
            t.live = false;
            continue;
        }
        unmatched_.push_back({t.id, t.lastCx, t.lastCy});
        if (t.misses >= EndMisses) t.live = false;
    }

    // 4. The objects, in slot order.
    for (int c = 0; c < count; ++c) {
        TrackedObject& o = current[static_cast<std::size_t>(c)];
        const int r = colToRow_[static_cast<std::size_t>(c)];
        if (r < 0) {
            const int k = freeEntry();
            if (k >= 0) start(tracks_[static_cast<std::size_t>(k)], o);
            o.id = NoObjectId;  // confirmed at the earliest at the next pair
            o.moved = 0.0;
            continue;
        }
        Track& t = tracks_[static_cast<std::size_t>(rows_[static_cast<std::size_t>(r)])];
        const double toPrediction = cost_[static_cast<std::size_t>(r * count + c)];
        measurement_.at<double>(0) = o.cx;
        measurement_.at<double>(1) = o.cy;
        t.filter.correct(measurement_);
        o.moved =
            std::hypot(static_cast<double>(o.cx) - t.lastCx, static_cast<double>(o.cy) - t.lastCy);
        const bool wasConfirmed = t.id != NoObjectId;
        if (wasConfirmed)
            consolePrintf(
                "Corresponding old ID%d (%d,%d) to new ID %d (%d,%d); distanced moved %f.\n", t.id,
                t.lastCx, t.lastCy, c, o.cx, o.cy, toPrediction);
        ++t.hits;
        t.misses = 0;
        t.lastCx = o.cx;
        t.lastCy = o.cy;
        t.width = o.box.width;
        t.height = o.box.height;
        if (!wasConfirmed && t.hits >= ConfirmHits) {
            t.id = nextId_++;
            consolePrintf("New object seen: ID%d (%d,%d).\n", c, o.cx, o.cy);
        }
        o.id = t.id;
    }

    // 5. The confirmed tracks that got no object, by id.
    std::sort(unmatched_.begin(), unmatched_.end());
    for (const auto& u : unmatched_)
        consolePrintf("Unmatched old ID%d (%d,%d).\n", u[0], u[1], u[2]);
    return count;
}

}  // namespace scenediff
