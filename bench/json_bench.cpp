// Throughput of the JSON layer on a solve-mesh-artifact-shaped document of
// about 20 MB: typed reading into vectors of fixed-size arrays, and pretty
// writing of a report of similar size. Prints MB/s and the peak resident
// memory added while reading, relative to the size of the document text.
// Then a single-angle solve report of a 287k-triangle motor mesh (its
// per-element area-torque list and field plot, the real report records),
// rendered as the program renders it, and optionally a real solve mesh
// artifact read with the program's reader.
//
//   build/release-bench/json_bench [target_megabytes] [report_triangles] [artifact.json]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/number_format.hpp"
#include "json/reader.hpp"
#include "json/sink.hpp"
#include "schema/envelope.hpp"
#include "solve/drivers/report.hpp"
#include "solve/problem/types.hpp"

using namespace strovane;

namespace {

// Parallel arrays: triangles holds indices into nodes, and generate writes one region id for each
// triangle. The reader below fills the three lists independently and does not compare their
// lengths.
struct Mesh {
    std::vector<std::array<double, 2>> nodes;
    std::vector<std::array<uint64_t, 3>> triangles;
    std::vector<uint32_t> region_ids;
};

// One record per element, as in the field-problem document.
struct ElementPhysics {
    uint64_t material_id = 0;
    double current_density_z_a_per_m2 = 0.0;
    std::array<double, 2> remanence_t{0.0, 0.0};
};

// The lists have different lengths in the generated document: elements has one record for every
// four triangles, while the two element_ lists have one entry per triangle.
struct Artifact {
    std::string version;
    Mesh mesh;
    std::vector<ElementPhysics> elements;
    // The optional lets a JSON null stand for an element without a value, which is what generate
    // writes for every third triangle, starting with the first.
    std::vector<std::optional<double>> element_current_density_a_per_m2;
    std::vector<std::optional<std::array<double, 2>>> element_magnetization;
};

// The static description is built on the first call and reused by later ones, so repeated reads do
// not pay for it again. All three keys are required.
json::JStatus read_into(json::Reader& r, Mesh& m) {
    static const json::RecordDesc<Mesh> desc{
        "TriMesh",
        {
            json::required<Mesh>("nodes", [](json::Reader& rr, Mesh& x) { return json::read_into(rr, x.nodes); }),
            json::required<Mesh>("triangles",
                                 [](json::Reader& rr, Mesh& x) { return json::read_into(rr, x.triangles); }),
            json::required<Mesh>("region_ids",
                                 [](json::Reader& rr, Mesh& x) { return json::read_into(rr, x.region_ids); }),
        },
        json::UnknownKeys::Ignore};
    return json::read_record_into(r, desc, m);
}

// Called once per entry of the elements array, so the static description matters more here than
// for the mesh: at the default size it serves about 52,600 records per read. It rejects unknown
// keys, unlike the mesh and artifact descriptions, so a new key in generate's element records also
// needs an entry here.
json::JStatus read_into(json::Reader& r, ElementPhysics& e) {
    static const json::RecordDesc<ElementPhysics> desc{
        "ElementPhysics",
        {
            json::required<ElementPhysics>(
                "material_id", [](json::Reader& rr, ElementPhysics& x) { return json::read_into(rr, x.material_id); }),
            json::defaulted<ElementPhysics>(
                "current_density_z_a_per_m2",
                [](json::Reader& rr, ElementPhysics& x) { return json::read_into(rr, x.current_density_z_a_per_m2); }),
            json::defaulted<ElementPhysics>(
                "remanence_t", [](json::Reader& rr, ElementPhysics& x) { return json::read_into(rr, x.remanence_t); }),
        },
        json::UnknownKeys::Reject,
        1};
    return json::read_record_into(r, desc, e);
}

// Writes all three members each time, so a record that was read without remanence_t comes back out
// with one. The pretty output is therefore not a copy of the input, even apart from white space.
void to_json(json::Sink& s, const ElementPhysics& e) {
    s.begin_object();
    json::member(s, "material_id", e.material_id);
    json::member(s, "current_density_z_a_per_m2", e.current_density_z_a_per_m2);
    json::member(s, "remanence_t", e.remanence_t);
    s.end_object();
}

// Unknown keys are ignored at this level because generate ends its text with a provenance object
// that Artifact has no field for. Only version and mesh are required; the three per-element lists
// may be absent.
json::JResult<Artifact> read_artifact(std::string_view text) {
    static const json::RecordDesc<Artifact> desc{
        "SolveMeshArtifact",
        {
            json::required<Artifact>("version",
                                     [](json::Reader& r, Artifact& a) { return json::read_into(r, a.version); }),
            json::required<Artifact>("mesh", [](json::Reader& r, Artifact& a) { return read_into(r, a.mesh); }),
            json::defaulted<Artifact>("elements",
                                      [](json::Reader& r, Artifact& a) { return json::read_into(r, a.elements); }),
            json::defaulted<Artifact>(
                "element_current_density_a_per_m2",
                [](json::Reader& r, Artifact& a) { return json::read_into(r, a.element_current_density_a_per_m2); }),
            json::defaulted<Artifact>(
                "element_magnetization",
                [](json::Reader& r, Artifact& a) { return json::read_into(r, a.element_magnetization); }),
        },
        json::UnknownKeys::Ignore,
        2};
    return json::read_document<Artifact>(text, [&](json::Reader& r) { return json::read_record(r, desc); });
}

void to_json(json::Sink& s, const Mesh& m) {
    s.begin_object();
    json::member(s, "nodes", m.nodes);
    json::member(s, "triangles", m.triangles);
    json::member(s, "region_ids", m.region_ids);
    s.end_object();
}

// json::to_pretty_text in main reaches this overload for the write timing, and it goes on to the
// Mesh and ElementPhysics overloads above through json::member. The provenance object is not
// written, since the read kept nothing of it.
void to_json(json::Sink& s, const Artifact& a) {
    s.begin_object();
    json::member(s, "version", a.version);
    json::member(s, "mesh", a.mesh);
    json::member(s, "elements", a.elements);
    json::member(s, "element_current_density_a_per_m2", a.element_current_density_a_per_m2);
    json::member(s, "element_magnetization", a.element_magnetization);
    s.end_object();
}

// Compact-with-spaces text as mesh exporters write it.
std::string generate(size_t target_bytes) {
    // The fixed seed makes the text repeat from run to run for a given size, so throughput figures
    // of two builds refer to the same document.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> coord(-60.0, 60.0);
    std::uniform_real_distribution<double> jz(-8e6, 8e6);
    // 190 bytes is the estimated text per node, including its two triangles and their per-element
    // entries. A target of 20,000,000 gives 105,263 nodes and 210,526 triangles. A target below
    // 190 gives none of either, so the loops with % n_nodes do not run. The size is approximate,
    // and main reports the real one.
    const size_t n_nodes = target_bytes / 190;
    const size_t n_tri = 2 * n_nodes;
    std::string t;
    // The extra quarter keeps the appends from reallocating as long as the text stays within 1.25
    // times the target.
    t.reserve(target_bytes + target_bytes / 4);
    t += "{\"version\": \"1.0\", \"mesh\": {\"nodes\": [";
    for (size_t i = 0; i < n_nodes; ++i) {
        if (i) t += ", ";
        t += "[";
        number_format::append_json_f64(t, coord(rng));
        t += ", ";
        number_format::append_json_f64(t, coord(rng));
        t += "]";
    }
    t += "], \"triangles\": [";
    for (size_t e = 0; e < n_tri; ++e) {
        if (e) t += ", ";
        // Picks a node near e / 2, so that consecutive triangles refer to nearby nodes as in a
        // numbered mesh. With e = 10 and a draw of 3, a is 8 and the triangle is [8, 9, 10]. The
        // modulo wraps the last ones round to node 0. The shapes have no geometric meaning.
        size_t a = (e / 2 + (rng() % 7)) % n_nodes;
        t += '[';
        t += std::to_string(a);
        t += ", ";
        t += std::to_string((a + 1) % n_nodes);
        t += ", ";
        t += std::to_string((a + 2) % n_nodes);
        t += ']';
    }
    t += "], \"region_ids\": [";
    for (size_t e = 0; e < n_tri; ++e) {
        if (e) t += ", ";
        t += std::to_string(rng() % 12);
    }
    t += "]}, \"elements\": [";
    for (size_t e = 0; e < n_tri / 4; ++e) {
        if (e) t += ", ";
        t += "{\"material_id\": ";
        t += std::to_string(rng() % 4);
        t += ", \"current_density_z_a_per_m2\": ";
        number_format::append_json_f64(t, jz(rng));
        // Odd records close here without remanence_t and even ones carry it, so the reader meets
        // the defaulted key both present and absent.
        t += e % 2 ? "}" : ", \"remanence_t\": [1.2, 0.0]}";
    }
    t += "], \"element_current_density_a_per_m2\": [";
    for (size_t e = 0; e < n_tri; ++e) {
        if (e) t += ", ";
        if (e % 3 == 0) t += "null";
        else number_format::append_json_f64(t, jz(rng));
    }
    t += "], \"element_magnetization\": [";
    for (size_t e = 0; e < n_tri; ++e) {
        if (e) t += ", ";
        // The test is for a non-zero remainder, so four entries in five are null and only
        // multiples of 5 hold a pair.
        if (e % 5) t += "null";
        else t += "[1.2, -0.35]";
    }
    // A key outside the Artifact description, with a nested array and an object inside, so that
    // the reader also has to skip a structured value.
    t += "], \"provenance\": {\"mesher\": \"gmsh\", \"nested\": [[1, 2], {\"a\": null}]}}";
    return t;
}

// Returns a field of /proc/self/status in kB, or -1 if the file or the field is not there. The key
// includes the colon, and strtol skips the blanks after it and stops at the unit: a line "VmRSS:
// 20480 kB" gives 20480.
long status_kb(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

// Writing 5 sets VmHWM back to the current resident size, so a later VmHWM covers only what
// happened since this call. If the file cannot be opened the write does nothing, and VmHWM still
// holds the earlier peak.
void reset_peak_rss() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A solve report shaped like the one of a 4-pole 12-slot motor mesh with
// n_tri triangles: half as many nodes, an air-gap band of 21.6 % of the
// triangles in the area-torque list, 720 contour samples.
solve::SolveReport report_shaped(size_t n_tri) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    solve::SolveReport r;
    r.config_summary.topology = "spm";
    r.mesh_info.num_triangles = n_tri;
    auto& dbg = r.results.torque_debug;
    // Multiplies before dividing, because 216 / 1000 would be 0 in integers. 287,000 triangles
    // give 61,992 air-gap elements.
    const size_t n_air = n_tri * 216 / 1000;
    dbg.airgap_element_count = n_air;
    dbg.airgap_elements.resize(n_air);
    for (size_t i = 0; i < n_air; ++i) {
        auto& e = dbg.airgap_elements[i];
        e.triangle_index = rng() % n_tri;
        e.centroid_x_mm = 14.0 * u(rng);
        e.centroid_y_mm = 14.0 * u(rng);
        e.radius_mm = 13.6 + 0.3 * u(rng);
        e.theta_mech_deg = 180.0 * u(rng);
        // The offset of 1.5 keeps the area positive: u lies in [-1, 1), so the values run from
        // 3.5e-4 to 1.75e-3.
        e.area_mm2 = 7e-4 * (1.5 + u(rng));
        e.b_r_t = u(rng);
        e.b_t_t = 0.4 * u(rng);
        e.modeled_contribution_nm = 2e-6 * u(rng);
        e.scaled_contribution_nm = e.modeled_contribution_nm;
    }
    r.results.torque_contour_debug.samples.resize(720);
    for (auto& smp : r.results.torque_contour_debug.samples) {
        smp.x_mm = 14.0 * u(rng);
        smp.b_r_t = u(rng);
    }
    auto& fp = r.field_plot;
    const size_t n_nodes = n_tri / 2;
    fp.nodes_mm.resize(n_nodes);
    fp.az_nodal.resize(n_nodes);
    for (size_t i = 0; i < n_nodes; ++i) {
        fp.nodes_mm[i] = {25.0 * u(rng), 25.0 * u(rng)};
        fp.az_nodal[i] = 6e-3 * u(rng);
    }
    fp.triangles.resize(n_tri);
    fp.regions.resize(n_tri);
    for (size_t e = 0; e < n_tri; ++e) {
        // The same neighbouring-node pattern as in generate, which gives the indices the digit
        // lengths of a mesh of this size.
        const uint64_t a = (e / 2 + rng() % 7) % n_nodes;
        fp.triangles[e] = {a, (a + 1) % n_nodes, (a + 2) % n_nodes};
        fp.regions[e] = static_cast<mesh::Region>(rng() % 6);
    }
    fp.n_pole_pitches = 4;
    fp.total_span_deg = 360.0;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    // Arguments are positional, so giving an artifact means giving both sizes first. A word that
    // is not a number reads as 0 here and yields a document with empty arrays.
    const double mb = argc > 1 ? std::atof(argv[1]) : 20.0;
    const std::string text = generate(static_cast<size_t>(mb * 1e6));
    const double text_mb = static_cast<double>(text.size()) / 1e6;
    std::printf("document: %.1f MB\n", text_mb);

    // Peak memory of one read, above the resident text.
    reset_peak_rss();
    // Taken after the reset and with the text already in memory, so that the text drops out of the
    // difference below.
    const long rss_before = status_kb("VmRSS");
    size_t n_nodes = 0, n_tri = 0;
    {
        // The inner scope frees this artifact before the timed reads start. The counts needed
        // later are copied out first.
        auto a = read_artifact(text);
        if (!a.ok()) {
            std::printf("read failed: %s\n", a.error().display().c_str());
            return 1;
        }
        n_nodes = a->mesh.nodes.size();
        n_tri = a->mesh.triangles.size();
    }
    // The high-water mark does not fall when memory is freed, so reading it after the scope has
    // closed still gives the peak. From 30,000 kB before to 55,000 kB at the peak is 25.6e6 bytes,
    // or 1.28 times a 20 MB text.
    const long peak = status_kb("VmHWM");
    std::printf("nodes %zu, triangles %zu, element records %zu\n", n_nodes, n_tri, n_tri / 4);
    if (rss_before > 0 && peak > 0)
        std::printf("peak memory while reading: %.2f x the document text\n",
                    static_cast<double>(peak - rss_before) * 1024.0 / static_cast<double>(text.size()));

    // Each timing below keeps the smallest of its repetitions, the one least disturbed by other
    // load; 1e300 is just a start value that the first repetition replaces.
    double best_read = 1e300;
    Artifact kept;
    for (int rep = 0; rep < 5; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        auto a = read_artifact(text);
        double s = seconds_since(t0);
        if (s < best_read) best_read = s;
        // Keeps the first artifact as the input of the write timing. The move comes after the
        // clock has been read, so it does not count as reading.
        if (rep == 0) kept = std::move(*a);
    }
    std::printf("typed read:   %8.1f MB/s (%.3f s)\n", text_mb / best_read, best_read);

    double best_generic = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        // Parses the same text without a record description, as a comparison for the typed read.
        // The value is freed at the end of each repetition, outside the timed span.
        auto v = json::parse(text);
        double s = seconds_since(t0);
        if (!v.ok()) return 1;
        if (s < best_generic) best_generic = s;
    }
    std::printf("generic parse:%8.1f MB/s (%.3f s)\n", text_mb / best_generic, best_generic);

    double best_write = 1e300;
    size_t out_bytes = 0;
    for (int rep = 0; rep < 5; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        std::string out = json::to_pretty_text(kept);
        double s = seconds_since(t0);
        out_bytes = out.size();
        if (s < best_write) best_write = s;
    }
    // The write rate is based on the bytes written, not on the input size, since the pretty text
    // differs in length from the document.
    const double out_mb = static_cast<double>(out_bytes) / 1e6;
    std::printf("pretty write: %8.1f MB/s (%.1f MB in %.3f s)\n", out_mb / best_write, out_mb, best_write);

    // The solve report: rendered as the program does (envelope, sizing pass,
    // one buffer), against the same writer left to grow its buffer.
    const size_t report_tri = argc > 2 ? static_cast<size_t>(std::atof(argv[2])) : 287000;
    {
        const solve::SolveReport report = report_shaped(report_tri);
        schema::TalvexProvenance prov;
        // Fixed strings instead of the clock and the real version, so the rendered text does not
        // change between runs.
        prov.generated_at_utc = "2026-01-01T00:00:00Z";
        prov.strovane_version = "bench";
        double best_sized = 1e300, best_grown = 1e300;
        long peak_sized = 0, peak_grown = 0;
        size_t report_bytes = 0;
        for (int rep = 0; rep < 5; ++rep) {
            // Interleaved, each with its own peak resident memory above the report records.
            for (int which = 0; which < 2; ++which) {
                // Built before the reset and the VmRSS reading, so whatever it holds belongs to
                // the baseline and not to the peak of the rendering.
                schema::EnvelopedReport<solve::SolveReport> env{"solve_report", prov, report};
                reset_peak_rss();
                const long before = status_kb("VmRSS");
                auto t0 = std::chrono::steady_clock::now();
                std::string rendered;
                if (which == 0) {
                    rendered = std::move(*schema::render_text(env));
                } else {
                    // The same envelope through a writer that has not been told the size. The
                    // writer goes out of scope before the clock is read, so its clean-up is part
                    // of the grown time.
                    json::PrettyWriter w;
                    schema::to_json(w, env);
                    rendered = w.take();
                }
                const double s = seconds_since(t0);
                const long render_peak = status_kb("VmHWM") - before;
                // Overwritten by each pass; the last size serves for both rates, which takes the
                // two renderings to be equally long.
                report_bytes = rendered.size();
                if (which == 0) {
                    // Times keep the minimum but peaks keep the maximum, so the memory figure is
                    // the worst of the five passes.
                    best_sized = std::min(best_sized, s);
                    peak_sized = std::max(peak_sized, render_peak);
                } else {
                    best_grown = std::min(best_grown, s);
                    peak_grown = std::max(peak_grown, render_peak);
                }
            }
        }
        const double rmb = static_cast<double>(report_bytes) / 1e6;
        std::printf("solve report (%zu triangles, %.1f MB):\n", report_tri, rmb);
        std::printf("  sized render: %8.1f MB/s (%.3f s), peak +%.1f MB\n", rmb / best_sized, best_sized,
                    static_cast<double>(peak_sized) / 1024.0);
        std::printf("  grown render: %8.1f MB/s (%.3f s), peak +%.1f MB\n", rmb / best_grown, best_grown,
                    static_cast<double>(peak_grown) / 1024.0);
        // Below 1 the sizing pass costs less than the buffer growth it avoids: 0.40 s against 0.50
        // s prints 0.80.
        std::printf("  sized/grown time ratio %.2f\n", best_sized / best_grown);
    }

    // A real solve mesh artifact, read as --mesh-input reads it.
    if (argc > 3) {
        std::ifstream f(argv[3], std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration. The file is loaded before the timing, so disk speed does not enter
        // the rate.
        const std::string art((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        double best = 1e300;
        for (int rep = 0; rep < 5; ++rep) {
            auto t0 = std::chrono::steady_clock::now();
            auto a = solve::types::read_solve_mesh_artifact_document(art);
            const double s = seconds_since(t0);
            if (!a.ok()) {
                std::printf("artifact read failed: %s\n", a.error().display().c_str());
                return 1;
            }
            best = std::min(best, s);
        }
        const double amb = static_cast<double>(art.size()) / 1e6;
        std::printf("solve mesh artifact (%.1f MB): %8.1f MB/s (%.3f s)\n", amb, amb / best, best);
    }
    return 0;
}
