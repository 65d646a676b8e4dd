#pragma once
// Small P1 Laplace systems on structured rectangle meshes, symmetric
// positive definite test matrices, and dense matrices in CSR form, for the
// solver tests.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "assembly/triangle.hpp"
#include "sparse/coo.hpp"
#include "sparse/csr.hpp"

namespace strovane::sparse::fixture {

struct GridMesh {
    size_t nx = 0, ny = 0;  // nodes per row / column
    std::vector<std::array<double, 2>> nodes;
    std::vector<std::array<size_t, 3>> triangles;
};

// (nx-1) x (ny-1) cells on [0, w] x [0, h]; every cell cut along the same
// diagonal, which makes the 1-D solution of -u'' = f nodally exact.
inline GridMesh grid_mesh(size_t nx, size_t ny, double w, double h) {
    GridMesh m;
    m.nx = nx;
    m.ny = ny;
    for (size_t j = 0; j < ny; ++j)
        for (size_t i = 0; i < nx; ++i)
            m.nodes.push_back({w * static_cast<double>(i) / static_cast<double>(nx - 1),
                               h * static_cast<double>(j) / static_cast<double>(ny - 1)});
    for (size_t j = 0; j + 1 < ny; ++j)
        for (size_t i = 0; i + 1 < nx; ++i) {
            const size_t a = j * nx + i, b = a + 1, c = a + nx + 1, d = a + nx;
            m.triangles.push_back({a, b, c});
            m.triangles.push_back({a, c, d});
        }
    return m;
}

// Stiffness (grad N_a . grad N_b) area and the load f area / 3 per node.
inline CsrMatrix laplace_matrix(const GridMesh& m, std::vector<double>* load = nullptr, double f = 1.0) {
    CooMatrix coo(m.nodes.size());
    if (load) load->assign(m.nodes.size(), 0.0);
    for (const auto& t : m.triangles) {
        const auto g = assembly::triangle_gradients(m.nodes, t[0], t[1], t[2]);
        for (size_t a = 0; a < 3; ++a) {
            for (size_t b = 0; b < 3; ++b) {
                coo.rows.push_back(t[a]);
                coo.cols.push_back(t[b]);
                coo.values.push_back((g.gradients[a][0] * g.gradients[b][0] + g.gradients[a][1] * g.gradients[b][1]) *
                                     g.area);
            }
            if (load) (*load)[t[a]] += g.area * f / 3.0;
        }
    }
    return coo.to_csr();
}

// Nodes on x = 0 and x = w.
inline std::vector<size_t> side_nodes(const GridMesh& m) {
    std::vector<size_t> out;
    for (size_t j = 0; j < m.ny; ++j) {
        out.push_back(j * m.nx);
        out.push_back(j * m.nx + m.nx - 1);
    }
    return out;
}

// The Laplace system on the grid with both sides fixed at 0 and source f
// (solution f x (w - x) / 2).
struct Poisson {
    CsrMatrix a;
    std::vector<double> b;
    GridMesh mesh;
};
inline Poisson poisson(size_t nx, size_t ny, double w, double h, double f = 1.0) {
    Poisson p;
    p.mesh = grid_mesh(nx, ny, w, h);
    p.a = laplace_matrix(p.mesh, &p.b, f);
    p.a.apply_dirichlet(p.b, side_nodes(p.mesh));
    return p;
}

// A grid's Laplacian with a small shift on the diagonal (positive definite
// without boundary conditions); of the unit square's k x k grid.
inline CsrMatrix shifted_grid_laplacian(const GridMesh& m) {
    CsrMatrix a = laplace_matrix(m);
    for (size_t r = 0; r < a.nrows; ++r)
        for (size_t e = a.row_ptr[r]; e < a.row_ptr[r + 1]; ++e)
            if (a.col_idx[e] == r) a.values[e] += 1e-3;
    return a;
}
inline CsrMatrix shifted_grid_laplacian(size_t k) { return shifted_grid_laplacian(grid_mesh(k, k, 1.0, 1.0)); }

// Symmetric couplings added one pair at a time, each adding |v| to both
// diagonals, so the finished matrix is diagonally dominant (1 + the sum of
// a row's couplings on its diagonal).
class DominantSymmetric {
public:
    explicit DominantSymmetric(size_t n) : coo_(n), diag_(n, 1.0) {}
    void couple(size_t r, size_t c, double v) {
        coo_.rows.insert(coo_.rows.end(), {r, c});
        coo_.cols.insert(coo_.cols.end(), {c, r});
        coo_.values.insert(coo_.values.end(), {v, v});
        diag_[r] += std::fabs(v);
        diag_[c] += std::fabs(v);
    }
    CsrMatrix finish() {
        for (size_t r = 0; r < diag_.size(); ++r) {
            coo_.rows.push_back(r);
            coo_.cols.push_back(r);
            coo_.values.push_back(diag_[r]);
        }
        return coo_.to_csr();
    }

private:
    CooMatrix coo_;
    std::vector<double> diag_;
};

// A random symmetric pattern of about `per_row` couplings a row, with
// values, diagonally dominant.
inline CsrMatrix random_spd(size_t n, size_t per_row, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_int_distribution<size_t> col(0, n - 1);
    std::uniform_real_distribution<double> val(-1.0, 1.0);
    DominantSymmetric m(n);
    for (size_t r = 0; r < n; ++r)
        for (size_t t = 0; t < per_row; ++t) {
            const size_t c = col(gen);
            if (c == r) continue;
            m.couple(r, c, val(gen));
        }
    return m.finish();
}

// The CSR form of a dense matrix given by rows (zeros left out); `ncols` 0
// takes the row count.
inline CsrMatrix from_dense(const std::vector<std::vector<double>>& rows, size_t ncols = 0) {
    CooMatrix coo(rows.size());
    if (ncols) coo.ncols = ncols;
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t c = 0; c < rows[r].size(); ++c)
            if (rows[r][c] != 0.0) {
                coo.rows.push_back(r);
                coo.cols.push_back(c);
                coo.values.push_back(rows[r][c]);
            }
    return coo.to_csr();
}

}  // namespace strovane::sparse::fixture
