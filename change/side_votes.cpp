/*
 * Folds each pair's contrast into a fixed table of per-id running sums and judges the side from
 * their means; an id that lost its entry starts again from one pair.
 */
#include "change/side_votes.h"

#include <algorithm>
#include <cmath>

namespace scenediff {

ObjectSide SideVotes::add(std::int32_t id, const SideContrast& contrast, long long pair) {
    if (id < 0) return sideFromContrast(contrast);
    Entry* slot = nullptr;
    for (Entry& e : entries_)
        if (e.id == id) slot = &e;
    if (slot == nullptr) {
        // A free entry, else the one seen longest ago.
        slot = &entries_[0];
        for (Entry& e : entries_) {
            if (e.id < 0) {
                slot = &e;
                break;
            }
            // Strict, so among equally old entries the first in the table gives way.
            if (e.lastPair < slot->lastPair) slot = &e;
        }
        *slot = Entry{};
        slot->id = id;
    }
    slot->lastPair = pair;
    // Raised before the means are taken, so their divisor is at least 1.
    ++slot->count;
    // Figures at or below zero (a flat region) count as a small positive one.
    const double figures[8] = {contrast.camera,        contrast.render,       contrast.cameraEdge,
                               contrast.renderEdge,    contrast.cameraStep,   contrast.renderStep,
                               contrast.cameraTexture, contrast.renderTexture};
    // Without the floor, log(0) is minus infinity and would hold the mean at 0 while the entry
    // lives; with it, 0 then 10 gives sqrt(0.001 x 10) = 0.1.
    for (int i = 0; i < 8; ++i)
        slot->logSum[static_cast<std::size_t>(i)] += std::log(std::max(1e-3, figures[i]));
    slot->agreementSum += contrast.agreement;
    auto mean = [&](int i) {
        return std::exp(slot->logSum[static_cast<std::size_t>(i)] / slot->count);
    };
    // The indices must follow the order of figures above.
    SideContrast m;
    m.camera = mean(0);
    m.render = mean(1);
    m.cameraEdge = mean(2);
    m.renderEdge = mean(3);
    m.cameraStep = mean(4);
    m.renderStep = mean(5);
    m.cameraTexture = mean(6);
    m.renderTexture = mean(7);
    m.agreement = slot->agreementSum / slot->count;
    return sideFromContrast(m);
}

}  // namespace scenediff
