// The xdata program on records back to back (--seq): JSON Lines out and
// back in byte for byte, one line per input for check, the first fault
// named by record and byte, output as each record arrives on a pipe, and
// memory that does not grow with the stream.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <regex>

#include "format.h"
#include "tool.h"
#include "mokadu/xdata.h"

using fixtures::Bytes;
using fixtures::hex;

namespace {

const Bytes kExample = hex("10203040 00000025 010105 0215036869 0003 03FFFFFFFE 0707 10203040 0000000C 01021234");

// Records whose extent is all their bytes (so that back to back they frame
// into themselves): the library's, and the unusual ones only a hand writes.
std::vector<Bytes> stream_records() {
    std::vector<Bytes> out = {kExample, fixtures::rich(), fixtures::nested(64), hex("10203040 00000008")};
    for (auto &u : fixtures::unusual()) {
        size_t n = 0;
        if (base_xdata_frame(u.second.data(), u.second.size(), &n, nullptr) == BASE_OK && n == u.second.size())
            out.push_back(u.second);
    }
    return out;
}

Bytes joined(const std::vector<Bytes> &parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string json_line(const Bytes &record) { return xdata_tool::to_json(record.data(), record.size()).dump() + "\n"; }

// A record holding one buffer of n bytes.
Bytes buffer_record(int n) {
    xdata *r = base_xdata_create();
    const Bytes data(static_cast<size_t>(n), 0x5A);
    base_xdata_insert_buffer(r, 1, n, data.data());
    Bytes out = fixtures::bytes_of(r);
    _base_xdata_destroy(&r);
    return out;
}

// The tool started with its standard input on a pipe, and its standard
// output on a pipe (out_file empty) or in a file; errors in err_file.
struct Child {
    pid_t pid = -1;
    int in = -1;  // the tool's standard input
    int out = -1; // its standard output, when on a pipe
};

Child start(const std::vector<std::string> &args, const std::string &out_file, const std::string &err_file,
            const std::string &env = "") {
    signal(SIGPIPE, SIG_IGN); // a tool that ended early must not end the test
    int to[2], from[2] = {-1, -1};
    if (pipe(to) != 0 || (out_file.empty() && pipe(from) != 0)) return {};
    std::vector<std::string> words = {XDATA_TOOL};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(to[0], STDIN_FILENO);
        int out = out_file.empty() ? from[1] : open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        if (!env.empty()) putenv(const_cast<char *>(env.c_str()));
        for (int fd : {to[0], to[1], from[0], from[1], out, err})
            if (fd > STDERR_FILENO) close(fd);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(to[0]);
    c.in = to[1];
    if (out_file.empty()) {
        close(from[1]);
        c.out = from[0];
    }
    return c;
}

bool send(int fd, const Bytes &bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// What arrives on fd up to a newline, waiting at most ms for each byte.
std::string line_from(int fd, int ms) {
    std::string line;
    for (char c = 0; c != '\n';) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0 || ::read(fd, &c, 1) != 1) break;
        line += c;
    }
    return line;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at + 1));
    return out;
}

} // namespace

TEST_F(Tool, seq_json_lines_pack_back_into_the_same_bytes) {
    const std::vector<Bytes> records = stream_records();
    const Bytes stream = joined(records);
    const std::string in = write("in.bin", stream);
    Result j = run("json --seq " + in);
    ASSERT_EQ(j.status, 0) << j.err;
    std::string expected;
    for (const Bytes &r : records) expected += json_line(r);
    EXPECT_EQ(j.out, expected);
    EXPECT_EQ(run("json --seq -", in).out, expected);

    // Back, through a file and through standard input and output; blank
    // lines are skipped and the last line needs no newline.
    std::string spaced = "\n";
    for (const std::string &line : lines_of(j.out)) spaced += line + " \t\r\n";
    spaced.pop_back();
    const std::string jsonl = write("in.jsonl", spaced);
    Result p = run("pack --seq -o '" + path("back.bin") + "' " + jsonl);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(read("back.bin"), stream);
    Result ps = run("pack --seq", jsonl);
    EXPECT_EQ(Bytes(ps.out.begin(), ps.out.end()), stream);

    // dump gives each record's own dump in turn (buffers' addresses aside).
    const std::regex address("\\[[0-9a-f]+\\]");
    std::string dumps;
    for (const Bytes &r : records) dumps += run("dump " + write("one.bin", r)).out;
    Result d = run("dump --seq " + in);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(std::regex_replace(d.out, address, "[]"), std::regex_replace(dumps, address, "[]"));
}

TEST_F(Tool, seq_check_counts_the_records_or_names_the_first_fault_by_record_and_byte) {
    const Bytes two = joined({kExample, kExample}); // 74 bytes
    struct Case {
        const char *name;
        Bytes bytes;
        int good;          // records before the end or the fault
        std::string line;  // after "FILE: "
    };
    const Case cases[] = {
        {"no bytes", {}, 0, "0 records, 0 bytes"},
        {"one record", kExample, 1, "1 record, 37 bytes"},
        {"many", joined(stream_records()), int(stream_records().size()),
         std::to_string(stream_records().size()) + " records, " + std::to_string(joined(stream_records()).size()) +
             " bytes"},
        {"bad type code in the third", joined({two, hex("10203040 0000000B 01 0C 05"), kExample}), 2,
         "record 3 at byte 83: unknown type code"},
        {"wrong magic in the third", joined({two, hex("40302010 00000008")}), 2,
         "record 3 at byte 74: wrong magic (a record starts 10 20 30 40)"},
        {"ends inside a header", joined({two, hex("102030")}), 2,
         "record 3 at byte 74: fewer than 8 bytes left for a record header"},
        {"ends inside a record", joined({two, Bytes(kExample.begin(), kExample.begin() + 20)}), 2,
         "record 3 at byte 78: declared total runs past the end of the input or of the enclosing record"},
        {"declared total above the largest", joined({two, hex("10203040 7FFFFF80")}), 2,
         "record 3 at byte 78: declared total larger than a record may be"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = write("in.bin", c.bytes);
        const bool valid = c.line.find("record ") != 0;
        for (const std::string &name : {in, std::string("<stdin>")}) {
            Result r = name == in ? run("check --seq " + in) : run("check --seq -", in);
            EXPECT_EQ(r.status, valid ? 0 : 1);
            EXPECT_EQ(r.out, valid ? name + ": " + c.line + "\n" : "");
            EXPECT_EQ(r.err, valid ? "" : "xdata check: " + name + ": " + c.line + "\n");
        }
        // json and dump hand out every record before the fault.
        Result j = run("json --seq " + in);
        EXPECT_EQ(j.status, valid ? 0 : 1);
        EXPECT_EQ(lines_of(j.out).size(), size_t(c.good));
        EXPECT_EQ(j.err, valid ? "" : "xdata json: " + in + ": " + c.line + "\n");
    }
    // Several inputs, one line each in order, whichever stream it goes to.
    const std::string good = write("good.bin", two), bad = write("bad.bin", joined({kExample, hex("1020")}));
    Result all = shell(std::string("'") + XDATA_TOOL + "' check --seq " + good + " " + bad + " " + good + " 2>&1");
    EXPECT_EQ(all.status, 1);
    EXPECT_EQ(all.out, good + ": 2 records, 74 bytes\nxdata check: " + bad +
                           ": record 2 at byte 37: fewer than 8 bytes left for a record header\n" + good +
                           ": 2 records, 74 bytes\n");
}

TEST_F(Tool, seq_pack_refuses_a_bad_line_by_number_and_pointer_and_leaves_the_output_as_it_was) {
    const std::string good = json_line(kExample);
    struct Case {
        const char *name;
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"value out of range", good + "\n" + good + "{\"1\": {\"int8\": 500}}\n" + good, "line 4: /1/int8: 500 out of range 0..255"},
        {"not JSON", good + "{\"1\": \n",
         "line 2: parse error at line 1, column 7: syntax error while parsing value - unexpected end of input; "
         "expected '[', '{', or a literal"},
        {"bytes after a record", "{\"#trailing\": \"AAAA\"}\n",
         "line 1: /#trailing: no bytes may follow a record in a stream of records"},
        {"not an object in the last line, with no newline", good + "\"text\"",
         "line 2: a record must be a JSON object of keys"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = write("in.jsonl", c.text);
        const std::string out = write("out.bin", std::string("kept"));
        Result r = run("pack --seq -o '" + out + "' " + in);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "xdata pack: " + in + ": " + c.message + "\n");
        EXPECT_EQ(read("out.bin"), Bytes({'k', 'e', 'p', 't'}));
        Result s = run("pack --seq", in);
        EXPECT_EQ(s.status, 1);
        EXPECT_EQ(s.err, "xdata pack: <stdin>: " + c.message + "\n");
    }
}

// A producer writes one record, the tool's line for it must come before
// the next is written; half a record prints nothing.
TEST_F(Tool, seq_on_a_pipe_prints_each_record_as_it_comes) {
    const Bytes second = fixtures::rich();
    for (const char *verb : {"json", "check"}) {
        SCOPED_TRACE(verb);
        Child c = start({verb, "--seq", "-"}, std::string(verb) == "json" ? "" : path("out"), path("err"));
        ASSERT_GT(c.pid, 0);
        if (c.out >= 0) {
            ASSERT_TRUE(send(c.in, kExample));
            EXPECT_EQ(line_from(c.out, 20000), json_line(kExample));
            ASSERT_TRUE(send(c.in, Bytes(second.begin(), second.begin() + 100)));
            EXPECT_EQ(line_from(c.out, 200), "");
            ASSERT_TRUE(send(c.in, Bytes(second.begin() + 100, second.end())));
            EXPECT_EQ(line_from(c.out, 20000), json_line(second));
        } else {
            ASSERT_TRUE(send(c.in, kExample));
            ASSERT_TRUE(send(c.in, second));
        }
        close(c.in);
        int status = 0;
        ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (c.out >= 0) {
            EXPECT_EQ(line_from(c.out, 1000), ""); // nothing more
            close(c.out);
        } else {
            Bytes out = read("out");
            EXPECT_EQ(std::string(out.begin(), out.end()),
                      "<stdin>: 2 records, " + std::to_string(kExample.size() + second.size()) + " bytes\n");
        }
    }
}

namespace {

// The peak resident set of a running process in KiB (VmHWM), or -1.
long peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Whether the process is asleep with nothing left in its input pipe: it
// has handled every byte written so far.
bool idle(pid_t pid, int input) {
    int unread = 0;
    if (ioctl(input, FIONREAD, &unread) != 0 || unread != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    return paren != std::string::npos && text.compare(paren, 4, ") S ") == 0;
}

} // namespace

// Two gibibytes of records through a pipe, with an 8 MiB record at either
// end: the tool's peak resident set stays far below the stream. It is read
// from the running tool once it has handled every byte (a child's figure
// from wait4 would include the test's own pages from before exec).
TEST_F(Tool, large_record_stream_of_two_gibibytes_is_checked_in_bounded_memory) {
    const Bytes big = buffer_record(8 << 20);
    const Bytes small = buffer_record(65536);
    Bytes block;
    while (block.size() + small.size() <= (size_t{16} << 20)) block.insert(block.end(), small.begin(), small.end());
    const size_t per_block = block.size() / small.size();
    const size_t blocks = ((size_t{2} << 30) + block.size() - 1) / block.size();

    // The sanitizers' allocator keeps freed blocks back for a while; without
    // that quarantine the figure is the tool's own.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string env = std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":quarantine_size_mb=0";
    Child c = start({"check", "--seq", "-"}, path("out"), path("err"), env);
    ASSERT_GT(c.pid, 0);
    fcntl(c.in, F_SETPIPE_SZ, 1 << 20);
    bool sent = send(c.in, big);
    for (size_t i = 0; sent && i < blocks; ++i) sent = send(c.in, block);
    sent = sent && send(c.in, big);
    for (int waited = 0; sent && !idle(c.pid, c.in) && waited < 120000; waited += 5) usleep(5000);
    const long peak = peak_kib(c.pid);
    close(c.in);
    int status = 0;
    ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Bytes out = read("out");
    const size_t records = blocks * per_block + 2;
    const size_t bytes = blocks * block.size() + 2 * big.size();
    EXPECT_EQ(std::string(out.begin(), out.end()),
              "<stdin>: " + std::to_string(records) + " records, " + std::to_string(bytes) + " bytes\n");
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 64 * 1024) << "peak resident set in KiB";
}

// Endless input ends promptly: bytes that are no record at their first
// byte, and a JSON line that never ends, at the 64 MiB a line may hold.
TEST_F(Tool, large_json_line_and_endless_input_end_promptly_with_seq) {
    Result check = run("check --seq /dev/zero");
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, "xdata check: /dev/zero: record 1 at byte 0: wrong magic (a record starts 10 20 30 40)\n");
    const std::string good = json_line(kExample);
    Result pack = shell("{ printf '%s\\n\\n' '" + good.substr(0, good.size() - 1) + "'; cat /dev/zero; } | '" +
                        XDATA_TOOL + "' pack --seq -o '" + path("never.bin") + "'");
    EXPECT_EQ(pack.status, 1);
    EXPECT_EQ(pack.err, "xdata pack: <stdin>: line 3: more than 67108864 bytes of JSON, more than pack reads\n");
    EXPECT_EQ(access(path("never.bin").c_str(), F_OK), -1);
}
