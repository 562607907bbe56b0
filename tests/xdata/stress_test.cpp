// Sixteen threads share one record. Each owns the keys k with (k - 1) % 16
// equal to its index and keeps an exact model of them: it inserts every kind
// (replacing, and being refused another kind), deletes, and reads its keys
// back, while it also reads other threads' keys and serializes, clones and
// patches from the whole record. Every whole-record view (serialized bytes,
// clone, patch result) is one state of the record, so it must hold the
// thread's own keys exactly as its model has them. At the end the total is
// recomputed from the models, and the final serialized form reads back to
// the same items and the same bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "memory/allocator.h"
#include "mokadu/memory.h"
#include "mokadu/xdata.h"
#include "xdata/record.h"
#include "xdata/support.h"

namespace {

constexpr int kThreads = 16;
constexpr int kOps = 800;

using xdata_test::Bytes;
using xdata_test::bytes_of;

// What one key holds: its kind, an integer value, or its bytes (a string's
// text without its NUL, a buffer, or a nested record's serialized form).
struct Value {
    int type = 0;
    uint32_t number = 0;
    Bytes bytes;
};
using Model = std::map<int, Value>;


int32_t width(std::size_t length) { return length < 256 ? 1 : length < 65536 ? 2 : 4; }

int32_t item_size(const Value &v) {
    switch (v.type) {
    case XDATA_INT8: return 3;
    case XDATA_INT16: return 4;
    case XDATA_INT32:
    case XDATA_TIME: return 6;
    case XDATA_STR: return 2 + width(v.bytes.size() + 1) + int32_t(v.bytes.size() + 1);
    case XDATA_BUFFER: return 2 + width(v.bytes.size()) + int32_t(v.bytes.size());
    default: return 2 + int32_t(v.bytes.size());
    }
}

// Whether key in record holds exactly v (or nothing, for type 0).
bool holds(xdata *record, int key, const Value &v) {
    if (v.type == 0) return base_xdata_gettype(record, key) == BASE_ENOTFOUND;
    if (base_xdata_gettype(record, key) != v.type) return false;
    switch (v.type) {
    case XDATA_INT8: {
        uint8_t x = 0;
        return base_xdata_get_int8(record, key, &x) == BASE_OK && x == v.number;
    }
    case XDATA_INT16: {
        uint16_t x = 0;
        return base_xdata_get_int16(record, key, &x) == BASE_OK && x == v.number;
    }
    case XDATA_INT32: {
        int32_t x = 0;
        return base_xdata_get_int32(record, key, &x) == BASE_OK && uint32_t(x) == v.number;
    }
    case XDATA_TIME: {
        time_t x = 0;
        return base_xdata_get_time(record, key, &x) == BASE_OK && x == time_t(int32_t(v.number));
    }
    case XDATA_STR: {
        char *s = nullptr;
        bool ok = base_xdata_get_str(record, key, &s) == BASE_OK && s != nullptr &&
                  std::string(s) == std::string(v.bytes.begin(), v.bytes.end());
        base_free(&s);
        return ok;
    }
    case XDATA_BUFFER: {
        uint32_t length = 0;
        const void *p = base_xdata_get_bufferp(record, key, &length);
        return p != nullptr && length == v.bytes.size() && std::memcmp(p, v.bytes.data(), length) == 0;
    }
    default: {
        xdata *child = base_xdata_get_subxdata(record, key);
        return child != nullptr && bytes_of(child) == v.bytes;
    }
    }
}

bool holds_all(xdata *record, const Model &model, const std::vector<int> &keys) {
    for (int k : keys) {
        auto it = model.find(k);
        if (!holds(record, k, it == model.end() ? Value{} : it->second)) return false;
    }
    return true;
}

// A foreign key read while its owner writes: a whole value of the forms this
// test writes (strings and buffers are one repeated byte) or nothing.
bool plausible(xdata *record, int key) {
    int type = base_xdata_gettype(record, key);
    if (type == BASE_ENOTFOUND) return true;
    if (type < XDATA_INT8 || type > XDATA_SUBXDATA) return false;
    uint32_t length = 0;
    uint8_t *bytes = nullptr;
    int rc = base_xdata_get_buffer(record, key, &length, &bytes);
    bool ok = true;
    if (rc == BASE_OK) {
        std::size_t text = length;
        if (bytes[length - 1] == 0) --text; // a string's copy ends in its NUL
        for (std::size_t i = 1; i < text; ++i) ok = ok && bytes[i] == bytes[0];
    } else {
        ok = rc == BASE_ENOTFOUND; // another kind, or gone meanwhile
    }
    base_free(&bytes);
    return ok;
}

// Inserts a fresh value of `type` under key; returns the code and the value
// the key then holds when the insertion succeeds.
int insert(xdata *record, int key, int type, std::mt19937 &rng, Value &out) {
    out = Value{};
    out.type = type;
    switch (type) {
    case XDATA_INT8: out.number = rng() & 0xFF; return base_xdata_insert_int8(record, key, uint8_t(out.number));
    case XDATA_INT16: out.number = rng() & 0xFFFF; return base_xdata_insert_int16(record, key, uint16_t(out.number));
    case XDATA_INT32: out.number = rng(); return base_xdata_insert_int32(record, key, int32_t(out.number));
    case XDATA_TIME: out.number = rng(); return base_xdata_insert_time(record, key, time_t(int32_t(out.number)));
    case XDATA_STR: { // lengths across the one- and two-byte length fields
        std::string s(rng() % 300, char('a' + rng() % 26));
        out.bytes.assign(s.begin(), s.end());
        return base_xdata_insert_str(record, key, s.c_str());
    }
    case XDATA_BUFFER: { // now and then one with a four-byte length field
        std::size_t n = rng() % 256 == 0 ? 65536 + rng() % 100 : 1 + rng() % 300;
        out.bytes.assign(n, uint8_t(rng()));
        return base_xdata_insert_buffer(record, key, int(n), out.bytes.data());
    }
    default: {
        xdata *child = base_xdata_create();
        base_xdata_insert_int32(child, 1, int32_t(rng()));
        base_xdata_insert_str(child, 2, std::string(rng() % 40, 'n').c_str());
        out.bytes = bytes_of(child);
        int rc = base_xdata_insert_subxdata(record, key, child);
        _base_xdata_destroy(&child);
        return rc;
    }
    }
}

TEST(XdataStress, sixteen_threads_on_one_record_keep_every_item_and_the_total_exact) {
    const int32_t live = mem_live_count();
    xdata *record = base_xdata_create();
    ASSERT_NE(record, nullptr);

    std::vector<Model> models(kThreads);
    std::vector<std::vector<int>> keys(kThreads);
    for (int k = 1; k <= 255; ++k) keys[(k - 1) % kThreads].push_back(k);
    std::atomic<long> wrong{0}, views{0};

    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) {
        threads.emplace_back([&, id] {
            std::mt19937 rng(unsigned(id) * 977u + 5u);
            Model &model = models[id];
            const std::vector<int> &mine = keys[id];
            auto bad = [&] { ++wrong; };
            for (int i = 0; i < kOps; ++i) {
                const int key = mine[rng() % mine.size()];
                auto it = model.find(key);
                switch (rng() % 16) {
                case 0:
                case 1:
                case 2:
                case 3:
                case 4:
                case 5: { // insert: same kind mostly, sometimes another
                    int type = it != model.end() && rng() % 2 ? it->second.type : int(1 + rng() % 7);
                    Value v;
                    int rc = insert(record, key, type, rng, v);
                    if (it != model.end() && it->second.type != type) {
                        if (rc != BASE_EINVAL) bad();
                    } else if (rc != BASE_OK) {
                        bad();
                    } else {
                        model[key] = v;
                    }
                    break;
                }
                case 6:
                case 7: {
                    int rc = base_xdata_delete(record, uint8_t(key));
                    if (rc != (it == model.end() ? BASE_ENOTFOUND : BASE_OK)) bad();
                    model.erase(key);
                    break;
                }
                case 8:
                case 9:
                case 10:
                    if (!holds(record, key, it == model.end() ? Value{} : it->second)) bad();
                    if (!plausible(record, 1 + int(rng() % 255))) bad();
                    break;
                case 11: { // serialized bytes read back to the same state
                    Bytes flat = bytes_of(record);
                    xdata *back = flat.empty() ? nullptr : base_xdata_recover_len(flat.data(), flat.size());
                    if (back == nullptr || !holds_all(back, model, mine) || bytes_of(back) != flat) bad();
                    _base_xdata_destroy(&back);
                    ++views;
                    break;
                }
                case 12: {
                    xdata *copy = base_xdata_clone(record);
                    if (copy == nullptr || !holds_all(copy, model, mine)) bad();
                    _base_xdata_destroy(&copy);
                    ++views;
                    break;
                }
                case 13: { // patch from the shared record into a private one
                    xdata *mirror = base_xdata_create();
                    if (base_xdata_patch(mirror, record) != BASE_OK || !holds_all(mirror, model, mine)) bad();
                    _base_xdata_destroy(&mirror);
                    ++views;
                    break;
                }
                default:
                    if (!plausible(record, 1 + int(rng() % 255))) bad();
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(views.load(), 0);

    Model all;
    int32_t total = XDATA_HEADER_SIZE;
    for (const Model &m : models)
        for (const auto &kv : m) {
            all[kv.first] = kv.second;
            total += item_size(kv.second);
        }
    std::vector<int> every_key;
    for (int k = 1; k <= 255; ++k) every_key.push_back(k);

    EXPECT_EQ(xdata_header_of(record)->total, total);
    EXPECT_EQ(avl_count(record), int(all.size()));
    EXPECT_TRUE(holds_all(record, all, every_key));
    const Bytes flat = bytes_of(record);
    ASSERT_EQ(flat.size(), std::size_t(total));
    xdata *back = base_xdata_recover_len(flat.data(), flat.size());
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(holds_all(back, all, every_key));
    EXPECT_EQ(bytes_of(back), flat);
    _base_xdata_destroy(&back);

    _base_xdata_destroy(&record);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(mem_live_count(), live);
}

} // namespace
