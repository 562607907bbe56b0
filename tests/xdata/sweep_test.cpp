// Records under allocation failure: each representative scenario runs once
// per allocator request with that request refused, and must end with the
// documented code, the records exactly as documented (compared through their
// serialized forms), unlocked, and no block leaked.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/sweep.h"
#include "xdata/record.h"

namespace {

using bytes = std::vector<uint8_t>;

// Both of a record's locks are free (a call that failed let go of them).
void expect_unlocked(xdata *record) {
    xdata_header *h = xdata_header_of(record);
    ASSERT_TRUE(base_lock_trylock(&h->lock)) << "header lock left held";
    base_lock_release(&h->lock);
    ASSERT_TRUE(base_lock_trylock(&record->lock)) << "tree lock left held";
    base_lock_release(&record->lock);
}

const std::string k_long(300, 'x');
const std::vector<uint8_t> k_big(70000, 0xA5); // beyond the largest class
const uint8_t k_small[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

// Children for the nested insertions, built before any request is refused.
xdata *g_child = nullptr;
xdata *g_child2 = nullptr;

xdata *make_child(int depth) {
    xdata *c = base_xdata_create();
    base_xdata_insert_int8(c, 1, 7);
    base_xdata_insert_str(c, 2, "nested");
    if (depth > 1) {
        xdata *g = make_child(depth - 1);
        base_xdata_insert_subxdata(c, 3, g);
        _base_xdata_destroy(&g);
    }
    return c;
}

// One insertion of the build, and the code its documentation gives when the
// refused request is the offset-th it makes. Strings copy first (ENOMEM),
// then take their item (EINVAL); buffers report ENOMEM throughout; a nested
// insertion takes its item (EINVAL), then copies the child and its node
// (ENOMEM).
struct build_step {
    const char *name;
    int (*apply)(xdata *record);
    int (*refused_code)(long offset, long per_block);
};

int scalar_code(long, long) { return BASE_EINVAL; }
int str_code(long offset, long per_block) { return offset <= per_block ? BASE_ENOMEM : BASE_EINVAL; }
int buffer_code(long, long) { return BASE_ENOMEM; }
int sub_code(long offset, long per_block) { return offset <= per_block ? BASE_EINVAL : BASE_ENOMEM; }

const build_step k_build[] = {
    {"int8", [](xdata *r) { return base_xdata_insert_int8(r, 1, 0xFF); }, scalar_code},
    {"int16", [](xdata *r) { return base_xdata_insert_int16(r, 2, 0xBEEF); }, scalar_code},
    {"int32", [](xdata *r) { return base_xdata_insert_int32(r, 3, -7); }, scalar_code},
    {"time", [](xdata *r) { return base_xdata_insert_time(r, 4, 1700000000); }, scalar_code},
    {"str", [](xdata *r) { return base_xdata_insert_str(r, 5, "hello"); }, str_code},
    {"str 300", [](xdata *r) { return base_xdata_insert_str(r, 6, k_long.c_str()); }, str_code},
    {"buffer 70000",
     [](xdata *r) { return base_xdata_insert_buffer(r, 7, int(k_big.size()), k_big.data()); },
     buffer_code},
    {"buffer 10", [](xdata *r) { return base_xdata_insert_buffer(r, 8, 10, k_small); }, buffer_code},
    {"subxdata", [](xdata *r) { return base_xdata_insert_subxdata(r, 9, g_child); }, sub_code},
    {"int32 replaced", [](xdata *r) { return base_xdata_insert_int32(r, 3, 42); }, scalar_code},
    {"str replaced", [](xdata *r) { return base_xdata_insert_str(r, 5, "a longer text"); }, str_code},
    {"buffer replaced", [](xdata *r) { return base_xdata_insert_buffer(r, 8, 5, k_small); },
     buffer_code},
    {"subxdata replaced", [](xdata *r) { return base_xdata_insert_subxdata(r, 9, g_child2); },
     sub_code},
};
constexpr int k_steps = int(sizeof k_build / sizeof k_build[0]);

// The record the build leaves when step `skip` (or none, -1) fails.
xdata *build_without(int skip) {
    xdata *r = base_xdata_create();
    for (int i = 0; i < k_steps; ++i)
        if (i != skip) {
            EXPECT_EQ(k_build[i].apply(r), BASE_OK) << k_build[i].name;
        }
    return r;
}

class XdataSweep : public ::testing::Test {
  protected:
    void SetUp() override {
        per_block = sweep_requests_per_block();
        g_child = make_child(2);
        g_child2 = make_child(3);
        child_bytes = sweep_bytes(g_child);
        child2_bytes = sweep_bytes(g_child2);
    }
    void TearDown() override {
        mem_fault_fail_nth(0);
        // The callers' children are never touched by a failed insertion.
        EXPECT_EQ(sweep_bytes(g_child), child_bytes);
        EXPECT_EQ(sweep_bytes(g_child2), child2_bytes);
        _base_xdata_destroy(&g_child);
        _base_xdata_destroy(&g_child2);
    }
    long per_block = 0;
    bytes child_bytes, child2_bytes;
};

TEST_F(XdataSweep, record_build_with_nested_insertion_fails_one_step_at_a_time) {
    fault_sweep([&](sweep_run &run) {
        run.arm();
        xdata *r = nullptr;
        if (run.step([&] { r = base_xdata_create(); }) != 0) {
            run.disarm();
            EXPECT_EQ(r, nullptr) << "create";
            return;
        }
        ASSERT_NE(r, nullptr);
        int failed = -1;
        for (int i = 0; i < k_steps; ++i) {
            int rc = 0;
            if (long at = run.step([&] { rc = k_build[i].apply(r); })) {
                failed = i;
                EXPECT_EQ(rc, k_build[i].refused_code(at, per_block)) << k_build[i].name << " at " << at;
            } else {
                EXPECT_EQ(rc, BASE_OK) << k_build[i].name;
            }
        }
        run.disarm();
        if (run.refused() != 0) {
            EXPECT_NE(failed, -1) << "no step saw the refusal";
        }
        expect_unlocked(r);
        xdata *want = build_without(failed);
        EXPECT_EQ(sweep_bytes(r), sweep_bytes(want)) << "the failed step changed the record";
        _base_xdata_destroy(&want);
        _base_xdata_destroy(&r);
    });
}

TEST_F(XdataSweep, serialize_gives_null_and_leaves_length_and_record_alone) {
    xdata *r = build_without(-1);
    const bytes before = sweep_bytes(r);
    fault_sweep([&](sweep_run &run) {
        uint32_t length = 0xDEADBEEF;
        run.arm();
        void *flat = base_xdata_serialize(r, &length);
        run.disarm();
        if (run.refused() != 0) {
            EXPECT_EQ(flat, nullptr);
            EXPECT_EQ(length, 0xDEADBEEF);
        } else {
            ASSERT_NE(flat, nullptr);
            ASSERT_EQ(length, before.size());
            EXPECT_EQ(std::memcmp(flat, before.data(), length), 0);
        }
        _base_xdata_destroy_flat(&flat);
        expect_unlocked(r);
        EXPECT_EQ(sweep_bytes(r), before);
    });
    _base_xdata_destroy(&r);
}

struct reader {
    const char *name;
    xdata *(*read)(const bytes &in);
};
const reader k_readers[] = {
    {"recover", [](const bytes &in) { return base_xdata_recover(in.data()); }},
    {"recover_len", [](const bytes &in) { return base_xdata_recover_len(in.data(), in.size()); }},
};

TEST_F(XdataSweep, recover_gives_null_and_leaves_nothing_allocated) {
    xdata *r = build_without(-1);
    const bytes in = sweep_bytes(r);
    _base_xdata_destroy(&r);
    for (const reader &rd : k_readers) {
        SCOPED_TRACE(rd.name);
        fault_sweep([&](sweep_run &run) {
            run.arm();
            xdata *got = rd.read(in);
            run.disarm();
            if (run.refused() != 0) {
                EXPECT_EQ(got, nullptr);
            } else {
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(sweep_bytes(got), in);
            }
            _base_xdata_destroy(&got);
        });
    }
}

TEST_F(XdataSweep, clone_gives_null_and_leaves_the_source_alone) {
    xdata *src = build_without(-1);
    const bytes before = sweep_bytes(src);
    fault_sweep([&](sweep_run &run) {
        run.arm();
        xdata *copy = base_xdata_clone(src);
        run.disarm();
        if (run.refused() != 0) {
            EXPECT_EQ(copy, nullptr);
        } else {
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(sweep_bytes(copy), before);
        }
        _base_xdata_destroy(&copy);
        expect_unlocked(src);
        EXPECT_EQ(sweep_bytes(src), before);
    });
    _base_xdata_destroy(&src);
}

// The destination holds keys the source replaces (same kinds) and one it
// does not carry; the source adds the rest.
xdata *patch_destination() {
    xdata *d = base_xdata_create();
    EXPECT_EQ(base_xdata_insert_int32(d, 3, 1), BASE_OK);
    EXPECT_EQ(base_xdata_insert_str(d, 5, "old"), BASE_OK);
    EXPECT_EQ(base_xdata_insert_buffer(d, 8, 3, k_small), BASE_OK);
    EXPECT_EQ(base_xdata_insert_subxdata(d, 9, g_child2), BASE_OK);
    EXPECT_EQ(base_xdata_insert_int8(d, 200, 1), BASE_OK);
    return d;
}

// Codes an insertion of this kind may give for a refused request.
bool refusal_code_of_kind(int type, int rc) {
    switch (type) {
    case XDATA_STR:
    case XDATA_SUBXDATA: return rc == BASE_ENOMEM || rc == BASE_EINVAL;
    case XDATA_BUFFER: return rc == BASE_ENOMEM;
    default: return rc == BASE_EINVAL;
    }
}

TEST_F(XdataSweep, patch_leaves_exactly_the_refused_item_unmerged) {
    xdata *src = build_without(-1);
    const bytes src_before = sweep_bytes(src);
    // The destination each single unmerged key would leave.
    std::vector<std::pair<int, bytes>> candidates;
    for (int key = 1; key <= 9; ++key) {
        xdata *partial = base_xdata_clone(src);
        ASSERT_EQ(base_xdata_delete(partial, uint8_t(key)), BASE_OK);
        xdata *d = patch_destination();
        ASSERT_EQ(base_xdata_patch(d, partial), BASE_OK);
        candidates.emplace_back(key, sweep_bytes(d));
        _base_xdata_destroy(&d);
        _base_xdata_destroy(&partial);
    }
    fault_sweep([&](sweep_run &run) {
        xdata *d = patch_destination();
        run.arm();
        const int rc = base_xdata_patch(d, src);
        run.disarm();
        expect_unlocked(src);
        expect_unlocked(d);
        const bytes got = sweep_bytes(d);
        if (run.refused() == 0) {
            EXPECT_EQ(rc, BASE_OK);
        } else {
            int unmerged = 0;
            for (const auto &c : candidates)
                if (c.second == got) unmerged = c.first;
            EXPECT_NE(unmerged, 0) << "the destination is not one refused item short";
            if (unmerged != 0) {
                EXPECT_TRUE(refusal_code_of_kind(base_xdata_gettype(src, unmerged), rc))
                    << "key " << unmerged << " code " << rc;
            }
        }
        EXPECT_EQ(sweep_bytes(src), src_before);
        _base_xdata_destroy(&d);
    });
    _base_xdata_destroy(&src);
}

// A listing with the data addresses of buffer lines blanked: they name
// blocks, which differ from one read to the next.
std::string without_addresses(std::string text) {
    for (size_t at = 0; (at = text.find('[', at)) != std::string::npos; ++at) {
        const size_t end = text.find(']', at);
        if (end == std::string::npos) break;
        text.erase(at + 1, end - at - 1);
    }
    return text;
}

// What the xdata tool's dump does: read untrusted bytes with the bounded
// reader, then list the record. The listing itself takes no request.
TEST_F(XdataSweep, dump_of_serialized_bytes_prints_nothing_when_the_read_fails) {
    xdata *r = build_without(-1);
    const bytes in = sweep_bytes(r);
    std::string want;
    {
        char *text = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&text, &size);
        ASSERT_NE(out, nullptr);
        base_xdata_fprint(out, r);
        std::fclose(out);
        want = without_addresses(std::string(text, size));
        std::free(text);
    }
    _base_xdata_destroy(&r);
    fault_sweep([&](sweep_run &run) {
        char *text = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&text, &size);
        ASSERT_NE(out, nullptr);
        run.arm();
        xdata *got = base_xdata_recover_len(in.data(), in.size());
        int written = -1;
        if (got != nullptr) {
            const long before = mem_fault_count();
            written = base_xdata_fprint(out, got);
            EXPECT_EQ(mem_fault_count(), before) << "the listing allocated";
        }
        run.disarm();
        std::fclose(out);
        const std::string listed(text, size);
        std::free(text);
        if (run.refused() != 0) {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(listed, "");
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(without_addresses(listed), want);
            EXPECT_EQ(written, int(listed.size()));
        }
        _base_xdata_destroy(&got);
    });
}

} // namespace
