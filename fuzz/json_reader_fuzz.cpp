// libFuzzer target for the JSON reader: no input may crash it, and every
// accepted document must survive a write/read round trip unchanged.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/sink.hpp"

using namespace strovane;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Probe {
    std::vector<std::array<double, 2>> nodes;
    std::optional<uint32_t> count;
    std::string name;
    json::Value rest;
    size_t unit = 0;
    uint64_t id = 0;
    std::vector<int64_t> offsets;
    bool flag = false;
    std::vector<std::pair<std::string, double>> weights;  // a map member, keys in text order
    json::Value tagged;
};

// A map of numbers through the object primitives.
json::JStatus read_weights(json::Reader& r, Probe& p) {
    STROVANE_TRY_VOID(r.begin_object("a map"));
    p.weights.clear();
    std::string key;
    for (;;) {
        STROVANE_TRY(bool more, r.next_key(key));
        if (!more) break;
        double v = 0.0;
        STROVANE_TRY_VOID(json::read_into(r, v));
        p.weights.emplace_back(key, v);
    }
    return r.end_object();
}

// Reads a value twice, the way tagged records do: skipped from a mark, then
// read again after the reset. Both passes must consume the same text.
json::JStatus read_tagged(json::Reader& r, Probe& p) {
    const json::Reader::Mark m = r.mark();
    const int depth = r.depth();
    STROVANE_TRY_VOID(r.skip_value());
    const size_t end = r.offset();
    r.reset(m);
    check(r.depth() == depth);
    STROVANE_TRY(p.tagged, r.read_value());
    check(r.offset() == end && r.depth() == depth);
    return {};
}

const json::RecordDesc<Probe>& probe_desc(json::UnknownKeys unknown) {
    static const std::vector<std::string_view> units = {"m", "mm", "cm"};
    static auto make = [](json::UnknownKeys u) {
        return json::RecordDesc<Probe>{
            "Probe",
            {
                json::required<Probe>("nodes", [](json::Reader& r, Probe& p) { return json::read_into(r, p.nodes); }),
                json::optional<Probe>("count", [](json::Reader& r, Probe& p) { return json::read_into(r, p.count); }),
                json::defaulted<Probe>("name", [](json::Reader& r, Probe& p) { return json::read_into(r, p.name); }),
                json::defaulted<Probe>("rest", [](json::Reader& r, Probe& p) { return json::read_into(r, p.rest); }),
                json::defaulted<Probe>("unit",
                                       [](json::Reader& r, Probe& p) -> json::JStatus {
                                           STROVANE_TRY(p.unit, r.read_variant(units, "enum Unit"));
                                           return {};
                                       }),
                json::defaulted<Probe>("id", json::into(&Probe::id)),
                json::defaulted<Probe>("offsets", json::into(&Probe::offsets)),
                json::defaulted<Probe>("flag", json::into(&Probe::flag)),
                json::defaulted<Probe>("weights", read_weights),
                json::optional<Probe>("tagged", read_tagged),
            },
            u,
            1};
    };
    static const json::RecordDesc<Probe> ignore = make(json::UnknownKeys::Ignore);
    static const json::RecordDesc<Probe> reject = make(json::UnknownKeys::Reject);
    return unknown == json::UnknownKeys::Ignore ? ignore : reject;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto v = json::parse(text);
    if (v.ok()) {
        auto compact = json::parse(json::to_compact(*v));
        check(compact.ok() && *compact == *v);
        auto pretty = json::parse(json::to_pretty(*v));
        check(pretty.ok() && *pretty == *v);
    } else {
        check(!v.error().message.empty() && v.error().line >= 1);
    }

    for (auto unknown : {json::UnknownKeys::Ignore, json::UnknownKeys::Reject}) {
        auto p = json::read_document<Probe>(text,
                                            [&](json::Reader& r) { return json::read_record(r, probe_desc(unknown)); });
        if (!p.ok()) check(p.error().line >= 1);
    }

    json::Reader skip(text);
    auto st = skip.skip_value();
    if (st.ok()) {
        auto fin = skip.finish();
        // A skipped document is accepted exactly when the generic parse accepts
        // it, apart from the checks that only reading makes (number range,
        // repeated keys).
        if (fin.ok() && !v.ok())
            check(v.error().message == "number out of range" || v.error().message.rfind("duplicate field", 0) == 0);
    }
    return 0;
}
