/* libmokadu: return codes shared by every family, their texts, and the
 * library's version.
 * Every code is a plain signed int; each function's header comment says
 * which of them it returns on each path. */
#ifndef MOKADU_BASE_H
#define MOKADU_BASE_H

#define BASE_OK 0          /* success */
#define BASE_EINVAL (-1)   /* bad argument, invalid handle, or an item of another kind */
#define BASE_ENOTFOUND (-2) /* no such key, address or block */
#define BASE_ENOMEM (-3)   /* allocation failed; nothing was changed */
#define BASE_EEXIST (-5)   /* the allocator's registry already holds an address (internal) */

/* The version of these headers. The build refuses to configure when they
 * differ from the CMake project's version, which the shared library's file
 * name, the pkg-config file and the CMake package carry. */
#define MOKADU_VERSION_MAJOR 1
#define MOKADU_VERSION_MINOR 0
#define MOKADU_VERSION_PATCH 0
#define MOKADU_VERSION_STRING "1.0.0"

#if defined(__GNUC__) || defined(__clang__)
#define MOKADU_API __attribute__((visibility("default")))
#else
#define MOKADU_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A short fixed English phrase for a BASE_ code ("success", "out of memory",
 * ...), and "unknown mokadu code" for any other value. Never NULL; the text
 * is static and must not be freed or written. */
MOKADU_API const char *base_strerror(int code);

/* The version of the library actually loaded, "MAJOR.MINOR.PATCH" (static
 * text). Compare it with MOKADU_VERSION_STRING to learn whether a program
 * runs against the headers it was built with. */
MOKADU_API const char *base_version(void);

#ifdef __cplusplus
}
#endif

#endif
