// The entry points that callers run in their tightest loops (lookup, insertion
// and removal, the allocation pair, list puts and takes) start on a 64-byte
// line of their own, so that their loops sit at the same offsets in every
// build, whatever code the linker places before them: a loop that straddles
// a fetch block runs measurably slower, and would change from build to build.
#ifndef MOKADU_SRC_BASE_HOT_H
#define MOKADU_SRC_BASE_HOT_H

#define MOKADU_HOT __attribute__((aligned(64)))

#endif
