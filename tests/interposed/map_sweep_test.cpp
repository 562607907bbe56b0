// Refused system memory below the shipped library: this program links to
// libmokadu.so as users load it and runs with libmokadu_failmap preloaded,
// which refuses the n-th anonymous mmap, or the n-th call of the C library's
// malloc family made from libmokadu.so's own code (the raw block source:
// blocks above the pools and the allocator's own records). Every family
// meets it: trees, the allocator, queue, stack and records (insertion of
// every kind, nesting, serialize, recover, the in-place reader and writer,
// clone, patch, the copying getters) and records fed back to back to a
// stream.
//
// Each run is a process of its own, forked from a parent that never touches
// the library, so that the allocator starts fresh in every run and every span
// it carves from is a new mapping: n = 1, 2, ... until a run completes
// without reaching its n-th request, once with only the n-th refused and once
// with every request from the n-th on refused (the machine out of memory for
// good). In every run each call must give its documented failure code, or
// succeed; once the refusals stop, the containers must hold exactly what the
// calls that succeeded put there, the calls that failed must succeed when
// made again, and after everything is released no live block may remain in
// any mapping or block the library took (base_test_mem at every 16-byte
// step, blocks being 16-byte aligned), nor may the library hold more of the
// C library's blocks than after a run with nothing refused.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "mokadu.h"

namespace {

struct interposer {
    void (*arm)(long n, int persist);
    long (*calls)();
    long (*refused)();
    void (*count_from)(const void *low, const void *high);
    void (*record)(void **starts, size_t *lengths, long capacity);
    long (*recorded)();
    long (*held)();

    static const interposer *get() {
        static const interposer found = [] {
            interposer i{};
            i.arm = reinterpret_cast<void (*)(long, int)>(dlsym(RTLD_DEFAULT, "failmap_arm"));
            i.calls = reinterpret_cast<long (*)()>(dlsym(RTLD_DEFAULT, "failmap_calls"));
            i.refused = reinterpret_cast<long (*)()>(dlsym(RTLD_DEFAULT, "failmap_refused"));
            i.count_from = reinterpret_cast<void (*)(const void *, const void *)>(
                dlsym(RTLD_DEFAULT, "failmap_count_from"));
            i.record = reinterpret_cast<void (*)(void **, size_t *, long)>(
                dlsym(RTLD_DEFAULT, "failmap_record"));
            i.recorded = reinterpret_cast<long (*)()>(dlsym(RTLD_DEFAULT, "failmap_recorded"));
            i.held = reinterpret_cast<long (*)()>(dlsym(RTLD_DEFAULT, "failmap_held"));
            return i;
        }();
        const bool all = found.arm && found.calls && found.refused && found.count_from &&
                         found.record && found.recorded && found.held;
        return all ? &found : nullptr;
    }
};

// The span of libmokadu.so's executable segments (it may have several).
int find_library_code(dl_phdr_info *info, size_t, void *out) {
    const char *name = info->dlpi_name == nullptr ? nullptr : std::strrchr(info->dlpi_name, '/');
    name = name == nullptr ? info->dlpi_name : name + 1;
    if (name == nullptr || std::strncmp(name, "libmokadu.so", 12) != 0) return 0; // not the interposer
    auto *range = static_cast<uintptr_t *>(out);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
        const uintptr_t low = info->dlpi_addr + ph.p_vaddr, high = low + ph.p_memsz;
        if (range[0] == 0 || low < range[0]) range[0] = low;
        if (high > range[1]) range[1] = high;
    }
    return 1;
}

constexpr long kRecord = 1 << 14;
void *g_starts[kRecord];
size_t g_lengths[kRecord];

// What a scenario sees of its run: it arms the interposer when its set-up is
// done, asks whether a refusal has happened, and disarms before its checks.
class run_ctx {
  public:
    run_ctx(const interposer *fm, long n, bool persist) : fm_(fm), n_(n), persist_(persist) {}
    void arm() {
        fm_->arm(n_, persist_);
        armed_ = true;
        was_armed_ = true;
    }
    void disarm() {
        if (!armed_) return;
        calls_ = fm_->calls();
        refused_ = fm_->refused();
        fm_->arm(0, 0);
        armed_ = false;
    }
    long refused() const { return armed_ ? fm_->refused() : refused_; }
    long calls() const { return armed_ ? fm_->calls() : calls_; }
    bool was_armed() const { return was_armed_; }

  private:
    const interposer *fm_;
    long n_;
    bool persist_;
    bool armed_ = false, was_armed_ = false;
    long calls_ = 0, refused_ = 0;
};

// A failure must come from a refusal.
#define EXPECT_REFUSED(run) EXPECT_GT((run).refused(), 0) << "failed with nothing refused"

// Live blocks left in everything the library took from the system.
long live_blocks_left() {
    long live = 0;
    const long n = std::min(interposer::get()->recorded(), kRecord);
    for (long i = 0; i < n; ++i) {
        const char *start = static_cast<const char *>(g_starts[i]);
        if (g_lengths[i] == 0) {
            live += base_test_mem(start) == BASE_OK;
            continue;
        }
        for (size_t at = 0; at < g_lengths[i]; at += 16) live += base_test_mem(start + at) == BASE_OK;
    }
    EXPECT_LE(interposer::get()->recorded(), kRecord) << "more mappings than the table holds";
    return live;
}

using scenario_fn = void (*)(run_ctx &);

struct child_report {
    long calls, refused;
    long held; // raw blocks the library still held at the end
};

// One run in a child process; false (with a failure) when the child failed.
bool run_child(scenario_fn scenario, long n, bool persist, child_report &report) {
    const interposer *fm = interposer::get();
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        ADD_FAILURE() << "no pipe";
        return false;
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "no fork";
        return false;
    }
    if (pid == 0) {
        close(pipe_fds[0]);
        alarm(120);
        fm->record(g_starts, g_lengths, kRecord);
        void *foreign = &foreign;
        base_free(&foreign); // starts the allocator, outside the count
        run_ctx run(fm, n, persist);
        scenario(run);
        run.disarm();
        EXPECT_TRUE(run.was_armed()) << "the scenario never armed the interposer";
        fm->record(nullptr, nullptr, 0);
        EXPECT_EQ(live_blocks_left(), 0) << "blocks leaked";
        const child_report out{run.calls(), run.refused(), fm->held()};
        if (write(pipe_fds[1], &out, sizeof out) != ssize_t(sizeof out)) _exit(3);
        std::fflush(stdout);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    close(pipe_fds[1]);
    const bool read_whole = read(pipe_fds[0], &report, sizeof report) == ssize_t(sizeof report);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && read_whole;
    EXPECT_TRUE(ok) << (persist ? "every request from " : "request ") << n << " refused: the run "
                    << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                            : "exited with " + std::to_string(WEXITSTATUS(status)));
    return ok;
}

// Raises n until the scenario completes without reaching it, in both modes.
// Returns the requests the scenario makes.
long sweep(scenario_fn scenario) {
    const interposer *fm = interposer::get();
    uintptr_t code[2] = {0, 0};
    dl_iterate_phdr(find_library_code, code);
    EXPECT_NE(code[0], 0u) << "libmokadu.so not found among the loaded objects";
    const auto entry = reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, "base_malloc"));
    EXPECT_TRUE(entry >= code[0] && entry < code[1]) << "the range found is not the library's code";
    fm->count_from(reinterpret_cast<void *>(code[0]), reinterpret_cast<void *>(code[1]));
    // Nothing refused: what the library keeps of the C library's blocks for
    // good (its own records), which no refusal may add to.
    child_report clean{};
    if (!run_child(scenario, 0, false, clean)) return 0;
    EXPECT_EQ(clean.refused, 0);
    long requests[2] = {-1, -1};
    for (int persist = 0; persist < 2; ++persist) {
        for (long n = 1; n < 5000; ++n) {
            child_report r{};
            if (!run_child(scenario, n, persist != 0, r)) return 0;
            EXPECT_EQ(r.held, clean.held) << (persist ? "from " : "request ") << n
                                          << ": the library kept raw blocks it did not keep before";
            if (r.refused == 0) {
                requests[persist] = n - 1;
                break;
            }
            if (persist) {
                EXPECT_EQ(r.refused, r.calls - n + 1) << "from " << n;
            } else {
                EXPECT_EQ(r.refused, 1) << "request " << n;
            }
        }
    }
    EXPECT_EQ(requests[0], requests[1]) << "the two modes counted different requests";
    EXPECT_GT(requests[0], 0) << "the scenario made no request of the system";
    EXPECT_EQ(clean.calls, requests[0]) << "the clean run counted other requests";
    std::printf("[  sweep   ] %s: %ld requests, each refused alone and with all after it\n",
                testing::UnitTest::GetInstance()->current_test_info()->name(), requests[0]);
    return requests[0];
}

#define REQUIRE_INTERPOSER()                                                                       \
    if (interposer::get() == nullptr)                                                              \
    GTEST_SKIP() << "run with LD_PRELOAD=libmokadu_failmap.so (CTest does)"

// ---- trees ----

int compare_words(const void *a, const void *b, void *) {
    const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return (x > y) - (x < y);
}

void *same_item(void *item, void *) { return item; }

void collect(void *item, void *out) {
    static_cast<std::vector<uintptr_t> *>(out)->push_back(reinterpret_cast<uintptr_t>(item));
}

std::vector<uintptr_t> items_of(avl_tree *t) {
    std::vector<uintptr_t> out;
    avl_walk(t, collect, &out);
    return out;
}

std::vector<uintptr_t> present_items(const std::vector<bool> &present) {
    std::vector<uintptr_t> out;
    for (size_t k = 0; k < present.size(); ++k)
        if (present[k]) out.push_back(k);
    return out;
}

// Enough items for the nodes' kind to pass the spans mapped one at a time
// and reach the huge regions, the copy adding as many again.
constexpr uintptr_t kTreeItems = 120000;

void tree_scenario(run_ctx &run) {
    std::vector<bool> present(kTreeItems * 2 + 1, false);
    std::vector<uintptr_t> failed;
    run.arm();
    avl_tree *t = avl_create(compare_words, nullptr);
    if (t == nullptr) {
        EXPECT_REFUSED(run);
        run.disarm();
        t = avl_create(compare_words, nullptr);
        ASSERT_NE(t, nullptr);
    }
    // Scrambled keys (a step prime to the range), by probe and by replace.
    for (uintptr_t i = 0; i < kTreeItems; ++i) {
        const uintptr_t k = (i * 7919) % kTreeItems + 1;
        void *item = reinterpret_cast<void *>(k);
        const int before = avl_count(t);
        void **slot = i % 2 ? avl_probe(t, item) : nullptr;
        const bool stored = i % 2 ? slot != nullptr : (avl_replace(t, item), avl_find(t, item) != nullptr);
        if (stored) {
            if (slot != nullptr) { EXPECT_EQ(*slot, item); }
            present[k] = true;
        } else {
            EXPECT_REFUSED(run);
            EXPECT_EQ(avl_count(t), before);
            EXPECT_EQ(avl_find(t, item), nullptr);
            failed.push_back(k);
        }
        if (testing::Test::HasFailure()) break;
    }
    const std::vector<uintptr_t> at_copy = present_items(present);
    avl_tree *copy = avl_copy(t, same_item);
    if (copy == nullptr) { EXPECT_REFUSED(run); }
    for (uintptr_t k = 3; k <= kTreeItems; k += 3) { // removal allocates nothing
        void *item = reinterpret_cast<void *>(k);
        EXPECT_EQ(avl_delete(t, item), present[k] ? item : nullptr);
        present[k] = false;
    }
    run.disarm();

    EXPECT_EQ(items_of(t), present_items(present));
    EXPECT_EQ(avl_count(t), int(present_items(present).size()));
    if (copy != nullptr) {
        EXPECT_EQ(items_of(copy), at_copy);
        EXPECT_EQ(avl_count(copy), int(at_copy.size()));
        avl_destroy(copy, nullptr);
    }
    for (uintptr_t k : failed) {
        if (k % 3 == 0) continue;
        EXPECT_NE(avl_probe(t, reinterpret_cast<void *>(k)), nullptr) << "refused again";
        present[k] = true;
    }
    copy = avl_copy(t, same_item);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(items_of(copy), present_items(present));
    avl_destroy(copy, nullptr);
    avl_destroy(t, nullptr);
}

TEST(InterposedMap, trees_give_null_and_stay_whole) {
    REQUIRE_INTERPOSER();
    sweep(tree_scenario);
}

// ---- the allocator ----

struct held_block {
    uint8_t *p;
    int32_t size;
    uint8_t fill;
};

void allocator_scenario(run_ctx &run) {
    // Blocks above the pools (from the C library through the library's raw
    // source) first, so that their registry nodes need the first node span,
    // then both sides of every class border.
    const int32_t sizes[] = {40000, 16385, 1,   8,    9,    16,   17,   32,   33,    64,    65,
                             128,   129,   256, 257,  512,  513,  1024, 1025, 4096, 4097, 16384};
    std::vector<held_block> held;
    std::vector<int32_t> failed;
    held.reserve(200000);
    run.arm();
    uint8_t fill = 0;
    for (int32_t size : sizes) {
        // About 1.25 MiB of each class: each maps a second span.
        const int32_t count = size > 16384 ? 8 : std::min<int32_t>(12000, (5 << 18) / size + 40);
        for (int32_t i = 0; i < count; ++i) {
            uint8_t *p = static_cast<uint8_t *>(base_malloc(size));
            if (p == nullptr) {
                EXPECT_REFUSED(run);
                failed.push_back(size);
                continue;
            }
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
            std::memset(p, ++fill, size_t(size));
            held.push_back({p, size, fill});
            if (i % 4 == 3) { // one in four goes back at once
                void *back = held[held.size() - 2].p;
                EXPECT_EQ(base_free(&back), BASE_OK);
                EXPECT_EQ(back, nullptr);
                held.erase(held.end() - 2);
            }
        }
    }
    run.disarm();
    for (const held_block &b : held) {
        EXPECT_EQ(base_test_mem(b.p), BASE_OK);
        for (int32_t i = 0; i < b.size; i += 7) // a sample of each
            if (b.p[i] != b.fill) {
                ADD_FAILURE() << "block of " << b.size << " overwritten at " << i;
                break;
            }
    }
    for (int32_t size : failed) {
        void *p = base_malloc(size);
        EXPECT_NE(p, nullptr) << "refused again: " << size;
        base_free(&p);
    }
    for (held_block &b : held) {
        void *p = b.p;
        EXPECT_EQ(base_free(&p), BASE_OK);
        EXPECT_EQ(base_test_mem(b.p), BASE_ENOTFOUND);
    }
}

TEST(InterposedMap, allocator_gives_null_and_keeps_every_block) {
    REQUIRE_INTERPOSER();
    sweep(allocator_scenario);
}

// ---- queue and stack ----

struct list_ops {
    void *(*create)();
    int (*destroy)(void *handle_address, list_item_func func);
    int (*count)(void *list);
    int (*put)(void *list, void *item);
    void *(*take)(void *list);
    bool fifo;
};

const list_ops kQueue = {
    [] { return static_cast<void *>(queue_create()); },
    [](void *h, list_item_func f) { return queue_destroy(static_cast<queue **>(h), f); },
    [](void *l) { return queue_count(static_cast<queue *>(l)); },
    [](void *l, void *item) { return queue_insert(static_cast<queue *>(l), item); },
    [](void *l) { return queue_delete(static_cast<queue *>(l)); },
    true};

const list_ops kStack = {
    [] { return static_cast<void *>(stack_create()); },
    [](void *h, list_item_func f) { return stack_destroy(static_cast<stack **>(h), f); },
    [](void *l) { return stack_count(static_cast<stack *>(l)); },
    [](void *l, void *item) { return stack_push(static_cast<stack *>(l), item); },
    [](void *l) { return stack_pop(static_cast<stack *>(l)); },
    false};

std::vector<uintptr_t> g_destroyed; // what a destroy callback was handed

void note_destroyed(void *item) { g_destroyed.push_back(reinterpret_cast<uintptr_t>(item)); }

void list_scenario(run_ctx &run, const list_ops &ops) {
    constexpr uintptr_t kItems = 100000; // cells of several spans
    std::deque<uintptr_t> model;
    std::vector<uintptr_t> failed;
    run.arm();
    void *list = ops.create();
    if (list == nullptr) {
        EXPECT_REFUSED(run);
        run.disarm();
        list = ops.create();
        ASSERT_NE(list, nullptr);
    }
    auto take_and_check = [&] {
        void *got = ops.take(list);
        ASSERT_FALSE(model.empty());
        const uintptr_t want = ops.fifo ? model.front() : model.back();
        EXPECT_EQ(reinterpret_cast<uintptr_t>(got), want);
        ops.fifo ? model.pop_front() : model.pop_back();
    };
    for (uintptr_t k = 1; k <= kItems; ++k) {
        const int before = ops.count(list);
        const int rc = ops.put(list, reinterpret_cast<void *>(k));
        if (rc == BASE_OK) {
            model.push_back(k);
        } else {
            EXPECT_EQ(rc, BASE_ENOMEM);
            EXPECT_REFUSED(run);
            EXPECT_EQ(ops.count(list), before);
            failed.push_back(k);
        }
        if (k % 5 == 0 && !model.empty()) take_and_check();
        if (testing::Test::HasFailure()) break;
    }
    run.disarm();
    EXPECT_EQ(ops.count(list), int(model.size()));
    for (uintptr_t k : failed) {
        EXPECT_EQ(ops.put(list, reinterpret_cast<void *>(k)), BASE_OK) << "refused again";
        model.push_back(k);
    }
    for (int i = 0; i < 1000 && !model.empty(); ++i) take_and_check();
    g_destroyed.clear();
    EXPECT_EQ(ops.destroy(&list, note_destroyed), BASE_OK);
    EXPECT_EQ(list, nullptr);
    std::vector<uintptr_t> left(model.begin(), model.end());
    if (!ops.fifo) left.assign(model.rbegin(), model.rend());
    EXPECT_EQ(g_destroyed, left) << "destroy handed over other items";
}

TEST(InterposedMap, queue_gives_enomem_and_loses_no_item) {
    REQUIRE_INTERPOSER();
    sweep([](run_ctx &run) { list_scenario(run, kQueue); });
}

TEST(InterposedMap, stack_gives_enomem_and_loses_no_item) {
    REQUIRE_INTERPOSER();
    sweep([](run_ctx &run) { list_scenario(run, kStack); });
}

// ---- records ----

// One insertion, kept so that a record can be built again from the ones
// that succeeded.
struct record_op {
    int kind; // XDATA_INT8 .. XDATA_SUBXDATA
    int key;
    int64_t value; // the integer, or the length of a str or buffer
};

std::string text_of(const record_op &op) { return std::string(size_t(op.value), char('a' + op.key % 26)); }

std::vector<uint8_t> buffer_of(const record_op &op) {
    std::vector<uint8_t> b(size_t(op.value));
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 31 + size_t(op.key));
    return b;
}

int apply(xdata *r, const record_op &op, xdata *child) {
    switch (op.kind) {
    case XDATA_INT8: return base_xdata_insert_int8(r, op.key, uint8_t(op.value));
    case XDATA_INT16: return base_xdata_insert_int16(r, op.key, uint16_t(op.value));
    case XDATA_INT32: return base_xdata_insert_int32(r, op.key, int32_t(op.value));
    case XDATA_TIME: return base_xdata_insert_time(r, op.key, time_t(op.value));
    case XDATA_STR: return base_xdata_insert_str(r, op.key, text_of(op).c_str());
    case XDATA_BUFFER: {
        const std::vector<uint8_t> b = buffer_of(op);
        return base_xdata_insert_buffer(r, op.key, int(b.size()), b.data());
    }
    default: return base_xdata_insert_subxdata(r, op.key, child);
    }
}

// The codes each insertion documents for memory it cannot have.
bool documented_failure(int kind, int rc) {
    switch (kind) {
    case XDATA_STR:
    case XDATA_SUBXDATA: return rc == BASE_EINVAL || rc == BASE_ENOMEM;
    case XDATA_BUFFER: return rc == BASE_ENOMEM;
    default: return rc == BASE_EINVAL; // the integer kinds report it as EINVAL
    }
}

std::vector<record_op> ops_for(int record) {
    std::vector<record_op> ops;
    for (int key = 1; key <= 40; ++key) {
        const int kind = key % 7 + 1;
        int64_t value = record * 1000 + key;
        if (kind == XDATA_STR) value = (record * 7 + key * 13) % 400;
        if (kind == XDATA_BUFFER) value = (record * 31 + key * 17) % 3000 + 1;
        if (kind == XDATA_BUFFER && key == 5 && record < 3) value = 20000 + record; // above the pools
        ops.push_back({kind, key, value});
    }
    // Replacements in place: values, and strings and buffers of other lengths.
    for (int key = 7; key <= 12; ++key) {
        const int kind = key % 7 + 1;
        if (kind != XDATA_SUBXDATA) ops.push_back({kind, key, kind == XDATA_STR ? 300 : 77});
    }
    return ops;
}

std::vector<uint8_t> bytes_of(xdata *r) {
    uint32_t length = 0;
    void *flat = base_xdata_serialize(r, &length);
    EXPECT_NE(flat, nullptr);
    if (flat == nullptr) return {};
    const auto *p = static_cast<const uint8_t *>(flat);
    std::vector<uint8_t> out(p, p + length);
    _base_xdata_destroy_flat(&flat);
    return out;
}

// The items of serialized bytes by key: type byte, value and bytes.
std::vector<std::vector<uint8_t>> items_by_key(const std::vector<uint8_t> &bytes) {
    std::vector<std::vector<uint8_t>> items(256);
    xdata_reader reader;
    EXPECT_EQ(base_xdata_reader_open(&reader, bytes.data(), bytes.size(), nullptr), BASE_OK);
    xdata_entry e;
    while (base_xdata_reader_next(&reader, &e) == BASE_OK) {
        std::vector<uint8_t> &item = items[e.key];
        item.push_back(e.type_byte);
        for (int shift = 0; shift < 64; shift += 8) item.push_back(uint8_t(uint64_t(e.value) >> shift));
        const auto *p = static_cast<const uint8_t *>(e.data);
        if (p != nullptr) item.insert(item.end(), p, p + e.length);
    }
    return items;
}

struct record_state {
    xdata *record = nullptr;
    std::vector<record_op> done, failed;
    xdata *clone = nullptr, *patched = nullptr;
};

// Record count, length and key set, read without allocating.
struct record_face {
    int count;
    uint32_t length;
    bool operator==(const record_face &o) const { return count == o.count && length == o.length; }
};

record_face face_of(xdata *r) {
    record_face f{base_xdata_count(r), 0};
    EXPECT_EQ(base_xdata_length(r, &f.length), BASE_OK);
    return f;
}

xdata *record_of(const std::vector<record_op> &ops, xdata *child) {
    xdata *r = base_xdata_create();
    EXPECT_NE(r, nullptr);
    for (const record_op &op : ops) EXPECT_EQ(apply(r, op, child), BASE_OK);
    return r;
}

void records_scenario(run_ctx &run) {
    constexpr int kRecords = 120;
    xdata *inner = base_xdata_create(); // a child of two levels, nested by every record
    base_xdata_insert_str(inner, 1, "inner");
    xdata *child = base_xdata_create();
    base_xdata_insert_int32(child, 1, -5);
    base_xdata_insert_subxdata(child, 2, inner);
    _base_xdata_destroy(&inner);
    std::vector<record_state> records(kRecords);
    run.arm();
    for (int i = 0; i < kRecords; ++i) {
        record_state &s = records[size_t(i)];
        s.record = base_xdata_create();
        if (s.record == nullptr) {
            EXPECT_REFUSED(run);
            continue;
        }
        for (const record_op &op : ops_for(i)) {
            const record_face before = face_of(s.record);
            const int rc = apply(s.record, op, child);
            if (rc == BASE_OK) {
                s.done.push_back(op);
                continue;
            }
            EXPECT_TRUE(documented_failure(op.kind, rc)) << "kind " << op.kind << " gave " << rc;
            EXPECT_REFUSED(run);
            EXPECT_TRUE(face_of(s.record) == before) << "a failed insertion changed the record";
            s.failed.push_back(op);
        }
        xdata *r = s.record;
        const record_face face = face_of(r);
        // Serialize, then recover and read in place what it wrote.
        uint32_t length = 0xDEADBEEF;
        void *flat = base_xdata_serialize(r, &length);
        if (flat == nullptr) {
            EXPECT_REFUSED(run);
            EXPECT_EQ(length, 0xDEADBEEFu) << "length written on failure";
        } else {
            EXPECT_EQ(length, face.length);
            xdata *back = base_xdata_recover_len(flat, length);
            if (back == nullptr) {
                EXPECT_REFUSED(run);
            } else {
                EXPECT_TRUE(face_of(back) == face);
                _base_xdata_destroy(&back);
            }
            xdata_reader reader;
            EXPECT_EQ(base_xdata_reader_open(&reader, flat, length, nullptr), BASE_OK);
            xdata_entry e;
            int entries = 0;
            while (base_xdata_reader_next(&reader, &e) == BASE_OK) ++entries;
            EXPECT_EQ(entries, face.count);
            EXPECT_EQ(_base_xdata_destroy_flat(&flat), BASE_OK);
        }
        s.clone = base_xdata_clone(r);
        if (s.clone == nullptr) {
            EXPECT_REFUSED(run);
        } else {
            EXPECT_TRUE(face_of(s.clone) == face);
        }
        s.patched = base_xdata_create();
        if (s.patched == nullptr) {
            EXPECT_REFUSED(run);
        } else {
            const int rc = base_xdata_patch(s.patched, r);
            if (rc != BASE_OK) {
                EXPECT_TRUE(rc == BASE_EINVAL || rc == BASE_ENOMEM) << "patch gave " << rc;
                EXPECT_REFUSED(run);
            }
        }
        // The copying getters: a fresh block, or ENOMEM and NULL.
        char *text = nullptr;
        const int rc = base_xdata_get_str(r, 4, &text);
        if (rc == BASE_ENOMEM) {
            EXPECT_REFUSED(run);
            EXPECT_EQ(text, nullptr);
        } else if (rc == BASE_OK) {
            EXPECT_EQ(base_test_mem(text), BASE_OK);
            base_free(&text);
        }
        uint32_t got_length = 0;
        uint8_t *bytes = nullptr;
        const int brc = base_xdata_get_buffer(r, 5, &got_length, &bytes);
        if (brc == BASE_ENOMEM) {
            EXPECT_REFUSED(run);
            EXPECT_EQ(bytes, nullptr);
        } else if (brc == BASE_OK) {
            base_free(&bytes);
        }
        if (testing::Test::HasFailure()) break;
    }
    // The writer into a caller's buffer allocates nothing; reading its
    // record back does.
    uint8_t out[512];
    xdata_writer w;
    base_xdata_writer_init(&w, out, sizeof out);
    EXPECT_EQ(base_xdata_write_int8(&w, 1, 7), BASE_OK);
    EXPECT_EQ(base_xdata_write_str(&w, 2, "written"), BASE_OK);
    EXPECT_EQ(base_xdata_write_begin(&w, 3), BASE_OK);
    EXPECT_EQ(base_xdata_write_int32(&w, 1, 9), BASE_OK);
    EXPECT_EQ(base_xdata_write_end(&w), BASE_OK);
    size_t written = 0;
    EXPECT_EQ(base_xdata_writer_finish(&w, &written), BASE_OK);
    xdata *read_back = base_xdata_recover_len(out, written);
    if (read_back == nullptr) { EXPECT_REFUSED(run); }
    run.disarm();

    if (read_back != nullptr) {
        EXPECT_EQ(base_xdata_count(read_back), 3);
        _base_xdata_destroy(&read_back);
    }
    for (int i = 0; i < kRecords; ++i) {
        SCOPED_TRACE(testing::Message() << "record " << i);
        record_state &s = records[size_t(i)];
        if (s.record == nullptr) {
            EXPECT_EQ(s.clone, nullptr);
            continue;
        }
        // Exactly what the insertions that succeeded made.
        xdata *expected = record_of(s.done, child);
        const std::vector<uint8_t> bytes = bytes_of(s.record);
        EXPECT_EQ(bytes, bytes_of(expected));
        _base_xdata_destroy(&expected);
        if (s.clone != nullptr) { EXPECT_EQ(bytes_of(s.clone), bytes); }
        if (s.patched != nullptr) {
            // Each item merged is the source's; patching again completes it.
            const auto source_items = items_by_key(bytes);
            const auto merged = items_by_key(bytes_of(s.patched));
            for (int key = 0; key < 256; ++key)
                if (!merged[size_t(key)].empty()) { EXPECT_EQ(merged[size_t(key)], source_items[size_t(key)]); }
            EXPECT_EQ(base_xdata_patch(s.patched, s.record), BASE_OK);
            EXPECT_EQ(bytes_of(s.patched), bytes);
        }
        // What failed works now, in the same order.
        for (const record_op &op : s.failed) {
            EXPECT_EQ(apply(s.record, op, child), BASE_OK) << "refused again";
            s.done.push_back(op);
        }
        expected = record_of(s.done, child);
        EXPECT_EQ(bytes_of(s.record), bytes_of(expected));
        _base_xdata_destroy(&expected);
        _base_xdata_destroy(&s.record);
        _base_xdata_destroy(&s.clone);
        _base_xdata_destroy(&s.patched);
    }
    _base_xdata_destroy(&child);
}

TEST(InterposedMap, records_give_their_codes_and_stay_whole) {
    REQUIRE_INTERPOSER();
    sweep(records_scenario);
}

// ---- records back to back ----

// Records of 40 bytes to 100 KB, serialized back to back, fed to a stream in
// pieces of 3,000 bytes and handed back one by one: a feed refused leaves
// the stream as it was (and the rest is fed once the refusals stop); every
// record comes back whole, in order.
void stream_scenario(run_ctx &run) {
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint8_t> all;
    for (int i = 0; i < 60; ++i) {
        xdata *r = base_xdata_create();
        base_xdata_insert_int32(r, 1, i);
        const std::vector<uint8_t> body(size_t(i % 10 == 9 ? 100000 : 30 * i + 1), uint8_t(i));
        base_xdata_insert_buffer(r, 2, int(body.size()), body.data());
        records.push_back(bytes_of(r));
        all.insert(all.end(), records.back().begin(), records.back().end());
        _base_xdata_destroy(&r);
    }
    constexpr size_t kPiece = 3000;
    size_t fed = 0, handed = 0;
    run.arm();
    xdata_stream *stream = base_xdata_stream_create(1 << 20);
    if (stream == nullptr) {
        EXPECT_REFUSED(run);
        run.disarm();
        stream = base_xdata_stream_create(1 << 20);
        ASSERT_NE(stream, nullptr);
    }
    auto drain = [&] {
        xdata_reader reader;
        xdata_fault fault{};
        int rc;
        while ((rc = base_xdata_stream_next(stream, &reader, &fault)) == BASE_OK) {
            size_t length = 0;
            const auto *p = static_cast<const uint8_t *>(base_xdata_reader_bytes(&reader, &length));
            ASSERT_LT(handed, records.size());
            EXPECT_EQ(std::vector<uint8_t>(p, p + length), records[handed]) << "record " << handed;
            ++handed;
        }
        EXPECT_EQ(rc, BASE_ENOTFOUND) << "fault " << fault.reason << " at " << fault.offset;
    };
    auto feed_all = [&](bool stop_at_refusal) {
        while (fed < all.size()) {
            const size_t piece = std::min(kPiece, all.size() - fed);
            const size_t pending = base_xdata_stream_pending(stream, nullptr);
            const uint64_t position = base_xdata_stream_position(stream);
            const int rc = base_xdata_stream_feed(stream, all.data() + fed, piece);
            if (rc != BASE_OK) {
                EXPECT_EQ(rc, BASE_ENOMEM);
                EXPECT_REFUSED(run);
                EXPECT_EQ(base_xdata_stream_pending(stream, nullptr), pending) << "a refused feed kept bytes";
                EXPECT_EQ(base_xdata_stream_position(stream), position);
                if (stop_at_refusal) return;
                continue;
            }
            fed += piece;
            drain();
            if (testing::Test::HasFailure()) return;
        }
    };
    feed_all(true);
    run.disarm();
    feed_all(false);
    EXPECT_EQ(handed, records.size()) << "records lost";
    EXPECT_EQ(base_xdata_stream_pending(stream, nullptr), 0u);
    EXPECT_EQ(base_xdata_stream_position(stream), uint64_t(all.size()));
    _base_xdata_stream_destroy(&stream);
    EXPECT_EQ(stream, nullptr);
}

TEST(InterposedMap, stream_refuses_a_feed_whole_and_loses_no_record) {
    REQUIRE_INTERPOSER();
    sweep(stream_scenario);
}

} // namespace
