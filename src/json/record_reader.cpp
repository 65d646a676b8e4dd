// Typed fields and records: a record read from an object of its keys or an
// array of its fields, with the messages of its faults.
#include "json/reader.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/nesting.hpp"
#include "common/parallel.hpp"

namespace strovane::json {

// Turns JSON input into typed values and stops at the first fault, which is passed up as a
// JStatus. read_record_core drives a record: it learns the form from begin_record, matches keys or
// counts positions, and calls back through the RecordCore for names, rules and the reading of each
// field. The read_into overloads store single values, and the text helpers word the faults.
// read_split_stretches stands apart: it reads the stretches of one array in parallel tasks and
// reports only whether all of them succeeded.
std::string unknown_field_message(std::string_view field, const std::vector<std::string_view>& fields) {
    std::string m = "unknown field `" + std::string(field) + "`, ";
    if (fields.empty()) return m + "there are no fields";
    return m + "expected " + one_of_text(fields);
}

bool split_reading_pays() { return common::more_than_one_thread_can_help(); }

// Calls of read_stretch may overlap, so what it writes must be separate for each index. A false
// result does not tell which stretch failed, and the others are still read.
bool read_split_stretches(const Reader& r, const Reader::ArraySkim& skim,
                          const std::function<bool(Reader& stretch, size_t index, size_t end)>& read_stretch) {
    const size_t count = skim.starts.size() + 1;
    // One flag a stretch, each written by its own task.
    std::vector<uint8_t> clean(count, 0);
    common::for_blocks(count, 1, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
            // The first stretch starts just past the '[' at the next byte.
            Reader stretch = r.element_reader(i == 0 ? r.offset() + 1 : skim.starts[i - 1]);
            // With starts {40, 80}, close 120 and r at offset 0, the stretches begin at 1, 40 and
            // 80 and get the ends 39, 79 and 120.
            const size_t end = i + 1 < count ? skim.starts[i] - 1 : skim.close;
            // Whole bytes let neighbouring tasks write without a data race, which the packed bits
            // of a vector<bool> would not.
            clean[i] = read_stretch(stretch, i, end) ? 1 : 0;
        }
    });
    return std::all_of(clean.begin(), clean.end(), [](uint8_t c) { return c != 0; });
}

std::string struct_expecting(std::string_view name, size_t nfields) {
    std::string m(name);
    m += " with ";
    m += std::to_string(nfields);
    m += nfields == 1 ? " element" : " elements";
    return m;
}

// The type of the target picks the overload, and with it the read call that decides which input is
// accepted.
JStatus read_into(Reader& r, double& v) {
    STROVANE_TRY(v, r.read_f64());
    return {};
}
JStatus read_into(Reader& r, uint32_t& v) {
    STROVANE_TRY(v, r.read_u32());
    return {};
}
JStatus read_into(Reader& r, uint64_t& v) {
    STROVANE_TRY(v, r.read_u64());
    return {};
}
JStatus read_into(Reader& r, int64_t& v) {
    STROVANE_TRY(v, r.read_i64());
    return {};
}
JStatus read_into(Reader& r, bool& v) {
    STROVANE_TRY(v, r.read_bool());
    return {};
}
JStatus read_into(Reader& r, std::string& v) {
    STROVANE_TRY(v, r.read_string());
    return {};
}
JStatus read_into(Reader& r, Value& v) {
    STROVANE_TRY(v, r.read_value());
    return {};
}

JStatus read_record_core(Reader& r, const RecordCore& c) {
    const size_t nf = c.nfields;
    STROVANE_TRY(Reader::Container form, r.begin_record(c.struct_word, c.name));
    auto what = [&] {
        std::string w(c.struct_word);
        w += ' ';
        w += c.name;
        return w;
    };
    if (form == Reader::Container::ObjectForm) {
        // Fields seen so far; a bit mask covers every realistic record.
        uint64_t seen_mask = 0;
        // Shifting a 64-bit mask by 64 or more is undefined, so larger records use one byte a
        // field; up to 64 fields this vector stays empty.
        std::vector<uint8_t> seen_big(nf > 64 ? nf : 0, 0);
        auto seen = [&](size_t i) { return nf > 64 ? seen_big[i] != 0 : ((seen_mask >> i) & 1u) != 0; };
        auto mark_seen = [&](size_t i) {
            if (nf > 64) seen_big[i] = 1;
            else seen_mask |= uint64_t{1} << i;
        };
        std::string_view key;
        for (;;) {
            STROVANE_TRY(bool more, r.next_key_view(key));
            if (!more) break;
            // nf is no valid index, so it stands for "no field has this key".
            size_t idx = nf;
            for (size_t i = 0; i < nf; ++i) {
                if (c.key_of(c.desc, i) == key) {
                    idx = i;
                    break;
                }
            }
            if (idx == nf) {
                if (c.unknown == UnknownKeys::Reject) {
                    std::vector<std::string_view> names;
                    names.reserve(nf);
                    for (size_t i = 0; i < nf; ++i) names.push_back(c.key_of(c.desc, i));
                    return fail(r.error(unknown_field_message(key, names)));
                }
                // The value has to be consumed to reach the next key. Ignored keys are not marked,
                // so repeating one is no fault.
                STROVANE_TRY_VOID(r.expect_colon());
                STROVANE_TRY_VOID(r.skip_value());
                continue;
            }
            if (seen(idx)) return fail(r.error("duplicate field `" + std::string(key) + "`"));
            // Marked before the null check: a field given as null counts as present, so it is
            // neither reported missing nor allowed a second time.
            mark_seen(idx);
            STROVANE_TRY_VOID(r.expect_colon());
            if (c.null_is_absent(c.desc, idx)) {
                STROVANE_TRY(bool is_null, r.read_null());
                // The field in c.out keeps the value it had before.
                if (is_null) continue;
            }
            STROVANE_TRY_VOID(c.read_field(c.desc, r, c.out, idx));
        }
        // The object is closed before a missing field is reported, so the
        // position is that of the closing brace (where reading stopped).
        STROVANE_TRY_VOID(r.end_object());
        // With several fields missing, the first in field order is named.
        for (size_t i = 0; i < nf; ++i)
            if (c.is_required(c.desc, i) && !seen(i))
                return fail(r.error("missing field `" + std::string(c.key_of(c.desc, i)) + "`"));
        return {};
    }
    // With nf 5 and min_array_len 3, arrays of 3 or 4 elements pass and leave the last fields
    // untouched; one of 2 fails with "invalid length 2". is_required is not asked in this form.
    const size_t need = c.min_array_len == 0 ? nf : c.min_array_len;
    for (size_t i = 0; i < nf; ++i) {
        STROVANE_TRY(bool more, r.next_element());
        if (!more) {
            if (i < need) {
                // Reported at the closing bracket, like a missing field.
                STROVANE_TRY_VOID(r.end_array());
                return fail(
                    r.error("invalid length " + std::to_string(i) + ", expected " + struct_expecting(what(), nf)));
            }
            break;
        }
        if (c.null_is_absent(c.desc, i)) {
            STROVANE_TRY(bool is_null, r.read_null());
            if (is_null) continue;
        }
        STROVANE_TRY_VOID(c.read_field(c.desc, r, c.out, i));
    }
    // Reached after a permitted short array or after nf elements; the loop never looks for a
    // further element, so a longer array is left to end_array.
    return r.end_array();
}

}  // namespace strovane::json
