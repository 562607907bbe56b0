// Allocation failure from below the shipped library: this program links to
// libmokadu.so as users load it and runs with libmokadu_failmalloc preloaded,
// which refuses the n-th call of the C library's malloc family or of an
// anonymous mmap. Each scenario (recover_len of every corpus file, then clone
// and serialize of what it reads) runs once to count its calls, then once per
// call with that one refused, and must give NULL with nothing leaked and its
// input as it was.
//
// recover_len runs in a child forked from a process that has started the
// allocator and carved nothing, so that it meets the allocator as a program's
// first structure does: the first piece of each kind maps a span, and every
// request for new memory that the run makes reaches the C library and is
// refused once (over the 31 corpus files and the built record, 135 calls).
// clone and serialize need their source record built first, so they run in
// this process, each on a thread of its own, parked until the sweep ends so
// that no later run is handed its arena. What all threads share is emptied
// before each of those runs: every class cache and the registry's spare
// nodes, by holding more blocks of each class than its cache keeps and more
// above the cell classes than the registry keeps spare. Their requests that
// reach the C library are those for blocks above the classes and for spans
// the shared slabs have not mapped yet (7 calls of clone and 5 of serialize
// over the 32 records). Blocks carved from a span already mapped do not reach
// the C library; the allocator's own fault switch (tests/support/sweep.h)
// refuses those.
//
// Leaks are seen without valgrind: the interposer records every block and
// every anonymous mapping it hands out during the run. Any such block that
// base_test_mem still calls live afterwards, and any live block inside such
// a mapping (a span mapped during the run, which holds no block allocated
// before it), is a block the library kept.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "../support/bytes.h"
#include "mokadu.h"

namespace {

using test_bytes::Bytes;
using test_bytes::bytes_of;

// The interposer's controls, found when it is preloaded.
struct interposer {
    void (*arm)(long n, int persist);
    long (*calls)();
    long (*failed)();
    void (*record)(void **table, long capacity);
    long (*recorded)();
    void (*record_maps)(void **starts, size_t *lengths, long capacity);
    long (*maps_recorded)();

    static const interposer *get() {
        static const interposer found = [] {
            interposer i{};
            i.arm = reinterpret_cast<void (*)(long, int)>(dlsym(RTLD_DEFAULT, "failmalloc_arm"));
            i.calls = reinterpret_cast<long (*)()>(dlsym(RTLD_DEFAULT, "failmalloc_calls"));
            i.failed = reinterpret_cast<long (*)()>(dlsym(RTLD_DEFAULT, "failmalloc_failed"));
            i.record = reinterpret_cast<void (*)(void **, long)>(dlsym(RTLD_DEFAULT, "failmalloc_record"));
            i.recorded = reinterpret_cast<long (*)()>(dlsym(RTLD_DEFAULT, "failmalloc_recorded"));
            i.record_maps = reinterpret_cast<void (*)(void **, size_t *, long)>(
                dlsym(RTLD_DEFAULT, "failmalloc_record_maps"));
            i.maps_recorded =
                reinterpret_cast<long (*)()>(dlsym(RTLD_DEFAULT, "failmalloc_maps_recorded"));
            return i;
        }();
        return found.arm && found.calls && found.failed && found.record && found.recorded &&
                       found.record_maps && found.maps_recorded
                   ? &found
                   : nullptr;
    }
};

#define REQUIRE_INTERPOSER()                                                                       \
    const interposer *fm = interposer::get();                                                      \
    if (fm == nullptr) GTEST_SKIP() << "run with LD_PRELOAD=libmokadu_failmalloc.so (CTest does)"

// Holds more blocks of every size class than its cache keeps, and more blocks
// above the cell classes (each with a registry node of its own) than the
// registry keeps spare nodes, for as long as it lives.
class drained_caches {
  public:
    drained_caches() {
        struct { int32_t size; int count; } const classes[] = {
            {8, 600}, {16, 600}, {32, 64}, {64, 32 + kSpareNodes}, {128, 16}, {256, 12},
            {512, 12}, {1024, 12}, {4096, 12}, {16384, 12},
        };
        for (const auto &c : classes)
            for (int i = 0; i < c.count; ++i) held_.push_back(base_malloc(c.size));
    }
    ~drained_caches() {
        for (void *&block : held_) base_free(&block);
    }
    bool whole() const {
        return std::none_of(held_.begin(), held_.end(), [](void *p) { return p == nullptr; });
    }
    drained_caches(const drained_caches &) = delete;
    drained_caches &operator=(const drained_caches &) = delete;

  private:
    static constexpr int kSpareNodes = 1100; // above the 1024 the registry keeps
    std::vector<void *> held_;
};

// Threads that have run one scenario each, parked until released together,
// so that no later thread is handed one of their arenas.
class parked_threads {
  public:
    ~parked_threads() { release(); }
    // Runs `body` on a new thread, waits until it has returned, and leaves
    // the thread parked. False when no thread could be started.
    bool run(const std::function<void()> &body) {
        job j{this, &body};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 1 << 20); // touched only as deep as a run goes
        pthread_t thread;
        const bool started = pthread_create(&thread, &attr, entry, &j) == 0;
        pthread_attr_destroy(&attr);
        if (!started) return false;
        threads_.push_back(thread);
        pthread_mutex_lock(&lock_);
        while (!j.done) pthread_cond_wait(&ran_, &lock_);
        pthread_mutex_unlock(&lock_);
        return true;
    }
    void release() {
        pthread_mutex_lock(&lock_);
        released_ = true;
        pthread_cond_broadcast(&released_changed_);
        pthread_mutex_unlock(&lock_);
        for (pthread_t t : threads_) pthread_join(t, nullptr);
        threads_.clear();
        released_ = false;
    }
    size_t count() const { return threads_.size(); }
    parked_threads() = default;
    parked_threads(const parked_threads &) = delete;
    parked_threads &operator=(const parked_threads &) = delete;

  private:
    struct job {
        parked_threads *owner;
        const std::function<void()> *body;
        bool done = false;
    };
    static void *entry(void *arg) {
        job *j = static_cast<job *>(arg);
        parked_threads *owner = j->owner;
        (*j->body)();
        pthread_mutex_lock(&owner->lock_);
        j->done = true; // j lives on the caller's stack only until this is seen
        pthread_cond_signal(&owner->ran_);
        while (!owner->released_) pthread_cond_wait(&owner->released_changed_, &owner->lock_);
        pthread_mutex_unlock(&owner->lock_);
        return nullptr;
    }
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t ran_ = PTHREAD_COND_INITIALIZER;              // a job is done
    pthread_cond_t released_changed_ = PTHREAD_COND_INITIALIZER; // parked threads may go
    bool released_ = false;
    std::vector<pthread_t> threads_;
};

parked_threads *g_parked = nullptr; // set while the sweep runs

constexpr long kTable = 1 << 16;
void *g_blocks[kTable];
constexpr long kMaps = 256;
constexpr size_t kBlockAlign = 8; // every block starts on a multiple of 8 from its span
void *g_map_starts[kMaps];
size_t g_map_lengths[kMaps];

// One run of a scenario's library call with the n-th C library call refused
// (0: none). `call` returns what the library returned; `release` gives back
// a result that is not NULL. Returns whether the result was NULL.
struct run_outcome {
    bool null_result;
    long calls;   // C library calls the library made
    long failed;  // of them refused
    long leaked;  // blocks handed out during the run and still live after it
};

// Blocks the interposer handed out during the last run, and blocks inside
// the mappings it made then, that the library still calls live.
long leaked_blocks(const interposer *fm) {
    long leaked = 0;
    const long seen = std::min(fm->recorded(), kTable);
    for (long i = 0; i < seen; ++i)
        if (base_test_mem(g_blocks[i]) == BASE_OK) ++leaked;
    const long maps = std::min(fm->maps_recorded(), kMaps);
    for (long i = 0; i < maps; ++i) {
        const char *start = static_cast<const char *>(g_map_starts[i]);
        for (size_t at = 0; at < g_map_lengths[i]; at += kBlockAlign)
            if (base_test_mem(start + at) == BASE_OK) ++leaked;
    }
    return leaked;
}

// The library call with the n-th C library call refused, the interposer
// recording what it hands out meanwhile; its result and the calls made.
struct armed_call {
    void *result;
    long calls;
    long failed;
};

template <class Call>
armed_call call_armed(const interposer *fm, long n, Call call) {
    fm->record(g_blocks, kTable);
    fm->record_maps(g_map_starts, g_map_lengths, kMaps);
    fm->arm(n, 0);
    armed_call made{call(), 0, 0};
    made.calls = fm->calls();
    made.failed = fm->failed();
    fm->arm(0, 0);
    fm->record_maps(nullptr, nullptr, 0);
    fm->record(nullptr, 0);
    return made;
}

// The outcome of an armed call: its result given back, then what it left.
template <class Release>
run_outcome outcome_of(const interposer *fm, const armed_call &made, Release release) {
    if (made.result != nullptr) release(made.result);
    return {made.result == nullptr, made.calls, made.failed, leaked_blocks(fm)};
}

template <class Call, class Release>
run_outcome run_once(const interposer *fm, long n, Call call, Release release) {
    drained_caches drained;
    EXPECT_TRUE(drained.whole());
    armed_call made{};
    const bool ran = g_parked->run([&] { made = call_armed(fm, n, call); });
    EXPECT_TRUE(ran) << "no thread for the run";
    const run_outcome outcome = outcome_of(fm, made, release);
    EXPECT_LE(fm->recorded(), kTable) << "more blocks than the table holds";
    EXPECT_LE(fm->maps_recorded(), kMaps) << "more mappings than the table holds";
    return outcome;
}

// run_once's work in a forked child, whose allocator has carved nothing
// (its parent has only started it); the outcome comes back through a pipe.
template <class Call, class Release>
run_outcome run_cold(const interposer *fm, long n, Call call, Release release) {
    struct report {
        run_outcome outcome;
        bool tables_held;
    } r{};
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        r.outcome = outcome_of(fm, call_armed(fm, n, call), release);
        r.tables_held = fm->recorded() <= kTable && fm->maps_recorded() <= kMaps;
        const bool sent = write(fds[1], &r, sizeof r) == ssize_t(sizeof r);
        _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    const bool got = child > 0 && read(fds[0], &r, sizeof r) == ssize_t(sizeof r);
    close(fds[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    EXPECT_TRUE(got && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run's child failed";
    EXPECT_TRUE(r.tables_held) << "more blocks or mappings than the tables hold";
    return r.outcome;
}

// Counts the scenario's calls, then refuses each in turn; run(n) makes one
// run with the n-th call refused. Every refused run must give NULL, refuse
// exactly one call and leak nothing; the counting run must give `succeeds`.
// Returns the number of calls swept.
template <class Run, class Unchanged>
long sweep(const char *what, const std::string &name, bool succeeds, Run run, Unchanged unchanged) {
    const run_outcome counting = run(0);
    EXPECT_EQ(!counting.null_result, succeeds) << what << " " << name;
    EXPECT_EQ(counting.leaked, 0) << what << " " << name << ": the counting run leaked";
    for (long n = 1; n <= counting.calls; ++n) {
        const run_outcome refused = run(n);
        EXPECT_TRUE(refused.null_result) << what << " " << name << ": call " << n << " of "
                                         << counting.calls << " refused, yet a result came";
        EXPECT_EQ(refused.failed, 1) << what << " " << name << ": call " << n << " never made";
        EXPECT_EQ(refused.leaked, 0) << what << " " << name << ": call " << n << " refused, "
                                     << refused.leaked << " blocks leaked";
        unchanged();
        if (testing::Test::HasFailure()) break;
    }
    return counting.calls;
}

std::vector<std::pair<std::string, Bytes>> corpus() {
    std::vector<std::pair<std::string, Bytes>> files;
    DIR *dir = opendir(MOKADU_CORPUS_DIR);
    if (dir == nullptr) return files;
    while (dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name[0] == '.') continue;
        std::ifstream in(std::string(MOKADU_CORPUS_DIR) + "/" + name, std::ios::binary);
        files.emplace_back(name, Bytes(std::istreambuf_iterator<char>(in), {}));
    }
    closedir(dir);
    std::sort(files.begin(), files.end());
    return files;
}

void destroy_record(void *result) {
    xdata *record = static_cast<xdata *>(result);
    _base_xdata_destroy(&record);
}

void destroy_flat(void *result) { _base_xdata_destroy_flat(&result); }

TEST(InterposedMalloc, refuses_exactly_the_armed_call_with_enomem) {
    REQUIRE_INTERPOSER();
    void *warm = base_malloc(1); // the allocator starts outside the count
    base_free(&warm);
    fm->arm(3, 0);
    void *a = std::malloc(10), *b = std::malloc(10);
    errno = 0;
    void *c = std::malloc(10);
    const int error = errno;
    void *d = std::malloc(10);
    const long calls = fm->calls(), failed = fm->failed();
    fm->arm(0, 0);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(error, ENOMEM);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(failed, 1);
    for (void *p : {a, b, d}) std::free(p);
    // A refused request reaches base_malloc's caller as NULL (a large block
    // always comes straight from the C library).
    fm->arm(1, 0);
    void *block = base_malloc(20000);
    fm->arm(0, 0);
    EXPECT_EQ(block, nullptr);
    // Anonymous mappings are counted and refused the same way.
    fm->arm(1, 0);
    void *span = mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const int map_error = errno;
    fm->arm(0, 0);
    EXPECT_EQ(span, MAP_FAILED);
    EXPECT_EQ(map_error, ENOMEM);
    span = mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(span, MAP_FAILED);
    munmap(span, 1 << 16);
}

// A record of every kind with three levels of nesting, as an application
// builds one, serialized.
Bytes built_record() {
    xdata *levels[3] = {};
    for (int depth = 0; depth < 3; ++depth) {
        xdata *r = base_xdata_create();
        base_xdata_insert_int8(r, 1, 200);
        base_xdata_insert_int16(r, 2, 60000);
        base_xdata_insert_int32(r, 3, -123456);
        base_xdata_insert_time(r, 4, 86400);
        base_xdata_insert_str(r, 5, "hello");
        base_xdata_insert_str(r, 6, std::string(300, 'x').c_str());
        const Bytes buffer(20000, 0x5A);
        base_xdata_insert_buffer(r, 7, int(buffer.size()), buffer.data());
        if (depth > 0) base_xdata_insert_subxdata(r, 10, levels[depth - 1]);
        levels[depth] = r;
    }
    const Bytes out = bytes_of(levels[2]);
    for (xdata *&r : levels) _base_xdata_destroy(&r);
    return out;
}

// make()'s bytes, made in a forked child, so that this process's allocator
// carves nothing for them.
Bytes bytes_from_child(Bytes (*make)()) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const Bytes made = make();
        const uint64_t size = made.size();
        bool sent = write(fds[1], &size, sizeof size) == ssize_t(sizeof size);
        for (size_t at = 0; sent && at < made.size();) {
            const ssize_t n = write(fds[1], made.data() + at, made.size() - at);
            sent = n > 0;
            at += sent ? size_t(n) : 0;
        }
        _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    uint64_t size = 0;
    Bytes out;
    if (child > 0 && read(fds[0], &size, sizeof size) == ssize_t(sizeof size)) {
        out.resize(size);
        for (size_t at = 0; at < out.size();) {
            const ssize_t n = read(fds[0], out.data() + at, out.size() - at);
            if (n <= 0) break;
            at += size_t(n);
        }
    }
    close(fds[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child making the bytes failed";
    return out;
}

struct swept {
    long recover = 0, clone = 0, serialize = 0;
    int records = 0;
};

// recover_len of bytes, each run in a cold child; true when they are a record.
bool sweep_recover(const std::string &name, const Bytes &bytes, swept &total) {
    const interposer *fm = interposer::get();
    auto call = [&] { return static_cast<void *>(base_xdata_recover_len(bytes.data(), bytes.size())); };
    const bool valid = !run_cold(fm, 0, call, destroy_record).null_result;
    total.recover += sweep("recover_len", name, valid,
                           [&](long n) { return run_cold(fm, n, call, destroy_record); }, [] {});
    return valid;
}

// clone and serialize of the record the bytes hold, on parked threads of this
// process; the source must stay as it was.
void sweep_copies(const std::string &name, const Bytes &bytes, swept &total) {
    const interposer *fm = interposer::get();
    xdata *read = base_xdata_recover_len(bytes.data(), bytes.size());
    ASSERT_NE(read, nullptr) << name;
    ++total.records;
    const Bytes before = bytes_of(read);
    auto same = [&] { EXPECT_EQ(bytes_of(read), before) << name << ": the source changed"; };
    auto clone = [&] { return static_cast<void *>(base_xdata_clone(read)); };
    total.clone += sweep("clone", name, true,
                         [&](long n) { return run_once(fm, n, clone, destroy_record); }, same);
    auto serialize = [&] {
        uint32_t length = 0xDEADBEEF;
        void *flat = base_xdata_serialize(read, &length);
        if (flat == nullptr) {
            EXPECT_EQ(length, 0xDEADBEEFu) << name << ": length written on failure";
        }
        return flat;
    };
    total.serialize += sweep("serialize", name, true,
                             [&](long n) { return run_once(fm, n, serialize, destroy_flat); }, same);
    _base_xdata_destroy(&read);
}

TEST(InterposedMalloc, every_refused_call_of_recover_clone_and_serialize_gives_null_and_leaks_nothing) {
    REQUIRE_INTERPOSER();
    void *none = base_malloc(0); // starts the allocator (not swept), carving nothing
    ASSERT_EQ(none, nullptr);
    auto files = corpus();
    ASSERT_GT(files.size(), 20u) << "corpus not found in " MOKADU_CORPUS_DIR;
    files.emplace_back("built record", bytes_from_child(built_record));
    swept total;
    std::vector<const std::pair<std::string, Bytes> *> records;
    for (const auto &file : files) { // first, while nothing is carved here
        if (sweep_recover(file.first, file.second, total)) records.push_back(&file);
        if (testing::Test::HasFailure()) return;
    }
    parked_threads parked;
    g_parked = &parked;
    struct unset {
        ~unset() { g_parked = nullptr; }
    } unset_after;
    for (const auto *record : records) {
        sweep_copies(record->first, record->second, total);
        if (testing::Test::HasFailure()) return;
    }
    std::printf("[  sweep   ] %zu corpus files and a built record: recover_len %ld calls (each run in "
                "a fresh child), clone %ld, serialize %ld (%d records, on %zu threads), each refused "
                "in turn\n",
                files.size() - 1, total.recover, total.clone, total.serialize, total.records,
                parked.count());
    EXPECT_GT(total.recover, 0);
    EXPECT_GT(total.clone, 0);
    EXPECT_GT(total.serialize, 0);
}

} // namespace
