#pragma once
// Independent post-processing stages run side by side as tasks of the
// calling arena. Each stage's arithmetic is its own, so the results do not
// depend on which thread runs what or how many there are; the standard-error
// lines of the stages are kept per stage and written afterwards in stage
// order, as if the stages had run one after another. With the symmetry
// assertion on, a stage may end the process: the stages then run one after
// another, so that every line before the failing check is out.
#include <oneapi/tbb/task_group.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "common/stdio.hpp"
#include "postprocess/torque/contour.hpp"

namespace strovane::postprocess {

// stage(i) for i = 0 .. count-1.
template <class Stage>
void run_indexed_side_by_side(size_t count, const Stage& stage) {
    if (count < 2 || torque::assert_symmetry_enabled()) {
        for (size_t i = 0; i < count; ++i) stage(i);
        return;
    }
    std::vector<std::string> lines(count);
    tbb::task_group group;
    for (size_t i = 0; i < count; ++i) {
        group.run([&lines, &stage, i] {
            stdio::StderrCapture capture;
            stage(i);
            capture.stop();
            lines[i] = capture.take();
        });
    }
    group.wait();
    // Into the capture of an enclosing stage, if there is one.
    for (std::string& l : lines) {
        if (l.empty()) continue;
        l.pop_back();
        stdio::stderr_line(l);
    }
}

// Each stage called once, in the order given as far as its lines go.
template <class... Stage>
void run_side_by_side(Stage&... stages) {
    std::array<void (*)(void*), sizeof...(Stage)> call{[](void* p) { (*static_cast<Stage*>(p))(); }...};
    std::array<void*, sizeof...(Stage)> arg{static_cast<void*>(&stages)...};
    run_indexed_side_by_side(sizeof...(Stage), [&](size_t i) { call[i](arg[i]); });
}

}  // namespace strovane::postprocess
