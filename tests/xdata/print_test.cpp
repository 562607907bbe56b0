// The text dump: every line format, the nested listing, the invalid line,
// the returned counts and the flushes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "memory/allocator.h"
#include "mokadu/xdata.h"
#include "xdata/print.h"
#include "xdata/record.h"
#include "xdata/worked_example.h"

namespace {

// A stream whose text can be read back; fprint's count beside the text.
struct Capture {
    // open_memstream keeps these two up to date only at a flush or close, so both are stale while
    // text sits in the stream's buffer. They stand before stream because its initializer takes
    // their addresses.
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    ~Capture() {
        // Closing comes first because it flushes and may still move the buffer; only then is text
        // the final pointer, which the caller of open_memstream has to free.
        if (stream != nullptr) std::fclose(stream);
        std::free(text);
    }
    std::string str() {
        // Without this flush, text and size would still describe the state at the previous flush.
        std::fflush(stream);
        return std::string(text, size);
    }
};

struct Dump {
    int count;
    std::string text;
};

Dump dump(xdata *record) {
    Capture c;
    int n = base_xdata_fprint(c.stream, record);
    // The string is built before c is destroyed, so the result does not depend on the stream's
    // buffer.
    return {n, c.str()};
}

// Runs body with standard output sent to a file; returns what it wrote.
template <typename F> std::string on_stdout(F body) {
    // Text already buffered must leave for the real standard output now, or it would end up in the
    // file.
    std::fflush(stdout);
    FILE *file = std::tmpfile();
    int saved = dup(STDOUT_FILENO);
    // The swap is made on the descriptor, so it catches whatever is written through stdout without
    // the code under test knowing of it.
    dup2(fileno(file), STDOUT_FILENO);
    body();
    // This flush has to happen while the descriptor still points at the file; after the next line
    // the buffered output would go to the real standard output.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    // The duplicated descriptor shares its file offset with file, so after body has written, the
    // position is at the end.
    std::rewind(file);
    // ch is an int so that a 0xFF byte stays distinct from EOF.
    for (int ch; (ch = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(ch));
    std::fclose(file);
    return text;
}

std::string hex(const void *p) {
    char buf[32];
    // Gives lowercase digits with no 0x prefix, the form expected between the brackets of a buffer
    // line.
    std::snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

// The leading newline ends the line that the key prefix of a nested item leaves open.
const std::string kBorder = "\n\t\t+------------------------+\n";
// The 37 bytes are 8 of header, 3 for the int8, 6 for the str (key, type, length, then "hi" with
// its terminator), 6 for the int32 and 2 + 12 for the nested record. Its int16 value 0x1234 prints
// as 4660.
const std::string kExampleText = "Total length is 37\n"
                                 "\t1.\t(int8)\t5\n"
                                 "\t2.\t(str)\thi\n"
                                 "\t3.\t(int32)\t-2\n"
                                 "\t7.\t" +
                                 kBorder + "Total length is 12\n\t1.\t(int16)\t4660\n" + kBorder;
// The part of kExampleText between the two borders, 19 + 17 = 36 characters, kept apart because
// the count returned for standard output leaves it out.
const std::string kChildListing = "Total length is 12\n\t1.\t(int16)\t4660\n";

} // namespace

TEST(XdataPrint, each_kind_prints_its_line_and_counts_its_characters) {
    struct Case {
        const char *name;
        int (*insert)(xdata *);
        const char *line;
    };
    // Small integers are listed as unsigned and int32 as signed, so 0xFF gives 255 while -1 stays
    // -1. The dates are in UTC, and their lines end in a single newline.
    const Case cases[] = {
        {"int8 max", [](xdata *r) { return base_xdata_insert_int8(r, 4, 0xFF); }, "\t4.\t(int8)\t255\n"},
        {"int8 zero", [](xdata *r) { return base_xdata_insert_int8(r, 4, 0); }, "\t4.\t(int8)\t0\n"},
        {"int16 max", [](xdata *r) { return base_xdata_insert_int16(r, 4, 0xFFFF); },
         "\t4.\t(int16)\t65535\n"},
        {"int32 all bits", [](xdata *r) { return base_xdata_insert_int32(r, 4, -1); },
         "\t4.\t(int32)\t-1\n"},
        {"int32 min", [](xdata *r) { return base_xdata_insert_int32(r, 4, INT32_MIN); },
         "\t4.\t(int32)\t-2147483648\n"},
        {"time epoch", [](xdata *r) { return base_xdata_insert_time(r, 4, 0); },
         "\t4.\t(time_t)\tThu Jan  1 00:00:00 1970\n"},
        {"time before epoch", [](xdata *r) { return base_xdata_insert_time(r, 4, INT32_MIN); },
         "\t4.\t(time_t)\tFri Dec 13 20:45:52 1901\n"},
        {"time last", [](xdata *r) { return base_xdata_insert_time(r, 4, INT32_MAX); },
         "\t4.\t(time_t)\tTue Jan 19 03:14:07 2038\n"},
        {"str", [](xdata *r) { return base_xdata_insert_str(r, 255, "hi there"); },
         "\t255.\t(str)\thi there\n"},
        {"empty str", [](xdata *r) { return base_xdata_insert_str(r, 1, ""); }, "\t1.\t(str)\t\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        xdata *r = base_xdata_create();
        ASSERT_EQ(c.insert(r), BASE_OK);
        char head[32];
        // The total differs from case to case, so it is read from the header: 11 for an int8, but
        // 20 for "hi there", which takes 8 + 2 + 1 + 9 bytes.
        std::snprintf(head, sizeof head, "Total length is %d\n", xdata_header_of(r)->total);
        std::string expected = std::string(head) + c.line;
        Dump d = dump(r);
        EXPECT_EQ(d.text, expected);
        EXPECT_EQ(d.count, static_cast<int>(expected.size()));
        _base_xdata_destroy(&r);
    }
}

TEST(XdataPrint, buffer_line_shows_width_code_full_address_and_length) {
    struct Case {
        int length;
        const char *width;
    };
    // The code grows with the number of bytes the length needs: 255 still fits in one and gives
    // 10, 256 needs two and gives 20, 65536 needs three and gives 30.
    const Case cases[] = {{1, "10"}, {10, "10"}, {255, "10"}, {256, "20"}, {300, "20"}, {65536, "30"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> bytes(static_cast<size_t>(c.length), 0xAB);
        xdata *r = base_xdata_create();
        ASSERT_EQ(base_xdata_insert_buffer(r, 9, c.length, bytes.data()), BASE_OK);
        uint32_t length = 0;
        // The line shows where the bytes lie inside the record, not the address of the caller's
        // vector, so the expected address must come from the record itself.
        const void *data = base_xdata_get_bufferp(r, 9, &length);
        std::string line = "\t9.\t(buf" + std::string(c.width) + ")\tUser defined data ([" + hex(data) +
                           "]" + std::to_string(c.length) + " bytes)\n";
        Dump d = dump(r);
        std::string expected = "Total length is " + std::to_string(xdata_header_of(r)->total) + "\n" + line;
        EXPECT_EQ(d.text, expected);
        EXPECT_EQ(d.count, static_cast<int>(expected.size()));
        // The address is printed in full hexadecimal digits, nothing cut off.
        EXPECT_TRUE(std::regex_search(d.text, std::regex("\\(\\[[0-9a-f]+\\]")));
        // Guards the expectation rather than the dump: had hex() lost upper digits, reading its
        // text back would not give the same pointer.
        EXPECT_EQ(std::strtoull(hex(data).c_str(), nullptr, 16), reinterpret_cast<uintptr_t>(data));
        _base_xdata_destroy(&r);
    }
}

TEST(XdataPrint, empty_record_lists_only_its_total) {
    xdata *r = base_xdata_create();
    Dump d = dump(r);
    EXPECT_EQ(d.text, "Total length is 8\n");
    EXPECT_EQ(d.count, 18);
    _base_xdata_destroy(&r);
}

TEST(XdataPrint, invalid_record_prints_the_invalid_line_and_nothing_leaks) {
    // Taken before the record exists, so the comparison at the end covers creation, the refused
    // dumps and destruction.
    int32_t live = mem_live_count();
    xdata *r = base_xdata_create();
    xdata_header *h = xdata_header_of(r);
    h->magic = 0xDEADBEEF; // another magic
    Dump bad = dump(r);
    EXPECT_EQ(bad.text, "\tIt's NOT valid X data\n");
    EXPECT_EQ(bad.count, 23);
    // The record has to be valid again before it is destroyed below.
    h->magic = XDATA_MAGIC;

    Dump null = dump(nullptr);
    EXPECT_EQ(null.text, "\tIt's NOT valid X data\n");
    EXPECT_EQ(null.count, 23);
    EXPECT_EQ(on_stdout([] { base_xdata_print(nullptr); }), "\tIt's NOT valid X data\n");
    _base_xdata_destroy(&r);
    EXPECT_EQ(mem_live_count(), live);
}

TEST(XdataPrint, null_stream_writes_nothing_and_returns_zero) {
    xdata *r = xdata_worked_example();
    // Should this expectation fail, its message goes to standard output and is captured too, so
    // the check on out fails as well.
    std::string out = on_stdout([&] { EXPECT_EQ(base_xdata_fprint(nullptr, r), 0); });
    EXPECT_EQ(out, "");
    _base_xdata_destroy(&r);
}

TEST(XdataPrint, items_are_listed_in_ascending_key_order) {
    xdata *r = base_xdata_create();
    // The keys go in unsorted, and the value equals the key so that a line pairing the wrong two
    // would show. Five items of 3 bytes and the header make 23.
    for (int key : {200, 3, 255, 1, 50}) ASSERT_EQ(base_xdata_insert_int8(r, key, static_cast<uint8_t>(key)), BASE_OK);
    EXPECT_EQ(dump(r).text, "Total length is 23\n"
                            "\t1.\t(int8)\t1\n\t3.\t(int8)\t3\n\t50.\t(int8)\t50\n"
                            "\t200.\t(int8)\t200\n\t255.\t(int8)\t255\n");
    _base_xdata_destroy(&r);
}

TEST(XdataPrint, nested_record_is_listed_between_borders_and_counted_on_a_stream) {
    xdata *r = xdata_worked_example();
    Dump d = dump(r);
    EXPECT_EQ(d.text, kExampleText);
    EXPECT_EQ(d.count, static_cast<int>(kExampleText.size()));
    _base_xdata_destroy(&r);
}

// The totals grow by 10 a level, 8 for a header and 2 for key and type: 11, then 21, then 31. The
// two closing borders meet at the end, which leaves an empty line between them.
TEST(XdataPrint, nesting_repeats_at_every_depth_without_indentation) {
    xdata *inner = base_xdata_create();
    base_xdata_insert_int8(inner, 2, 7);
    xdata *middle = base_xdata_create();
    base_xdata_insert_subxdata(middle, 3, inner);
    xdata *outer = base_xdata_create();
    base_xdata_insert_subxdata(outer, 4, middle);
    std::string expected = "Total length is 31\n\t4.\t" + kBorder + "Total length is 21\n\t3.\t" + kBorder +
                           "Total length is 11\n\t2.\t(int8)\t7\n" + kBorder + kBorder;
    Dump d = dump(outer);
    EXPECT_EQ(d.text, expected);
    EXPECT_EQ(d.count, static_cast<int>(expected.size()));
    // Inserting leaves the caller responsible for the child, so the three records are destroyed
    // one by one.
    _base_xdata_destroy(&inner);
    _base_xdata_destroy(&middle);
    _base_xdata_destroy(&outer);
}

TEST(XdataPrint, standard_output_count_leaves_out_nested_listings_but_not_their_borders) {
    xdata *r = xdata_worked_example();
    int count = -1;
    std::string out = on_stdout([&] { count = base_xdata_fprint(stdout, r); });
    EXPECT_EQ(out, kExampleText);
    // Both the child's total line and its item are missing from the count, while the borders,
    // which the parent prints, are in it.
    EXPECT_EQ(count, static_cast<int>(kExampleText.size() - kChildListing.size()));
    EXPECT_EQ(on_stdout([&] { base_xdata_print(r); }), kExampleText);
    _base_xdata_destroy(&r);
}

TEST(XdataPrint, invalid_nested_record_is_listed_as_invalid_between_borders) {
    xdata *r = xdata_worked_example();
    // The getter gives the child held by the parent rather than a copy, so clearing its magic is
    // seen by the dump of r.
    xdata_header *child = xdata_header_of(base_xdata_get_subxdata(r, 7));
    child->magic = 0;
    std::string expected = "Total length is 37\n\t1.\t(int8)\t5\n\t2.\t(str)\thi\n\t3.\t(int32)\t-2\n\t7.\t" +
                           kBorder + "\tIt's NOT valid X data\n" + kBorder;
    Dump d = dump(r);
    // Restored before the checks, so that the destruction of r finds a valid child whatever they
    // report.
    child->magic = XDATA_MAGIC;
    EXPECT_EQ(d.text, expected);
    EXPECT_EQ(d.count, static_cast<int>(expected.size()));
    _base_xdata_destroy(&r);
}

TEST(XdataPrint, finished_lines_are_flushed_but_a_lone_header_line_is_not) {
    Capture c;
    xdata *empty = base_xdata_create();
    base_xdata_fprint(c.stream, empty);
    // Reads size directly, since str() would flush and hide the difference.
    EXPECT_EQ(c.size, 0u); // not yet flushed
    EXPECT_EQ(c.str(), "Total length is 8\n");

    Capture d;
    xdata *r = xdata_worked_example();
    base_xdata_fprint(d.stream, r);
    EXPECT_EQ(d.size, kExampleText.size()); // everything out without our flush
    _base_xdata_destroy(&empty);
    _base_xdata_destroy(&r);
}

TEST(XdataPrint, unknown_type_code_gets_its_key_prefix_alone) {
    Capture c;
    // The low four bits select the kind, and 0, 8 and 15 name none. 0x58 shows that a nonzero
    // upper half does not change this.
    for (uint8_t type : {0x00, 0x08, 0x0F, 0x58}) {
        xdata_item item{};
        item.key = 9;
        item.type = type;
        xdata_print_state state{c.stream, 0};
        xdata_print_item(&item, &state);
        // Tab, digit, dot and tab; nothing follows, not even a newline.
        EXPECT_EQ(state.written, 4);
    }
    EXPECT_EQ(c.str(), "\t9.\t\t9.\t\t9.\t\t9.\t");
    xdata_print_state state{c.stream, 0};
    // A null item or a null state must leave both the counter and the stream as they were.
    xdata_print_item(nullptr, &state);
    xdata_item item{};
    xdata_print_item(&item, nullptr);
    EXPECT_EQ(state.written, 0);
    EXPECT_EQ(c.str(), "\t9.\t\t9.\t\t9.\t\t9.\t");
}

TEST(XdataPrint, time_that_cannot_be_converted_still_prints_a_line) {
    char text[96];
    // The year of this time does not fit the int that struct tm has for it, so the text falls back
    // to the number itself. The result needs 53 bytes with its terminator, well within the 96
    // given.
    std::string s = xdata_time_text(static_cast<time_t>(LLONG_MAX), text, sizeof text);
    EXPECT_EQ(s, std::to_string(LLONG_MAX) + " (cannot be converted to a date)\n");
    EXPECT_EQ(std::string(xdata_time_text(0, text, sizeof text)), "Thu Jan  1 00:00:00 1970\n");
}

TEST(XdataPrintConcurrency, dump_beside_replacements_never_reads_released_bytes) {
    xdata *r = base_xdata_create();
    ASSERT_EQ(base_xdata_insert_str(r, 1, "first"), BASE_OK);
    uint8_t bytes[40] = {1};
    ASSERT_EQ(base_xdata_insert_buffer(r, 2, 40, bytes), BASE_OK);
    std::thread writer([r, &bytes] {
        for (int i = 0; i < 2000; ++i) {
            // Alternates short and long values so that the stored size keeps changing under the
            // dump; the buffer length runs from 1 to 40, within bytes.
            base_xdata_insert_str(r, 1, (i % 2) ? "a much longer replacement string" : "x");
            base_xdata_insert_buffer(r, 2, 1 + i % 40, bytes);
        }
    });
    FILE *sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    // Whichever values a dump meets, the total line is printed, so the count is above zero.
    for (int i = 0; i < 2000; ++i) EXPECT_GT(base_xdata_fprint(sink, r), 0);
    // The writer uses r and the local bytes, so it must end before either goes away.
    writer.join();
    std::fclose(sink);
    _base_xdata_destroy(&r);
}
