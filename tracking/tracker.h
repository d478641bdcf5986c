#pragma once
// Identifiers that persist across frame pairs, by greedy nearest-neighbour pairing
// of the current objects with the previous pair's.

#include "tracking/object_table.h"

namespace scenediff {

// Gives every valid current slot (the prefix up to the first invalid one) an id and
// its moved distance: each current object in slot order takes the untaken previous
// object nearest to that object's predicted centre (ties: the higher previous slot),
// else a fresh id with moved 0. Prints one line per current object, then one per
// untaken previous object with a hint when it moved farther last time than the
// nearest current object lies. Returns the number of current objects handled.
// nextId is the run's next identifier to hand out: it only grows, ids are never
// reused (its owner keeps it with the previous pair's table).
int trackObjects(const ObjectTable& previous, ObjectTable& current, int& nextId);

// Euclidean distance between the centres (cx, cy), in pixels.
double objectDistance(TrackedObject a, TrackedObject b);

// o with its centre moved by half of its last movement length on both axes,
// truncated toward zero (not a velocity: the direction is not kept). Only cx and cy
// of the result are meant to be read.
TrackedObject predictPosition(TrackedObject o);

// Returns nextId, then advances it.
int newObjectId(int& nextId);

// Marks all 100 slots invalid; the other fields keep their values.
void clearObjectTable(ObjectTable& table);
// Copies all 100 slots, every field, from source into destination.
void copyObjectTable(const ObjectTable& source, ObjectTable& destination);

}  // namespace scenediff
