/* libmokadu: return codes shared by every family.
 * Every code is a plain signed int; each function's header comment says
 * which of them it returns on each path. */
#ifndef MOKADU_BASE_H
#define MOKADU_BASE_H

#define BASE_OK 0          /* success */
#define BASE_EINVAL (-1)   /* bad argument, invalid handle, or an item of another kind */
#define BASE_ENOTFOUND (-2) /* no such key, address or block */
#define BASE_ENOMEM (-3)   /* allocation failed; nothing was changed */
#define BASE_EEXIST (-5)   /* the allocator's registry already holds an address (internal) */

#if defined(__GNUC__) || defined(__clang__)
#define MOKADU_API __attribute__((visibility("default")))
#else
#define MOKADU_API
#endif

#endif
