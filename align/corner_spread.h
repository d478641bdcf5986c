#pragma once
// The strongest corners of a level whose local maxima overflow a corner list, found
// with the scans on OpenCV's threads.

#include "corners/corner_extraction.h"
#include "corners/corner_list.h"

namespace scenediff {

// Refills `list` from the extractor's last run when its level had more local maxima
// than the list holds (extractor.detector()->cornerCount() > MaxCorners): the
// MaxCorners strongest of all the maxima of the corner map by detector response, in
// raster order, ties going to the earlier corner in raster order. A level within
// capacity is left as fillCornerList made it. Must run before the extractor detects
// again. Returns the number of maxima of the level. The map is read and the records
// filled in bands of rows on OpenCV's threads; the result does not depend on their
// number.
int spreadStrongestCorners(const CornerExtractor& extractor, CornerList& list);

}  // namespace scenediff
