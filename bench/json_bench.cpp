// Throughput of the JSON layer on a solve-mesh-artifact-shaped document of
// about 20 MB: typed reading into vectors of fixed-size arrays, and pretty
// writing of a report of similar size. Prints MB/s and the peak resident
// memory added while reading, relative to the size of the document text.
//
//   build/release-bench/json_bench [target_megabytes]
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/number_format.hpp"
#include "json/reader.hpp"
#include "json/sink.hpp"

using namespace strovane;

namespace {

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

struct Artifact {
    std::string version;
    Mesh mesh;
    std::vector<ElementPhysics> elements;
    std::vector<std::optional<double>> element_current_density_a_per_m2;
    std::vector<std::optional<std::array<double, 2>>> element_magnetization;
};

json::JStatus read_into(json::Reader& r, Mesh& m) {
    static const json::RecordDesc<Mesh> desc{
        "TriMesh",
        {
            json::required<Mesh>("nodes", [](json::Reader& rr, Mesh& x) { return json::read_into(rr, x.nodes); }),
            json::required<Mesh>("triangles", [](json::Reader& rr, Mesh& x) { return json::read_into(rr, x.triangles); }),
            json::required<Mesh>("region_ids", [](json::Reader& rr, Mesh& x) { return json::read_into(rr, x.region_ids); }),
        },
        json::UnknownKeys::Ignore};
    return json::read_record_into(r, desc, m);
}

json::JStatus read_into(json::Reader& r, ElementPhysics& e) {
    static const json::RecordDesc<ElementPhysics> desc{
        "ElementPhysics",
        {
            json::required<ElementPhysics>("material_id",
                                           [](json::Reader& rr, ElementPhysics& x) { return json::read_into(rr, x.material_id); }),
            json::defaulted<ElementPhysics>("current_density_z_a_per_m2", [](json::Reader& rr, ElementPhysics& x) {
                return json::read_into(rr, x.current_density_z_a_per_m2);
            }),
            json::defaulted<ElementPhysics>("remanence_t",
                                            [](json::Reader& rr, ElementPhysics& x) { return json::read_into(rr, x.remanence_t); }),
        },
        json::UnknownKeys::Reject, 1};
    return json::read_record_into(r, desc, e);
}

void to_json(json::Sink& s, const ElementPhysics& e) {
    s.begin_object();
    json::member(s, "material_id", e.material_id);
    json::member(s, "current_density_z_a_per_m2", e.current_density_z_a_per_m2);
    json::member(s, "remanence_t", e.remanence_t);
    s.end_object();
}

json::JResult<Artifact> read_artifact(std::string_view text) {
    static const json::RecordDesc<Artifact> desc{
        "SolveMeshArtifact",
        {
            json::required<Artifact>("version", [](json::Reader& r, Artifact& a) { return json::read_into(r, a.version); }),
            json::required<Artifact>("mesh", [](json::Reader& r, Artifact& a) { return read_into(r, a.mesh); }),
            json::defaulted<Artifact>("elements", [](json::Reader& r, Artifact& a) { return json::read_into(r, a.elements); }),
            json::defaulted<Artifact>("element_current_density_a_per_m2", [](json::Reader& r, Artifact& a) {
                return json::read_into(r, a.element_current_density_a_per_m2);
            }),
            json::defaulted<Artifact>("element_magnetization", [](json::Reader& r, Artifact& a) {
                return json::read_into(r, a.element_magnetization);
            }),
        },
        json::UnknownKeys::Ignore, 2};
    return json::read_document<Artifact>(text, [&](json::Reader& r) { return json::read_record(r, desc); });
}

void to_json(json::Sink& s, const Mesh& m) {
    s.begin_object();
    json::member(s, "nodes", m.nodes);
    json::member(s, "triangles", m.triangles);
    json::member(s, "region_ids", m.region_ids);
    s.end_object();
}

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
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> coord(-60.0, 60.0);
    std::uniform_real_distribution<double> jz(-8e6, 8e6);
    const size_t n_nodes = target_bytes / 190;
    const size_t n_tri = 2 * n_nodes;
    std::string t;
    t.reserve(target_bytes + target_bytes / 4);
    t += "{\"version\": \"1.0\", \"mesh\": {\"nodes\": [";
    for (size_t i = 0; i < n_nodes; ++i) {
        if (i) t += ", ";
        t += "[";
        json::append_json_f64(t, coord(rng));
        t += ", ";
        json::append_json_f64(t, coord(rng));
        t += "]";
    }
    t += "], \"triangles\": [";
    for (size_t e = 0; e < n_tri; ++e) {
        if (e) t += ", ";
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
        json::append_json_f64(t, jz(rng));
        t += e % 2 ? "}" : ", \"remanence_t\": [1.2, 0.0]}";
    }
    t += "], \"element_current_density_a_per_m2\": [";
    for (size_t e = 0; e < n_tri; ++e) {
        if (e) t += ", ";
        if (e % 3 == 0) t += "null";
        else json::append_json_f64(t, jz(rng));
    }
    t += "], \"element_magnetization\": [";
    for (size_t e = 0; e < n_tri; ++e) {
        if (e) t += ", ";
        if (e % 5) t += "null";
        else t += "[1.2, -0.35]";
    }
    t += "], \"provenance\": {\"mesher\": \"gmsh\", \"nested\": [[1, 2], {\"a\": null}]}}";
    return t;
}

long status_kb(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

void reset_peak_rss() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const double mb = argc > 1 ? std::atof(argv[1]) : 20.0;
    const std::string text = generate(static_cast<size_t>(mb * 1e6));
    const double text_mb = static_cast<double>(text.size()) / 1e6;
    std::printf("document: %.1f MB\n", text_mb);

    // Peak memory of one read, above the resident text.
    reset_peak_rss();
    const long rss_before = status_kb("VmRSS");
    size_t n_nodes = 0, n_tri = 0;
    {
        auto a = read_artifact(text);
        if (!a.ok()) {
            std::printf("read failed: %s\n", a.error().display().c_str());
            return 1;
        }
        n_nodes = a->mesh.nodes.size();
        n_tri = a->mesh.triangles.size();
    }
    const long peak = status_kb("VmHWM");
    std::printf("nodes %zu, triangles %zu, element records %zu\n", n_nodes, n_tri, n_tri / 4);
    if (rss_before > 0 && peak > 0)
        std::printf("peak memory while reading: %.2f x the document text\n",
                    static_cast<double>(peak - rss_before) * 1024.0 / static_cast<double>(text.size()));

    double best_read = 1e300;
    Artifact kept;
    for (int rep = 0; rep < 5; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        auto a = read_artifact(text);
        double s = seconds_since(t0);
        if (s < best_read) best_read = s;
        if (rep == 0) kept = std::move(*a);
    }
    std::printf("typed read:   %8.1f MB/s (%.3f s)\n", text_mb / best_read, best_read);

    double best_generic = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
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
    const double out_mb = static_cast<double>(out_bytes) / 1e6;
    std::printf("pretty write: %8.1f MB/s (%.1f MB in %.3f s)\n", out_mb / best_write, out_mb, best_write);
    return 0;
}
