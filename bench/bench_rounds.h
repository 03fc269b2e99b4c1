// Rounds, medians and spreads shared by the benchmark programs: each side runs once to warm
// up, then in several rounds that alternate which side goes first, so a machine that slows
// down or speeds up during the run weighs on both sides alike.
#pragma once

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace qv::bench {

inline constexpr int kRounds = 5;

// Seconds taken by each round of one side.
struct Timings {
    std::vector<double> seconds;

    double median() const {
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        if (n == 0)
            return 0;
        return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    double low() const { return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end()); }
    double high() const { return seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end()); }
    // Spread as a share of the median: (slowest - fastest) / median.
    double spread() const { return median() > 0 ? (high() - low()) / median() : 0; }
};

template <typename F> double secondsOf(F&& work) {
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e9;
}

// Runs both sides once unmeasured, then `rounds` measured rounds, alternating which goes first.
// Each side returns the seconds of the part it measures, so it can set up each round itself
// (fresh files, a fresh server) outside the timing.
template <typename Ours, typename Bare>
std::pair<Timings, Timings> compareMeasuredRounds(Ours&& ours, Bare&& bare, int rounds = kRounds) {
    ours();
    bare();
    Timings o;
    Timings b;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            o.seconds.push_back(ours());
            b.seconds.push_back(bare());
        } else {
            b.seconds.push_back(bare());
            o.seconds.push_back(ours());
        }
    }
    return {o, b};
}

// The same for sides whose whole run is measured.
template <typename Ours, typename Bare>
std::pair<Timings, Timings> compareRounds(Ours&& ours, Bare&& bare, int rounds = kRounds) {
    return compareMeasuredRounds([&] { return secondsOf(ours); }, [&] { return secondsOf(bare); }, rounds);
}

// One line per comparison: each side's median and spread in milliseconds, and the ratio of the
// medians against its target (0: no target).
inline void printComparison(const char* what, const Timings& ours, const Timings& bare, double target) {
    const double ratio = bare.median() > 0 ? ours.median() / bare.median() : 0;
    std::printf("%-44s ours %9.2f ms (%7.2f-%7.2f, spread %4.0f%%)   bare %9.2f ms (%7.2f-%7.2f, spread %4.0f%%)"
                "   ratio %5.2f",
                what, ours.median() * 1e3, ours.low() * 1e3, ours.high() * 1e3, ours.spread() * 100,
                bare.median() * 1e3, bare.low() * 1e3, bare.high() * 1e3, bare.spread() * 100, ratio);
    if (target > 0)
        std::printf(" (target <= %.2f%s)", target, ratio <= target ? "" : ", MISSED");
    std::printf("\n");
}

} // namespace qv::bench
