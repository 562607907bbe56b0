// The texts of the return codes and the version of the loaded library.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "mokadu/base.h"

namespace {

TEST(BaseStrerror, each_code_has_its_phrase_and_any_other_value_one_fixed_text) {
    struct known {
        int code;
        const char *text;
    };
    const known codes[] = {
        {BASE_OK, "success"},
        {BASE_EINVAL, "invalid argument, handle or item kind"},
        {BASE_ENOTFOUND, "no such key, address or block"},
        {BASE_ENOMEM, "out of memory"},
        {BASE_EEXIST, "address already recorded"},
    };
    for (const known &k : codes) EXPECT_STREQ(base_strerror(k.code), k.text) << k.code;
    // Values on both sides of zero that are none of the five codes. INT_MIN has no positive
    // counterpart in an int, so a lookup that negated the code would overflow on it.
    for (int other : {1, -4, -6, 255, INT_MIN, INT_MAX}) {
        ASSERT_NE(base_strerror(other), nullptr) << other;
        EXPECT_STREQ(base_strerror(other), "unknown mokadu code") << other;
    }
}

TEST(BaseVersion, loaded_library_names_the_version_of_the_headers) {
    // The function answers from the library loaded at run time, the macro from the headers at
    // compile time; a mismatched pair differs here.
    EXPECT_STREQ(base_version(), MOKADU_VERSION_STRING);
    // Joins the numeric macros with dots, so 1, 2 and 3 would give "1.2.3", and a change to only
    // one form is noticed.
    const std::string parts = std::to_string(MOKADU_VERSION_MAJOR) + "." + std::to_string(MOKADU_VERSION_MINOR) +
                              "." + std::to_string(MOKADU_VERSION_PATCH);
    EXPECT_EQ(parts, MOKADU_VERSION_STRING);
}

} // namespace
