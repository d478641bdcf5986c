#pragma once
// Corner matchers beside matchCorners that predict the partner's position
// differently (a fixed shift, none, a projective transform), track chaining over
// three lists, and text and image output of the match vectors. All share the
// correlation score, the threshold MatchThreshold and the raster-order tie-break of
// findBestMatch, and write the match fields of the corner records.

#include <cstdio>
#include <vector>

#include "align/corner_matching.h"
#include "corners/corner_list.h"
#include "corners/tables.h"

namespace scenediff {

// A fixed integer displacement from image A to image B, in pixels.
struct Offset {
    int dx = 0;
    int dy = 0;
};

// The partner tables of the three-pass matchers hold this many corners; only the
// first TableMatchCapacity corners of each list take part, and a list's corners past
// them are neither searched from nor found, so they never shadow a partner.
constexpr int TableMatchCapacity = 1000;

// matchCorners with the prediction (x + dx, y + dy) into B and (xB - dx, yB - dy)
// back into A, windows of half-size radius. The first `capacity` matches are stored in
// out, the rest only counted: returns the full count. No forward partner sets
// matchIndex to -1; a failed mutual check leaves matchIndex as it was.
int matchCornersShift(CornerList& listA, CornerList& listB, Offset offset, Match* out, int capacity,
                      int radius);

// Mutual-best matching with windows of half-size radius centred on each corner's own
// position (clamped to 2..width-2, 2..height-2), in three passes: best B partner of each
// A corner, best A partner of each B corner, then the pairs that chose each other. Resets
// matchIndex and reverseMatchIndex of every record of both lists to -1 first, then writes
// them (and matchDx, matchDy) for the pairs. Returns the number of pairs; no Match records.
int matchCornersTables(CornerList& listA, CornerList& listB, int radius);

// The three-pass matcher with the prediction Md (float, A to B, divided by its third
// row, truncated toward zero) and the back-prediction invert3x3f(Md). A corner is
// searched only when its prediction lies strictly inside the other image with a margin
// of radius: radius < px < width - 1 - radius, likewise for rows. Same record updates
// and return value as matchCornersTables.
int matchCornersProjective(CornerList& listA, CornerList& listB, const float Md[3][3], int radius);

// One corner followed over three images: its partner in A, itself in B, its partner in C.
struct Track {
    int xA = 0, yA = 0;
    int xB = 0, yB = 0;
    int xC = 0, yC = 0;
};

// Appends a track for each corner of the middle list B, in list order, whose
// reverseMatchIndex (into A) and matchIndex (into C) are both valid indices of those
// lists; negative or stale indices are skipped.
void chainTracks(const CornerList& listA, const CornerList& listB, const CornerList& listC,
                 std::vector<Track>& tracks);

// Writes "%4d %4d %4d %4d \n" (x, y, x + matchDx, y + matchDy) for each matched corner
// (matchIndex >= 0) of list to file. A null file writes nothing.
void printMatchVectors(const CornerList& list, std::FILE* file);

// The image of the match vectors is 160 x 120 pixels.
constexpr int VectorImageWidth = 160;
constexpr int VectorImageHeight = 120;

// For each matched corner: clears its eight neighbours, sets it to 255 and draws its
// displacement (matchDx, matchDy) as a line of 255s, point t of max(|dx|, |dy|) steps
// at corner + t / steps * displacement, +0.5 and truncated. Pixels outside 160 x 120,
// or outside the table, are skipped; a zero displacement marks only the corner pixel.
void drawMatchVectors(const CornerList& list, ByteTable& image);

}  // namespace scenediff
