// Private view of a record stream, for the library's own tests.
#ifndef MOKADU_SRC_XDATA_STREAM_H
#define MOKADU_SRC_XDATA_STREAM_H

#include <cstddef>

#include "mokadu/xdata.h"

// Bytes the stream's buffer holds room for (0 before the first feed).
size_t xdata_stream_capacity(const xdata_stream *stream);

#endif
