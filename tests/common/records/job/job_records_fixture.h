// Shared pieces of the job-record tests: a memory buffer, encoding and
// decoding a record under a route word, releasing a decoded element, and
// writers of hand-made record items for the bad-input cases.
#ifndef VORAX_TESTS_COMMON_RECORDS_JOB_JOB_RECORDS_FIXTURE_H
#define VORAX_TESTS_COMMON_RECORDS_JOB_JOB_RECORDS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "foundation/objects/context.h"
#include "foundation/wire/kw_stream.h"

struct Buffer {
    datum d{nullptr, 0};
    ~Buffer() { free(d.dptr); }
    std::string bytes() const { return std::string(d.dptr ? d.dptr : "", d.dsize); }
};

// Encodes a record under a route word; the bytes written so far.
inline std::string encodeRecord(Context* c, unsigned int word, Buffer& b) {
    KwStream s(&b.d, XDR_ENCODE);
    s.setRouteFlag(word);
    Element* const e = c;
    EXPECT_EQ(1, s.route(e));
    return b.bytes();
}

// Decodes the next element of a buffer into an empty slot.
inline Element* decodeRecord(Buffer& b, unsigned int word) {
    KwStream s(&b.d, XDR_DECODE);
    s.setRouteFlag(word);
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return nullptr;
    return e;
}

// Frees a decoded element: a record through its reference count.
inline void release(Element* e) {
    if (!e) return;
    if (e->type() == KWT_CONTEXT) {
        Context* c = static_cast<Context*>(e);
        c->get_ref(nullptr);
        c->rel_ref(nullptr);
    } else {
        e->deallocate();
    }
}

// One row of a round-trip table: a record maker and an optional check of
// the decoded copy.
struct RoundTripRow {
    const char* name;
    std::function<Context*()> make;
    std::function<void(Context*)> check;
};

// Each row's record encodes, decodes into a fresh record of its own kind
// and encodes to the same bytes again; the row's check then sees the copy.
inline void checkRoundTrips(const std::vector<RoundTripRow>& table, unsigned int word) {
    for (const RoundTripRow& row : table) {
        SCOPED_TRACE(row.name);
        Context* original = row.make();
        original->get_ref(nullptr);
        Buffer first;
        std::string a = encodeRecord(original, word, first);
        Element* decoded = decodeRecord(first, word);
        ASSERT_NE(nullptr, decoded);
        ASSERT_EQ(original->sub_type(), decoded->sub_type());
        Context* copy = static_cast<Context*>(decoded);
        copy->get_ref(nullptr);
        Buffer second;
        EXPECT_EQ(a, encodeRecord(copy, word, second));
        if (row.check) row.check(copy);
        copy->rel_ref(nullptr);
        original->rel_ref(nullptr);
    }
}

inline void putInt(KwStream& s, int v) { s.route(v); }
// A record's head: the context type and its sub-type.
inline void putRecordHead(KwStream& s, int subType) {
    putInt(s, KWT_CONTEXT);
    putInt(s, subType);
}
// One integer item: its attribute number, type and value.
inline void putIntItem(KwStream& s, int spec, int v) {
    putInt(s, spec);
    putInt(s, KWT_INTEGER);
    putInt(s, v);
}

#endif
