#pragma once
// CHOLMOD's 32-bit and 64-bit index interfaces under one name each, so that
// the code above them is written once for both.
#include <cholmod.h>

#include <cstddef>

#include "sparse/cholmod_release.hpp"

namespace strovane::sparse::cholmod_api {

struct Api32 {
    using Int = int;
    static constexpr int itype = CHOLMOD_INT;
    static int start(cholmod_common* c) { return cholmod_start(c); }
    static int finish(cholmod_common* c) { return cholmod_finish(c); }
    static int free_work(cholmod_common* c) { return cholmod_free_work(c); }
    static cholmod_factor* analyze(cholmod_sparse* a, cholmod_common* c) { return cholmod_analyze(a, c); }
    static cholmod_factor* analyze_p(cholmod_sparse* a, Int* perm, cholmod_common* c) {
        return cholmod_analyze_p(a, perm, nullptr, 0, c);
    }
    static cholmod_factor* allocate_factor(size_t n, cholmod_common* c) { return cholmod_allocate_factor(n, c); }
    static int factorize(cholmod_sparse* a, cholmod_factor* l, cholmod_common* c) { return cholmod_factorize(a, l, c); }
    static cholmod_factor* copy_factor(cholmod_factor* l, cholmod_common* c) { return cholmod_copy_factor(l, c); }
    static int free_factor(cholmod_factor** l, cholmod_common* c) { return cholmod_free_factor(l, c); }
    static int free_dense(cholmod_dense** d, cholmod_common* c) { return cholmod_free_dense(d, c); }
    static cholmod_dense* allocate_dense(size_t n, cholmod_common* c) {
        return cholmod_allocate_dense(n, 1, n, CHOLMOD_REAL, c);
    }
    static int free_sparse(cholmod_sparse** s, cholmod_common* c) { return cholmod_free_sparse(s, c); }
    static int change_factor(int xtype, int ll, int super, int packed, int monotonic, cholmod_factor* l,
                             cholmod_common* c) {
        return cholmod_change_factor(xtype, ll, super, packed, monotonic, l, c);
    }
    static int solve2(cholmod_factor* l, cholmod_dense* b, cholmod_dense** x, cholmod_sparse** xset, cholmod_dense** y,
                      cholmod_dense** e, cholmod_common* c) {
        return cholmod_solve2(CHOLMOD_A, l, b, nullptr, x, xset, y, e, c);
    }
};

struct Api64 {
    using Int = SuiteSparse_long;
    static constexpr int itype = CHOLMOD_LONG;
    static int start(cholmod_common* c) { return cholmod_l_start(c); }
    static int finish(cholmod_common* c) { return cholmod_l_finish(c); }
    static int free_work(cholmod_common* c) { return cholmod_l_free_work(c); }
    static cholmod_factor* analyze(cholmod_sparse* a, cholmod_common* c) { return cholmod_l_analyze(a, c); }
    static cholmod_factor* analyze_p(cholmod_sparse* a, Int* perm, cholmod_common* c) {
        return cholmod_l_analyze_p(a, perm, nullptr, 0, c);
    }
    static cholmod_factor* allocate_factor(size_t n, cholmod_common* c) { return cholmod_l_allocate_factor(n, c); }
    static int factorize(cholmod_sparse* a, cholmod_factor* l, cholmod_common* c) {
        return cholmod_l_factorize(a, l, c);
    }
    static cholmod_factor* copy_factor(cholmod_factor* l, cholmod_common* c) { return cholmod_l_copy_factor(l, c); }
    static int free_factor(cholmod_factor** l, cholmod_common* c) { return cholmod_l_free_factor(l, c); }
    static int free_dense(cholmod_dense** d, cholmod_common* c) { return cholmod_l_free_dense(d, c); }
    static cholmod_dense* allocate_dense(size_t n, cholmod_common* c) {
        return cholmod_l_allocate_dense(n, 1, n, CHOLMOD_REAL, c);
    }
    static int free_sparse(cholmod_sparse** s, cholmod_common* c) { return cholmod_l_free_sparse(s, c); }
    static int change_factor(int xtype, int ll, int super, int packed, int monotonic, cholmod_factor* l,
                             cholmod_common* c) {
        return cholmod_l_change_factor(xtype, ll, super, packed, monotonic, l, c);
    }
    static int solve2(cholmod_factor* l, cholmod_dense* b, cholmod_dense** x, cholmod_sparse** xset, cholmod_dense** y,
                      cholmod_dense** e, cholmod_common* c) {
        return cholmod_l_solve2(CHOLMOD_A, l, b, nullptr, x, xset, y, e, c);
    }
};

// Starts c for one simplicial LL' with a single postordered fill ordering
// (CHOLMOD_AMD, CHOLMOD_METIS, or CHOLMOD_GIVEN for the caller's order):
// silent, errors only set c.status, and the
// factorisation stops at the first pivot that is not positive. The solver
// and the tests that compare against CHOLMOD's own factor share it, so both
// sides factorise under the same settings. The loaded library's release is
// checked first (a library of another release would fill c past its end).
template <class Api>
void configure(cholmod_common& c, int ordering) {
    require_loaded_cholmod_release();
    Api::start(&c);
    c.print = 0;
    c.error_handler = nullptr;
    c.try_catch = 1;
    c.nmethods = 1;
    c.method[0].ordering = ordering;
    c.postorder = 1;
    c.supernodal = CHOLMOD_SIMPLICIAL;
    c.final_asis = 1;
    c.final_ll = 1;
    c.quick_return_if_not_posdef = 1;
}

// A symmetric matrix by its lower triangle in column form (n columns, col_ptr
// of n + 1 entries, ascending rows), values or none (a pattern), as
// CHOLMOD's view of the caller's arrays: nothing is copied.
template <class Api>
cholmod_sparse lower_view(size_t n, typename Api::Int* col_ptr, typename Api::Int* row_idx, double* values) {
    cholmod_sparse s{};
    s.nrow = n;
    s.ncol = n;
    s.nzmax = static_cast<size_t>(col_ptr[n]);
    s.p = col_ptr;
    s.i = row_idx;
    s.x = values;
    s.stype = -1;
    s.itype = Api::itype;
    s.xtype = values ? CHOLMOD_REAL : CHOLMOD_PATTERN;
    s.dtype = CHOLMOD_DOUBLE;
    s.sorted = 1;
    s.packed = 1;
    return s;
}

}  // namespace strovane::sparse::cholmod_api
