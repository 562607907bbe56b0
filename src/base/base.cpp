// What every family shares beside its codes: the text of each code and the
// version the library was built as.
#include "mokadu/base.h"

extern "C" MOKADU_API const char *base_strerror(int code) {
    switch (code) {
    case BASE_OK: return "success";
    case BASE_EINVAL: return "invalid argument, handle or item kind";
    case BASE_ENOTFOUND: return "no such key, address or block";
    case BASE_ENOMEM: return "out of memory";
    case BASE_EEXIST: return "address already recorded";
    default: return "unknown mokadu code";
    }
}

// Compiled in, so that it names the loaded library rather than the headers
// the caller was built with.
extern "C" MOKADU_API const char *base_version(void) { return MOKADU_VERSION_STRING; }
