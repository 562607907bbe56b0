// The one decision of what serialized bytes are a valid record. Every reader
// of the form goes through it first: recover, the in-place reader, streams.
#ifndef MOKADU_SRC_XDATA_READER_H
#define MOKADU_SRC_XDATA_READER_H

#include <cstddef>
#include <cstdint>

#include "mokadu/xdata.h"

// Checks the record at bytes, of which at most length bytes may be read
// (SIZE_MAX: bounded only by the totals it declares). True when it is valid,
// with *extent the bytes it takes (8 for a declared total of 8 or less; bytes
// after it are not read). False otherwise, with *fault (when not null) the
// first fault: its offset from bytes and an XDATA_FAULT_ code. Reads nothing
// outside the record's declared extent and length; allocates nothing.
bool xdata_check(const void *bytes, size_t length, uint32_t *extent, xdata_fault *fault);

#endif
