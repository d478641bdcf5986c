#include "change/robust_mask.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "change/box_means.h"
#include "change/exact_resize.h"
#include "change/gain_windows.h"

namespace scenediff {
namespace {

// Runs fn(band, y0, y1) over `bands` row bands of [0, rows), side by side on OpenCV's
// threads when there are several.
template <class Fn>
void forRowBands(int rows, int bands, const Fn& fn) {
    auto run = [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i)
            fn(i, static_cast<int>(static_cast<long long>(rows) * i / bands),
               static_cast<int>(static_cast<long long>(rows) * (i + 1) / bands));
    };
    if (bands <= 1)
        run(cv::Range(0, 1));
    else
        cv::parallel_for_(cv::Range(0, bands), run, bands);
}

// Levels of warped A mapped to B's by their cumulative histograms over the covered
// pixels: a global tone curve (gamma, saturation, contrast, quantisation's steps).
// A level takes the B level whose cumulative share first reaches its own mid-point.
void curveOfHistograms(const std::array<double, 256>& ha, const std::array<double, 256>& hb,
                       std::array<float, 256>& lut) {
    double na = 0.0, nb = 0.0;
    for (int i = 0; i < 256; ++i) na += ha[static_cast<std::size_t>(i)];
    for (int i = 0; i < 256; ++i) nb += hb[static_cast<std::size_t>(i)];
    if (na <= 0.0 || nb <= 0.0) {
        for (int i = 0; i < 256; ++i) lut[static_cast<std::size_t>(i)] = static_cast<float>(i);
        return;
    }
    double ca = 0.0, cb = 0.0;
    int j = 0;
    for (int i = 0; i < 256; ++i) {
        const double mid = (ca + ha[static_cast<std::size_t>(i)] * 0.5) / na;
        ca += ha[static_cast<std::size_t>(i)];
        while (j < 255 && (cb + hb[static_cast<std::size_t>(j)]) / nb < mid) {
            cb += hb[static_cast<std::size_t>(j)];
            ++j;
        }
        lut[static_cast<std::size_t>(i)] = static_cast<float>(j);
    }
    // Levels beyond the sampled ones (an object's, left out of the sample) continue
    // the curve's ends level for level instead of piling onto B's extremes.
    int first = 0, last = 255;
    while (first < 255 && ha[static_cast<std::size_t>(first)] == 0.0) ++first;
    while (last > 0 && ha[static_cast<std::size_t>(last)] == 0.0) --last;
    for (int i = 0; i < first; ++i)
        lut[static_cast<std::size_t>(i)] =
            std::max(0.0f, lut[static_cast<std::size_t>(first)] - static_cast<float>(first - i));
    for (int i = last + 1; i < 256; ++i)
        lut[static_cast<std::size_t>(i)] =
            std::min(255.0f, lut[static_cast<std::size_t>(last)] + static_cast<float>(i - last));
}

// The residual's histogram for its robust spread: |r| in steps of 1/4 level, the
// last bin holding everything beyond. Four interleaved copies, so that runs of equal
// bins do not wait on each other's counts.
constexpr int SpreadBins = 1024;
constexpr int SpreadCopies = 4;

// Counts row p's valid pixels into hist (SpreadCopies x SpreadBins).
inline void countSpread(const float* p, const std::uint8_t* v, int cols, int* hist) {
    for (int x = 0; x < cols; ++x) {
        const int bin = std::min(SpreadBins - 1, static_cast<int>(std::fabs(p[x]) * 4.0f));
        hist[(x & (SpreadCopies - 1)) * SpreadBins + bin] += v[x] != 0;
    }
}

// 1.4826 * the median of |r| over the counted pixels (the bands' histograms, one after
// another), at the middle of its bin: the spread of a Gaussian residual, unmoved by
// the few pixels that really differ.
double spreadOf(const std::vector<int>& hists) {
    std::array<long long, SpreadBins> hist{};
    long long n = 0;
    for (std::size_t i = 0; i < hists.size(); ++i) {
        hist[i % SpreadBins] += hists[i];
        n += hists[i];
    }
    if (n == 0) return 0.0;
    long long seen = 0;
    for (int b = 0; b < SpreadBins; ++b) {
        seen += hist[static_cast<std::size_t>(b)];
        if (2 * seen >= n) return 1.4826 * (b + 0.5) / 4.0;
    }
    return 1.4826 * SpreadBins / 4.0;
}

// The tone curve of warped A's levels to B's over the valid pixels (curveOfHistograms).
void toneCurve(const cv::Mat& a8, const cv::Mat& b8, const cv::Mat& valid,
               std::array<float, 256>& lut) {
    // Whole counts, in two interleaved copies per view, added up after.
    std::array<int, 512> ca{}, cb{};
    for (int y = 0; y < a8.rows; ++y) {
        const std::uint8_t* pa = a8.ptr<std::uint8_t>(y);
        const std::uint8_t* pb = b8.ptr<std::uint8_t>(y);
        const std::uint8_t* v = valid.ptr<std::uint8_t>(y);
        for (int x = 0; x < a8.cols; ++x) {
            const int on = v[x] != 0, copy = (x & 1) * 256;
            ca[static_cast<std::size_t>(copy + pa[x])] += on;
            cb[static_cast<std::size_t>(copy + pb[x])] += on;
        }
    }
    std::array<double, 256> ha{}, hb{};
    for (std::size_t i = 0; i < 256; ++i) {
        ha[i] = static_cast<double>(ca[i] + ca[i + 256]);
        hb[i] = static_cast<double>(cb[i] + cb[i + 256]);
    }
    curveOfHistograms(ha, hb, lut);
}

// The pixels that shape the tone curve: the covered pixels whose levels a global gain
// and offset (B's mean and spread over A's) bring within max(40, 3 spreads) of B's. An
// object in one view only is a pile of levels in that view's histogram alone, which
// would bend the curve at its tail (a dark object in the render maps the camera's
// darkest background to the object's levels); its pixels differ far beyond what a
// look does at that scale, so they are left out, in both views alike. The sample into
// `sample` (CV_8UC1 0/255) and the tone curve fitted on it into lut.
void toneSample(const cv::Mat& a8, const cv::Mat& b8, const cv::Mat& valid, cv::Mat& sample,
                std::vector<std::int32_t>& joint, std::vector<std::uint8_t>& inside, int bands,
                std::array<float, 256>& lut) {
    // Every figure below depends on a pixel's two levels alone: one pass counts the
    // pairs of levels, and the rest is worked out per pair. The sums are whole numbers,
    // so the means and spreads are those of cv::meanStdDev over the same pixels.
    joint.assign(256 * 256, 0);
    for (int y = 0; y < a8.rows; ++y) {
        const std::uint8_t* pa = a8.ptr<std::uint8_t>(y);
        const std::uint8_t* pb = b8.ptr<std::uint8_t>(y);
        const std::uint8_t* v = valid.ptr<std::uint8_t>(y);
        for (int x = 0; x < a8.cols; ++x)
            joint[static_cast<std::size_t>(pa[x]) * 256 + pb[x]] += v[x] != 0;
    }
    std::array<long long, 256> na{}, nb{};
    long long n = 0;
    for (int i = 0; i < 256; ++i)
        for (int j = 0; j < 256; ++j) {
            const long long c =
                joint[static_cast<std::size_t>(i) * 256 + static_cast<std::size_t>(j)];
            na[static_cast<std::size_t>(i)] += c;
            nb[static_cast<std::size_t>(j)] += c;
            n += c;
        }
    auto meanSpread = [&](const std::array<long long, 256>& h, double& mean, double& spread) {
        double s = 0.0, q = 0.0;
        for (int i = 0; i < 256; ++i) {
            s += static_cast<double>(h[static_cast<std::size_t>(i)] * i);
            q += static_cast<double>(h[static_cast<std::size_t>(i)] * i * i);
        }
        const double scale = n ? 1.0 / static_cast<double>(n) : 0.0;
        mean = s * scale;
        spread = std::sqrt(std::max(q * scale - mean * mean, 0.0));
    };
    double ma = 0, sa = 0, mb = 0, sb = 0;
    meanSpread(na, ma, sa);
    meanSpread(nb, mb, sb);
    const float gain = static_cast<float>(sa > 1.0 ? sb / sa : 1.0);
    const float offset = static_cast<float>(mb - gain * ma);
    std::array<long long, 256> hist{};
    for (int i = 0; i < 256; ++i)
        for (int j = 0; j < 256; ++j) {
            const long long c =
                joint[static_cast<std::size_t>(i) * 256 + static_cast<std::size_t>(j)];
            if (c == 0) continue;
            const std::uint8_t la = static_cast<std::uint8_t>(i), lb = static_cast<std::uint8_t>(j);
            const float d = std::fabs(gain * la + offset - lb);
            hist[static_cast<std::size_t>(std::min(255, static_cast<int>(d)))] += c;
        }
    long long seen = 0;
    int median = 0;
    while (median < 255 && 2 * (seen + hist[static_cast<std::size_t>(median)]) < n)
        seen += hist[static_cast<std::size_t>(median++)];
    const float limit = std::max(40.0f, 3.0f * 1.4826f * (static_cast<float>(median) + 0.5f));
    // Which pairs of levels are in the sample, and the curve from the sample's counts.
    inside.resize(256 * 256);
    std::array<double, 256> ha{}, hb{};
    for (int i = 0; i < 256; ++i)
        for (int j = 0; j < 256; ++j) {
            const std::size_t k = static_cast<std::size_t>(i) * 256 + static_cast<std::size_t>(j);
            const std::uint8_t la = static_cast<std::uint8_t>(i), lb = static_cast<std::uint8_t>(j);
            inside[k] = std::fabs(gain * la + offset - lb) <= limit ? 255 : 0;
            if (inside[k] && joint[k]) {
                ha[static_cast<std::size_t>(i)] += joint[k];
                hb[static_cast<std::size_t>(j)] += joint[k];
            }
        }
    curveOfHistograms(ha, hb, lut);
    sample.create(a8.size(), CV_8UC1);
    forRowBands(a8.rows, bands, [&](int, int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const std::uint8_t* pa = a8.ptr<std::uint8_t>(y);
            const std::uint8_t* pb = b8.ptr<std::uint8_t>(y);
            const std::uint8_t* v = valid.ptr<std::uint8_t>(y);
            std::uint8_t* o = sample.ptr<std::uint8_t>(y);
            for (int x = 0; x < a8.cols; ++x)
                o[x] = v[x] & inside[static_cast<std::size_t>(pa[x]) * 256 + pb[x]];
        }
    });
}

// The smallest and largest gain over the valid pixels (at least one), band by band.
void gainRange(const cv::Mat& gain, const cv::Mat& valid, int bands, std::vector<float>& bounds,
               double& lo, double& hi) {
    bounds.resize(2 * static_cast<std::size_t>(bands));
    forRowBands(gain.rows, bands, [&](int band, int y0, int y1) {
        const float top = std::numeric_limits<float>::max();
        const float bottom = std::numeric_limits<float>::lowest();
        float l = top, h = bottom;
        for (int y = y0; y < y1; ++y) {
            const float* g = gain.ptr<float>(y);
            const std::uint8_t* v = valid.ptr<std::uint8_t>(y);
            // An invalid pixel offers the bounds themselves: no branch per pixel.
            for (int x = 0; x < gain.cols; ++x) {
                l = std::min(l, v[x] ? g[x] : top);
                h = std::max(h, v[x] ? g[x] : bottom);
            }
        }
        bounds[2 * static_cast<std::size_t>(band)] = l;
        bounds[2 * static_cast<std::size_t>(band) + 1] = h;
    });
    float l = std::numeric_limits<float>::max(), h = std::numeric_limits<float>::lowest();
    for (int band = 0; band < bands; ++band) {
        l = std::min(l, bounds[2 * static_cast<std::size_t>(band)]);
        h = std::max(h, bounds[2 * static_cast<std::size_t>(band) + 1]);
    }
    lo = l;
    hi = h;
}

// One row of the gain field g from the window sums of weighted A (pa), weighted B
// (pb) and the weights (pw), with warped A (va) times it into f and B's remainder
// vb - f into r. Where a window holds less than a quarter of fitted pixels the gain
// blends to the frame's ratio; it stays within [0.25, 4].
void gainRow(const float* pa, const float* pb, const float* pw, const float* va, const float* vb,
             float global, float* g, float* f, float* r, int cols) {
    auto one = [&](int x) {
        const float share = std::min(1.0f, pw[x] * 4.0f);
        const float local = pa[x] > 1.0f ? (pb[x] + 8.0f) / (pa[x] + 8.0f) : global;
        g[x] = std::clamp(share * local + (1.0f - share) * global, 0.25f, 4.0f);
        f[x] = g[x] * va[x];
        r[x] = vb[x] - f[x];
    };
    // Four pixels at a time, the same operations lane by lane: the ratio is worked
    // out everywhere (pa >= 0, so never by zero) and then chosen; min_ps(v, 1) is
    // std::min(1, v) and max_ps(min_ps(v, 4), 0.25) std::clamp for the finite values
    // these are.
    const __m128 k1 = _mm_set1_ps(1.0f), k4 = _mm_set1_ps(4.0f), k8 = _mm_set1_ps(8.0f),
                 kq = _mm_set1_ps(0.25f), kg = _mm_set1_ps(global);
    int x = 0;
    for (; x + 4 <= cols; x += 4) {
        const __m128 a4 = _mm_loadu_ps(pa + x);
        const __m128 ratio = _mm_div_ps(_mm_add_ps(_mm_loadu_ps(pb + x), k8), _mm_add_ps(a4, k8));
        const __m128 fitted = _mm_cmpgt_ps(a4, k1);
        const __m128 local = _mm_or_ps(_mm_and_ps(fitted, ratio), _mm_andnot_ps(fitted, kg));
        const __m128 share = _mm_min_ps(_mm_mul_ps(_mm_loadu_ps(pw + x), k4), k1);
        const __m128 blend =
            _mm_add_ps(_mm_mul_ps(share, local), _mm_mul_ps(_mm_sub_ps(k1, share), kg));
        const __m128 gain = _mm_max_ps(_mm_min_ps(blend, k4), kq);
        const __m128 fit = _mm_mul_ps(gain, _mm_loadu_ps(va + x));
        _mm_storeu_ps(g + x, gain);
        _mm_storeu_ps(f + x, fit);
        _mm_storeu_ps(r + x, _mm_sub_ps(_mm_loadu_ps(vb + x), fit));
    }
    for (; x < cols; ++x) one(x);
}

// Half-size frames of at least this many rows run their mask in row bands on the
// threads; smaller ones run it beside the confirmation and the colour term, where the
// bands' start-up cost more than they saved (640x480 frames, measured on a shared
// machine).
constexpr int BandedRows = 480;

void checkColour(const RobustMaskColour& colour) {
    CV_Assert(colour.a.type() == CV_8UC3 && colour.b.type() == CV_8UC3 &&
              colour.a.size() == colour.b.size() && colour.warp.rows == 3 && colour.warp.cols == 3);
}

}  // namespace

void RobustMask::chromaAt(const RobustMaskColour& colour) {
    const cv::Size q = validq_.size();
    areaQuarter(colour.b, cb_, q, sums_);
    areaQuarter(colour.a, ca_, q, sums_);
    // The warp at quarter size: S M S^-1, S scaling full-size pixels to quarter ones.
    cv::Mat S = cv::Mat::eye(3, 3, CV_64F), M;
    S.at<double>(0, 0) = static_cast<double>(q.width) / colour.b.cols;
    S.at<double>(1, 1) = static_cast<double>(q.height) / colour.b.rows;
    colour.warp.convertTo(M, CV_64F);
    M = S * M * S.inv();
    cv::warpPerspective(ca_, caw_, M, q, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    // Each channel of A through its own tone curve to B's: white balance, saturation.
    cv::Mat(&ac)[3] = ca3_;  // kept: this may run on a worker thread, whose freed
    cv::Mat(&bc)[3] = cb3_;  // memory stays in its own heap
    cv::split(caw_, ac);
    cv::split(cb_, bc);
    // The gray curve's sample at this size: an object in one view bends no channel's
    // curve either.
    cv::resize(toneValid_, toneValidq_, q, 0, 0, cv::INTER_AREA);
    cv::compare(toneValidq_, 255, toneValidq_, cv::CMP_EQ);
    cv::bitwise_and(toneValidq_, validq_, toneValidq_);
    for (int c = 0; c < 3; ++c) {
        std::array<float, 256> lut{};
        toneCurve(ac[c], bc[c], toneValidq_, lut);
        cv::Mat table(1, 256, CV_8UC1);
        for (int i = 0; i < 256; ++i)
            table.at<std::uint8_t>(i) = static_cast<std::uint8_t>(lut[static_cast<std::size_t>(i)]);
        cv::LUT(ac[c], table, ac[c]);
    }
    cv::merge(ac, 3, toneColourA_);
    // Chromaticity (each channel's share of the sum, in 1/255), unmoved by a gain that
    // scales all three: shadows, vignetting, exposure.
    cv::Mat& d = chromaDiff_;
    d.create(q, CV_32F);
    const float minSum = static_cast<float>(params_.chromaMinSum);
    for (int y = 0; y < q.height; ++y) {
        const std::uint8_t* a0 = ac[0].ptr<std::uint8_t>(y);
        const std::uint8_t* a1 = ac[1].ptr<std::uint8_t>(y);
        const std::uint8_t* a2 = ac[2].ptr<std::uint8_t>(y);
        const std::uint8_t* b0 = bc[0].ptr<std::uint8_t>(y);
        const std::uint8_t* b1 = bc[1].ptr<std::uint8_t>(y);
        const std::uint8_t* b2 = bc[2].ptr<std::uint8_t>(y);
        float* o = d.ptr<float>(y);
        for (int x = 0; x < q.width; ++x) {
            const float sa = static_cast<float>(a0[x] + a1[x] + a2[x]);
            const float sb = static_cast<float>(b0[x] + b1[x] + b2[x]);
            if (sa < minSum || sb < minSum) {
                o[x] = 0.0f;
                continue;
            }
            const float ia = 255.0f / sa, ib = 255.0f / sb;
            o[x] = std::fabs(a0[x] * ia - b0[x] * ib) + std::fabs(a2[x] * ia - b2[x] * ib);
        }
    }
    cv::blur(d, chromaMean_, cv::Size(3, 3), cv::Point(-1, -1), cv::BORDER_REFLECT);
    cv::compare(chromaMean_, params_.chromaThreshold, chroma_, cv::CMP_GT);
    cv::bitwise_and(chroma_, validq_, chroma_);
}

void RobustMask::changedAt(const cv::Mat& a, const cv::Mat& b, const cv::Mat& valid,
                           cv::Mat& fitted, cv::Mat& changed, RobustMaskStats* stats, int radius,
                           bool whole, int bands, Scratch& s) {
    const cv::Size win(2 * radius + 1, 2 * radius + 1);
    bands = std::max(1, std::min(bands, a.rows / 32));
    valid.convertTo(s.w, CV_32F, 1.0 / 255.0);
    const double validCount = cv::countNonZero(valid);
    double noise = 0.0;
    const int cols = a.cols;
    // The gain field: in each window the ratio of B's mean to A's over the pixels the
    // last fit explained (all covered pixels at first). A ratio of means keeps one
    // number per window, so an object's texture cannot be fitted away; where a window
    // holds too few such pixels, the frame's own ratio stands in.
    for (int it = 0; it <= params_.fitIterations; ++it) {
        double sumA = 0.0, sumB = 0.0;
        if (whole) {
            // Whole levels: the same sums in integers, exact, in bands.
            s.gainWindows.compute(a, b, s.w, win.width, s.swa, s.swb, s.sw, sumA, sumB, bands);
        } else {
            s.t0.create(a.size(), CV_32F);
            s.t1.create(a.size(), CV_32F);
            for (int y = 0; y < a.rows; ++y) {
                const float* pa = a.ptr<float>(y);
                const float* pb = b.ptr<float>(y);
                const float* pw = s.w.ptr<float>(y);
                float* wa = s.t0.ptr<float>(y);
                float* wb = s.t1.ptr<float>(y);
                float rowA = 0.0f, rowB = 0.0f;
                for (int x = 0; x < a.cols; ++x) {
                    wa[x] = pw[x] * pa[x];
                    wb[x] = pw[x] * pb[x];
                    rowA += wa[x];
                    rowB += wb[x];
                }
                sumA += rowA;
                sumB += rowB;
            }
            const cv::Mat* in[3] = {&s.t0, &s.t1, &s.w};
            cv::Mat* means[3] = {&s.swa, &s.swb, &s.sw};
            s.box.compute(in, means, 3, win.width);
        }
        const float global = sumA > 1.0 ? static_cast<float>(sumB / sumA) : 1.0f;
        s.gain.create(a.size(), CV_32F);
        fitted.create(a.size(), CV_32F);
        s.t2.create(a.size(), CV_32F);
        s.hists.assign(static_cast<std::size_t>(bands) * SpreadCopies * SpreadBins, 0);
        forRowBands(a.rows, bands, [&](int band, int y0, int y1) {
            int* hist = s.hists.data() + static_cast<std::size_t>(band) * SpreadCopies * SpreadBins;
            for (int y = y0; y < y1; ++y) {
                gainRow(s.swa.ptr<float>(y), s.swb.ptr<float>(y), s.sw.ptr<float>(y),
                        a.ptr<float>(y), b.ptr<float>(y), global, s.gain.ptr<float>(y),
                        fitted.ptr<float>(y), s.t2.ptr<float>(y), cols);
                countSpread(s.t2.ptr<float>(y), valid.ptr<std::uint8_t>(y), cols, hist);
            }
        });
        noise = spreadOf(s.hists);
        if (it == params_.fitIterations) break;
        const float limit = static_cast<float>(params_.inlierSigmas * noise + 4.0);
        forRowBands(a.rows, bands, [&](int, int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                const float* r = s.t2.ptr<float>(y);
                const std::uint8_t* v = valid.ptr<std::uint8_t>(y);
                float* pw = s.w.ptr<float>(y);
                for (int x = 0; x < cols; ++x)
                    pw[x] = (v[x] != 0) & (std::fabs(r[x]) < limit) ? 1.0f : 0.0f;
            }
        });
    }
    if (stats) {
        double lo = 1.0, hi = 1.0;
        if (validCount > 0) gainRange(s.gain, valid, bands, s.bounds, lo, hi);
        stats->gainMin = lo;
        stats->gainMax = hi;
        stats->noise = noise;
    }

    // The remaining difference, averaged over 3x3 so that noise and a render's
    // quantisation steps do not count pixel by pixel.
    // Into the gain field's image, which is done with (an in-place blur would copy
    // its input, and this may run on a worker thread, whose freed memory stays there).
    cv::GaussianBlur(s.t2, s.gain, cv::Size(3, 3), 0, 0, cv::BORDER_REFLECT);

    // Structure: 1 - (2 cov + C) / (var_a + var_b + C) over small windows, the
    // contrast-and-structure part of SSIM (C = (0.03 * 255)^2). Near 0 where both views
    // show the same pattern or both are flat; near 1 where one has texture the other
    // lacks, or the patterns differ.
    const int sr = static_cast<int>(params_.structRadius);
    const cv::Size swin(2 * sr + 1, 2 * sr + 1);
    s.t3.create(a.size(), CV_32F);
    s.t4.create(a.size(), CV_32F);
    s.t2.create(a.size(), CV_32F);
    forRowBands(a.rows, bands, [&](int, int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* f = fitted.ptr<float>(y);
            const float* vb = b.ptr<float>(y);
            float* aa = s.t3.ptr<float>(y);
            float* bb = s.t4.ptr<float>(y);
            float* ab = s.t2.ptr<float>(y);
            for (int x = 0; x < cols; ++x) {
                aa[x] = f[x] * f[x];
                bb[x] = vb[x] * vb[x];
                ab[x] = f[x] * vb[x];
            }
        }
    });
    // The means into images done with by now (the weights and their window means),
    // none of them an input: the columns can then be cut into strips.
    cv::Mat& ma = s.t0;
    cv::Mat& mb = s.t1;
    cv::Mat& maa = s.w;
    cv::Mat& mbb = s.sw;
    cv::Mat& mab = s.swb;
    {
        const cv::Mat* in[5] = {&fitted, &b, &s.t3, &s.t4, &s.t2};
        cv::Mat* means[5] = {&ma, &mb, &maa, &mbb, &mab};
        s.box.compute(in, means, 5, swin.width, bands);
    }
    constexpr float C = 58.5225f;
    const float dT = static_cast<float>(params_.diffThreshold);
    const float sT = static_cast<float>(params_.structThreshold);
    const float sD = static_cast<float>(params_.structMinDiff);
    const float sL = static_cast<float>(params_.structLow);
    changed.create(a.size(), CV_8UC1);
    forRowBands(a.rows, bands, [&](int, int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* pma = ma.ptr<float>(y);
            const float* pmb = mb.ptr<float>(y);
            const float* paa = maa.ptr<float>(y);
            const float* pbb = mbb.ptr<float>(y);
            const float* pab = mab.ptr<float>(y);
            const float* d = s.gain.ptr<float>(y);
            const std::uint8_t* v = valid.ptr<std::uint8_t>(y);
            std::uint8_t* o = changed.ptr<std::uint8_t>(y);
            for (int x = 0; x < cols; ++x) {
                const float va0 = paa[x] - pma[x] * pma[x], vb0 = pbb[x] - pmb[x] * pmb[x];
                const float va = va0 < 0.0f ? 0.0f : va0;  // std::max(0, v) on values
                const float vb = vb0 < 0.0f ? 0.0f : vb0;
                const float cov = pab[x] - pma[x] * pmb[x];
                const float dis = 1.0f - (2.0f * cov + C) / (va + vb + C);
                const float dd = std::fabs(d[x]);
                const bool on = ((dd > dT) & (dis > sL)) | ((dis > sT) & (dd > sD));
                o[x] = (v[x] != 0) & on ? 255 : 0;
            }
        }
    });
}

void RobustMask::compute(const cv::Mat& warpedA, const cv::Mat& imageB, const cv::Mat& coverage,
                         cv::Mat& out, RobustMaskStats& stats, const RobustMaskColour* colour,
                         const cv::Mat* halfB) {
    CV_Assert(warpedA.type() == CV_8UC1 && imageB.type() == CV_8UC1 && coverage.type() == CV_8UC1 &&
              warpedA.size() == imageB.size() && coverage.size() == imageB.size());
    stats = RobustMaskStats{};
    const cv::Size size = imageB.size();
    out.create(size, CV_8UC1);
    // Every pixel is written at the end; a frame too small for the mask stays empty.
    if (size.width < 8 || size.height < 8) {
        out.setTo(0);
        return;
    }

    // Half size: a render's fine texture and the camera's noise mostly go, and the
    // work is a quarter.
    cv::pyrDown(warpedA, a8_);
    const cv::Size half = a8_.size();
    const bool banded = cv::getNumThreads() > 1 && half.height >= BandedRows;
    const int bands = banded ? cv::getNumThreads() : 1;
    const bool reuseB = halfB != nullptr && halfB->type() == CV_8UC1 && halfB->size() == half;
    if (!reuseB) cv::pyrDown(imageB, b8_);
    const cv::Mat& b8 = reuseB ? *halfB : b8_;
    // Covered at half size: all four pixels covered, and one more pixel in for the
    // reduction's reach.
    // An even frame: a half-size pixel is covered when its 2x2 block is, read from the
    // coverage directly (the block mean of 0/255 levels is 255 only then), and every
    // pixel the mask can set lies in such a block, so the enlarged mask needs no second
    // look at the coverage. Another size goes through the area reduction.
    const bool even = size.width % 2 == 0 && size.height % 2 == 0;
    if (even) {
        valid_.create(half, CV_8UC1);
        forRowBands(half.height, bands, [&](int, int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                const std::uint8_t* c0 = coverage.ptr<std::uint8_t>(2 * y);
                const std::uint8_t* c1 = coverage.ptr<std::uint8_t>(2 * y + 1);
                std::uint8_t* v = valid_.ptr<std::uint8_t>(y);
                for (int x = 0; x < half.width; ++x)
                    v[x] = (c0[2 * x] == 255) & (c0[2 * x + 1] == 255) & (c1[2 * x] == 255) &
                                   (c1[2 * x + 1] == 255)
                               ? 255
                               : 0;
            }
        });
        cov_.release();
    } else {
        cv::compare(coverage, 255, cov_, cv::CMP_EQ);
        cv::resize(cov_, valid_, half, 0, 0, cv::INTER_AREA);
        cv::compare(valid_, 255, valid_, cv::CMP_EQ);
    }
    cv::erode(valid_, valid_, cv::Mat(), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, 0);

    std::array<float, 256> lut{};
    toneSample(a8_, b8, valid_, toneValid_, joint_, inside_, bands, lut);
    double shift = 0.0;
    for (int i = 0; i < 256; ++i) shift += std::fabs(lut[static_cast<std::size_t>(i)] - i);
    stats.toneShift = static_cast<int>(shift / 256.0 + 0.5);
    // Whole levels through the curve and B's 8-bit levels: the gain windows' sums are
    // then exact in integers.
    const bool whole = GainWindows::fits(lut.data(), 256, half.width);

    a_.create(half, CV_32F);
    b_.create(half, CV_32F);
    forRowBands(half.height, bands, [&](int, int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const std::uint8_t* s = a8_.ptr<std::uint8_t>(y);
            const std::uint8_t* t = b8.ptr<std::uint8_t>(y);
            float* d = a_.ptr<float>(y);
            float* e = b_.ptr<float>(y);
            for (int x = 0; x < half.width; ++x) d[x] = lut[s[x]];
            for (int x = 0; x < half.width; ++x) e[x] = static_cast<float>(t[x]);
        }
    });

    // Confirmed at quarter size: a difference that a render's simplified texture
    // makes at half size is gone there; an object's is not.
    cv::pyrDown(a_, aq_);
    cv::pyrDown(b_, bq_);
    cv::resize(valid_, validq_, aq_.size(), 0, 0, cv::INTER_AREA);
    cv::compare(validq_, 255, validq_, cv::CMP_EQ);
    if (colour) checkColour(*colour);
    // The half-size mask, its confirmation and the colour term read only what is made
    // above and each writes its own images. A large half-size frame is cut into row
    // bands on OpenCV's threads, and the other two then run side by side; a smaller
    // one runs beside them. The same results either way, at any thread count.
    if (banded)
        changedAt(a_, b_, valid_, fitted_, changed_, &stats, params_.fitRadius, whole,
                  cv::getNumThreads(), half_);
    // The level rule reads the half-size mask's gain field but not what the terms
    // found, so its two signs are measured beside the confirmation and the colour term
    // when the half-size mask ran banded, and side by side after the confirmation
    // otherwise.
    const int first = banded ? 1 : 0;
    const int parts = colour ? 3 : 2;
    // Beside the other terms the outlines are measured before the found counts are
    // known; otherwise, after them, only of the regions the other terms left.
    const bool outlines = banded && cv::getNumThreads() > 1;
    const auto run = [&](const cv::Range& range) {
        for (int part = range.start; part < range.end; ++part) {
            if (part == 0)
                changedAt(a_, b_, valid_, fitted_, changed_, &stats, params_.fitRadius, whole, 1,
                          half_);
            else if (part == 1)
                changedAt(aq_, bq_, validq_, fittedq_, changedq_, nullptr,
                          std::max(2, params_.fitRadius / 2), false, 1, quarter_);
            else if (part == 2 && colour)
                chromaAt(*colour);
            else if (part >= 3)
                level_.measureSide(half_.gain, a_, b_, valid_, part - 3, outlines,
                                   banded ? nullptr : &changed_);
        }
    };
    if (banded) {
        // Parts 1, 2 (with colour) and the two signs 3, 4.
        cv::parallel_for_(cv::Range(first, 5), run);
    } else {
        cv::parallel_for_(cv::Range(first, parts), run);
    }
    cv::dilate(changedq_, changedq_, cv::Mat(), cv::Point(-1, -1), 1);
    nearestTwice(changedq_, confirm_, half);
    cv::bitwise_and(changed_, confirm_, changed_);
    if (!banded) cv::parallel_for_(cv::Range(3, 5), run);
    // Changes of level on the same texture, which the structure term refuses by design:
    // kept where they are compact and their outline is a step in both views.
    level_.select(changed_, levelMask_);
    cv::bitwise_or(changed_, levelMask_, changed_);
    changed_.copyTo(grayMask_);
    if (!colour) {
        toneColourA_.release();
        cb_.release();
    } else {
        nearestTwice(chroma_, confirm_, half);
        cv::bitwise_or(changed_, confirm_, changed_);
    }

    // Specks out, pieces of one object's outline joined.
    const cv::Mat k3 = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    const cv::Mat k5 = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5));
    cv::morphologyEx(changed_, changed_, cv::MORPH_OPEN, k3);
    cv::morphologyEx(changed_, changed_, cv::MORPH_CLOSE, k5);
    cv::bitwise_and(changed_, valid_, changed_);

    if (even) {
        // Enlarged in bands of rows: the output was made above at its size.
        forRowBands(half.height, bands, [&](int, int y0, int y1) {
            cv::Mat rows = out.rowRange(2 * y0, 2 * y1);
            nearestTwice(changed_.rowRange(y0, y1), rows, rows.size());
        });
    } else {
        nearestTwice(changed_, out, size);
        cv::bitwise_and(out, cov_, out);
    }
}

}  // namespace scenediff
