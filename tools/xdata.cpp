// xdata: see, check and make serialized records from the command line.
// Exit status: 0 done, 1 invalid data or a file that cannot be read or
// written, 2 wrong usage. Serialized input is only ever read through
// base_xdata_recover_len; the tool's own walk (format.h) only explains why
// it refused and converts what it accepted.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "format.h"
#include "mokadu/xdata.h"

namespace {

using namespace xdata_tool;

const char kUsage[] =
    "usage: xdata <verb> [options] [FILE|-]\n"
    "Reads FILE, or standard input when FILE is - or absent.\n"
    "verbs:\n"
    "  dump   print the text dump of a serialized record\n"
    "  json   print a serialized record as JSON\n"
    "  pack   turn JSON into a serialized record (-o OUT)\n"
    "  check  validate a serialized record\n"
    "'xdata <verb> --help' describes each verb. Exit status: 0 done,\n"
    "1 invalid data or an unreadable/unwritable file, 2 wrong usage.\n";

struct Verb {
    const char *name;
    const char *help;
    int (*run)(const std::string &name, const std::vector<uint8_t> &input, const char *out);
};

std::string verb_name;

int fail(int status, const std::string &what) {
    std::fprintf(stderr, "xdata %s: %s\n", verb_name.c_str(), what.c_str());
    return status;
}

// Reads the whole input into one buffer: a regular file into a buffer sized
// from fstat, anything else (a pipe, a terminal) as it comes.
bool read_input(const char *path, std::vector<uint8_t> *out, std::string *error) {
    bool stdin_ = std::strcmp(path, "-") == 0;
    int fd = stdin_ ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    size_t chunk = 1 << 16;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        // One byte more than the file holds, so that a file still growing
        // is noticed and read on.
        out->reserve(static_cast<size_t>(st.st_size) + 1);
        chunk = static_cast<size_t>(st.st_size) + 1;
    }
    size_t used = 0;
    for (;;) {
        if (out->size() - used < 1) out->resize(used + chunk);
        ssize_t n = read(fd, out->data() + used, out->size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::string(stdin_ ? "standard input" : path) + ": " + std::strerror(errno);
            if (!stdin_) close(fd);
            return false;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
        chunk = used; // grow geometrically past the expected size
    }
    out->resize(used);
    if (!stdin_) close(fd);
    return true;
}

bool write_all(FILE *stream, const void *bytes, size_t length) {
    return std::fwrite(bytes, 1, length, stream) == length && std::fflush(stream) == 0;
}

// The record the library reads from input, or null after saying why not.
xdata *recover(const std::string &name, const std::vector<uint8_t> &input) {
    xdata *record = base_xdata_recover_len(input.data(), input.size());
    if (record != nullptr) return record;
    std::optional<Problem> p = scan(input.data(), input.size());
    if (p)
        fail(1, name + ": byte " + std::to_string(p->offset) + ": " + p->what);
    else
        fail(1, name + ": the reader refused the input (not enough memory?)");
    return nullptr;
}

int run_dump(const std::string &name, const std::vector<uint8_t> &input, const char *) {
    xdata *record = recover(name, input);
    if (record == nullptr) return 1;
    base_xdata_fprint(stdout, record);
    _base_xdata_destroy(&record);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : fail(1, "cannot write the output");
}

int run_json(const std::string &name, const std::vector<uint8_t> &input, const char *) {
    xdata *record = recover(name, input);
    if (record == nullptr) return 1;
    _base_xdata_destroy(&record);
    std::string text;
    try {
        text = to_json(input.data(), input.size()).dump(2) + "\n";
    } catch (const std::exception &e) {
        return fail(1, name + ": " + e.what());
    }
    return write_all(stdout, text.data(), text.size()) ? 0 : fail(1, "cannot write the output");
}

int run_check(const std::string &name, const std::vector<uint8_t> &input, const char *) {
    xdata *record = recover(name, input);
    if (record == nullptr) return 1;
    _base_xdata_destroy(&record);
    Summary s{};
    if (std::optional<Problem> p = scan(input.data(), input.size(), &s)) {
        // The library's reader decides; the walk only explains refusals.
        std::printf("%s: valid record (the tool's walk disagrees at byte %zu: %s)\n", name.c_str(), p->offset,
                    p->what.c_str());
        return 0;
    }
    std::string line = name + ": valid record of " + std::to_string(s.extent) + " bytes, " +
                       std::to_string(s.items) + (s.items == 1 ? " item" : " items");
    if (s.trailing > 0) line += ", " + std::to_string(s.trailing) + " trailing bytes ignored";
    std::printf("%s\n", line.c_str());
    return 0;
}

int run_pack(const std::string &name, const std::vector<uint8_t> &input, const char *out) {
    std::vector<uint8_t> bytes;
    try {
        json doc = parse_json(reinterpret_cast<const char *>(input.data()), input.size());
        bytes = from_json(doc);
    } catch (const JsonError &e) {
        return fail(1, name + ": " + (e.path.empty() ? "" : e.path + ": ") + e.what());
    } catch (const std::exception &e) {
        return fail(1, name + ": " + e.what());
    }
    // What pack writes must read back.
    xdata *check = base_xdata_recover_len(bytes.data(), bytes.size());
    if (check == nullptr) {
        std::optional<Problem> p = scan(bytes.data(), bytes.size());
        return fail(1, name + ": the bytes made would not read back" +
                           (p ? ": byte " + std::to_string(p->offset) + ": " + p->what : std::string()));
    }
    _base_xdata_destroy(&check);
    if (out == nullptr || std::strcmp(out, "-") == 0)
        return write_all(stdout, bytes.data(), bytes.size()) ? 0 : fail(1, "cannot write standard output");
    FILE *file = std::fopen(out, "wb");
    if (file == nullptr) return fail(1, std::string(out) + ": " + std::strerror(errno));
    bool ok = write_all(file, bytes.data(), bytes.size());
    ok = (std::fclose(file) == 0) && ok;
    return ok ? 0 : fail(1, std::string(out) + ": cannot write: " + std::strerror(errno));
}

const Verb kVerbs[] = {
    {"dump",
     "usage: xdata dump [FILE|-]\n"
     "Prints the text dump of the serialized record in FILE (or standard input).\n",
     run_dump},
    {"json",
     "usage: xdata json [FILE|-]\n"
     "Prints the serialized record in FILE (or standard input) as JSON:\n"
     "an object of keys, each item {\"KIND\": VALUE} with KIND one of int8, int16,\n"
     "int32, time, str, buffer (base64), xdata (a nested object). 'xdata pack'\n"
     "turns it back into the same bytes.\n",
     run_json},
    {"pack",
     "usage: xdata pack [-o OUT] [FILE|-]\n"
     "Turns the JSON form (see 'xdata json --help') in FILE (or standard input)\n"
     "into a serialized record, written to OUT (or standard output).\n",
     run_pack},
    {"check",
     "usage: xdata check [FILE|-]\n"
     "Validates the serialized record in FILE (or standard input): prints one\n"
     "line and exits 0 when valid, else says on standard error what is wrong\n"
     "and at which byte offset, and exits 1.\n",
     run_check},
};

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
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

    static const option kLong[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    const char *out = nullptr;
    opterr = 0;
    optind = 2;
    for (int c; (c = getopt_long(argc, argv, pack ? ":ho:" : ":h", kLong, nullptr)) != -1;) {
        if (c == 'h') {
            std::fputs(verb->help, stdout);
            return 0;
        }
        if (c == 'o') {
            out = optarg;
            continue;
        }
        if (c == ':') return fail(2, std::string("option -") + static_cast<char>(optopt) + " needs a file name");
        std::string opt = optopt != 0 ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
        return fail(2, "unknown option '" + opt + "' (see xdata " + verb_name + " --help)");
    }
    if (argc - optind > 1) return fail(2, "one input at most (see xdata " + verb_name + " --help)");
    const char *path = optind < argc ? argv[optind] : "-";

    std::vector<uint8_t> input;
    std::string error;
    if (!read_input(path, &input, &error)) return fail(1, error);
    std::string name = std::strcmp(path, "-") == 0 ? "<stdin>" : path;
    return verb->run(name, input, out);
}
