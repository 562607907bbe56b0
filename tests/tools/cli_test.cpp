// The xdata program driven through its command line: outputs, round trips
// through files and standard input, and the message and exit status of
// every refusal.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "fixtures.h"

using fixtures::Bytes;
using fixtures::from_hex;

namespace {

struct Result {
    int status;
    std::string out, err;
};

class Tool : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/xdata_cli_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    std::string write(const std::string &name, const Bytes &bytes) const {
        std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                          static_cast<std::streamsize>(bytes.size()));
        return path(name);
    }
    std::string write(const std::string &name, const std::string &text) const {
        return write(name, Bytes(text.begin(), text.end()));
    }
    Bytes read(const std::string &name) const {
        std::ifstream in(path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Runs the tool with args (shell words), standard input from the file
    // `input` when given.
    Result run(const std::string &args, const std::string &input = "") const {
        std::string cmd = std::string("'") + XDATA_TOOL + "' " + args + " > '" + path("out") + "' 2> '" + path("err") +
                          "' < " + (input.empty() ? "/dev/null" : "'" + input + "'");
        int raw = std::system(cmd.c_str());
        Bytes out = read("out"), err = read("err");
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, std::string(out.begin(), out.end()),
                std::string(err.begin(), err.end())};
    }

    std::string dir_;
};

const Bytes kExample = from_hex("10203040 00000025 010105 0215036869 0003 03FFFFFFFE 0707 10203040 0000000C 01021234");

} // namespace

TEST_F(Tool, dump_prints_the_library_text_dump) {
    Result r = run("dump " + write("ex.bin", kExample));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Total length is 37\n\t1.\t(int8)\t5\n\t2.\t(str)\thi\n\t3.\t(int32)\t-2\n\t7.\t"
                     "\n\t\t+------------------------+\nTotal length is 12\n\t1.\t(int16)\t4660\n"
                     "\n\t\t+------------------------+\n");
}

TEST_F(Tool, bytes_to_json_to_bytes_is_identical_through_files_and_standard_input) {
    std::vector<std::pair<std::string, Bytes>> cases = {
        {"worked example", kExample}, {"rich", fixtures::rich()}, {"deepest", fixtures::nested(64)}};
    for (auto &u : fixtures::unusual()) cases.emplace_back(u.first, u.second);
    for (auto &c : cases) {
        SCOPED_TRACE(c.first);
        std::string in = write("in.bin", c.second);
        Result j = run("json " + in);
        ASSERT_EQ(j.status, 0) << j.err;
        std::string json = write("in.json", j.out);
        Result p = run("pack -o '" + path("back.bin") + "' " + json);
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(read("back.bin"), c.second);

        // The same through standard input and output.
        Result js = run("json -", in);
        EXPECT_EQ(js.out, j.out);
        Result ps = run("pack", json);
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
    const Case cases[] = {
        {kExample, "valid record of 37 bytes, 4 items"},
        {from_hex("10203040 00000008"), "valid record of 8 bytes, 0 items"},
        {from_hex("10203040 0000000B 00 01 07 FFFF"), "valid record of 11 bytes, 1 item, 2 trailing bytes ignored"},
    };
    for (const Case &c : cases) {
        std::string in = write("in.bin", c.bytes);
        Result r = run("check " + in);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, in + ": " + c.line + "\n");
        EXPECT_EQ(r.err, "");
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
    const Case cases[] = {
        {"empty file", {}, "byte 0: fewer than 8 bytes left for a record header"},
        {"truncated", Bytes(kExample.begin(), kExample.begin() + 20),
         "byte 4: declared total runs past the end of the input or of the enclosing record"},
        {"truncated large", Bytes(big.begin(), big.end() - 1),
         "byte 4: declared total runs past the end of the input or of the enclosing record"},
        {"wrong magic", from_hex("40302010 00000008"), "byte 0: wrong magic (a record starts 10 20 30 40)"},
        {"bad type code", from_hex("10203040 0000000B 01 0C 05"), "byte 9: unknown type code"},
        {"bad width code", from_hex("10203040 0000000B 02 65 00"),
         "byte 9: unknown length-width code in a str or buffer item"},
        {"repeated key", from_hex("10203040 0000000E 01 01 05 01 01 06"), "byte 11: key repeated in one record"},
        {"too deep", fixtures::nested(65), "byte 640: nested records deeper than 64 levels"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = write("bad.bin", c.bytes);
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
    std::string in = write("ex.bin", kExample);
    const Case cases[] = {
        {"", ""}, // the usage text
        {"frob", "xdata: unknown verb 'frob' (dump, json, pack, check; see xdata --help)\n"},
        {"dump -x " + in, "xdata dump: unknown option '-x' (see xdata dump --help)\n"},
        {"json --pretty " + in, "xdata json: unknown option '--pretty' (see xdata json --help)\n"},
        {"check -o out " + in, "xdata check: unknown option '-o' (see xdata check --help)\n"},
        {"pack -o", "xdata pack: option -o needs a file name\n"},
        {"dump " + in + " " + in, "xdata dump: one input at most (see xdata dump --help)\n"},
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
            EXPECT_EQ(r.out.rfind(std::string("usage: xdata ") + verb, 0), 0u);
            EXPECT_EQ(r.err, "");
        }
    }
    Result r = run("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: xdata <verb>", 0), 0u);
}

TEST_F(Tool, files_that_cannot_be_read_or_written_give_status_1) {
    Result r = run("check '" + path("missing.bin") + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "xdata check: " + path("missing.bin") + ": No such file or directory\n");
    Result d = run("dump '" + dir_ + "'"); // a directory
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, "xdata dump: " + dir_ + ": Is a directory\n");
    std::string json = write("ok.json", std::string("{}"));
    Result p = run("pack -o '" + path("no/such/dir.bin") + "' " + json);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "xdata pack: " + path("no/such/dir.bin") + ": No such file or directory\n");
}

TEST_F(Tool, large_record_is_read_whole_from_a_file_and_a_pipe) {
    xdata *r = base_xdata_create();
    Bytes data(6u << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
    ASSERT_EQ(base_xdata_insert_buffer(r, 1, static_cast<int>(data.size()), data.data()), BASE_OK);
    Bytes bytes = fixtures::serialize(r);
    _base_xdata_destroy(&r);
    std::string in = write("big.bin", bytes);
    Result c = run("check " + in);
    EXPECT_EQ(c.out, in + ": valid record of " + std::to_string(bytes.size()) + " bytes, 1 item\n");
    Result piped = run("check", in);
    EXPECT_EQ(piped.status, 0);
    Result j = run("json " + in);
    ASSERT_EQ(j.status, 0);
    Result p = run("pack -o '" + path("big2.bin") + "' -", write("big.json", j.out));
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(read("big2.bin"), bytes);
}
