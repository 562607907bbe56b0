// A program linked to libmokadu.so that defines functions under the
// library's own names (avl_find, avl_insert, base_malloc, base_free: names a
// program with a tree or an allocator of its own may well use). Its
// definitions serve its own calls, but the library's calls between its own
// functions must stay inside the library: a queue cell from the program's
// base_malloc, or an xdata lookup through the program's avl_find, would
// corrupt the library's state or crash it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "mokadu.h"

namespace {
int program_calls = 0;
} // namespace

// The program's own functions of the same names; each only counts its calls
// and fails.
extern "C" void *base_malloc(int32_t) {
    ++program_calls;
    return nullptr;
}
extern "C" int base_free(void *) {
    ++program_calls;
    return BASE_EINVAL;
}
extern "C" void *avl_find(avl_tree *, const void *) {
    ++program_calls;
    return nullptr;
}
extern "C" void *avl_insert(avl_tree *, void *) {
    ++program_calls;
    return nullptr;
}

TEST(OwnNames, the_library_calls_its_own_functions_whatever_the_program_defines) {
    // The queue takes its handle and cells from the library's allocator.
    queue *q = queue_create();
    ASSERT_NE(q, nullptr);
    int items[3] = {1, 2, 3};
    for (int &it : items) EXPECT_EQ(queue_insert(q, &it), BASE_OK);
    for (int &it : items) EXPECT_EQ(queue_delete(q), &it);
    EXPECT_EQ(queue_destroy(&q, nullptr), BASE_OK);

    // A record keeps its items in the library's trees and its bytes in the
    // library's blocks.
    xdata *x = base_xdata_create();
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(base_xdata_insert_int32(x, 7, -5), BASE_OK);
    ASSERT_EQ(base_xdata_insert_str(x, 9, "nine"), BASE_OK);
    uint32_t length = 0;
    void *bytes = base_xdata_serialize(x, &length);
    ASSERT_NE(bytes, nullptr);
    xdata *copy = base_xdata_recover_len(bytes, length);
    ASSERT_NE(copy, nullptr);
    int32_t value = 0;
    EXPECT_EQ(base_xdata_get_int32(copy, 7, &value), BASE_OK);
    EXPECT_EQ(value, -5);
    uint32_t text_length = 0;
    const void *text = base_xdata_get_bufferp(copy, 9, &text_length);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(static_cast<const char *>(text), "nine");
    EXPECT_EQ(_base_xdata_destroy_flat(&bytes), BASE_OK);
    EXPECT_EQ(bytes, nullptr);
    _base_xdata_destroy(&copy);
    _base_xdata_destroy(&x);

    EXPECT_EQ(program_calls, 0);
    // The program's own calls reach its own definitions.
    EXPECT_EQ(base_malloc(16), nullptr);
    EXPECT_EQ(program_calls, 1);
}
