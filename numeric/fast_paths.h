#pragma once
// The process-wide switch between the fast paths of the per-frame stages and their
// straightforward reference forms. Both give bit-identical results; the reference
// forms exist so that a run (and a regression test) can show it.

namespace scenediff {

// Selects the fast paths (on, the default) or the reference forms (off) for every
// stage that has both. Meant to be set once before the frame loop starts; stages
// read it on each call, so a change takes effect at the next call.
void setFastPaths(bool on);
// The current setting.
bool fastPaths();

}  // namespace scenediff
