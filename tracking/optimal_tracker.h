#pragma once
// Identifiers by tracking by detection: every track carries a constant-velocity
// Kalman filter on its centre (the box size is carried from its last object), all
// tracks are predicted, then one minimum-cost assignment pairs tracks with the
// current objects inside a gate. Tracks are confirmed after a few hits, ended after a
// few misses; only confirmed tracks hand out identifiers, and those are never reused.

#include <array>
#include <cstdint>
#include <opencv2/video/tracking.hpp>
#include <vector>

#include "numeric/assignment.h"
#include "tracking/object_table.h"

namespace scenediff {

// A new track is confirmed at its third hit in a row: an object seen once or twice
// (a false detection of the motion mask rarely lasts longer) never takes an id. A
// tentative track that misses once is dropped.
constexpr int ConfirmHits = 3;
// A confirmed track ends at its fourth miss in a row: an object missing from up to
// three pairs (passing another, briefly not segmented) keeps its id, while the
// constant-velocity prediction is still worth trusting.
constexpr int EndMisses = 4;

// Tracks the table holds at most: one per object of a pair plus the ones coasting.
constexpr int TrackCapacity = ObjectCapacity;

class OptimalTracker {
  public:
    OptimalTracker();

    // Gives every valid current slot (the prefix up to the first invalid one) its id
    // (NoObjectId while its track is unconfirmed) and moved (distance from its
    // track's last centre; 0 for a new track), and prints:
    //   "Corresponding old ID<id> (last centre) to new ID <slot> (centre); distanced
    //   moved <distance to the predicted centre>." for an object of a confirmed track,
    //   "New object seen: ID<slot> (centre)." when the object's track is confirmed now,
    //   nothing for an object of an unconfirmed track, then
    //   "Unmatched old ID<id> (last centre)." per confirmed track that got no object,
    //   by id. Returns the number of current objects.
    int track(ObjectTable& current);

    // Tracks alive now, confirmed or not.
    int liveTracks() const;

  private:
    struct Track {
        bool live = false;
        std::int32_t id = NoObjectId;  // set at confirmation
        int hits = 0;                  // objects taken, in a row while unconfirmed
        int misses = 0;                // pairs in a row without an object
        int lastCx = 0, lastCy = 0;    // centre of the last object taken
        int width = 0, height = 0;     // box size of the last object taken
        cv::KalmanFilter filter;       // state (cx, cy, vx, vy) per pair
    };

    void start(Track& t, const TrackedObject& o);
    // Gate radius in pixels around the predicted centre.
    double gateOf(const Track& t) const;
    // A table entry for a new track: a free one, else the coasting track with the
    // most misses (there is one whenever an object is left without a track).
    int freeEntry() const;

    std::vector<Track> tracks_;  // TrackCapacity entries, live or free
    std::int32_t nextId_ = 0;
    AssignmentSolver solver_;
    cv::Mat measurement_;  // 2x1, the centre handed to a filter's correction
    // Per pair, allocated once: rows are the live tracks, columns the objects.
    std::vector<int> rows_;
    std::vector<double> predictedX_, predictedY_, gate_;
    std::vector<double> cost_;
    std::vector<int> rowToCol_;
    std::vector<int> colToRow_;
    std::vector<std::array<int, 3>> unmatched_;  // id, last centre
};

}  // namespace scenediff
