// xdata: see, check and make serialized records from the command line.
// Exit status: 0 done, 1 invalid data, a file that cannot be read or
// written, or too little memory, 2 wrong usage. Serialized input is only ever
// read through base_xdata_recover_len; the tool's own walk (format.h) only
// explains why it refused and converts what it accepted.
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <typeinfo>
#include <vector>

#include "format.h"
#include "mokadu/base.h"
#include "mokadu/memory.h"
#include "mokadu/xdata.h"

namespace {

using namespace xdata_tool;

// Bytes after a record's end that are still read (json keeps them, check
// counts them); input going on past them is refused.
constexpr size_t kMaxTrailing = size_t{1} << 20;
// Longest JSON text pack reads.
constexpr size_t kMaxJson = size_t{64} << 20;
// The JSON form of a record nests at most two levels per record level plus
// one for a string's {"base64": ...}; one record level more is let through so
// that pack names the place where a record nests too deep. An object holds at
// most 256 keys, "#total" and "#trailing". JSON beyond these bounds cannot
// be a record, and is refused before it is built in memory.
constexpr size_t kMaxJsonDepth = 2 * (XDATA_MAX_DEPTH + 1) + 1;
constexpr size_t kMaxJsonMembers = 258;

const char kUsage[] =
    "usage: xdata <verb> [options] [FILE|-]\n"
    "Reads FILE, or standard input when FILE is - or absent.\n"
    "verbs:\n"
    "  dump   print the text dump of a serialized record\n"
    "  json   print a serialized record as JSON\n"
    "  pack   turn JSON into a serialized record (-o OUT)\n"
    "  check  validate serialized records (one or more FILEs)\n"
    "--seq reads records back to back (JSON Lines for pack), each as it comes.\n"
    "'xdata <verb> --help' describes each verb; 'xdata --version' prints the\n"
    "version of the library the tool has loaded. Exit status: 0 done,\n"
    "1 invalid data, an unreadable/unwritable file or too little memory,\n"
    "2 wrong usage.\n";

// What a verb reads: a serialized record or JSON text.
enum class Form { bytes, json };

struct Input {
    const char *name; // for messages: the path, or "<stdin>"
    std::vector<uint8_t> data;
    bool overlong; // more was offered than the tool reads
};

struct Verb {
    const char *name;
    const char *help;
    Form form;
    int (*run)(const Input &input, const char *out);
    // With --seq: the input as records back to back (JSON Lines for pack).
    int (*run_seq)(const char *path, const char *name, const char *out);
};

const char *verb_name = "";
const char *input_name = nullptr; // the input being read, for a last-resort report

// Standard output is flushed before a line goes to standard error, and after
// each input (run_input), so that a file's line keeps its place among the
// others when both streams go to one file.
int fail(int status, const std::string &what) {
    std::fflush(stdout);
    std::fprintf(stderr, "xdata %s: %s\n", verb_name, what.c_str());
    return status;
}

// Needs no memory of its own, so that it still works when none is left.
int out_of_memory(const char *name) {
    std::fflush(stdout);
    if (name != nullptr)
        std::fprintf(stderr, "xdata %s: %s: out of memory\n", verb_name, name);
    else
        std::fprintf(stderr, "xdata %s: out of memory\n", verb_name);
    return 1;
}

uint32_t be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// ---- input ----

// Reads fd until `want` bytes are in `out` or input ends. The buffer grows
// as bytes arrive (from `hint`, the expected size, when known), never ahead
// of them, so that a large declared total alone allocates nothing.
bool read_upto(int fd, size_t want, size_t hint, std::vector<uint8_t> *out) {
    size_t used = out->size();
    while (used < want) {
        if (used == out->size()) {
            size_t room = std::min(want, std::max({hint + 1, used * 2, used + (size_t{1} << 16)}));
            out->reserve(room); // exactly room, where resize alone may double
            out->resize(room);
        }
        ssize_t n = read(fd, out->data() + used, out->size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out->resize(used);
            return false;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    out->resize(used);
    return true;
}

// How much serialized input is read once its first 8 bytes are in: the
// record's extent and kMaxTrailing, or 0 (nothing more) when the header
// cannot start a record that the library reads.
size_t bytes_limit(const std::vector<uint8_t> &b) {
    if (b.size() < XDATA_HEADER_SIZE || be32(b.data()) != XDATA_MAGIC) return 0;
    auto declared = static_cast<int32_t>(be32(b.data() + 4));
    if (declared > XDATA_MAX_TOTAL) return 0;
    return static_cast<size_t>(std::max(declared, XDATA_HEADER_SIZE)) + kMaxTrailing;
}

// Reads one input: serialized bytes as far as bytes_limit allows, JSON up to
// kMaxJson. Input going on past the limit is cut there and marked overlong.
bool read_input(const char *path, Form form, Input *in, std::string *error) {
    bool stdin_ = std::strcmp(path, "-") == 0;
    int fd = stdin_ ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    size_t size = 0; // of a regular file
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) size = static_cast<size_t>(st.st_size);
    bool ok = true;
    size_t limit = kMaxJson;
    if (form == Form::bytes) {
        ok = read_upto(fd, XDATA_HEADER_SIZE, 0, &in->data);
        limit = bytes_limit(in->data);
    }
    if (ok && limit > 0) {
        if (size > limit) {
            in->overlong = true; // no need to read what would be refused
        } else {
            ok = read_upto(fd, limit + 1, size, &in->data);
            in->overlong = in->data.size() > limit;
            if (in->overlong) in->data.resize(limit);
        }
    }
    if (!ok) {
        int why = errno;
        *error = std::string(in->name) + ": " + std::strerror(why);
    }
    if (!stdin_) close(fd);
    return ok;
}

// Why the tool will not read this input as a record beyond what scan says,
// or empty.
std::string bytes_refusal(const Input &in) {
    const std::vector<uint8_t> &b = in.data;
    if (b.size() < XDATA_HEADER_SIZE || be32(b.data()) != XDATA_MAGIC) return "";
    auto declared = static_cast<int32_t>(be32(b.data() + 4));
    if (declared > XDATA_MAX_TOTAL)
        return "byte 4: declared total " + std::to_string(declared) + " exceeds the largest a record may have (" +
               std::to_string(XDATA_MAX_TOTAL) + ")";
    if (in.overlong)
        return "byte " + std::to_string(std::max(declared, XDATA_HEADER_SIZE)) + ": more than " +
               std::to_string(kMaxTrailing) + " bytes after the record's end, more than the tool reads";
    return "";
}

// ---- output ----

bool write_all(FILE *stream, const void *bytes, size_t length) {
    return std::fwrite(bytes, 1, length, stream) == length && std::fflush(stream) == 0;
}

bool write_fd(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The dump's way to a terminal: control bytes other than tab and newline are
// shown as \xHH, so that a string in an untrusted record cannot move the
// cursor, set the title or send the terminal other commands. Controls are
// C0, DEL and C1: U+0080..U+009F encoded in UTF-8 (both bytes escaped), and
// a byte 0x80..0x9F outside a UTF-8 sequence. Every other byte passes, so
// UTF-8 text reads as it is.
struct TerminalFilter {
    int fd;
    int expect = 0;      // continuation bytes still due in a UTF-8 sequence
    bool held_c2 = false; // a 0xC2 lead byte, held to see whether a C1 control follows

    static ssize_t write_cb(void *cookie, const char *buf, size_t size) {
        auto *f = static_cast<TerminalFilter *>(cookie);
        return f->pass(reinterpret_cast<const uint8_t *>(buf), size) ? static_cast<ssize_t>(size) : -1;
    }
    static int close_cb(void *cookie) {
        auto *f = static_cast<TerminalFilter *>(cookie);
        const char c2 = '\xc2';
        return !f->held_c2 || write_fd(f->fd, &c2, 1) ? 0 : -1;
    }

    bool pass(const uint8_t *p, size_t n) {
        char out[4096];
        size_t used = 0;
        auto put = [&](uint8_t c) { out[used++] = static_cast<char>(c); };
        auto escape = [&](uint8_t c) { used += static_cast<size_t>(std::snprintf(out + used, 5, "\\x%02x", c)); };
        for (size_t i = 0; i < n; ++i) {
            if (used > sizeof out - 16) {
                if (!write_fd(fd, out, used)) return false;
                used = 0;
            }
            uint8_t b = p[i];
            if (held_c2) {
                held_c2 = false;
                if (b >= 0x80 && b <= 0x9F) {
                    escape(0xC2);
                    escape(b);
                    continue;
                }
                put(0xC2);
                if (b >= 0xA0 && b <= 0xBF) {
                    put(b);
                    continue;
                }
            } else if (expect > 0) {
                if (b >= 0x80 && b <= 0xBF) {
                    put(b);
                    --expect;
                    continue;
                }
                expect = 0; // a broken sequence: b starts afresh
            }
            if (b == '\t' || b == '\n') put(b);
            else if (b < 0x20 || b == 0x7F) escape(b);
            else if (b < 0x80) put(b);
            else if (b == 0xC2) held_c2 = true;
            else if (b >= 0xC3 && b <= 0xF4) {
                put(b);
                expect = b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
            } else if (b <= 0x9F) escape(b); // a C1 control outside UTF-8
            else put(b);
        }
        return write_fd(fd, out, used);
    }
};

// ---- verbs ----

// The record the library reads from input, or null after saying why not.
xdata *recover(const Input &in) {
    std::string refusal = bytes_refusal(in);
    if (!refusal.empty()) {
        fail(1, std::string(in.name) + ": " + refusal);
        return nullptr;
    }
    xdata *record = base_xdata_recover_len(in.data.data(), in.data.size());
    if (record != nullptr) return record;
    std::optional<Problem> p = scan(in.data.data(), in.data.size());
    if (!p) {
        // Well-formed bytes that the reader still could not take: it ran
        // out of memory for an item, a block or a nested record.
        out_of_memory(in.name);
        return nullptr;
    }
    fail(1, std::string(in.name) + ": byte " + std::to_string(p->offset) + ": " + p->what);
    return nullptr;
}

int run_dump(const Input &in, const char *) {
    xdata *record = recover(in);
    if (record == nullptr) return 1;
    bool ok;
    if (isatty(STDOUT_FILENO)) {
        TerminalFilter filter{STDOUT_FILENO};
        FILE *tty = fopencookie(&filter, "w", {nullptr, TerminalFilter::write_cb, nullptr, TerminalFilter::close_cb});
        if (tty == nullptr) {
            _base_xdata_destroy(&record);
            return out_of_memory(in.name);
        }
        base_xdata_fprint(tty, record);
        ok = std::fflush(tty) == 0 && !std::ferror(tty);
        ok = std::fclose(tty) == 0 && ok;
    } else {
        base_xdata_fprint(stdout, record);
        ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
    }
    _base_xdata_destroy(&record);
    return ok ? 0 : fail(1, "cannot write the output");
}

int run_json(const Input &in, const char *) {
    xdata *record = recover(in);
    if (record == nullptr) return 1;
    _base_xdata_destroy(&record);
    std::string text;
    try {
        text = to_json(in.data.data(), in.data.size()).dump(2) + "\n";
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        return fail(1, std::string(in.name) + ": " + e.what());
    }
    return write_all(stdout, text.data(), text.size()) ? 0 : fail(1, "cannot write the output");
}

int run_check(const Input &in, const char *) {
    xdata *record = recover(in);
    if (record == nullptr) return 1;
    _base_xdata_destroy(&record);
    Summary s{};
    if (std::optional<Problem> p = scan(in.data.data(), in.data.size(), &s)) {
        // The library's reader decides; the walk only explains refusals.
        std::printf("%s: valid record (the tool's walk disagrees at byte %zu: %s)\n", in.name, p->offset,
                    p->what.c_str());
        return 0;
    }
    std::string line = std::string(in.name) + ": valid record of " + std::to_string(s.extent) + " bytes, " +
                       std::to_string(s.items) + (s.items == 1 ? " item" : " items");
    if (s.trailing > 0) line += ", " + std::to_string(s.trailing) + " trailing bytes ignored";
    std::printf("%s\n", line.c_str());
    return 0;
}

// A pass over JSON text that builds nothing and stops at the first place
// where it nests deeper or holds more members or elements than any record's
// JSON form (kMaxJsonDepth, kMaxJsonMembers). Syntax errors are left to the
// parser, which reports them.
class ShapeCheck {
  public:
    using string_t = json::string_t;
    std::string problem; // "" when within the bounds

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(json::number_integer_t) { return value(); }
    bool number_unsigned(json::number_unsigned_t) { return value(); }
    bool number_float(json::number_float_t, const string_t &) { return value(); }
    bool string(string_t &) { return value(); }
    bool binary(json::binary_t &) { return value(); }
    bool start_object(size_t) { return open(true); }
    bool start_array(size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t &name) {
        Frame &f = frames_.back();
        if (++f.count > kMaxJsonMembers)
            return refuse(path(frames_.size() - 1), "more than " + std::to_string(kMaxJsonMembers) +
                          " members, more than any record's JSON form holds");
        f.token = pointer_token(name);
        return true;
    }
    bool parse_error(size_t, const std::string &, const json::exception &) { return false; }

  private:
    struct Frame {
        bool object;
        size_t count;
        std::string token; // of the member or element being read
    };

    // Path of the container at depth `n` (the first n frames' tokens).
    std::string path(size_t n) const {
        std::string p;
        for (size_t i = 0; i < n; ++i) p += "/" + frames_[i].token;
        return p;
    }
    bool refuse(const std::string &place, const std::string &what) {
        problem = place.empty() ? what : place + ": " + what;
        return false;
    }
    bool value() {
        if (frames_.empty() || frames_.back().object) return true;
        Frame &f = frames_.back();
        if (f.count >= kMaxJsonMembers)
            return refuse(path(frames_.size() - 1), "more than " + std::to_string(kMaxJsonMembers) +
                          " elements, more than any record's JSON form holds");
        f.token = std::to_string(f.count++);
        return true;
    }
    bool open(bool object) {
        if (!value()) return false;
        if (frames_.size() >= kMaxJsonDepth)
            return refuse(path(frames_.size()), "nested deeper than " + std::to_string(kMaxJsonDepth) +
                          " levels, deeper than any record's JSON form");
        frames_.push_back({object, 0, ""});
        return true;
    }
    bool close() {
        frames_.pop_back();
        return true;
    }

    std::vector<Frame> frames_;
};

// Turns one JSON text into the bytes of a record that reads back; 0, or
// the exit status after saying why not, naming `where` (the input, and in a
// stream the line). A stream's record has no "#trailing": bytes after it
// would be taken for the next record.
int pack_text(const std::string &where, const char *text, size_t length, bool in_stream,
              std::vector<uint8_t> *bytes) {
    try {
        ShapeCheck shape;
        json::sax_parse(text, text + length, &shape);
        if (!shape.problem.empty()) return fail(1, where + ": " + shape.problem);
        json doc = parse_json(text, length);
        if (in_stream && doc.is_object() && doc.contains("#trailing"))
            return fail(1, where + ": /#trailing: no bytes may follow a record in a stream of records");
        *bytes = from_json(doc);
    } catch (const JsonError &e) {
        return fail(1, where + ": " + (e.path.empty() ? "" : e.path + ": ") + e.what());
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        return fail(1, where + ": " + e.what());
    }
    // What pack writes must read back.
    xdata *check = base_xdata_recover_len(bytes->data(), bytes->size());
    if (check == nullptr) {
        std::optional<Problem> p = scan(bytes->data(), bytes->size());
        if (!p) return out_of_memory(where.c_str());
        return fail(1, where + ": the bytes made would not read back: byte " + std::to_string(p->offset) + ": " +
                           p->what);
    }
    _base_xdata_destroy(&check);
    return 0;
}

int run_pack(const Input &in, const char *out) {
    if (in.overlong)
        return fail(1, std::string(in.name) + ": more than " + std::to_string(kMaxJson) +
                           " bytes of JSON, more than pack reads");
    std::vector<uint8_t> bytes;
    if (int status = pack_text(in.name, reinterpret_cast<const char *>(in.data.data()), in.data.size(), false, &bytes))
        return status;
    if (out == nullptr || std::strcmp(out, "-") == 0)
        return write_all(stdout, bytes.data(), bytes.size()) ? 0 : fail(1, "cannot write standard output");
    FILE *file = std::fopen(out, "wb");
    if (file == nullptr) return fail(1, std::string(out) + ": " + std::strerror(errno));
    bool ok = write_all(file, bytes.data(), bytes.size());
    ok = (std::fclose(file) == 0) && ok;
    return ok ? 0 : fail(1, std::string(out) + ": cannot write: " + std::strerror(errno));
}

// ---- records back to back (--seq) ----

// Bytes read at a time. The tool holds the largest record, one chunk, and
// one record's output: memory does not grow with the stream's length.
constexpr size_t kSeqChunk = size_t{256} << 10;

// An input's descriptor, closed with it unless it is standard input.
struct InputFd {
    explicit InputFd(const char *path)
        : owned(std::strcmp(path, "-") != 0), fd(owned ? open(path, O_RDONLY | O_CLOEXEC) : STDIN_FILENO) {}
    ~InputFd() {
        if (owned && fd >= 0) close(fd);
    }
    InputFd(const InputFd &) = delete;
    InputFd &operator=(const InputFd &) = delete;
    bool owned;
    int fd;
};

// Reads some bytes; 0 at the end of input, -1 after saying why not.
ssize_t read_some(const InputFd &in, const char *name, void *buffer, size_t size) {
    for (;;) {
        ssize_t n = read(in.fd, buffer, size);
        if (n >= 0) return n;
        if (errno != EINTR) {
            fail(1, std::string(name) + ": " + std::strerror(errno));
            return -1;
        }
    }
}

// What to do with each record: false when its output cannot be written.
using RecordFn = std::function<bool(const uint8_t *bytes, size_t length)>;

// Reads the records of path back to back and hands each to `each` as soon
// as its last byte has been read. 0 with the count of records and bytes, or
// the exit status after saying why not: the first fault as "record K at
// byte N" (K from 1, N from the input's first byte), input ending inside a
// record included.
int each_record(const char *path, const char *name, const RecordFn &each, uint64_t *records, uint64_t *bytes) {
    InputFd in(path);
    if (in.fd < 0) return fail(1, std::string(path) + ": " + std::strerror(errno));
    struct Owned {
        xdata_stream *s = base_xdata_stream_create(0);
        ~Owned() { _base_xdata_stream_destroy(&s); }
    } stream;
    if (stream.s == nullptr) return out_of_memory(name);
    uint64_t count = 0;
    auto report = [&](const xdata_fault &f) {
        return fail(1, std::string(name) + ": record " + std::to_string(count + 1) + " at byte " +
                           std::to_string(f.offset) + ": " + base_xdata_fault_text(f.reason));
    };
    // Hands out every whole record: -1 to go on, or the exit status.
    auto take = [&]() -> int {
        for (;;) {
            xdata_reader r;
            xdata_fault f{0, 0};
            const int rc = base_xdata_stream_next(stream.s, &r, &f);
            if (rc == BASE_ENOTFOUND) return -1;
            if (rc != BASE_OK) return report(f);
            size_t length = 0;
            const auto *p = static_cast<const uint8_t *>(base_xdata_reader_bytes(&r, &length));
            ++count;
            if (!each(p, length)) return fail(1, "cannot write the output");
        }
    };
    // Feeds n bytes, in halves when the stream cannot take them at once (a
    // record of nearly the largest size and the bytes after it).
    std::function<int(const uint8_t *, size_t)> feed = [&](const uint8_t *p, size_t n) -> int {
        if (base_xdata_stream_feed(stream.s, p, n) == BASE_OK) return take();
        if (n == 1) return out_of_memory(name);
        const int status = feed(p, n / 2);
        return status >= 0 ? status : feed(p + n / 2, n - n / 2);
    };
    std::vector<uint8_t> chunk(kSeqChunk);
    for (;;) {
        const ssize_t n = read_some(in, name, chunk.data(), chunk.size());
        if (n < 0) return 1;
        if (n == 0) break;
        const int status = feed(chunk.data(), static_cast<size_t>(n));
        if (status >= 0) return status;
    }
    const void *left = nullptr;
    if (const size_t n = base_xdata_stream_pending(stream.s, &left); n > 0) {
        // The input ended inside a record: the reader names what is missing.
        xdata_reader r;
        xdata_fault f{0, 0};
        base_xdata_reader_open(&r, left, n, &f);
        f.offset += base_xdata_stream_position(stream.s);
        return report(f);
    }
    *records = count;
    *bytes = base_xdata_stream_position(stream.s);
    return 0;
}

int seq_check(const char *path, const char *name, const char *) {
    uint64_t records = 0, bytes = 0;
    auto nothing = [](const uint8_t *, size_t) { return true; };
    if (int status = each_record(path, name, nothing, &records, &bytes)) return status;
    std::printf("%s: %llu %s, %llu bytes\n", name, static_cast<unsigned long long>(records),
                records == 1 ? "record" : "records", static_cast<unsigned long long>(bytes));
    return 0;
}

int seq_json(const char *path, const char *name, const char *) {
    uint64_t records = 0, bytes = 0;
    return each_record(
        path, name,
        [](const uint8_t *p, size_t n) {
            const std::string line = to_json(p, n).dump() + "\n";
            return write_all(stdout, line.data(), line.size());
        },
        &records, &bytes);
}

int seq_dump(const char *path, const char *name, const char *) {
    // On a terminal through the same filter as a single record's dump.
    TerminalFilter filter{STDOUT_FILENO};
    FILE *out = stdout;
    if (isatty(STDOUT_FILENO)) {
        out = fopencookie(&filter, "w", {nullptr, TerminalFilter::write_cb, nullptr, TerminalFilter::close_cb});
        if (out == nullptr) return out_of_memory(name);
    }
    struct Closer {
        FILE *f;
        ~Closer() {
            if (f != stdout) std::fclose(f);
        }
    } closer{out};
    uint64_t records = 0, bytes = 0;
    return each_record(
        path, name,
        [out](const uint8_t *p, size_t n) {
            xdata *record = base_xdata_recover_len(p, n);
            // Bytes the stream accepted that the reader cannot build: it
            // ran out of memory.
            if (record == nullptr) throw std::bad_alloc();
            base_xdata_fprint(out, record);
            _base_xdata_destroy(&record);
            return std::fflush(out) == 0 && !std::ferror(out);
        },
        &records, &bytes);
}

// JSON Lines in, records back to back out; blank lines are skipped. To
// standard output each record goes as soon as its line is read; to a file,
// all or nothing: the records gather in a temporary file that is copied to
// OUT once every line was good, so a bad line leaves OUT as it was.
int seq_pack(const char *path, const char *name, const char *out) {
    InputFd in(path);
    if (in.fd < 0) return fail(1, std::string(path) + ": " + std::strerror(errno));
    const bool to_stdout = out == nullptr || std::strcmp(out, "-") == 0;
    struct Temporary {
        FILE *f = nullptr;
        ~Temporary() {
            if (f != nullptr) std::fclose(f);
        }
    } temporary;
    FILE *sink = stdout;
    if (!to_stdout) {
        temporary.f = std::tmpfile();
        if (temporary.f == nullptr) return fail(1, std::string("cannot make a temporary file: ") + std::strerror(errno));
        sink = temporary.f;
    }
    uint64_t line = 0;
    auto one = [&](const char *p, size_t n) -> int {
        ++line;
        if (std::all_of(p, p + n, [](char c) { return c == ' ' || c == '\t' || c == '\r'; })) return 0;
        std::vector<uint8_t> bytes;
        if (int status = pack_text(std::string(name) + ": line " + std::to_string(line), p, n, true, &bytes))
            return status;
        if (to_stdout ? write_all(sink, bytes.data(), bytes.size())
                      : std::fwrite(bytes.data(), 1, bytes.size(), sink) == bytes.size())
            return 0;
        return fail(1, to_stdout ? "cannot write standard output" : "cannot write a temporary file");
    };
    std::string text; // read and not yet split into lines
    std::vector<char> chunk(kSeqChunk);
    for (;;) {
        const ssize_t n = read_some(in, name, chunk.data(), chunk.size());
        if (n < 0) return 1;
        if (n == 0) break;
        size_t from = text.size(), start = 0;
        text.append(chunk.data(), static_cast<size_t>(n));
        for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = start = nl + 1)
            if (int status = one(text.data() + start, nl - start)) return status;
        text.erase(0, start);
        if (text.size() > kMaxJson)
            return fail(1, std::string(name) + ": line " + std::to_string(line + 1) + ": more than " +
                               std::to_string(kMaxJson) + " bytes of JSON, more than pack reads");
    }
    if (!text.empty())
        if (int status = one(text.data(), text.size())) return status;
    if (to_stdout) return 0;
    FILE *file = std::fopen(out, "wb");
    if (file == nullptr) return fail(1, std::string(out) + ": " + std::strerror(errno));
    bool ok = std::fflush(sink) == 0 && std::fseek(sink, 0, SEEK_SET) == 0;
    for (size_t n; ok && (n = std::fread(chunk.data(), 1, chunk.size(), sink)) > 0;)
        ok = std::fwrite(chunk.data(), 1, n, file) == n;
    ok = ok && !std::ferror(sink);
    ok = (std::fclose(file) == 0) && ok;
    return ok ? 0 : fail(1, std::string(out) + ": cannot write: " + std::strerror(errno));
}

const Verb kVerbs[] = {
    {"dump",
     "usage: xdata dump [--seq] [FILE|-]\n"
     "Prints the text dump of the serialized record in FILE (or standard input).\n"
     "On a terminal, control bytes in strings are shown as \\xHH.\n"
     "--seq: the input is records back to back; each is printed as soon as it\n"
     "has been read.\n",
     Form::bytes, run_dump, seq_dump},
    {"json",
     "usage: xdata json [--seq] [FILE|-]\n"
     "Prints the serialized record in FILE (or standard input) as JSON:\n"
     "an object of keys, each item {\"KIND\": VALUE} with KIND one of int8, int16,\n"
     "int32, time, str, buffer (base64), xdata (a nested object). 'xdata pack'\n"
     "turns it back into the same bytes.\n"
     "--seq: the input is records back to back; prints JSON Lines, one compact\n"
     "record per line, each as soon as its record has been read.\n",
     Form::bytes, run_json, seq_json},
    {"pack",
     "usage: xdata pack [--seq] [-o OUT] [FILE|-]\n"
     "Turns the JSON form (see 'xdata json --help') in FILE (or standard input)\n"
     "into a serialized record, written to OUT (or standard output).\n"
     "Reads at most 64 MiB of JSON.\n"
     "--seq: the input is JSON Lines (blank lines skipped), one record per line,\n"
     "written back to back; a bad line is named with its number and stops the\n"
     "run, leaving OUT untouched (standard output has each record as soon as\n"
     "its line has been read).\n",
     Form::json, run_pack, seq_pack},
    {"check",
     "usage: xdata check [--seq] [FILE|-]...\n"
     "Validates the serialized record in each FILE (or standard input): prints\n"
     "one line for each valid one, says on standard error what is wrong with\n"
     "each other one and at which byte offset; exits 1 if any is invalid.\n"
     "--seq: each input is records back to back: prints 'FILE: N records,\n"
     "B bytes', or names the first fault as 'record K at byte N'.\n",
     Form::bytes, run_check, seq_check},
};

// A std::bad_alloc can still end the process through std::terminate: the JSON
// library's containers allocate while they are destroyed, inside noexcept
// destructors. That too is reported as a memory failure; anything else
// aborts as it would have.
[[noreturn]] void on_terminate() {
    const std::type_info *t = abi::__cxa_current_exception_type();
    if (t != nullptr && (*t == typeid(std::bad_alloc) || *t == typeid(std::bad_array_new_length))) {
        out_of_memory(input_name);
        _exit(1);
    }
    std::abort();
}

// Runs a verb on one input. A memory failure anywhere in it (the tool's,
// the JSON library's, or one the record library reports) ends that input
// with one line and status 1.
int run_input(const Verb &verb, const char *path, const char *out, bool seq) {
    const char *name = std::strcmp(path, "-") == 0 ? "<stdin>" : path;
    input_name = name;
    int status;
    try {
        if (seq) {
            status = verb.run_seq(path, name, out);
        } else {
            Input in{name, {}, false};
            std::string error;
            status = read_input(path, verb.form, &in, &error) ? verb.run(in, out) : fail(1, error);
        }
    } catch (const std::bad_alloc &) {
        status = out_of_memory(name);
    }
    std::fflush(stdout);
    return status;
}

// The allocator starts on first use; when one of its first system
// allocations fails, it prints "base_malloc overflow" and ends the process
// through exit(-3). The tool starts it before reading any input, and turns
// that ending into its own one-line report and status 1: an exit handler,
// armed only around the first allocation, with the library's message sent
// to /dev/null meanwhile.
bool g_starting = false;
int g_saved_stderr = -1;

void startup_failed() {
    if (!g_starting) return;
    if (g_saved_stderr >= 0) dup2(g_saved_stderr, STDERR_FILENO);
    out_of_memory(nullptr);
    _exit(1);
}

bool start_allocator() {
    bool armed = std::atexit(startup_failed) == 0;
    int null = armed ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    g_saved_stderr = null >= 0 ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0) : -1;
    if (g_saved_stderr >= 0) dup2(null, STDERR_FILENO);
    if (null >= 0) close(null);
    g_starting = true;
    void *probe = base_malloc(1);
    g_starting = false;
    if (g_saved_stderr >= 0) {
        dup2(g_saved_stderr, STDERR_FILENO);
        close(g_saved_stderr);
        g_saved_stderr = -1;
    }
    if (probe == nullptr) return false;
    base_free(&probe);
    return true;
}

int run(int argc, char **argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        // The loaded library's version, which may differ from the headers the
        // tool was built with.
        std::printf("xdata (libmokadu) %s\n", base_version());
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    const Verb *verb = nullptr;
    for (const Verb &v : kVerbs)
        if (std::strcmp(argv[1], v.name) == 0) verb = &v;
    if (verb == nullptr) {
        std::fprintf(stderr, "xdata: unknown verb '%s' (dump, json, pack, check; see xdata --help)\n", argv[1]);
        return 2;
    }
    verb_name = verb->name;
    bool pack = verb->run == run_pack;
    bool many = verb->run == run_check;

    static const option kLong[] = {
        {"help", no_argument, nullptr, 'h'}, {"seq", no_argument, nullptr, 's'}, {nullptr, 0, nullptr, 0}};
    const char *out = nullptr;
    bool seq = false;
    opterr = 0;
    optind = 2;
    for (int c; (c = getopt_long(argc, argv, pack ? ":ho:" : ":h", kLong, nullptr)) != -1;) {
        if (c == 'h') {
            std::fputs(verb->help, stdout);
            return 0;
        }
        if (c == 's') {
            seq = true;
            continue;
        }
        if (c == 'o') {
            if (out != nullptr)
                return fail(2, "option -o given twice (see xdata " + std::string(verb_name) + " --help)");
            out = optarg;
            continue;
        }
        if (c == ':') return fail(2, std::string("option -") + static_cast<char>(optopt) + " needs a file name");
        std::string opt = optopt != 0 ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
        return fail(2, "unknown option '" + opt + "' (see xdata " + verb_name + " --help)");
    }
    if (argc - optind > 1 && !many)
        return fail(2, "one input at most (see xdata " + std::string(verb_name) + " --help)");
    if (!start_allocator()) return out_of_memory(nullptr);
    if (optind == argc) return run_input(*verb, "-", out, seq);
    int status = 0;
    for (int i = optind; i < argc; ++i) status = std::max(status, run_input(*verb, argv[i], out, seq));
    return status;
}

} // namespace

int main(int argc, char **argv) {
    std::set_terminate(on_terminate);
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        return out_of_memory(nullptr);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "xdata %s: %s\n", verb_name, e.what());
        return 1;
    }
}
