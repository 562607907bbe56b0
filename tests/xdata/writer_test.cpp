// The in-place writer: its bytes are those of the record that the same
// insertions build, it refuses what insertion refuses and stays usable,
// sizes a record in a too-small buffer without writing past it, and asks
// the allocator for nothing.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <mokadu.hpp>

#include "memory/platform.h"
#include "xdata/writer_model.h"

namespace {

using Bytes = std::vector<uint8_t>;
using writer_model::op;
using writer_model::op_kind;

// The value travels as a full int64_t and is cut only when applied, by the same cast on the
// writer's side and the record's, so an out-of-range value tests both alike.
op scalar(op_kind k, int key, int64_t v) { return op{k, key, v, {}}; }
// The bytes leave out the NUL, but both sides pass c_str(), so the stored length is one more than
// s.size().
op str(int key, std::string s) { return op{op_kind::str, key, 0, std::move(s)}; }
// Neighbouring bytes differ (1, 14, 27, ...) and the pattern repeats only every 256 bytes, so a
// payload shifted by a few bytes cannot compare equal.
op buffer(int key, size_t n) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 13 + 1);
    return op{op_kind::buffer, key, 0, b};
}
op begin(int key) { return op{op_kind::begin, key, 0, {}}; }
// The key 0 is a filler: both apply functions ignore it for end, and the record side takes the key
// that begin pushed.
op end() { return op{op_kind::end, 0, 0, {}}; }

// The writer's bytes for ops, each of which must succeed, into a buffer of
// exactly the size a counting pass gives.
Bytes write_all(const std::vector<op> &ops) {
    xdata_writer w;
    base_xdata_writer_init(&w, nullptr, 0);
    for (const op &o : ops) EXPECT_EQ(writer_model::apply(&w, o), BASE_OK);
    size_t need = 0;
    // ENOMEM is the expected answer of a counting pass: with no buffer even the 8 header bytes do
    // not fit, yet the needed size is still reported.
    EXPECT_EQ(base_xdata_writer_finish(&w, &need), BASE_ENOMEM);
    Bytes out(need);
    base_xdata_writer_init(&w, out.data(), out.size());
    // The codes are not checked again here; a write that failed in this pass would show as a
    // length other than the counted one.
    for (const op &o : ops) writer_model::apply(&w, o);
    size_t length = 0;
    EXPECT_EQ(base_xdata_writer_finish(&w, &length), BASE_OK);
    EXPECT_EQ(length, need);
    return out;
}

// Each begin in ops needs its end, because bytes() serializes only the outermost record and a
// nested one joins its parent when it ends. The order of keys does not matter on this side, while
// the writer needs them ascending.
Bytes insert_all(const std::vector<op> &ops) {
    writer_model::records r;
    for (const op &o : ops) EXPECT_EQ(r.apply(o), BASE_OK);
    return r.bytes();
}

// Keys ascend within each record because the writer refuses one not above the last, and a nested
// record starts its own sequence. Values are chosen at the edges: 300 is stored as 44, 70000 as
// 4464, and the lengths sit on both sides of 255/256 and 65535/65536, where the length field
// widens.
std::vector<op> every_kind() {
    return {
        scalar(op_kind::int8, 1, 300), // the low 8 bits, as insertion stores them
        scalar(op_kind::int16, 2, 70000),
        scalar(op_kind::int32, 3, INT32_MIN),
        scalar(op_kind::int32, 4, INT32_MAX),
        scalar(op_kind::time, 5, -1),
        scalar(op_kind::time, 6, 1700000000),
        str(7, ""),
        str(8, std::string(254, 'a')),   // length 255, 1-byte field
        str(9, std::string(255, 'b')),   // 256, 2-byte field
        str(10, std::string(65534, 'c')), // 65535
        str(11, std::string(65535, 'd')), // 65536, 4-byte field
        buffer(12, 1),
        buffer(13, 255),
        buffer(14, 256),
        buffer(15, 65535),
        buffer(16, 65536),
        begin(17),
        end(), // an empty nested record
        begin(18),
        scalar(op_kind::int8, 1, 5),
        begin(2),
        str(1, "deep"),
        begin(9),
        scalar(op_kind::int16, 255, 7),
        end(),
        end(),
        scalar(op_kind::int32, 3, -2), // after a nested record closed
        end(),
        scalar(op_kind::int8, 255, 1),
    };
}

} // namespace

TEST(XdataWriter, writes_the_bytes_that_the_same_insertions_serialize_to) {
    // The order matters: cases[1] is reused below for the comparison against literal bytes.
    const std::vector<std::vector<op>> cases = {
        {},
        {scalar(op_kind::int8, 1, 5), str(2, "hi"), scalar(op_kind::int32, 3, -2), begin(7),
         scalar(op_kind::int16, 1, 0x1234), end()},
        every_kind(),
        {buffer(1, 16777216)}, // the 4-byte field of the widest code
    };
    for (const auto &ops : cases) {
        SCOPED_TRACE(testing::Message() << ops.size() << " writes");
        EXPECT_EQ(write_all(ops), insert_all(ops));
    }
    // The worked example, byte for byte.
    const Bytes example = write_all(cases[1]);
    // The total 0x25 is 37: header 8, int8 3, str 6, int32 6, nested item 14. The str length 3
    // counts the NUL, and the nested record has no length field of its own, since its header total
    // 0x0C (8 + 4) gives its size.
    const uint8_t expected[] = {0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0x25, 1, 1, 5, 2, 0x15, 3, 'h', 'i', 0, 3, 3,
                                0xFF, 0xFF, 0xFF, 0xFE, 7, 7, 0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0x0C, 1, 2, 0x12, 0x34};
    EXPECT_EQ(example, Bytes(std::begin(expected), std::end(expected)));
}

TEST(XdataWriter, refused_writes_write_nothing_and_leave_the_writer_usable) {
    // 2147483648, one past the largest 32-bit value; -past_time - 1 is -2147483649, one below the
    // smallest.
    const int64_t past_time = static_cast<int64_t>(INT32_MAX) + 1;
    struct Case {
        const char *name;
        std::vector<op> before; // succeed
        std::function<int(xdata_writer *)> refused;
    };
    // Each case pairs the writes that set up the state with one call that must give EINVAL. In the
    // nested case the outer record's last key is 5, whatever keys the nested one used, so a second
    // 5 is refused.
    const Case cases[] = {
        {"key 0", {}, [](xdata_writer *w) { return base_xdata_write_int8(w, 0, 1); }},
        {"key -1", {}, [](xdata_writer *w) { return base_xdata_write_int16(w, -1, 1); }},
        {"key 256", {}, [](xdata_writer *w) { return base_xdata_write_int32(w, 256, 1); }},
        {"key repeated", {scalar(op_kind::int8, 5, 1)}, [](xdata_writer *w) { return base_xdata_write_int8(w, 5, 2); }},
        {"key below the last", {scalar(op_kind::int8, 5, 1)},
         [](xdata_writer *w) { return base_xdata_write_str(w, 4, "x"); }},
        {"key not above the nested record's own key", {begin(5), scalar(op_kind::int8, 200, 1), end()},
         [](xdata_writer *w) { return base_xdata_write_begin(w, 5); }},
        {"time past the 32-bit range", {},
         [=](xdata_writer *w) { return base_xdata_write_time(w, 1, static_cast<time_t>(past_time)); }},
        {"time before the 32-bit range", {},
         [=](xdata_writer *w) { return base_xdata_write_time(w, 1, static_cast<time_t>(-past_time - 1)); }},
        {"NULL string", {}, [](xdata_writer *w) { return base_xdata_write_str(w, 1, nullptr); }},
        {"buffer length 0", {}, [](xdata_writer *w) { return base_xdata_write_buffer(w, 1, 0, "x"); }},
        {"buffer length -1", {}, [](xdata_writer *w) { return base_xdata_write_buffer(w, 1, -1, "x"); }},
        {"NULL bytes", {}, [](xdata_writer *w) { return base_xdata_write_buffer(w, 1, 1, nullptr); }},
        {"end with nothing open", {scalar(op_kind::int8, 1, 1)}, [](xdata_writer *w) { return base_xdata_write_end(w); }},
    };
    // These keys must lie above all outer keys used in the before lists, or the writer would
    // refuse them for their order and hide what the case tests.
    const std::vector<op> after = {scalar(op_kind::int8, 250, 9), begin(251), str(1, "after"), end()};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(256, 0xEE);
        xdata_writer w;
        base_xdata_writer_init(&w, out.data(), out.size());
        for (const op &o : c.before) ASSERT_EQ(writer_model::apply(&w, o), BASE_OK);
        size_t before = 0;
        // Finishing midway gives the offset where the record ends now, and the writer goes on
        // afterwards.
        ASSERT_EQ(base_xdata_writer_finish(&w, &before), BASE_OK);
        EXPECT_EQ(c.refused(&w), BASE_EINVAL);
        // The byte just past the record still holds the fill, so the refused call did not leave
        // even a key behind.
        EXPECT_EQ(out[before], 0xEE) << "wrote past the record";
        for (const op &o : after) ASSERT_EQ(writer_model::apply(&w, o), BASE_OK);
        size_t length = 0;
        ASSERT_EQ(base_xdata_writer_finish(&w, &length), BASE_OK);
        std::vector<op> all = c.before;
        all.insert(all.end(), after.begin(), after.end());
        // The expected bytes come from the accepted writes alone, so a refused call that had
        // changed the last key, the nesting or a total would show here.
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(length)), insert_all(all));
    }
    // A NULL writer.
    EXPECT_EQ(base_xdata_write_int8(nullptr, 1, 1), BASE_EINVAL);
    EXPECT_EQ(base_xdata_write_begin(nullptr, 1), BASE_EINVAL);
    EXPECT_EQ(base_xdata_write_end(nullptr), BASE_EINVAL);
    EXPECT_EQ(base_xdata_write_str(nullptr, 1, "x"), BASE_EINVAL);
    EXPECT_EQ(base_xdata_writer_finish(nullptr, nullptr), BASE_EINVAL);
    base_xdata_writer_init(nullptr, nullptr, 0); // nothing happens
}

TEST(XdataWriter, a_small_buffer_is_sized_on_finish_and_never_written_past) {
    const std::vector<op> ops = every_kind();
    const Bytes full = write_all(ops);
    // 7 cannot hold the header and 8 holds nothing else. 20 ends inside the third item, which
    // takes bytes 15 to 20, and the last capacity is a single byte short.
    for (size_t capacity : {size_t{0}, size_t{7}, size_t{8}, size_t{20}, full.size() / 2, full.size() - 1}) {
        SCOPED_TRACE(capacity);
        // The 64 extra bytes are a guard zone that the writer is not told about; the loop below
        // checks that each keeps its fill.
        Bytes out(capacity + 64, 0xEE);
        xdata_writer w;
        base_xdata_writer_init(&w, out.data(), capacity);
        // Running out of room is no error for a single write: each still returns OK and is
        // counted, and only finish reports ENOMEM.
        for (const op &o : ops) ASSERT_EQ(writer_model::apply(&w, o), BASE_OK);
        size_t need = 0;
        EXPECT_EQ(base_xdata_writer_finish(&w, &need), BASE_ENOMEM);
        EXPECT_EQ(need, full.size());
        for (size_t i = capacity; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "byte " << i;
    }
    // NULL with any capacity counts only.
    xdata_writer w;
    base_xdata_writer_init(&w, nullptr, 1000);
    ASSERT_EQ(base_xdata_write_int8(&w, 1, 1), BASE_OK);
    size_t need = 0;
    EXPECT_EQ(base_xdata_writer_finish(&w, &need), BASE_ENOMEM);
    // 8 header bytes plus 3 for the int8 item: key, type, value.
    EXPECT_EQ(need, 11u);
}

TEST(XdataWriter, finish_needs_every_nested_record_closed_and_may_be_repeated) {
    uint8_t out[64];
    xdata_writer w;
    base_xdata_writer_init(&w, out, sizeof out);
    // 99 is a marker no finish here would give, so an unchanged length can be told from a written
    // one.
    size_t length = 99;
    ASSERT_EQ(base_xdata_writer_finish(&w, &length), BASE_OK);
    EXPECT_EQ(length, 8u); // an empty record
    ASSERT_EQ(base_xdata_write_begin(&w, 3), BASE_OK);
    length = 99;
    EXPECT_EQ(base_xdata_writer_finish(&w, &length), BASE_EINVAL);
    EXPECT_EQ(length, 99u);
    ASSERT_EQ(base_xdata_write_end(&w), BASE_OK);
    ASSERT_EQ(base_xdata_writer_finish(&w, nullptr), BASE_OK);
    ASSERT_EQ(base_xdata_write_int8(&w, 4, 1), BASE_OK);
    ASSERT_EQ(base_xdata_writer_finish(&w, &length), BASE_OK);
    // The finishes in between, the refused one included, left no trace: the bytes equal those of
    // the three writes alone.
    EXPECT_EQ(Bytes(out, out + length), insert_all({begin(3), end(), scalar(op_kind::int8, 4, 1)}));
}

TEST(XdataWriter, nesting_stops_where_insertion_stops) {
    // 63 nested records below the outermost make a record of depth 64.
    std::vector<op> ops;
    // Key 1 can repeat because each begin opens a record with its own key order. The whole comes
    // to 8 + 63 * 10 + 3 = 641 bytes.
    for (int i = 0; i < XDATA_MAX_DEPTH - 1; ++i) ops.push_back(begin(1));
    ops.push_back(scalar(op_kind::int8, 1, 42));
    for (int i = 0; i < XDATA_MAX_DEPTH - 1; ++i) ops.push_back(end());
    EXPECT_EQ(write_all(ops), insert_all(ops));

    xdata_writer w;
    base_xdata_writer_init(&w, nullptr, 0);
    for (int i = 0; i < XDATA_MAX_DEPTH - 1; ++i) ASSERT_EQ(base_xdata_write_begin(&w, 1), BASE_OK);
    EXPECT_EQ(base_xdata_write_begin(&w, 2), BASE_EINVAL);
    EXPECT_EQ(base_xdata_write_int8(&w, 2, 1), BASE_OK); // still usable at the deepest level

    // Insertion refuses the same: a record of depth 64 cannot take one more level.
    writer_model::records r;
    // The codes need no check here, as insert_all already expected OK for the same ops. Every
    // nested record is closed afterwards, so r.open.front() holds the full depth.
    for (const op &o : ops) r.apply(o);
    xdata *outer = base_xdata_create();
    EXPECT_EQ(base_xdata_insert_subxdata(outer, 1, r.open.front()), BASE_EINVAL);
    _base_xdata_destroy(&outer);
}

TEST(XdataWriter, the_total_stops_at_the_largest_record) {
    // Counting only, so no buffer of that size is needed; the bytes are
    // never read.
    static const char dummy = 0;
    xdata_writer w;
    base_xdata_writer_init(&w, nullptr, 0);
    ASSERT_EQ(base_xdata_write_begin(&w, 1), BASE_OK);
    // 8 is the outer header, 10 the nested item's key, type and header, and 6 the buffer's key,
    // type and 4-byte length.
    const int fill = XDATA_MAX_TOTAL - 8 - 10 - 6; // the record exactly at the limit
    ASSERT_EQ(base_xdata_write_buffer(&w, 1, fill, &dummy), BASE_OK);
    EXPECT_EQ(base_xdata_write_int8(&w, 2, 1), BASE_EINVAL);
    EXPECT_EQ(base_xdata_write_begin(&w, 2), BASE_EINVAL);
    // Closing a record adds no bytes, so it succeeds even with the total at the limit.
    ASSERT_EQ(base_xdata_write_end(&w), BASE_OK);
    EXPECT_EQ(base_xdata_write_int8(&w, 2, 1), BASE_EINVAL); // the outermost holds it all
    size_t need = 0;
    EXPECT_EQ(base_xdata_writer_finish(&w, &need), BASE_ENOMEM);
    EXPECT_EQ(need, size_t{XDATA_MAX_TOTAL});

    base_xdata_writer_init(&w, nullptr, 0);
    // The item would need 6 bytes and the header 8 on top of INT_MAX, so the sum must be refused
    // rather than wrap; the 8 below shows that nothing was counted.
    EXPECT_EQ(base_xdata_write_buffer(&w, 1, INT_MAX, &dummy), BASE_EINVAL);
    EXPECT_EQ(base_xdata_writer_finish(&w, &need), BASE_ENOMEM);
    EXPECT_EQ(need, 8u);
}

TEST(XdataWriter, writing_a_whole_record_asks_the_allocator_for_nothing) {
    const std::vector<op> ops = every_kind();
    const Bytes expected = write_all(ops);
    Bytes out(expected.size());
    mem_fault_reset_count();
    // The expected bytes and the output buffer are made before this line. Until the fault is
    // lifted, results go only into locals, so no assertion runs while requests are refused.
    mem_fault_fail_from(1);
    xdata_writer w;
    base_xdata_writer_init(&w, out.data(), out.size());
    int failures = 0;
    for (const op &o : ops) failures += writer_model::apply(&w, o) != BASE_OK;
    size_t length = 0;
    const int rc = base_xdata_writer_finish(&w, &length);
    const long requests = mem_fault_count();
    mem_fault_fail_from(0);
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(rc, BASE_OK);
    EXPECT_EQ(out, expected);
}

// ---- the C++ face ----

TEST(XdataWriter, cxx_writer_grows_a_vector_or_sizes_a_caller_buffer) {
    const std::string long_text(5000, 'x');
    // The same writes go to all three writers, so their sizes and bytes can be compared. They come
    // to 8052 bytes.
    auto fill = [&](mokadu::writer &w) {
        w.write_int8(1, 5);
        w.write_str(2, std::string("hi"));
        w.write_int32(3, -2);
        w.write_begin(7);
        w.write_int16(1, 0x1234);
        w.write_end();
        w.write_time(8, 1700000000);
        w.write_str(9, long_text.c_str());
        w.write_buffer(10, Bytes(3000, 0xAB));
    };
    std::vector<uint8_t> grown;
    mokadu::writer w(grown);
    fill(w);
    const size_t n = w.finish();
    EXPECT_EQ(grown.size(), n);
    mokadu::reader r(grown);
    EXPECT_EQ(r.at(9).as_str()->size(), 5000u);
    EXPECT_EQ(r.at(7).as_record()->at(1).as_int16(), 0x1234);

    // Room runs out in the second item: header 8 and int8 3 make 11, and the str needs 6 more. The
    // writes in fill still do not throw; finish reports the shortage and needed() gives the full
    // size.
    uint8_t small[16];
    mokadu::writer s(small, sizeof small);
    fill(s);
    std::error_code ec;
    EXPECT_EQ(s.finish(ec), 0u);
    EXPECT_EQ(ec, mokadu::errc::no_memory);
    EXPECT_EQ(s.needed(), n);

    std::vector<uint8_t> exact(n);
    mokadu::writer e(exact.data(), exact.size());
    fill(e);
    EXPECT_EQ(e.finish(), n);
    EXPECT_EQ(exact, grown);
}

TEST(XdataWriter, cxx_writer_refusals_come_both_ways) {
    std::vector<uint8_t> out;
    mokadu::writer w(out);
    w.write_int8(5, 1);
    std::error_code ec;
    // The overload that takes an error_code reports the refusal there, while the one without it
    // throws, as write_end does below.
    w.write_int8(5, 2, ec);
    EXPECT_EQ(ec, mokadu::errc::invalid_argument);
    w.write_str(6, std::string("a\0b", 3), ec); // would be cut at its NUL
    EXPECT_EQ(ec.value(), BASE_EINVAL);
    try {
        w.write_end();
        ADD_FAILURE() << "no throw";
    } catch (const mokadu::error &e) {
        EXPECT_EQ(e.code().value(), BASE_EINVAL);
    }
    // Key 6 is still free because the refused str did not take it, and success clears the error
    // left in ec.
    w.write_int8(6, 1, ec);
    EXPECT_FALSE(ec);
    // 8 header bytes and two int8 items of 3 each; the three refused calls added nothing.
    EXPECT_EQ(w.finish(), 14u);
    EXPECT_EQ(out.size(), 14u);
}
