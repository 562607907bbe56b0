// The xdata program with the C library's malloc refusing one call, or every
// call from one on (the preloaded interposer of tests/support), over every
// call a run makes: each run either does its job unchanged or reports the
// memory failure in one line with status 1. Plain builds only.
#include "tool.h"

#include <cstdio>
#include <regex>

#ifndef XDATA_FAILMALLOC
#define XDATA_FAILMALLOC "" // sanitizer builds, whose runtimes own malloc
#endif

namespace {

bool ends_with(const std::string &s, const std::string &end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The dump shows a buffer's address, which differs from run to run.
std::string without_addresses(const std::string &out) {
    return std::regex_replace(out, std::regex(R"(\(\[[0-9a-f]+\])"), "([address]");
}

class ToolSweep : public Tool {
  protected:
    void SetUp() override {
        if (std::string(XDATA_FAILMALLOC).empty())
            GTEST_SKIP() << "the allocation interposer is built in plain builds only";
        Tool::SetUp();
    }

    struct Run {
        std::string verb;
        std::vector<std::string> args; // the file operands are paths of the scratch directory
        std::string input;              // standard input, or "" for none
        bool terminal = false;          // standard output on a pseudo-terminal
        bool seq = false;               // --seq: the records before a failure have had their output
    };

    using Env = std::vector<std::pair<std::string, std::string>>;

    Result start(const Run &r, const Env &env) const {
        std::vector<std::string> words = {r.verb};
        words.insert(words.end(), r.args.begin(), r.args.end());
        std::vector<std::string> vars;
        std::string assignments, line;
        for (auto &e : env) {
            vars.push_back(e.first + "=" + e.second);
            assignments += e.first + "='" + e.second + "' ";
        }
        if (r.terminal) return run_on_terminal(words, vars);
        for (auto &w : words) line += "'" + w + "' ";
        return run(line, r.input, assignments);
    }

    // Runs r once to count its allocation calls, then once with each of them
    // refused alone, and once with every call from each of them on refused
    // (memory running out for good). Returns how many runs reported a memory
    // failure, -1 when r needs a terminal and none is to be had.
    long sweep(const Run &r) const {
        const std::pair<std::string, std::string> preload = {"LD_PRELOAD", XDATA_FAILMALLOC};
        std::string report = path("calls");
        std::remove(report.c_str()); // the interposer appends its report
        Result clean = start(r, {preload, {"MOKADU_FAILMALLOC_REPORT", report}});
        if (clean.status == kNoTerminal) {
            std::printf("[ sweep    ] xdata %s on a terminal: no pseudo-terminal here, left out\n", r.verb.c_str());
            return -1;
        }
        EXPECT_EQ(clean.status, 0) << clean.err;
        long calls = 0;
        if (FILE *f = std::fopen(report.c_str(), "r")) {
            EXPECT_EQ(std::fscanf(f, "calls=%ld", &calls), 1);
            std::fclose(f);
        }
        EXPECT_GT(calls, 10);
        const std::string prefix = "xdata " + r.verb + ": ";
        long reported[2] = {0, 0};
        long startup = 0; // runs that ended while the allocator started, before any input
        for (int persist = 0; persist <= 1; ++persist) {
            for (long n = 1; n <= calls; ++n) {
                SCOPED_TRACE(r.verb + (persist ? " with allocation calls from " : " with allocation call ") +
                             std::to_string(n) + " of " + std::to_string(calls) + " refused");
                Result got = start(r, {preload,
                                       {"MOKADU_FAILMALLOC_FAIL", std::to_string(n)},
                                       {"MOKADU_FAILMALLOC_PERSIST", std::to_string(persist)}});
                if (got.status == 0) {
                    EXPECT_EQ(without_addresses(got.out), without_addresses(clean.out));
                    EXPECT_EQ(got.err, "");
                    continue;
                }
                ++reported[persist];
                EXPECT_EQ(got.status, 1);
                if (r.seq)
                    EXPECT_EQ(without_addresses(clean.out).rfind(without_addresses(got.out), 0), 0u) << got.out;
                else
                    EXPECT_EQ(got.out, "");
                // One line: "xdata VERB: [NAME: ]out of memory", or the C
                // library's own words when it was fopen that could not allocate.
                bool one_line = got.err.find('\n') == got.err.size() - 1;
                bool says_memory =
                    ends_with(got.err, ": out of memory\n") || ends_with(got.err, ": Cannot allocate memory\n");
                EXPECT_TRUE(one_line && says_memory && got.err.rfind(prefix, 0) == 0) << got.err;
                if (got.err == prefix + "out of memory\n") ++startup;
            }
        }
        // Among them the allocator's own start-up failure, which would end
        // the process with "base_malloc overflow" and status -3.
        EXPECT_GT(startup, 0);
        std::printf("[ sweep    ] xdata %s%s: %ld allocation calls; refused one at a time, %ld runs reported out of "
                    "memory; refused from each on, %ld; %ld of all these during start-up\n",
                    r.verb.c_str(), r.terminal ? " (on a terminal)" : "", calls, reported[0], reported[1], startup);
        return reported[0] + reported[1];
    }
};

// Every kind, a nested record, a string that is not UTF-8 and bytes after
// the record: each part of the JSON form and of the dump is exercised.
fixtures::Bytes sample() {
    fixtures::Bytes b = fixtures::hex(
        "10203040 00000036 010105 0215036869 0003 03FFFFFFFE 04 04 6553F100 05 15 02 FF00 06 16 03 DEADBE"
        "0707 10203040 0000000C 01021234");
    b.push_back(0x42);
    return b;
}

} // namespace

TEST_F(ToolSweep, every_verb_reports_a_refused_allocation_as_a_memory_failure) {
    std::string in = write("in.bin", sample());
    ASSERT_EQ(run("check " + in).status, 0) << run("check " + in).err;
    std::string json = write("in.json", run("json " + in).out);
    const Run runs[] = {
        {"dump", {in}, "", false},
        {"dump", {in}, "", true},
        {"json", {}, in, false},
        {"check", {in}, "", false},
        {"pack", {}, json, false},
        {"pack", {"-o", path("out.bin"), json}, "", false},
    };
    for (const Run &r : runs) EXPECT_NE(sweep(r), 0);
}

// Records back to back: a memory failure ends the input in one line after
// the output of the records before it, whichever verb.
TEST_F(ToolSweep, every_verb_with_seq_reports_a_refused_allocation_as_a_memory_failure) {
    fixtures::Bytes stream = sample();
    stream.pop_back(); // no bytes after the record: the next one starts there
    const fixtures::Bytes more = fixtures::rich();
    stream.insert(stream.end(), more.begin(), more.end());
    stream.insert(stream.end(), stream.begin(), stream.begin() + 0x36);
    std::string in = write("in.bin", stream);
    ASSERT_EQ(run("check --seq " + in).out, in + ": 3 records, " + std::to_string(stream.size()) + " bytes\n");
    std::string jsonl = write("in.jsonl", run("json --seq " + in).out);
    const Run runs[] = {
        {"dump", {"--seq", in}, "", false, true},
        {"json", {"--seq"}, in, false, true},
        {"check", {"--seq", in}, "", false, true},
        {"pack", {"--seq"}, jsonl, false, true},
        {"pack", {"--seq", "-o", path("out.bin"), jsonl}, "", false, true},
    };
    for (const Run &r : runs) EXPECT_NE(sweep(r), 0);
}
