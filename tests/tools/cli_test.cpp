// The xdata program driven through its command line: outputs, round trips
// through files and standard input, and the message and exit status of
// every refusal.
#include "format.h"
#include "tool.h"
#include "mokadu/base.h"

using fixtures::Bytes;
using fixtures::hex;

namespace {

// Each item is a key byte, a type byte and a value after the 8-byte header: 01 01 05 is key 1,
// int8, value 5. Key 2 has type byte 15 and length 03, which counts the terminator of "hi", so the
// group 0003 is that zero byte followed by key 3. The total 0x25 adds up as 8 for the header, 3 +
// 6 + 6 for the scalar items, 2 for the last key and type, and 12 for the nested record: 37.
const Bytes kExample = hex("10203040 00000025 010105 0215036869 0003 03FFFFFFFE 0707 10203040 0000000C 01021234");

// What the tool says of bytes the reader refuses, "byte N: WHY", from the
// walk it uses.
std::string refusal(const Bytes &b) {
    std::optional<xdata_tool::Problem> p = xdata_tool::scan(b.data(), b.size());
    // The accepted text matches no refusal line, so a scan that lets the bytes through makes the
    // calling test fail instead of comparing two empty strings.
    return p ? "byte " + std::to_string(p->offset) + ": " + p->what : "(accepted)";
}

} // namespace

TEST_F(Tool, dump_prints_the_library_text_dump) {
    Result r = run("dump " + write("ex.bin", kExample));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Values are stored high byte first: FFFFFFFE prints as -2 and 1234 as 4660. The nested record
    // prints between two rulers with its own total of 12, already included in the outer 37.
    EXPECT_EQ(r.out, "Total length is 37\n\t1.\t(int8)\t5\n\t2.\t(str)\thi\n\t3.\t(int32)\t-2\n\t7.\t"
                     "\n\t\t+------------------------+\nTotal length is 12\n\t1.\t(int16)\t4660\n"
                     "\n\t\t+------------------------+\n");
}

TEST_F(Tool, bytes_to_json_to_bytes_is_identical_through_files_and_standard_input) {
    // nested(64) sits exactly on the depth limit; the malformed-record test below shows nested(65)
    // refused.
    std::vector<std::pair<std::string, Bytes>> cases = {
        {"worked example", kExample}, {"rich", fixtures::rich()}, {"deepest", fixtures::nested(64)}};
    for (auto &u : fixtures::unusual()) cases.emplace_back(u.first, u.second);
    for (auto &c : cases) {
        SCOPED_TRACE(c.first);
        std::string in = write("in.bin", c.second);
        Result j = run("json " + in);
        // A failed ASSERT leaves the whole test, not just this round of the loop: the steps after
        // it would have no usable JSON to work on.
        ASSERT_EQ(j.status, 0) << j.err;
        std::string json = write("in.json", j.out);
        Result p = run("pack -o '" + path("back.bin") + "' " + json);
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(read("back.bin"), c.second);

        // The same through standard input and output.
        Result js = run("json -", in);
        // The second argument of run names the file fed to standard input, so the JSON must not
        // depend on where the record came from.
        EXPECT_EQ(js.out, j.out);
        Result ps = run("pack", json);
        // Without -o the record itself goes to standard output. The comparison covers the full
        // length, zero bytes included, so an added newline would fail it.
        EXPECT_EQ(Bytes(ps.out.begin(), ps.out.end()), c.second);
        ASSERT_EQ(run("pack " + json + " -o '" + path("after.bin") + "'").status, 0); // options after the input
        EXPECT_EQ(read("after.bin"), c.second);
    }
}

TEST_F(Tool, check_reports_a_valid_record_in_one_line) {
    struct Case {
        Bytes bytes;
        const char *line;
    };
    // The reported size is the record's declared total, not the size of the input: the last case
    // is 13 bytes long, but its header says 0x0B, so it counts as 11 bytes with 2 trailing. The
    // cases also cover the singular "1 item" and leave out the trailing part when there is nothing
    // to report.
    const Case cases[] = {
        {kExample, "valid record of 37 bytes, 4 items"},
        {hex("10203040 00000008"), "valid record of 8 bytes, 0 items"},
        {hex("10203040 0000000B 00 01 07 FFFF"), "valid record of 11 bytes, 1 item, 2 trailing bytes ignored"},
    };
    for (const Case &c : cases) {
        std::string in = write("in.bin", c.bytes);
        Result r = run("check " + in);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, in + ": " + c.line + "\n");
        EXPECT_EQ(r.err, "");
        // With no operand at all, check reads standard input and labels its line <stdin> in place
        // of a path.
        Result s = run("check", in); // standard input, no operand
        EXPECT_EQ(s.out, std::string("<stdin>: ") + c.line + "\n");
    }
}

TEST_F(Tool, malformed_records_get_one_line_naming_the_problem_and_status_1) {
    struct Case {
        const char *name;
        Bytes bytes;
        std::string message;
    };
    Bytes big = fixtures::rich();
    // The offset points at the offending byte. An item's type byte follows the 8-byte header and
    // the key, hence byte 9; a second item after a 3-byte first one starts with its key at 8 + 3 =
    // 11. A total that does not fit is blamed on the total field at byte 4, however much is
    // missing. In the deepest case each enclosing level takes 10 bytes (header, key, type), so the
    // 65th record starts at 64 * 10 = 640.
    const Case cases[] = {
        {"empty file", {}, "byte 0: fewer than 8 bytes left for a record header"},
        {"truncated", Bytes(kExample.begin(), kExample.begin() + 20),
         "byte 4: declared total runs past the end of the input or of the enclosing record"},
        {"truncated large", Bytes(big.begin(), big.end() - 1),
         "byte 4: declared total runs past the end of the input or of the enclosing record"},
        {"wrong magic", hex("40302010 00000008"), "byte 0: wrong magic (a record starts 10 20 30 40)"},
        {"bad type code", hex("10203040 0000000B 01 0C 05"), "byte 9: unknown type code"},
        {"bad width code", hex("10203040 0000000B 02 65 00"),
         "byte 9: unknown length-width code in a str or buffer item"},
        {"repeated key", hex("10203040 0000000E 01 01 05 01 01 06"), "byte 11: key repeated in one record"},
        {"too deep", fixtures::nested(65), "byte 640: nested records deeper than 64 levels"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = write("bad.bin", c.bytes);
        // These are the verbs that read a record; pack reads JSON and has its own test. Empty
        // output matters for dump and json: a record that turns out bad in a later item must not
        // leave a half-printed result.
        for (const char *verb : {"check", "dump", "json"}) {
            Result r = run(std::string(verb) + " " + in);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, std::string("xdata ") + verb + ": " + in + ": " + c.message + "\n");
        }
        Result s = run("check -", in);
        EXPECT_EQ(s.err, std::string("xdata check: <stdin>: ") + c.message + "\n");
    }
}

TEST_F(Tool, bad_json_gets_one_line_with_its_place_and_status_1) {
    struct Case {
        const char *json;
        const char *message;
    };
    // Faults of syntax are placed by line and column, faults of meaning by the path of member
    // names down to the value. The first text is 17 characters long, so its missing brace is
    // reported at column 18, one past the end. Empty input fails at column 1 for the same reason.
    const Case cases[] = {
        {"{\"1\": {\"int8\": 5}", "parse error at line 1, column 18: syntax error while parsing object - unexpected "
                                  "end of input; expected '}'"},
        {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected "
             "'[', '{', or a literal"},
        {R"({"1": {"int8": 5}, "1": {"int8": 6}})", "member \"1\" repeated in one object"},
        {R"({"1": {"double": 5}})", "/1/double: unknown kind \"double\""},
        {R"({"1": {"int8": "five"}})", "/1/int8: not an integer"},
        {R"({"2": {"xdata": {"1": {"str": 5}}}})", "/2/xdata/1/str: a str is a JSON string or {\"base64\": \"...\"}"},
        {R"("just text")", "a record must be a JSON object of keys"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        std::string in = write("bad.json", std::string(c.json));
        // The -o target is given so that the access check below can show a refused input does not
        // create it.
        Result r = run("pack -o '" + path("never.bin") + "' " + in);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "xdata pack: " + in + ": " + c.message + "\n");
        EXPECT_EQ(access(path("never.bin").c_str(), F_OK), -1); // nothing written
        Result s = run("pack", in);
        EXPECT_EQ(s.err, std::string("xdata pack: <stdin>: ") + c.message + "\n");
        EXPECT_EQ(s.out, "");
    }
}

TEST_F(Tool, wrong_usage_gets_one_line_and_status_2) {
    struct Case {
        std::string args;
        std::string message;
    };
    // The input is a good record, so status 2 can come from the arguments alone; unusable data or
    // files give status 1 in the other tests.
    std::string in = write("ex.bin", kExample);
    // Repeating -o is refused even when both names are the same, when the input stands between
    // them, or when the name is joined to the option, as in -oa and -o-. A lone - counts as an
    // input, so a file together with - is one too many for json.
    const Case cases[] = {
        {"", ""}, // the usage text
        {"frob", "xdata: unknown verb 'frob' (dump, json, pack, check; see xdata --help)\n"},
        {"dump -x " + in, "xdata dump: unknown option '-x' (see xdata dump --help)\n"},
        {"json --pretty " + in, "xdata json: unknown option '--pretty' (see xdata json --help)\n"},
        {"check -o out " + in, "xdata check: unknown option '-o' (see xdata check --help)\n"},
        {"pack -o", "xdata pack: option -o needs a file name\n"},
        {"dump " + in + " " + in, "xdata dump: one input at most (see xdata dump --help)\n"},
        {"json " + in + " -", "xdata json: one input at most (see xdata json --help)\n"},
        {"pack -o a -o b " + in, "xdata pack: option -o given twice (see xdata pack --help)\n"},
        {"pack -o a " + in + " -o a", "xdata pack: option -o given twice (see xdata pack --help)\n"},
        {"pack -oa -o-", "xdata pack: option -o given twice (see xdata pack --help)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Result r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        if (c.message.empty())
            EXPECT_EQ(r.err.rfind("usage: xdata <verb>", 0), 0u);
        else
            EXPECT_EQ(r.err, c.message);
    }
}

TEST_F(Tool, every_verb_has_help_on_standard_output) {
    for (const char *verb : {"dump", "json", "pack", "check"}) {
        SCOPED_TRACE(verb);
        for (const char *flag : {"--help", "-h"}) {
            Result r = run(std::string(verb) + " " + flag);
            EXPECT_EQ(r.status, 0);
            // Requested help goes to standard output with status 0, whereas the usage text for a
            // call without arguments goes to standard error with status 2.
            EXPECT_EQ(r.out.rfind(std::string("usage: xdata ") + verb, 0), 0u);
            EXPECT_EQ(r.err, "");
        }
    }
    Result r = run("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: xdata <verb>", 0), 0u);
}

TEST_F(Tool, version_is_the_loaded_library_s) {
    Result r = run("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("xdata (libmokadu) ") + base_version() + "\n");
    // base_version() answers at run time and the macro was fixed when this test was compiled, so
    // both comparisons hold only while the library and its header agree.
    EXPECT_EQ(r.out, "xdata (libmokadu) " MOKADU_VERSION_STRING "\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Tool, files_that_cannot_be_read_or_written_give_status_1) {
    Result r = run("check '" + path("missing.bin") + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "xdata check: " + path("missing.bin") + ": No such file or directory\n");
    // Linux lets a directory be opened for reading and fails the read instead, so a reader that
    // checked only the open would miss this case.
    Result d = run("dump '" + dir_ + "'"); // a directory
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, "xdata dump: " + dir_ + ": Is a directory\n");
    std::string json = write("ok.json", std::string("{}"));
    // The input is usable here, so the failure must come from the output side, and the message
    // names the output path rather than the input.
    Result p = run("pack -o '" + path("no/such/dir.bin") + "' " + json);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "xdata pack: " + path("no/such/dir.bin") + ": No such file or directory\n");
}

TEST_F(Tool, large_record_is_read_whole_from_a_file_and_a_pipe) {
    xdata *r = base_xdata_create();
    Bytes data(6u << 20);
    // The factor 31 is odd, so the low byte runs through all 256 values before it repeats, and the
    // JSON form has to carry each of them.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
    ASSERT_EQ(base_xdata_insert_buffer(r, 1, static_cast<int>(data.size()), data.data()), BASE_OK);
    Bytes bytes = fixtures::bytes_of(r);
    _base_xdata_destroy(&r);
    std::string in = write("big.bin", bytes);
    Result c = run("check " + in);
    EXPECT_EQ(c.out, in + ": valid record of " + std::to_string(bytes.size()) + " bytes, 1 item\n");
    Result piped = run("check", in);
    EXPECT_EQ(piped.status, 0);
    Result j = run("json " + in);
    // The JSON is the input of the next step, so there is no point in going on without it.
    ASSERT_EQ(j.status, 0);
    Result p = run("pack -o '" + path("big2.bin") + "' -", write("big.json", j.out));
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(read("big2.bin"), bytes);
}

TEST_F(Tool, check_takes_several_files_with_one_line_each_and_status_1_if_any_is_invalid) {
    std::string good = write("good.bin", kExample);
    std::string empty = write("empty.bin", hex("10203040 00000008"));
    const Bytes bad_type = hex("10203040 0000000B 01 0C 05");
    std::string bad = write("bad.bin", bad_type);
    std::string missing = path("missing.bin");
    // The dash takes its place among the files: standard input, fed from the good file, is
    // reported second, between the two paths.
    Result all = run("check " + good + " - " + empty, good);
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.out, good + ": valid record of 37 bytes, 4 items\n<stdin>: valid record of 37 bytes, 4 items\n" +
                           empty + ": valid record of 8 bytes, 0 items\n");
    EXPECT_EQ(all.err, "");

    // Every file gets its line, in order, whatever came before it.
    Result mixed = run("check " + bad + " " + good + " '" + missing + "' " + empty);
    // One bad file is enough for status 1, even though the last file checked is valid.
    EXPECT_EQ(mixed.status, 1);
    EXPECT_EQ(mixed.out,
              good + ": valid record of 37 bytes, 4 items\n" + empty + ": valid record of 8 bytes, 0 items\n");
    EXPECT_EQ(mixed.err, "xdata check: " + bad + ": " + refusal(bad_type) + "\n" + "xdata check: " + missing +
                             ": No such file or directory\n");
    // Both streams into one file: each file's line in its place.
    Result one_file = shell(std::string("'") + XDATA_TOOL + "' check " + bad + " " + good + " '" + missing + "' " +
                            empty + " 2>&1");
    // Standard output is normally buffered when it is not a terminal, while standard error is not.
    // This order therefore holds only if lines already reported are written out before a later
    // error line.
    EXPECT_EQ(one_file.out, "xdata check: " + bad + ": " + refusal(bad_type) + "\n" + good +
                                ": valid record of 37 bytes, 4 items\n" + "xdata check: " + missing +
                                ": No such file or directory\n" + empty + ": valid record of 8 bytes, 0 items\n");
}

TEST_F(Tool, endless_or_oversized_input_ends_promptly_with_status_1) {
    std::string ex = write("ex.bin", kExample);
    std::string tool = std::string("'") + XDATA_TOOL + "'";
    // Byte 37 is where the example record ends, so the offset marks the start of the trailing
    // bytes and not the point where reading stopped.
    const std::string trailing = "byte 37: more than 1048576 bytes after the record's end, more than the tool reads";
    const std::string json_cap = "more than 67108864 bytes of JSON, more than pack reads";
    struct Case {
        std::string line; // shell command line
        std::string err;
    };
    // None of these inputs ends, so a tool that read to the end first would hang. Eight zero bytes
    // are enough to expect for /dev/zero, because the magic is already wrong in the header. The
    // octal escapes spell 10 20 30 40 7F FF FF 80, a total of 2147483520, one above the limit. For
    // pack, neither zeros nor the output of yes are JSON, yet the size is what gets reported: the
    // cap applies before parsing.
    const Case cases[] = {
        {tool + " check /dev/zero", "xdata check: /dev/zero: " + refusal(Bytes(8, 0))},
        {"cat " + ex + " /dev/zero | " + tool + " check", "xdata check: <stdin>: " + trailing},
        {"cat " + ex + " /dev/zero | " + tool + " dump", "xdata dump: <stdin>: " + trailing},
        {"cat " + ex + " /dev/zero | " + tool + " json -", "xdata json: <stdin>: " + trailing},
        // A total above the largest a record may have: nothing past the header is read.
        {"{ printf '\\020\\040\\060\\100\\177\\377\\377\\200'; cat /dev/zero; } | " + tool + " check",
         "xdata check: <stdin>: byte 4: declared total 2147483520 exceeds the largest a record may have (2147483519)"},
        {tool + " pack /dev/zero", "xdata pack: /dev/zero: " + json_cap},
        {"yes | " + tool + " pack", "xdata pack: <stdin>: " + json_cap},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Result r = shell(c.line);
        // A shell pipeline reports the status of its last command, which is the tool; the feeding
        // cat or yes simply ends when its reader is gone.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err + "\n");
    }
}

// 1 MiB of bytes after a record is still read (check counts them, json keeps
// them); one byte more is refused, from a file as from a pipe.
TEST_F(Tool, trailing_bytes_are_read_up_to_one_mebibyte) {
    Bytes at_limit = kExample;
    // The new size is 37 + 1048576 bytes, with the header still declaring 37, so the filler lies
    // outside the record.
    at_limit.resize(kExample.size() + (1u << 20), 0xAB);
    std::string in = write("limit.bin", at_limit);
    Result c = run("check " + in);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, in + ": valid record of 37 bytes, 4 items, 1048576 trailing bytes ignored\n");
    Result j = run("json", in);
    ASSERT_EQ(j.status, 0) << j.err;
    Result p = run("pack -o '" + path("back.bin") + "'", write("limit.json", j.out));
    ASSERT_EQ(p.status, 0) << p.err;
    // Equality includes the filler, so the JSON form must hold the trailing bytes and pack must
    // put them back behind the record.
    EXPECT_EQ(read("back.bin"), at_limit);

    Bytes over = at_limit;
    over.push_back(0xAB);
    std::string big = write("over.bin", over);
    const std::string why = "byte 37: more than 1048576 bytes after the record's end, more than the tool reads\n";
    Result file = run("dump " + big);
    EXPECT_EQ(file.status, 1);
    // The record at the front is valid by itself, yet nothing of it is dumped once the input is
    // refused.
    EXPECT_EQ(file.out, "");
    EXPECT_EQ(file.err, "xdata dump: " + big + ": " + why);
    Result pipe = shell("cat " + big + " | '" + XDATA_TOOL + "' json");
    EXPECT_EQ(pipe.status, 1);
    EXPECT_EQ(pipe.err, "xdata json: <stdin>: " + why);
}

// JSON text of exactly 64 MiB is packed, one byte more is refused: from a
// file (refused by its size, unread) and from a pipe.
TEST_F(Tool, large_json_is_read_up_to_64_mebibytes) {
    std::string text = R"({"1": {"int8": 5}})";
    // JSON allows white space after the value, so the spaces bring the text to exactly 67108864
    // bytes without changing the record it describes.
    text.resize(size_t{64} << 20, ' ');
    std::string in = write("limit.json", text);
    Result ok = run("pack -o '" + path("out.bin") + "' " + in);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(read("out.bin"), hex("10203040 0000000B 010105"));
    Result piped = shell("cat " + in + " | '" + XDATA_TOOL + "' pack -o '" + path("piped.bin") + "'");
    EXPECT_EQ(piped.status, 0) << piped.err;

    // truncate lengthens the file here, and the added byte reads as zero. That byte is not valid
    // JSON either, so the expected message also shows that size is judged before syntax.
    ASSERT_EQ(truncate(in.c_str(), (off_t{64} << 20) + 1), 0);
    const std::string why = ": more than 67108864 bytes of JSON, more than pack reads\n";
    Result file = run("pack -o '" + path("never.bin") + "' " + in);
    EXPECT_EQ(file.status, 1);
    EXPECT_EQ(file.err, "xdata pack: " + in + why);
    Result pipe = shell("cat " + in + " | '" + XDATA_TOOL + "' pack -o '" + path("never.bin") + "'");
    EXPECT_EQ(pipe.status, 1);
    EXPECT_EQ(pipe.err, "xdata pack: <stdin>" + why);
    EXPECT_EQ(access(path("never.bin").c_str(), F_OK), -1);
}

// JSON that nests deeper, or holds more members or elements in one place,
// than any record's form is refused before it is built in memory; within
// those bounds the JSON reader names what is wrong as before.
TEST_F(Tool, json_beyond_any_record_form_is_refused_by_its_shape) {
    // The names m0, m1 and so on are all different, so the repeated-member check cannot fire
    // first, and none is a valid key, which gives the 258-member case an error to reach after the
    // shape check.
    auto members = [](int n, const char *value) {
        std::string s = "{";
        for (int i = 0; i < n; ++i) s += (i ? ", \"m" : "\"m") + std::to_string(i) + "\": " + value;
        return s + "}";
    };
    // The first element is written outside the loop, so n must be at least 1; 0 would still give
    // one element.
    auto elements = [](int n) {
        std::string s = "[0";
        for (int i = 1; i < n; ++i) s += ",0";
        return s + "]";
    };
    auto repeat = [](int n, const std::string &s) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const std::string shape = ", more than any record's JSON form holds";
    // The path names the 132nd bracket: the outermost array has an empty path, and each further
    // level adds one "/0", 131 in all.
    const std::string deep = repeat(131, "/0") + ": nested deeper than 131 levels, deeper than any record's JSON form";
    struct Case {
        std::string json;
        std::string message;
    };
    // The bound of 258 is 256 keys plus "#total" and "#trailing". Each bound is tried one past,
    // for the shape message, and exactly on it, where a later check must answer. The mebibyte of
    // open brackets is refused at level 132, before its missing ends matter. The last case opens
    // 64 * 2 + 3 = 131 levels, so its shape passes and the limit of 64 nested records refuses it.
    const Case cases[] = {
        {members(259, "0"), "more than 258 members" + shape},
        {R"({"7": {"xdata": )" + members(300, "{}") + "}}", "/7/xdata: more than 258 members" + shape},
        {R"({"2": )" + elements(259) + "}", "/2: more than 258 elements" + shape},
        {repeat(132, "[") + repeat(132, "]"), deep},
        {std::string(1u << 20, '['), deep},
        {members(258, "0"), "/m0: a member name is a key 0..255 in decimal, \"#total\" or \"#trailing\""},
        {R"({"2": )" + elements(258) + "}", "/2: an item must be an object such as {\"int8\": 5}"},
        {repeat(131, "[") + repeat(131, "]"), "a record must be a JSON object of keys"},
        {repeat(64, R"({"1": {"xdata": )") + R"({"1": {"str": {"base64": "AA=="}}})" + repeat(64, "}}"),
         repeat(64, "/1/xdata") + ": nested records deeper than 64 levels"},
    };
    for (const Case &c : cases) {
        // The trace is cut to 60 characters because one of the texts is a mebibyte long.
        SCOPED_TRACE(c.json.substr(0, 60));
        Result r = run("pack", write("shape.json", c.json));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "xdata pack: <stdin>: " + c.message + "\n");
    }
}

// On a terminal, the dump shows control bytes of untrusted strings escaped;
// through a pipe it stays the library's exact bytes.
TEST_F(Tool, dump_escapes_control_bytes_on_a_terminal_only) {
    // Escape, OSC title, bell, carriage return, the C1 control CSI in UTF-8
    // and as a lone byte, DEL; then printable UTF-8 and a tab.
    const std::string raw = "A\x1b]0;T\x07\r\xc2\x9b\x9b\x7f|\xe2\x82\xac\xc3\xa9\xc2\xa0\tz";
    xdata *r = base_xdata_create();
    // The string goes in as a C string, which works because raw holds no zero byte.
    ASSERT_EQ(base_xdata_insert_str(r, 1, raw.c_str()), BASE_OK);
    Bytes bytes = fixtures::bytes_of(r);
    _base_xdata_destroy(&r);
    std::string in = write("ctl.bin", bytes);
    const std::string head = "Total length is " + std::to_string(bytes.size()) + "\n\t1.\t(str)\t";

    Result tty = run_on_terminal({"dump", in});
    // Skipping leaves the test here, so without a pseudo-terminal the pipe half below does not run
    // either.
    if (tty.status == kNoTerminal) GTEST_SKIP() << "no pseudo-terminal to be had here";
    EXPECT_EQ(tty.status, 0);
    EXPECT_EQ(tty.err, "");
    // Escapes appear as a backslash, x and two lower-case hex digits per byte. Bytes cannot be
    // judged one by one: C2 9B is a control and has both bytes escaped, while C2 A0 and the 82
    // inside the euro sign pass as parts of printable characters. The tab and the final newline
    // stay as they are.
    EXPECT_EQ(tty.out, head + "A\\x1b]0;T\\x07\\x0d\\xc2\\x9b\\x9b\\x7f|\xe2\x82\xac\xc3\xa9\xc2\xa0\tz\n");

    Result pipe = run("dump " + in);
    EXPECT_EQ(pipe.status, 0);
    EXPECT_EQ(pipe.out, head + raw + "\n");
}
