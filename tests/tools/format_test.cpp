// The tool's checks and JSON form, in process: through the library's reader
// it accepts exactly what base_xdata_recover_len accepts, names the offset
// of what is wrong, and bytes -> JSON -> bytes is the identity on everything
// accepted.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <random>

#include "fixtures.h"
#include "format.h"

using namespace xdata_tool;
using fixtures::Bytes;
using fixtures::hex;

namespace {

// Reduces the reader's answer to yes or no and drops the record at once, so thousands of calls in
// one test hold no memory. The destroy call also runs after a refusal, because it accepts a handle
// that is null.
bool library_accepts(const Bytes &b) {
    xdata *r = base_xdata_recover_len(b.data(), b.size());
    bool ok = r != nullptr;
    _base_xdata_destroy(&r);
    return ok;
}

// Collects starting inputs, valid or not, since agree handles both. nested(64) and nested(65)
// stand on the two sides of the depth limit. Files from the corpus directory are added when it can
// be opened; otherwise the built-in seeds are used alone.
std::vector<Bytes> seeds() {
    std::vector<Bytes> out = {fixtures::rich(), fixtures::nested(3), fixtures::nested(64), fixtures::nested(65),
                              hex("10203040 00000025 010105 0215036869 0003 03FFFFFFFE 0707 10203040 0000000C "
                                       "01021234")};
    for (auto &u : fixtures::unusual()) out.push_back(u.second);
    if (DIR *dir = opendir(XDATA_CORPUS_DIR)) {
        while (dirent *e = readdir(dir)) {
            // Passes over the "." and ".." entries, which are directories, and with them any other
            // name that starts with a dot.
            if (e->d_name[0] == '.') continue;
            std::ifstream in(std::string(XDATA_CORPUS_DIR) + "/" + e->d_name, std::ios::binary);
            // Stream-buffer iterators copy raw bytes; formatted reading with >> would drop those
            // that look like white space.
            out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        closedir(dir);
    }
    return out;
}

// Checks one input: the walk agrees with the library, and what is accepted
// comes back from its JSON form byte for byte.
void agree(const Bytes &b) {
    bool accepted = library_accepts(b);
    std::optional<Problem> p = scan(b.data(), b.size());
    // A fatal assertion in a helper leaves just the helper, so the calling test goes on with its
    // next input. It also keeps bytes the two sides disagree on away from to_json below.
    ASSERT_EQ(!p.has_value(), accepted) << (p ? p->what : "walk accepts what the library refuses");
    if (p) {
        // The offset may equal the size: empty input is reported at byte 0 of 0.
        EXPECT_LE(p->offset, b.size());
        return;
    }
    std::string text = to_json(b.data(), b.size()).dump();
    Bytes back = from_json(parse_json(text.data(), text.size()));
    ASSERT_EQ(back, b);
}

} // namespace

TEST(XdataFormat, walk_accepts_exactly_what_the_reader_accepts_and_accepted_bytes_round_trip) {
    // The fixed seed gives the same random numbers on each run, so a failing mutation can be
    // produced again as long as the seeds come in the same order.
    std::mt19937 rng(12345);
    for (const Bytes &seed : seeds()) {
        SCOPED_TRACE(testing::Message() << "seed of " << seed.size() << " bytes");
        agree(seed);
        // rich() is over this limit, as it holds a buffer of 65536 bytes, so it is checked
        // unchanged only. The 651 bytes of nested(65) are still mutated.
        if (seed.size() > 4096) continue; // the mutations below are for small seeds
        // Tries each proper prefix, from the empty input up to one byte short; the full length was
        // checked above.
        for (size_t cut = 0; cut < seed.size(); ++cut) agree(Bytes(seed.begin(), seed.begin() + static_cast<long>(cut)));
        for (size_t i = 0; i < seed.size(); ++i) {
            // The neighbours are computed as int and cut to a byte below, so 0xFF + 1 becomes 0x00
            // and 0x00 - 1 becomes 0xFF. Among the fixed values, 0x07 is the type byte of a nested
            // record and 0x15 that of a str with a 1-byte length, which lets plain values turn
            // into structure.
            for (int v : {0x00, 0xFF, 0x07, 0x10, 0x15, 0x50, seed[i] + 1, seed[i] - 1}) {
                Bytes m = seed;
                m[i] = static_cast<uint8_t>(v);
                agree(m);
            }
        }
        for (int round = 0; round < 300; ++round) {
            Bytes m = seed;
            // The three positions are drawn independently and may coincide, so a round changes
            // three bytes at most.
            for (int k = 0; k < 3; ++k) m[rng() % m.size()] = static_cast<uint8_t>(rng());
            agree(m);
        }
    }
}

TEST(XdataFormat, every_problem_is_named_at_its_byte_in_the_library_s_words) {
    struct Case {
        const char *name;
        const char *hex;
        size_t offset;
        int reason;
    };
    // The offset depends on the fault. A bad total is named at the total field (4 in the outer
    // record), a bad type or width at the type byte (9 for the first item), and a value, length or
    // data that does not fit at the item's key (8). Offsets count from the start of the whole
    // input: in the last row the nested header starts at 10, its first item at 18 and the bad type
    // at 19.
    const Case cases[] = {
        {"empty input", "", 0, XDATA_FAULT_HEADER},
        {"short header", "10203040 0000", 0, XDATA_FAULT_HEADER},
        {"wrong magic", "11203040 00000008", 0, XDATA_FAULT_MAGIC},
        {"declared beyond input", "10203040 00000025 010105", 4, XDATA_FAULT_TOTAL},
        {"type code 0", "10203040 0000000B 01 00 05", 9, XDATA_FAULT_TYPE},
        {"str width 0", "10203040 0000000B 02 05 00", 9, XDATA_FAULT_WIDTH},
        {"int32 past the total", "10203040 0000000A 03 03 FFFFFFFE", 8, XDATA_FAULT_VALUE},
        {"lone key byte", "10203040 00000009 01", 8, XDATA_FAULT_ITEM},
        {"str data past the total", "10203040 0000000C 02 15 05 6869", 8, XDATA_FAULT_DATA},
        {"length field cut", "10203040 0000000B 02 26 00", 8, XDATA_FAULT_LENGTH},
        {"repeated key", "10203040 0000000E 01 01 05 01 01 06", 11, XDATA_FAULT_REPEATED},
        {"nested past the parent", "10203040 00000012 07 07 10203040 00000009 00", 14, XDATA_FAULT_TOTAL},
        {"nested bad type", "10203040 00000015 07 07 10203040 0000000B 01 09 00", 19, XDATA_FAULT_TYPE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = hex(c.hex);
        EXPECT_FALSE(library_accepts(b));
        std::optional<Problem> p = scan(b.data(), b.size());
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->offset, c.offset);
        EXPECT_EQ(p->what, base_xdata_fault_text(c.reason));
        try {
            to_json(b.data(), b.size());
            ADD_FAILURE() << "converted";
        } catch (const std::runtime_error &e) {
            // One side is a std::string, so this compares text and not pointers. to_json must
            // report the same place and words as scan, with "byte N: " in front.
            EXPECT_EQ(e.what(), "byte " + std::to_string(c.offset) + ": " + base_xdata_fault_text(c.reason));
        }
    }
    Bytes deep = fixtures::nested(65);
    std::optional<Problem> p = scan(deep.data(), deep.size());
    ASSERT_TRUE(p.has_value());
    // Each of the 64 wrappers takes 10 bytes before the record inside it, so the 65th record
    // starts at byte 640. The depth problem is named at that header.
    EXPECT_EQ(p->offset, 64u * 10u);
    EXPECT_EQ(p->what, "nested records deeper than 64 levels");
}

TEST(XdataFormat, summary_counts_top_level_items_and_trailing_bytes) {
    Summary s{};
    // The nested record declares 0 but still takes its 8 header bytes, so the outer extent is 8 +
    // 2 + 8 = 18. It counts as one item, whatever it holds, and AA BB are left over as trailing.
    Bytes b = hex("10203040 00000012 07 07 10203040 00000000 AABB");
    EXPECT_FALSE(scan(b.data(), b.size(), &s).has_value());
    EXPECT_EQ(s.extent, 18u);
    EXPECT_EQ(s.items, 1u);
    EXPECT_EQ(s.trailing, 2u);
}

TEST(XdataFormat, json_form_of_each_kind_and_of_bytes_insertion_never_makes) {
    struct Case {
        const char *name;
        const char *hex;
        const char *json;
    };
    // The JSON keeps what a plain reading would lose. "type" appears when the type byte is not the
    // one insertion would choose, as with 0x51, written 81. A str that lacks its final NUL or is
    // not UTF-8 becomes base64 of its stored bytes. Members stay in stored order, so key 9 comes
    // before key 3.
    const Case cases[] = {
        {"worked example",
         "10203040 00000025 010105 0215036869 0003 03FFFFFFFE 0707 10203040 0000000C 01021234",
         R"({"1":{"int8":5},"2":{"str":"hi"},"3":{"int32":-2},"7":{"xdata":{"1":{"int16":4660}}}})"},
        {"empty", "10203040 00000008", "{}"},
        {"time", "10203040 0000000E 04 04 FFFFFFFF", R"({"4":{"time":-1}})"},
        {"buffer", "10203040 0000000E 06 16 03 010203", R"({"6":{"buffer":"AQID"}})"},
        {"key zero", "10203040 0000000B 00 01 07", R"({"0":{"int8":7}})"},
        {"int8 with a high nibble", "10203040 0000000B 05 51 07", R"({"5":{"int8":7,"type":81}})"},
        {"wide width", "10203040 00000011 02 45 00000003 686900", R"({"2":{"str":"hi","type":69}})"},
        {"str without NUL", "10203040 0000000D 02 15 02 6869", R"({"2":{"str":{"base64":"aGk="}}})"},
        {"str not UTF-8", "10203040 0000000D 02 15 02 FF00", R"({"2":{"str":{"base64":"/wA="}}})"},
        {"str of length 0", "10203040 0000000B 02 15 00", R"({"2":{"str":{"base64":""}}})"},
        {"out of order", "10203040 0000000E 09 01 01 03 01 02", R"({"9":{"int8":1},"3":{"int8":2}})"},
        {"declared total 5", "10203040 00000005 0101 05", R"({"#total":5,"#trailing":"AQEF"})"},
        {"nested declared 0", "10203040 00000012 07 07 10203040 00000000", R"({"7":{"xdata":{"#total":0}}})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = hex(c.hex);
        ASSERT_TRUE(library_accepts(b));
        EXPECT_EQ(to_json(b.data(), b.size()).dump(), c.json);
        // The expected text itself is converted back, so the two directions are tied to the table
        // and not just to each other.
        EXPECT_EQ(from_json(parse_json(c.json, std::strlen(c.json))), b);
    }
}

TEST(XdataFormat, hand_written_json_gets_the_library_defaults) {
    struct Case {
        const char *json;
        const char *hex;
    };
    const Case cases[] = {
        {R"({"2": {"str": "abc"}, "1": {"int8": 1}})", "10203040 00000012 0215 04 61626300 010101"},
        {R"({"7": {"xdata": {}}})", "10203040 00000012 0707 10203040 00000008"},
        {R"({"3": {"int32": 2147483647}, "4": {"time": -2147483648}})",
         "10203040 00000014 0303 7FFFFFFF 0404 80000000"},
        {R"({"1": {"str": "h\u00e9\u0000"}})", "10203040 00000010 0115 05 68C3A90000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(from_json(parse_json(c.json, std::strlen(c.json))), hex(c.hex));
    }
}

TEST(XdataFormat, wrong_json_is_refused_with_its_place) {
    struct Case {
        const char *json;
        const char *path;
        const char *what;
    };
    // Paths are JSON Pointers, in which ~ is written ~0 and / is written ~1, so the name "a/b~"
    // gives "/a~1b~0". Numbers are checked before they are narrowed: a type of 342 is refused as
    // 342, not cut to 86. An empty record may declare 8 at most, the size of its header; 9 would
    // claim a byte that is not there.
    const Case cases[] = {
        {R"([1, 2])", "", "a record must be a JSON object of keys"},
        {R"({"256": {"int8": 1}})", "/256", "a member name is a key 0..255 in decimal, \"#total\" or \"#trailing\""},
        {R"({"01": {"int8": 1}})", "/01", "a member name is a key 0..255 in decimal, \"#total\" or \"#trailing\""},
        {R"({"1": 5})", "/1", "an item must be an object such as {\"int8\": 5}"},
        {R"({"1": {}})", "/1", "an item needs a kind (int8, int16, int32, time, str, buffer, xdata)"},
        {R"({"1": {"float": 1.5}})", "/1/float", "unknown kind \"float\""},
        {R"({"1": {"int8": 1, "int16": 1}})", "/1", "an item holds one kind, not two"},
        {R"({"1": {"int8": 256}})", "/1/int8", "256 out of range 0..255"},
        {R"({"1": {"int8": -1}})", "/1/int8", "-1 out of range 0..255"},
        {R"({"1": {"int16": 65536}})", "/1/int16", "65536 out of range 0..65535"},
        {R"({"1": {"int32": 2147483648}})", "/1/int32", "2147483648 out of range -2147483648..2147483647"},
        {R"({"1": {"time": 1.5}})", "/1/time", "not an integer"},
        {R"({"1": {"int8": "5"}})", "/1/int8", "not an integer"},
        {R"({"1": {"str": 5}})", "/1/str", "a str is a JSON string or {\"base64\": \"...\"}"},
        {R"({"1": {"str": {"base64": "a"}}})", "/1/str/base64", "not padded base64"},
        {R"({"1": {"buffer": "A*=="}})", "/1/buffer", "a buffer is a padded base64 string"},
        {R"({"1": {"buffer": 12}})", "/1/buffer", "a buffer is a padded base64 string"},
        {R"({"1": {"xdata": []}})", "/1/xdata", "a record must be a JSON object of keys"},
        {R"({"1": {"int8": 1, "type": 2}})", "/1/type", "type byte 0x02 is not of kind int8"},
        {R"({"1": {"str": "a", "type": 5}})", "/1/type", "bad width code 0x00"},
        {R"({"1": {"buffer": "AA==", "type": 342}})", "/1/type", "342 out of range 0..255"},
        {R"({"#total": 9})", "/#total", "9 out of range -2147483648..8"},
        {R"({"#total": 0, "1": {"int8": 1}})", "/#total", "only an empty record declares its own total"},
        {R"({"1": {"xdata": {"#trailing": ""}}})", "/1/xdata/#trailing", "only the outermost record has trailing bytes"},
        {R"({"#trailing": "x"})", "/#trailing", "not a padded base64 string"},
        {R"({"a/b~": 1})", "/a~1b~0", "a member name is a key 0..255 in decimal, \"#total\" or \"#trailing\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        try {
            from_json(parse_json(c.json, std::strlen(c.json)));
            ADD_FAILURE() << "accepted";
        } catch (const JsonError &e) {
            EXPECT_EQ(e.path, c.path);
            EXPECT_STREQ(e.what(), c.what);
        }
    }
    // 344 digits in groups of four give 86 * 3 = 258 bytes. Type 22 is 0x16, a buffer with a
    // 1-byte length, which ends at 255.
    std::string wide = R"({"1": {"buffer": ")" + std::string(344, 'A') + R"(", "type": 22}})"; // 258 bytes
    try {
        from_json(parse_json(wide.data(), wide.size()));
        ADD_FAILURE() << "accepted";
    } catch (const JsonError &e) {
        EXPECT_STREQ(e.what(), "width code 0x10 cannot hold a length of 258");
    }
}

TEST(XdataFormat, text_that_is_not_json_or_repeats_a_member_is_refused) {
    // These are refused while the text is parsed, before there is a record to point into, so the
    // path is empty even for the repeat inside a nested record. Messages are compared whole, the
    // parser's own wording included.
    const char *cases[][2] = {
        {"{\"1\": ", "parse error at line 1, column 7: syntax error while parsing value - unexpected end of input; "
                     "expected '[', '{', or a literal"},
        {R"({"1": {"int8": 1}, "1": {"int8": 2}})", "member \"1\" repeated in one object"},
        {R"({"1": {"xdata": {"2": {"int8": 1, "int8": 2}}}})", "member \"int8\" repeated in one object"},
        {"\xff", "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: "
                 "'\\xff'"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c[0]);
        try {
            parse_json(c[0], std::strlen(c[0]));
            ADD_FAILURE() << "accepted";
        } catch (const JsonError &e) {
            EXPECT_EQ(e.path, "");
            EXPECT_STREQ(e.what(), c[1]);
        }
    }
}

TEST(XdataFormat, json_nested_deeper_than_the_reader_allows_is_refused) {
    std::string deep;
    // Each step opens two objects, the record and its item, which is why each is closed by "}}"
    // below. With the innermost {} this makes 65 records.
    for (int i = 0; i < 64; ++i) deep += R"({"7": {"xdata": )";
    deep += "{}";
    for (int i = 0; i < 64; ++i) deep += "}}";
    try {
        from_json(parse_json(deep.data(), deep.size()));
        ADD_FAILURE() << "accepted";
    } catch (const JsonError &e) {
        EXPECT_STREQ(e.what(), "nested records deeper than 64 levels");
    }
    // 63 levels of nesting below the top make 64 records: accepted.
    std::string ok = deep.substr(std::strlen(R"({"7": {"xdata": )"));
    // Taking off one opening at the front needs one "}}" off the end to keep the braces balanced.
    ok.resize(ok.size() - 2);
    Bytes b = from_json(parse_json(ok.data(), ok.size()));
    EXPECT_TRUE(library_accepts(b));
}

TEST(XdataFormat, base64_round_trips_every_tail_length_and_refuses_bad_text) {
    // Lengths 0 to 6 meet each remainder of a division by 3 at least twice, so endings with no
    // padding, one = and two = are all covered. The largest byte is 0xF0 + 5 * 3 = 0xFF, so none
    // wraps.
    for (size_t n = 0; n < 7; ++n) {
        Bytes b;
        for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(0xF0 + i * 3));
        Bytes back;
        ASSERT_TRUE(base64_decode(base64_encode(b.data(), b.size()), &back));
        EXPECT_EQ(back, b);
    }
    EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t *>("hi"), 2), "aGk=");
    Bytes out;
    // In order: a lone digit, missing padding, too much padding, a digit after padding, a padded
    // group before the last one, a character outside the alphabet, and padding at the front.
    for (const char *bad : {"a", "aGk", "a===", "aG=k", "aG==aGk=", "aGk!", "=AAA"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64_decode(bad, &out));
    }
}
