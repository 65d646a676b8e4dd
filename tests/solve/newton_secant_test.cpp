// The Newton path's entry-wise secant systems and tangents against the
// triangle-order assembly, bit for bit, on any number of threads.
#include "solve/nonlinear/newton_secant.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <functional>
#include <optional>

#include "field/prepared.hpp"
#include "solve/problem/linear.hpp"
#include "support/scattered_grid.hpp"

namespace strovane::solve::newton {
namespace {

// The scattered grid of 120 x 120 cells (28,800 triangles, above every
// parallel threshold) as a prepared system: A_z = 0 on the first grid row,
// the first and last columns coupled by the penalty. Two triangles in three
// are saturable (curve 0; every seventh has the index 5 of no curve, so it is
// not), a few of the others magnets, a band carries current.
struct Grid {
    mesh::TriMesh mesh;
    field::PreparedFieldSystem prepared;
    std::vector<std::optional<size_t>> element_curve;
    std::vector<materials::MaterialProps> materials;
    std::vector<double> current_density;
    MotorSystem system() const {
        return MotorSystem{
            .mesh = &mesh, .n_pole_pitches = 2, .current_density = current_density, .prepared = &prepared};
    }
};

constexpr size_t kCells = 120;
constexpr size_t kCurves = 1;

Grid grid() {
    Grid g;
    g.mesh = strovane::testing::scattered_grid(kCells);
    const size_t side = kCells + 1, n = side * side;
    const auto number = [&](size_t x, size_t y) { return ((y * side + x) * 1543) % n; };
    field::MagnetostaticProblem fp;
    fp.nodes = g.mesh.nodes;
    for (const auto& t : g.mesh.triangles) fp.triangles.push_back({t[0], t[1], t[2]});
    field::BoundarySet b;
    for (size_t x = 0; x < side; ++x) b.dirichlet_az_zero_nodes.push_back(number(x, 0));
    for (size_t y = 1; y < side; ++y)
        b.paired_nodes.push_back({{number(0, y), number(kCells, y)}, field::PairedBoundaryKind::Periodic});
    b.periodic_penalty = 1e10;
    auto prepared = field::PreparedFieldSystem::create(fp, b, field::MeshCheck::DoneByCaller);
    EXPECT_TRUE(prepared.ok()) << prepared.error();
    g.prepared = std::move(*prepared);

    const size_t tris = g.mesh.triangles.size();
    g.element_curve.assign(tris, std::nullopt);
    g.materials.assign(tris, materials::MaterialProps::air());
    g.current_density.assign(tris, 0.0);
    for (size_t t = 0; t < tris; ++t) {
        auto& m = g.materials[t];
        if (t % 3 != 0) {
            g.element_curve[t] = t % 7 == 0 ? 5 : 0;
            m.mu_r = 200.0 + static_cast<double>(t % 13);
            m.nu = 1.0 / (4e-7 * std::acos(-1.0) * m.mu_r);
        } else if (t % 11 == 0) {
            m.mu_r = 1.05;
            m.nu *= 1.0 / 1.05;
            m.br_t = 1.2;
            m.magnetization_angle = 0.1 * static_cast<double>(t % 5);
        }
        if ((t / (2 * kCells)) % 17 == 3) g.current_density[t] = 5e6;
    }
    return g;
}

// A secant update: every saturable triangle's reluctivity moved by its own
// factor, the others as they were.
std::vector<materials::MaterialProps> updated(const Grid& g, double by) {
    auto m = g.materials;
    for (size_t t = 0; t < m.size(); ++t)
        if (g.element_curve[t] && *g.element_curve[t] < kCurves) m[t].nu *= 1.0 + by * static_cast<double>(t % 9);
    return m;
}

void expect_same_bits(const ConstrainedSystem& a, const ConstrainedSystem& b, const std::string& what) {
    EXPECT_EQ(a.k.row_ptr, b.k.row_ptr) << what;
    EXPECT_EQ(a.k.col_idx, b.k.col_idx) << what;
    EXPECT_EQ(a.k.nrows, b.k.nrows) << what;
    EXPECT_EQ(a.k.values, b.k.values) << what;
    EXPECT_EQ(a.b, b.b) << what;
}

// Every secant system of a path, in one storage that goes from state to
// state (and through a tangent), has the bits of the assembly of the linear
// solves: within a stage, after a stage whose other triangles changed, and
// with a saturable magnet, whose source follows its state.
TEST(SecantAssembly, SystemsHaveTheBitsOfTheLinearAssembly) {
    Grid g = grid();
    const MotorSystem sys = g.system();
    SecantAssembly secant(sys, g.element_curve, kCurves);
    ConstrainedSystem storage;
    const auto check = [&](const std::vector<materials::MaterialProps>& m, const std::string& what) {
        ConstrainedSystem want;
        ASSERT_TRUE(assemble_constrained_system(sys, m, want, nullptr).ok());
        secant.assemble(m, storage, nullptr);
        expect_same_bits(storage, want, what);
    };
    ASSERT_TRUE(secant.begin_stage(sys, g.materials, nullptr).ok());
    check(g.materials, "stage start");
    check(updated(g, 0.1), "first update");
    // A tangent's values in the storage: the next system overwrites them all.
    std::vector<SlopeTerm> terms(secant.saturable().size(), SlopeTerm{1e3, {1.0, -2.0, 0.5}});
    secant.add_slope_terms(terms, storage.k);
    check(updated(g, 0.2), "after a tangent");

    // The next stage: more current, and a magnet of other strength and
    // permeability.
    for (double& j : g.current_density) j *= 2.0;
    g.materials[33].br_t = 0.9;
    g.materials[33].nu *= 1.5;
    const MotorSystem next = g.system();
    ASSERT_TRUE(secant.begin_stage(next, g.materials, nullptr).ok());
    {
        ConstrainedSystem want;
        ASSERT_TRUE(assemble_constrained_system(next, updated(g, 0.3), want, nullptr).ok());
        secant.assemble(updated(g, 0.3), storage, nullptr);
        expect_same_bits(storage, want, "second stage");
    }

    // A magnet among the saturable triangles.
    g.materials[1].br_t = 1.1;
    ASSERT_TRUE(secant.begin_stage(next, g.materials, nullptr).ok());
    ConstrainedSystem want;
    const auto m = updated(g, 0.4);
    ASSERT_TRUE(assemble_constrained_system(next, m, want, nullptr).ok());
    ConstrainedSystem fresh;
    secant.assemble(m, fresh, nullptr);
    expect_same_bits(fresh, want, "saturable magnet");
    ConstrainedSystem stale;
    ASSERT_TRUE(assemble_constrained_system(next, updated(g, 0.0), stale, nullptr).ok());
    EXPECT_NE(stale.b, want.b);  // the case tests the source, not only the matrix

    // Materials of the wrong count are refused, as the linear assembly refuses them.
    g.materials.pop_back();
    EXPECT_FALSE(secant.begin_stage(next, g.materials, nullptr).ok());
}

// The dnu/dB terms, added in triangle order to every entry whatever the
// split, and the constraints once more: the bits of one thread, of a plain
// serial scatter and of CsrMatrix::apply_dirichlet.
TEST(SecantAssembly, TangentHasOneThreadsBitsOnAnyPool) {
    const Grid g = grid();
    const MotorSystem sys = g.system();
    ConstrainedSystem base;
    ASSERT_TRUE(assemble_constrained_system(sys, g.materials, base, nullptr).ok());
    std::vector<double> r(base.b.size());
    for (size_t i = 0; i < r.size(); ++i) r[i] = 1.0 + std::sin(static_cast<double>(i));

    // One assembly for every pool, as a path keeps it.
    SecantAssembly secant(sys, g.element_curve, kCurves);
    const auto tangent = [&](std::vector<double>& rr) {
        std::vector<SlopeTerm> terms(secant.saturable().size());
        for (size_t k = 0; k < terms.size(); ++k) {
            const double x = static_cast<double>(k);
            if (k % 5 == 0) continue;  // adds nothing
            terms[k] = SlopeTerm{1e2 * (1.0 + std::cos(x)), {std::sin(x), std::cos(2.0 * x), 0.3 - std::sin(3.0 * x)}};
        }
        sparse::CsrMatrix k = base.k;
        secant.add_slope_terms(terms, k);
        secant.constrain(k, rr);
        return std::make_pair(k.values, terms);
    };
    std::vector<double> r_one = r;
    std::vector<double> one;
    std::vector<SlopeTerm> terms;
    tbb::task_arena(1).execute([&] { std::tie(one, terms) = tangent(r_one); });

    // The serial scatter of the same terms, constrained by the matrix's own elimination.
    sparse::CsrMatrix want = base.k;
    for (size_t k = 0; k < terms.size(); ++k) {
        const auto& slots = g.prepared.pattern.element_slots[secant.saturable()[k]];
        for (size_t a = 0; a < 3; ++a)
            for (size_t c = 0; c < 3; ++c)
                want.values[slots[a * 3 + c]] += terms[k].c * terms[k].gdot[a] * terms[k].gdot[c];
    }
    std::vector<double> r_want = r;
    want.apply_dirichlet(r_want, g.prepared.dirichlet_nodes);
    EXPECT_EQ(one, want.values);
    EXPECT_EQ(r_one, r_want);
    EXPECT_NE(one, base.k.values);

    const tbb::global_control eight(tbb::global_control::max_allowed_parallelism, 8);
    for (int threads : {2, 3, 8, 3}) {
        std::vector<double> rr = r, values;
        tbb::task_arena(threads).execute([&] { values = tangent(rr).first; });
        EXPECT_EQ(values, one) << threads << " threads";
        EXPECT_EQ(rr, r_one) << threads << " threads";
    }
}

// The secant systems on any pool: one thread's bits.
TEST(SecantAssembly, SystemsHaveOneThreadsBitsOnAnyPool) {
    const Grid g = grid();
    const MotorSystem sys = g.system();
    const auto m = updated(g, 0.25);
    const auto assemble = [&] {
        SecantAssembly secant(sys, g.element_curve, kCurves);
        EXPECT_TRUE(secant.begin_stage(sys, g.materials, nullptr).ok());
        ConstrainedSystem out;
        secant.assemble(m, out, nullptr);
        return out;
    };
    ConstrainedSystem one;
    tbb::task_arena(1).execute([&] { one = assemble(); });
    const tbb::global_control eight(tbb::global_control::max_allowed_parallelism, 8);
    for (int threads : {2, 3, 8}) {
        ConstrainedSystem out;
        tbb::task_arena(threads).execute([&] { out = assemble(); });
        expect_same_bits(out, one, std::to_string(threads) + " threads");
    }
}

}  // namespace
}  // namespace strovane::solve::newton
