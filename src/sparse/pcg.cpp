#include "sparse/pcg.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "common/env.hpp"
#include "common/number_format.hpp"
#include "common/stdio.hpp"
#include "common/text.hpp"
#include "sparse/kernels.hpp"

namespace strovane::sparse {
namespace {

using Clock = std::chrono::steady_clock;

// Runs f and, when a statistics record is lent, adds its elapsed whole
// microseconds to one counter. Without a record the clock is not read.
template <class F>
auto timed(PcgStats* stats, uint64_t PcgStats::*field, F&& f) {
    if (!stats) return f();
    const auto t0 = Clock::now();
    struct Add {
        PcgStats* s;
        uint64_t PcgStats::*field;
        Clock::time_point t0;
        ~Add() {
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
            if (us > 0) s->*field += static_cast<uint64_t>(us);
        }
    } add{stats, field, t0};
    return f();
}

void count(PcgStats* stats, uint64_t PcgStats::*field) {
    if (stats) ++(stats->*field);
}

// Scale-free thresholds. The preconditioned CG quantities obey
// p.Ap / r.z >= lambda_min(M^-1 A) for a symmetric positive definite A and M,
// whatever the units of A and b; a ratio below kBreakdownRatio is a genuine
// breakdown (p.Ap is zero to working precision), never small magnitudes.
// r.z below kExhaustedRatio times its starting value means the recursive
// residual has lost thirty orders of magnitude: nothing is left to solve.
constexpr double kBreakdownRatio = 1e-30;
constexpr double kExhaustedRatio = 1e-60;

void progress(const std::string& head, double rel) {
    stdio::stderr_line("  pcg: " + head + " (rel_residual=" + number_format::fmt_e(rel, 2) + ")");
}

}  // namespace

PcgStats& PcgStats::operator+=(const PcgStats& o) {
    solve_calls += o.solve_calls;
    converged_calls += o.converged_calls;
    max_iter_calls += o.max_iter_calls;
    zero_rhs_calls += o.zero_rhs_calls;
    iterations += o.iterations;
    preconditioner_build_us += o.preconditioner_build_us;
    preconditioner_apply_us += o.preconditioner_apply_us;
    spmv_us += o.spmv_us;
    dot_us += o.dot_us;
    vector_update_us += o.vector_update_us;
    residual_check_us += o.residual_check_us;
    final_residual_us += o.final_residual_us;
    return *this;
}

std::optional<IncompleteCholeskyPreconditioner> incomplete_cholesky(const CsrMatrix& a) {
    if (a.nrows != a.ncols) return std::nullopt;
    const size_t n = a.nrows;
    IncompleteCholeskyPreconditioner ic;
    ic.row_ptr.assign(n + 1, 0);
    ic.diag.assign(n, 0.0);
    ic.inv_diag.assign(n, 0.0);
    ic.col_idx.reserve(a.col_idx.size() / 2);
    ic.values.reserve(a.col_idx.size() / 2);
    for (size_t i = 0; i < n; ++i) {
        const size_t row_start = ic.col_idx.size();
        bool have_diag = false;
        double a_ii = 0.0;
        for (size_t e = a.row_ptr[i]; e < a.row_ptr[i + 1]; ++e) {
            const size_t j = a.col_idx[e];
            const double v = a.values[e];
            if (j < i) {
                // Zero fill on the stored lower pattern; stored zeros and NaN
                // are not part of it.
                if (v != 0.0 && !std::isnan(v)) {
                    ic.col_idx.push_back(j);
                    ic.values.push_back(v);
                }
            } else if (j == i && !have_diag) {
                have_diag = true;
                a_ii = v;
            }
        }
        if (!have_diag || !std::isfinite(a_ii) || !(a_ii > 0.0)) return std::nullopt;
        const size_t row_end = ic.col_idx.size();
        for (size_t p = row_start; p < row_end; ++p) {
            const size_t j = ic.col_idx[p];
            // s = sum of L_ik L_jk over the columns k shared by the already
            // computed part of row i and row j of L.
            double s = 0.0;
            size_t pi = row_start, pj = ic.row_ptr[j];
            const size_t pj_end = ic.row_ptr[j + 1];
            while (pi < p && pj < pj_end) {
                const size_t ki = ic.col_idx[pi], kj = ic.col_idx[pj];
                if (ki == kj) {
                    s += ic.values[pi] * ic.values[pj];
                    ++pi;
                    ++pj;
                } else if (ki < kj) {
                    ++pi;
                } else {
                    ++pj;
                }
            }
            const double l = (ic.values[p] - s) / ic.diag[j];
            if (!std::isfinite(l)) return std::nullopt;
            ic.values[p] = l;
        }
        double sq = 0.0;
        for (size_t p = row_start; p < row_end; ++p) sq += ic.values[p] * ic.values[p];
        const double d = a_ii - sq;
        // A pivot that lost (almost) everything to cancellation falls back to
        // the unmodified diagonal instead of the floor.
        const double floor = std::max(1e-14 * std::fabs(a_ii), 1e-24);
        const double chosen = (std::isfinite(d) && d > floor) ? d : a_ii;
        const double l_ii = std::sqrt(chosen);
        ic.diag[i] = l_ii;
        ic.inv_diag[i] = 1.0 / l_ii;
        ic.row_ptr[i + 1] = row_end;
    }
    return ic;
}

PcgPreconditioner PcgPreconditioner::build(const CsrMatrix& a, PreconditionerKind kind) {
    if (kind == PreconditionerKind::IncompleteCholesky) {
        if (auto ic = incomplete_cholesky(a)) return PcgPreconditioner{std::move(*ic)};
        stdio::stderr_line("  pcg: IC(0) factorization failed; falling back to Jacobi");
    }
    return PcgPreconditioner{JacobiPreconditioner{a.diagonal_preconditioner()}};
}

void PcgPreconditioner::apply_with_execution(std::span<const double> r, std::span<double> z, std::span<double> scratch,
                                             bool parallel) const {
    if (const auto* j = std::get_if<JacobiPreconditioner>(&m)) {
        kernels::scale(j->inv_diag, r, z, parallel);
        return;
    }
    if (const auto* c = std::get_if<CallerPreconditioner>(&m)) {
        c->apply(r, z);
        return;
    }
    const auto& ic = std::get<IncompleteCholeskyPreconditioner>(m);
    const size_t n = ic.diag.size();
    // Forward solve L y = r.
    for (size_t i = 0; i < n; ++i) {
        double v = r[i];
        for (size_t p = ic.row_ptr[i]; p < ic.row_ptr[i + 1]; ++p) v -= ic.values[p] * scratch[ic.col_idx[p]];
        scratch[i] = v * ic.inv_diag[i];
    }
    std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n), z.begin());
    // Backward solve L^T z = y by columns of L^T (rows of L), in place.
    for (size_t i = n; i-- > 0;) {
        z[i] *= ic.inv_diag[i];
        const double zi = z[i];
        for (size_t p = ic.row_ptr[i]; p < ic.row_ptr[i + 1]; ++p) z[ic.col_idx[p]] -= ic.values[p] * zi;
    }
}

namespace {

// The vectors and scalars of one preconditioned conjugate-gradient run.
struct PcgRun {
    const CsrMatrix& a;
    std::span<const double> b;
    const PcgPreconditioner& m;
    PcgStats* stats;
    bool par;
    std::vector<double> x{}, r{}, z{}, p{}, q{}, scratch{};
    double rho = 0.0;
    double b_norm = 0.0;

    double relative_residual() {
        return timed(stats, &PcgStats::residual_check_us, [&] { return std::sqrt(kernels::dot(r, r, par)) / b_norm; });
    }
    void converged(const std::string& how, double rel) {
        count(stats, &PcgStats::converged_calls);
        progress(how, rel);
    }
};

// x from the guess (or 0), r = b - A x, z = M^-1 r, p = z, rho = r.z, |b|.
PcgRun start_run(const CsrMatrix& a, std::span<const double> b, std::optional<std::span<const double>> guess,
                 const PcgPreconditioner& m, bool par, PcgStats* stats) {
    const size_t n = a.nrows;
    const bool use_guess = guess.has_value() && guess->size() == n;
    PcgRun run{.a = a, .b = b, .m = m, .stats = stats, .par = par};
    run.x.assign(n, 0.0);
    if (use_guess) std::copy(guess->begin(), guess->end(), run.x.begin());
    run.r.assign(b.begin(), b.end());
    run.z.assign(n, 0.0);
    run.p.assign(n, 0.0);
    run.q.assign(n, 0.0);
    run.scratch.assign(n, 0.0);
    if (use_guess) {
        timed(stats, &PcgStats::spmv_us, [&] { kernels::mul_vec(a, run.x, run.q, par); });
        for (size_t i = 0; i < n; ++i) run.r[i] = b[i] - run.q[i];
    }
    timed(stats, &PcgStats::preconditioner_apply_us, [&] { m.apply_with_execution(run.r, run.z, run.scratch, par); });
    run.p = run.z;
    run.rho = timed(stats, &PcgStats::dot_us, [&] { return kernels::dot(run.r, run.z, par); });
    run.b_norm = timed(stats, &PcgStats::dot_us, [&] { return std::sqrt(kernels::dot(b, b, par)); });
    return run;
}

// The iterations from the start's residual rel: true when they converged
// (and said so), false on breakdown, a stall or the iteration limit, which
// the final true-residual test decides.
bool iterate(PcgRun& run, double rel, size_t max_iterations, double tolerance, const PcgOptions& options) {
    PcgStats* const stats = run.stats;
    const bool par = run.par;
    const size_t interval = std::max<size_t>(options.residual_check_interval, 1);
    const double rho_start = std::fabs(run.rho);
    double best_rel = rel;
    size_t best_k = 0;
    size_t k = 0;
    while (k != max_iterations) {
        count(stats, &PcgStats::iterations);
        timed(stats, &PcgStats::spmv_us, [&] { kernels::mul_vec(run.a, run.p, run.q, par); });
        const double sigma = timed(stats, &PcgStats::dot_us, [&] { return kernels::dot(run.p, run.q, par); });
        // Breakdown: the final test decides.
        if (sigma == 0.0 || std::fabs(sigma) < kBreakdownRatio * std::fabs(run.rho)) return false;
        const double alpha = run.rho / sigma;
        ++k;
        timed(stats, &PcgStats::vector_update_us, [&] { kernels::update_x_r(alpha, run.p, run.q, run.x, run.r, par); });
        timed(stats, &PcgStats::preconditioner_apply_us,
              [&] { run.m.apply_with_execution(run.r, run.z, run.scratch, par); });
        const double rho_new = timed(stats, &PcgStats::dot_us, [&] { return kernels::dot(run.r, run.z, par); });
        if (rho_new == 0.0 || std::fabs(rho_new) < kExhaustedRatio * rho_start) {
            run.converged("converged in " + std::to_string(k) + " iterations", run.relative_residual());
            return true;
        }
        if (k % interval == 0 || k == max_iterations) {
            rel = run.relative_residual();
            if (rel < tolerance) {
                run.converged("converged in " + std::to_string(k) + " iterations", rel);
                return true;
            }
            if (options.stall_iterations != 0) {
                if (rel < 0.5 * best_rel) {
                    best_rel = rel;
                    best_k = k;
                } else if (k - best_k >= options.stall_iterations) {
                    return false;
                }
            }
        }
        const double beta = rho_new / run.rho;
        run.rho = rho_new;
        timed(stats, &PcgStats::vector_update_us, [&] { kernels::update_p(beta, run.z, run.p, par); });
    }
    return false;
}

// The true residual |b - A x| / |b| at the end, said as converged or not.
void final_residual_test(PcgRun& run, double tolerance) {
    std::vector<double> y(run.a.nrows, 0.0);
    timed(run.stats, &PcgStats::final_residual_us, [&] { kernels::mul_vec(run.a, run.x, y, run.par); });
    const double t = timed(run.stats, &PcgStats::final_residual_us,
                           [&] { return std::sqrt(kernels::squared_distance(y, run.b, run.par)); });
    const double rel = t / run.b_norm;
    if (rel < tolerance) {
        run.converged("converged at breakdown", rel);
    } else {
        count(run.stats, &PcgStats::max_iter_calls);
        progress("max iterations reached", rel);
    }
}

}  // namespace

Result<std::vector<double>> pcg_solve_with_options(const CsrMatrix& a, std::span<const double> b, size_t max_iterations,
                                                   std::optional<std::span<const double>> guess, double tolerance,
                                                   const PcgOptions& options, PcgStats* stats) {
    const PcgPreconditioner m = timed(stats, &PcgStats::preconditioner_build_us,
                                      [&] { return PcgPreconditioner::build(a, options.preconditioner); });
    return pcg_solve_preconditioned(a, b, max_iterations, guess, tolerance, options, m, stats);
}

Result<std::vector<double>> pcg_solve_preconditioned(const CsrMatrix& a, std::span<const double> b,
                                                     size_t max_iterations,
                                                     std::optional<std::span<const double>> guess, double tolerance,
                                                     const PcgOptions& options, const PcgPreconditioner& m,
                                                     PcgStats* stats) {
    PcgRun run = start_run(a, b, guess, m, options.parallel, stats);
    if (run.b_norm == 0.0) {
        // A x = 0 has the solution 0 for a non-singular A; a warm start is no
        // answer here (it may even be non-zero on Dirichlet rows). Only an
        // exactly zero (or wholly underflowing) b is taken as zero: a tiny b
        // is a legitimate right-hand side with a proportionally tiny answer.
        count(stats, &PcgStats::zero_rhs_calls);
        count(stats, &PcgStats::converged_calls);
        std::fill(run.x.begin(), run.x.end(), 0.0);
        return std::move(run.x);
    }
    const double rel = run.relative_residual();
    if (rel < tolerance) {
        run.converged("converged in 0 iterations", rel);
        return std::move(run.x);
    }
    if (!iterate(run, rel, max_iterations, tolerance, options)) final_residual_test(run, tolerance);
    return std::move(run.x);
}

bool truthy_env(const char* name) { return env::flag(name, env::Trim::Unicode).value_or(false); }

PcgOptions pcg_options_from_env() {
    PcgOptions o;
    const auto pre = env::get("STROVANE_PCG_PRECONDITIONER");
    o.preconditioner = (pre && text::ascii_lower(*pre) == "jacobi") ? PreconditionerKind::Jacobi
                                                                    : PreconditionerKind::IncompleteCholesky;
    o.parallel = truthy_env("STROVANE_PCG_PARALLEL") || truthy_env("VOLNIX_STROVANE_PCG_PARALLEL");
    o.residual_check_interval = 8;
    if (const auto v = env::get("STROVANE_PCG_RESIDUAL_CHECK_INTERVAL")) {
        const auto parsed = env::parse_u64(*v);
        if (parsed && *parsed > 0) o.residual_check_interval = static_cast<size_t>(*parsed);
    }
    return o;
}

Result<std::vector<double>> pcg_solve(const CsrMatrix& a, std::span<const double> b, size_t max_iterations,
                                      double tolerance) {
    const PcgOptions options = pcg_options_from_env();
    return pcg_solve_with_options(a, b, max_iterations, std::nullopt, tolerance, options, nullptr);
}

}  // namespace strovane::sparse
