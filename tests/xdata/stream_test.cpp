// Records back to back: base_xdata_frame on every prefix, and the stream fed
// in pieces cut anywhere, which must hand back exactly what it hands back
// when fed whole (the same records at the same offsets, the same pending
// bytes, the same fault), with its memory following the bytes fed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mokadu/xdata.hpp"
#include "support/sweep.h"
#include "xdata/stream.h"
#include "xdata/support.h"

namespace {

using xdata_test::Bytes;
using xdata_test::encoded;
using xdata_test::hex;

void append(Bytes *out, const Bytes &more) { out->insert(out->end(), more.begin(), more.end()); }

Bytes joined(Bytes a, const Bytes &b) {
    append(&a, b);
    return a;
}

// A chain of records nested `levels` deep, the innermost holding an int8.
Bytes nested(int levels) {
    Bytes b = encoded(hex("01 01 2A"));
    for (int i = 1; i < levels; ++i) {
        Bytes items = hex("07 07");
        append(&items, b);
        b = encoded(items);
    }
    return b;
}

// A random valid record through the writer: every kind, strings and buffers
// up to `longest` bytes (with the width borders among the lengths), and now
// and then a nested record.
Bytes random_record(std::mt19937 &rng, size_t longest, int depth = 1) {
    static const size_t kBorders[] = {1, 2, 255, 256, 65535, 65536};
    Bytes buffer(longest * 4 + 4096);
    xdata_writer w;
    base_xdata_writer_init(&w, buffer.data(), buffer.size());
    const int items = int(rng() % 8);
    int key = 0;
    for (int i = 0; i < items; ++i) {
        key += 1 + int(rng() % 30);
        if (key > 255) break;
        switch (rng() % 7) {
        case 0: base_xdata_write_int8(&w, key, uint8_t(rng())); break;
        case 1: base_xdata_write_int16(&w, key, uint16_t(rng())); break;
        case 2: base_xdata_write_int32(&w, key, int32_t(rng())); break;
        case 3: base_xdata_write_time(&w, key, int32_t(rng())); break;
        case 4: base_xdata_write_str(&w, key, std::string(rng() % 20, 's').c_str()); break;
        case 5: {
            size_t n = kBorders[rng() % 6];
            if (n > longest) n = 1 + rng() % longest;
            const Bytes data(n, uint8_t(rng()));
            base_xdata_write_buffer(&w, key, int(n), data.data());
            break;
        }
        default:
            if (depth < 4) {
                base_xdata_write_begin(&w, key);
                base_xdata_write_int8(&w, 1, uint8_t(depth));
                base_xdata_write_end(&w);
            }
        }
    }
    size_t length = 0;
    EXPECT_EQ(base_xdata_writer_finish(&w, &length), BASE_OK);
    buffer.resize(length);
    return buffer;
}

// Records as the reader frames them, with their extents: empty ones (one
// declaring 8 or less, negative included), nesting to the limit, random ones.
struct Sequence {
    Bytes bytes;
    std::vector<size_t> extents;
    void add(const Bytes &record, size_t extent) {
        append(&bytes, record);
        extents.push_back(extent);
    }
};

Sequence random_sequence(std::mt19937 &rng, int records, size_t longest) {
    Sequence s;
    for (int i = 0; i < records; ++i) {
        switch (rng() % 6) {
        case 0: s.add(hex("10203040 00000008"), 8); break;
        case 1: s.add(hex("10203040 80000010"), 8); break;
        case 2: {
            const Bytes deep = nested(XDATA_MAX_DEPTH);
            s.add(deep, deep.size());
            break;
        }
        default: {
            const Bytes r = random_record(rng, longest);
            s.add(r, r.size());
        }
        }
    }
    return s;
}

// What a stream hands back: each record's bytes and position, then the code
// that ended the last next (ENOTFOUND or EINVAL) with its fault, the pending
// bytes and the position.
struct Outcome {
    std::vector<Bytes> records;
    std::vector<uint64_t> positions;
    int last = BASE_OK;
    xdata_fault fault{0, 0};
    Bytes pending;
    uint64_t position = 0;

    bool operator==(const Outcome &o) const {
        return records == o.records && positions == o.positions && last == o.last &&
               fault.offset == o.fault.offset && fault.reason == o.fault.reason && pending == o.pending &&
               position == o.position;
    }
};

std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    return os << o.records.size() << " records, last code " << o.last << ", fault " << o.fault.reason << " at "
              << o.fault.offset << ", " << o.pending.size() << " pending, position " << o.position;
}

// Takes every record the stream holds now. Each reader is checked against
// the stream's own account: its bytes are what was fed at its position,
// and it reads every item.
void drain(xdata_stream *s, const Bytes &fed, Outcome *out) {
    for (;;) {
        const uint64_t before = base_xdata_stream_position(s);
        xdata_reader r;
        out->last = base_xdata_stream_next(s, &r, &out->fault);
        if (out->last != BASE_OK) break;
        size_t length = 0;
        const auto *p = static_cast<const uint8_t *>(base_xdata_reader_bytes(&r, &length));
        EXPECT_EQ(base_xdata_stream_position(s), before + length);
        EXPECT_EQ(std::memcmp(p, fed.data() + before, length), 0);
        xdata_entry e;
        while (base_xdata_reader_next(&r, &e) == BASE_OK) {
        }
        out->records.emplace_back(p, p + length);
        out->positions.push_back(before);
    }
}

// Feeds bytes cut at the given offsets (ascending), taking every record
// after each piece.
Outcome feed_cut(const Bytes &bytes, const std::vector<size_t> &cuts, size_t max_record = 0) {
    Outcome out;
    xdata_stream *s = base_xdata_stream_create(max_record);
    EXPECT_NE(s, nullptr);
    size_t at = 0;
    std::vector<size_t> ends(cuts);
    ends.push_back(bytes.size());
    for (size_t end : ends) {
        EXPECT_EQ(base_xdata_stream_feed(s, bytes.data() + at, end - at), BASE_OK);
        at = end;
        drain(s, bytes, &out);
    }
    const void *p = nullptr;
    const size_t n = base_xdata_stream_pending(s, &p);
    if (n > 0) out.pending.assign(static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
    out.position = base_xdata_stream_position(s);
    _base_xdata_stream_destroy(&s);
    EXPECT_EQ(s, nullptr);
    return out;
}

Outcome feed_whole(const Bytes &bytes, size_t max_record = 0) { return feed_cut(bytes, {}, max_record); }

std::vector<size_t> byte_by_byte(size_t n) {
    std::vector<size_t> cuts;
    for (size_t i = 1; i < n; ++i) cuts.push_back(i);
    return cuts;
}

std::vector<size_t> random_cuts(std::mt19937 &rng, size_t n, size_t pieces) {
    std::vector<size_t> cuts;
    for (size_t i = 0; i < pieces && n > 1; ++i) cuts.push_back(1 + rng() % (n - 1));
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

} // namespace

TEST(Stream, any_cutting_hands_back_what_the_whole_stream_does) {
    std::mt19937 rng(34);
    // Short streams: every single cut, and one byte at a time.
    for (int round = 0; round < 40; ++round) {
        const Sequence seq = random_sequence(rng, 1 + int(rng() % 4), 300);
        const Outcome whole = feed_whole(seq.bytes);
        ASSERT_EQ(whole.records.size(), seq.extents.size());
        for (size_t i = 0; i < seq.extents.size(); ++i) EXPECT_EQ(whole.records[i].size(), seq.extents[i]);
        EXPECT_EQ(whole.last, BASE_ENOTFOUND);
        EXPECT_TRUE(whole.pending.empty());
        EXPECT_EQ(whole.position, seq.bytes.size());
        for (size_t cut = 1; cut < seq.bytes.size(); ++cut) ASSERT_EQ(feed_cut(seq.bytes, {cut}), whole) << cut;
        ASSERT_EQ(feed_cut(seq.bytes, byte_by_byte(seq.bytes.size())), whole);
        // A stream ending inside a record keeps it pending, however cut.
        Bytes torn(seq.bytes.begin(), seq.bytes.end() - 1);
        const Outcome torn_whole = feed_whole(torn);
        EXPECT_EQ(torn_whole.records.size(), seq.extents.size() - 1);
        EXPECT_EQ(torn_whole.pending.size(), seq.extents.back() - 1);
        ASSERT_EQ(feed_cut(torn, byte_by_byte(torn.size())), torn_whole);
    }
    // Long streams with records past every width border: random cuts.
    for (int round = 0; round < 6; ++round) {
        const Sequence seq = random_sequence(rng, 40, 70000);
        const Outcome whole = feed_whole(seq.bytes);
        ASSERT_EQ(whole.records.size(), seq.extents.size());
        for (size_t pieces : {size_t{3}, size_t{50}, size_t{2000}})
            ASSERT_EQ(feed_cut(seq.bytes, random_cuts(rng, seq.bytes.size(), pieces)), whole);
    }
}

TEST(Stream, frame_on_every_prefix_gives_the_record_or_the_bytes_it_needs) {
    std::mt19937 rng(7);
    for (int round = 0; round < 30; ++round) {
        const Sequence seq = random_sequence(rng, 2, 300);
        const size_t first = seq.extents[0];
        for (size_t n = 0; n <= seq.bytes.size(); ++n) {
            size_t length = 12345;
            xdata_fault f{99, 99};
            const int rc = base_xdata_frame(n > 0 ? seq.bytes.data() : nullptr, n, &length, &f);
            if (n >= first) {
                ASSERT_EQ(rc, BASE_OK) << n;
                EXPECT_EQ(length, first);
            } else {
                ASSERT_EQ(rc, BASE_ENOTFOUND) << n;
                EXPECT_EQ(length, n < 8 ? size_t{8} : first);
            }
            EXPECT_EQ(f.reason, 99); // a fault is written only with EINVAL
        }
    }
}

// Bad bytes at the start of the second record: the reason and the offset
// from the first byte, whether fed whole or byte by byte, and how early
// each is known: a wrong magic at its first differing byte, a total above
// the limit at the header's 8th byte, anything else only with the record's
// last byte.
TEST(Stream, a_fault_is_the_same_fed_whole_or_byte_by_byte_and_known_as_early_as_it_can_be) {
    const Bytes lead = encoded(hex("01 01 05"));
    const size_t at = lead.size();
    struct Case {
        const char *name;
        Bytes bad;
        size_t max_record;
        xdata_fault fault; // offset within bad
        size_t known;      // bytes of bad needed to know
    };
    const Case cases[] = {
        {"wrong first byte", hex("11203040 00000008"), 0, {0, XDATA_FAULT_MAGIC}, 1},
        {"wrong fourth byte", hex("10203041 00000008"), 0, {0, XDATA_FAULT_MAGIC}, 4},
        {"total above the largest", hex("10203040 7FFFFF80"), 0, {4, XDATA_FAULT_TOO_LARGE}, 8},
        {"total above max_record", joined(hex("10203040 00000100"), Bytes(300, 0)), 255, {4, XDATA_FAULT_TOO_LARGE}, 8},
        {"unknown type code", encoded(hex("01 01 05 02 08 00 00")), 0, {12, XDATA_FAULT_TYPE}, 15},
        {"repeated key", encoded(hex("01 01 05 01 01 06")), 0, {11, XDATA_FAULT_REPEATED}, 14},
        {"too deep", nested(XDATA_MAX_DEPTH + 1), 0, {size_t{10} * XDATA_MAX_DEPTH, XDATA_FAULT_DEPTH},
         nested(XDATA_MAX_DEPTH + 1).size()},
        {"nested total past its parent", encoded(hex("05 07 10203040 00000010")), 0, {14, XDATA_FAULT_TOTAL}, 18},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream = lead;
        append(&stream, c.bad);
        append(&stream, lead); // never reached
        const Outcome whole = feed_whole(stream, c.max_record);
        EXPECT_EQ(whole.records.size(), 1u);
        EXPECT_EQ(whole.last, BASE_EINVAL);
        EXPECT_EQ(whole.fault.reason, c.fault.reason);
        EXPECT_EQ(whole.fault.offset, at + c.fault.offset);
        EXPECT_EQ(whole.pending, Bytes(stream.begin() + long(at), stream.end()));
        EXPECT_EQ(feed_cut(stream, byte_by_byte(stream.size()), c.max_record), whole);

        // Known exactly when its deciding byte is there, not a byte before.
        xdata_stream *s = base_xdata_stream_create(c.max_record);
        ASSERT_EQ(base_xdata_stream_feed(s, stream.data(), at + c.known - 1), BASE_OK);
        xdata_reader r;
        xdata_fault f{0, 0};
        EXPECT_EQ(base_xdata_stream_next(s, &r, &f), BASE_OK);
        EXPECT_EQ(base_xdata_stream_next(s, &r, &f), BASE_ENOTFOUND);
        ASSERT_EQ(base_xdata_stream_feed(s, stream.data() + at + c.known - 1, 1), BASE_OK);
        EXPECT_EQ(base_xdata_stream_next(s, &r, &f), BASE_EINVAL);
        EXPECT_EQ(f.reason, c.fault.reason);
        // The stream stays at its fault, and still takes bytes.
        ASSERT_EQ(base_xdata_stream_feed(s, stream.data() + at + c.known, stream.size() - at - c.known), BASE_OK);
        xdata_fault again{0, 0};
        EXPECT_EQ(base_xdata_stream_next(s, &r, &again), BASE_EINVAL);
        EXPECT_EQ(again.offset, f.offset);
        EXPECT_EQ(again.reason, f.reason);
        EXPECT_EQ(base_xdata_stream_pending(s, nullptr), stream.size() - at);
        EXPECT_EQ(base_xdata_stream_position(s), at);
        _base_xdata_stream_destroy(&s);

        // frame judges the bad record as soon as the stream does.
        size_t length = 0;
        xdata_fault ff{0, 0};
        if (c.max_record == 0) {
            EXPECT_EQ(base_xdata_frame(c.bad.data(), c.known - 1, &length, &ff), BASE_ENOTFOUND);
            EXPECT_EQ(base_xdata_frame(c.bad.data(), c.known, &length, &ff), BASE_EINVAL);
            EXPECT_EQ(ff.offset, c.fault.offset);
            EXPECT_EQ(ff.reason, c.fault.reason);
        }
    }
}

TEST(Stream, going_on_after_a_fault_is_a_new_stream_over_the_bytes_kept) {
    Bytes stream = encoded(hex("01 01 05"));
    append(&stream, hex("DEAD"));
    append(&stream, encoded(hex("02 01 06")));
    xdata_stream *s = base_xdata_stream_create(0);
    ASSERT_EQ(base_xdata_stream_feed(s, stream.data(), stream.size()), BASE_OK);
    xdata_reader r;
    xdata_fault f{0, 0};
    ASSERT_EQ(base_xdata_stream_next(s, &r, &f), BASE_OK);
    ASSERT_EQ(base_xdata_stream_next(s, &r, &f), BASE_EINVAL);
    EXPECT_EQ(f.offset, 11u);
    const void *p = nullptr;
    const size_t n = base_xdata_stream_pending(s, &p);
    ASSERT_EQ(n, 2u + 11u);
    xdata_stream *after = base_xdata_stream_create(0);
    ASSERT_EQ(base_xdata_stream_feed(after, static_cast<const uint8_t *>(p) + 2, n - 2), BASE_OK);
    ASSERT_EQ(base_xdata_stream_next(after, &r, &f), BASE_OK);
    xdata_entry e;
    ASSERT_EQ(base_xdata_reader_next(&r, &e), BASE_OK);
    EXPECT_EQ(e.key, 2);
    EXPECT_EQ(e.value, 6);
    EXPECT_EQ(base_xdata_stream_position(after), 11u);
    _base_xdata_stream_destroy(&after);
    _base_xdata_stream_destroy(&s);
}

// Eight header bytes declaring a huge total cost only themselves: the body
// is never reserved for, and a limit refuses it at once.
TEST(Stream, a_hostile_total_is_refused_after_its_header_and_never_reserved_for) {
    const Bytes header = hex("10203040 7FFFFF7F");
    xdata_stream *limited = base_xdata_stream_create(1 << 20);
    ASSERT_EQ(base_xdata_stream_feed(limited, header.data(), header.size()), BASE_OK);
    xdata_reader r;
    xdata_fault f{0, 0};
    EXPECT_EQ(base_xdata_stream_next(limited, &r, &f), BASE_EINVAL);
    EXPECT_EQ(f.reason, XDATA_FAULT_TOO_LARGE);
    EXPECT_EQ(f.offset, 4u);
    EXPECT_LE(xdata_stream_capacity(limited), header.size());
    _base_xdata_stream_destroy(&limited);

    // Without a limit of its own the stream waits for the body, holding
    // what arrived, in a buffer that follows it.
    xdata_stream *s = base_xdata_stream_create(0);
    ASSERT_EQ(base_xdata_stream_feed(s, header.data(), header.size()), BASE_OK);
    EXPECT_EQ(base_xdata_stream_next(s, &r, &f), BASE_ENOTFOUND);
    const Bytes piece(4096, 0);
    for (size_t fed = header.size(); fed < (size_t{4} << 20); fed += piece.size()) {
        ASSERT_EQ(base_xdata_stream_feed(s, piece.data(), piece.size()), BASE_OK);
        ASSERT_EQ(base_xdata_stream_next(s, &r, &f), BASE_ENOTFOUND);
        ASSERT_LE(xdata_stream_capacity(s), 2 * (fed + piece.size()));
    }
    _base_xdata_stream_destroy(&s);
}

TEST(Stream, memory_stays_near_one_record_and_one_feed_and_shrinks_after_a_large_record) {
    std::mt19937 rng(3);
    Sequence seq = random_sequence(rng, 200, 300);
    const Bytes big = encoded([] {
        Bytes items = hex("01 46 00800000");
        items.resize(items.size() + (size_t{8} << 20), 0x77);
        return items;
    }());
    Bytes stream = seq.bytes;
    append(&stream, big);
    append(&stream, seq.bytes);
    const size_t chunk = size_t{64} << 10;
    xdata_stream *s = base_xdata_stream_create(0);
    size_t most = 0, after_big = 0;
    bool big_seen = false;
    for (size_t at = 0; at < stream.size(); at += chunk) {
        const size_t n = std::min(chunk, stream.size() - at);
        ASSERT_EQ(base_xdata_stream_feed(s, stream.data() + at, n), BASE_OK);
        most = std::max(most, xdata_stream_capacity(s));
        xdata_reader r;
        xdata_fault f;
        int rc;
        while ((rc = base_xdata_stream_next(s, &r, &f)) == BASE_OK) {
            size_t length = 0;
            base_xdata_reader_bytes(&r, &length);
            big_seen = big_seen || length == big.size();
        }
        ASSERT_EQ(rc, BASE_ENOTFOUND);
        if (big_seen) after_big = std::max(after_big, xdata_stream_capacity(s));
    }
    EXPECT_TRUE(big_seen);
    EXPECT_LE(most, big.size() + chunk);   // the largest record and one feed
    EXPECT_LE(after_big, 4 * chunk);       // shrunk back by the call after it
    EXPECT_EQ(base_xdata_stream_position(s), stream.size());

    // The same when the large record came in one feed.
    ASSERT_EQ(base_xdata_stream_feed(s, big.data(), big.size()), BASE_OK);
    xdata_reader r;
    xdata_fault f;
    ASSERT_EQ(base_xdata_stream_next(s, &r, &f), BASE_OK);
    EXPECT_GE(xdata_stream_capacity(s), big.size()); // the reader's bytes are still there
    ASSERT_EQ(base_xdata_stream_next(s, &r, &f), BASE_ENOTFOUND);
    EXPECT_LE(xdata_stream_capacity(s), size_t{4} << 20);
    _base_xdata_stream_destroy(&s);
}

TEST(Stream, arguments_are_checked_and_nothing_is_written_on_a_refusal) {
    EXPECT_EQ(base_xdata_stream_create(1), nullptr);
    EXPECT_EQ(base_xdata_stream_create(7), nullptr);
    xdata_stream *s = base_xdata_stream_create(8);
    ASSERT_NE(s, nullptr);
    const Bytes empty = hex("10203040 00000008");
    EXPECT_EQ(base_xdata_stream_feed(nullptr, empty.data(), 8), BASE_EINVAL);
    EXPECT_EQ(base_xdata_stream_feed(s, nullptr, 1), BASE_EINVAL);
    EXPECT_EQ(base_xdata_stream_feed(s, nullptr, 0), BASE_OK);
    xdata_reader r{};
    xdata_fault f{5, 5};
    EXPECT_EQ(base_xdata_stream_next(s, &r, &f), BASE_ENOTFOUND);
    EXPECT_EQ(base_xdata_stream_next(nullptr, &r, &f), BASE_EINVAL);
    EXPECT_EQ(base_xdata_stream_next(s, nullptr, &f), BASE_EINVAL);
    EXPECT_EQ(f.reason, 5);
    ASSERT_EQ(base_xdata_stream_feed(s, empty.data(), empty.size()), BASE_OK);
    EXPECT_EQ(base_xdata_stream_next(s, &r, nullptr), BASE_OK); // max_record 8 takes an empty record
    const void *p = &r;
    EXPECT_EQ(base_xdata_stream_pending(nullptr, &p), 0u);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(base_xdata_stream_position(nullptr), 0u);
    EXPECT_EQ(base_xdata_stream_position(s), 8u);
    EXPECT_EQ(base_xdata_stream_pending(s, nullptr), 0u);
    _base_xdata_stream_destroy(&s);
    _base_xdata_stream_destroy(&s); // a null variable: nothing
    _base_xdata_stream_destroy(nullptr);

    size_t length = 77;
    EXPECT_EQ(base_xdata_frame(nullptr, 1, &length, &f), BASE_EINVAL);
    EXPECT_EQ(base_xdata_frame(empty.data(), 8, nullptr, &f), BASE_EINVAL);
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(base_xdata_frame(nullptr, 0, &length, nullptr), BASE_ENOTFOUND);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(base_xdata_frame(hex("10203040 00000009").data(), 8, &length, nullptr), BASE_ENOTFOUND);
    EXPECT_EQ(length, 9u);
    EXPECT_EQ(base_xdata_frame(hex("10203040 FFFFFFFF AA").data(), 9, &length, nullptr), BASE_OK);
    EXPECT_EQ(length, 8u);

    EXPECT_EQ(base_xdata_reader_bytes(nullptr, &length), nullptr);
    const Bytes rec = encoded(hex("01 07 10203040 0000000B 01 01 05"));
    ASSERT_EQ(base_xdata_reader_open(&r, rec.data(), rec.size(), nullptr), BASE_OK);
    EXPECT_EQ(base_xdata_reader_bytes(&r, &length), rec.data());
    EXPECT_EQ(length, rec.size());
    xdata_entry e;
    xdata_reader child;
    ASSERT_EQ(base_xdata_reader_next(&r, &e), BASE_OK);
    ASSERT_EQ(base_xdata_reader_nested(&e, &child), BASE_OK);
    EXPECT_EQ(base_xdata_reader_bytes(&child, &length), rec.data() + 10);
    EXPECT_EQ(length, 11u);
    EXPECT_EQ(base_xdata_reader_bytes(&child, nullptr), rec.data() + 10);
}

// Every allocation of create, feed and next refused in turn: create gives
// NULL, a refused feed gives ENOMEM with the stream as it was (the same
// pending bytes and position) and the same feed then succeeds, a refused
// shrink in next keeps the larger buffer; the records come out the same and
// nothing leaks.
TEST(StreamSweep, create_feed_and_next_under_allocation_failure) {
    std::mt19937 rng(11);
    Sequence seq = random_sequence(rng, 6, 300);
    Bytes big = encoded([] {
        Bytes items = hex("01 36 00040000");
        items.resize(items.size() + (size_t{256} << 10), 0x55);
        return items;
    }());
    Bytes stream = seq.bytes;
    append(&stream, big);
    append(&stream, seq.bytes);
    const Outcome expected = feed_whole(stream);
    const size_t chunk = 40000;
    fault_sweep([&](sweep_run &run) {
        run.arm();
        xdata_stream *s = base_xdata_stream_create(0);
        if (s == nullptr) {
            run.disarm();
            EXPECT_NE(run.refused(), 0);
            return;
        }
        Outcome out;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            const size_t n = std::min(chunk, stream.size() - at);
            const void *before_bytes = nullptr;
            const Bytes before(stream.begin() + long(at - base_xdata_stream_pending(s, &before_bytes)),
                               stream.begin() + long(at));
            const uint64_t position = base_xdata_stream_position(s);
            int rc = base_xdata_stream_feed(s, stream.data() + at, n);
            if (rc == BASE_ENOMEM) {
                EXPECT_NE(run.refused(), 0);
                const void *p = nullptr;
                const size_t left = base_xdata_stream_pending(s, &p);
                ASSERT_EQ(left, before.size());
                if (left > 0) {
                    EXPECT_EQ(std::memcmp(p, before.data(), left), 0);
                }
                EXPECT_EQ(base_xdata_stream_position(s), position);
                rc = base_xdata_stream_feed(s, stream.data() + at, n);
            }
            ASSERT_EQ(rc, BASE_OK);
            drain(s, stream, &out);
        }
        run.disarm();
        const void *p = nullptr;
        EXPECT_EQ(base_xdata_stream_pending(s, &p), 0u);
        out.position = base_xdata_stream_position(s);
        EXPECT_EQ(out.records, expected.records);
        EXPECT_EQ(out.position, expected.position);
        _base_xdata_stream_destroy(&s);
    });
}

// The C++ face: the same records from the same cuts through the range, the
// same extents and needs from mokadu::frame, and a fault as format_error.
TEST(StreamCxx, the_range_over_random_cuts_and_frame_on_every_prefix_agree_with_the_c_stream) {
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round) {
        const Sequence seq = random_sequence(rng, 12, round < 15 ? 300 : 70000);
        const Outcome whole = feed_whole(seq.bytes);
        const std::vector<size_t> cuts = random_cuts(rng, seq.bytes.size(), 1 + rng() % 40);
        mokadu::stream s;
        std::vector<Bytes> records;
        size_t at = 0;
        std::vector<size_t> ends(cuts);
        ends.push_back(seq.bytes.size());
        for (size_t end : ends) {
            s.feed(mokadu::byte_view(seq.bytes.data() + at, end - at));
            at = end;
            for (const mokadu::reader &r : s) {
                for (const mokadu::entry &e : r) (void)e;
                records.emplace_back(r.bytes().begin(), r.bytes().end());
            }
        }
        EXPECT_EQ(records, whole.records);
        EXPECT_EQ(s.position(), whole.position);
        EXPECT_TRUE(s.pending().empty());

        for (size_t n = 0; n <= seq.extents[0] + 1 && n <= seq.bytes.size(); ++n) {
            const mokadu::frame_result f = mokadu::frame(mokadu::byte_view(seq.bytes.data(), n));
            EXPECT_EQ(f.complete, n >= seq.extents[0]);
            EXPECT_EQ(f.length, n < 8 ? size_t{8} : seq.extents[0]);
        }
    }

    Bytes bad = encoded(hex("01 01 05"));
    append(&bad, encoded(hex("01 0C 05")));
    mokadu::stream s(64);
    s.feed(bad);
    ASSERT_TRUE(s.next().has_value());
    try {
        for (const mokadu::reader &r : s) (void)r;
        ADD_FAILURE() << "no format_error";
    } catch (const mokadu::format_error &e) {
        EXPECT_EQ(e.offset(), 11u + 9u);
        EXPECT_EQ(e.reason(), XDATA_FAULT_TYPE);
    }
    std::error_code ec;
    xdata_fault f{0, 0};
    EXPECT_FALSE(s.next(ec, &f).has_value());
    EXPECT_EQ(ec.value(), BASE_EINVAL);
    EXPECT_EQ(f.offset, 20u);
    EXPECT_EQ(s.pending().size(), 11u);
    EXPECT_THROW(mokadu::frame(mokadu::byte_view(hex("11").data(), 1)), mokadu::format_error);
    mokadu::stream moved(std::move(s));
    EXPECT_EQ(moved.position(), 11u);
    EXPECT_EQ(s.c_stream(), nullptr);
    try {
        mokadu::stream tiny(7);
        ADD_FAILURE() << "a stream of 7-byte records";
    } catch (const mokadu::error &e) {
        EXPECT_EQ(e.code().value(), BASE_EINVAL);
    }
    mokadu::stream none(3, ec);
    EXPECT_EQ(ec.value(), BASE_EINVAL);
}
