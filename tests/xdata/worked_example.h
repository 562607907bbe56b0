// The record of the format's worked example, shared by the record tests and
// the fuzz corpus generator: 1 int8 5, 2 "hi", 3 int32 -2, 7 a child holding
// 1 int16 0x1234. Inserted in descending key order, it serializes to 37
// bytes in ascending order.
#ifndef MOKADU_TESTS_XDATA_WORKED_EXAMPLE_H
#define MOKADU_TESTS_XDATA_WORKED_EXAMPLE_H

#include "mokadu/xdata.h"

inline xdata *xdata_worked_example() {
    xdata *child = base_xdata_create();
    base_xdata_insert_int16(child, 1, 0x1234);
    xdata *record = base_xdata_create();
    base_xdata_insert_subxdata(record, 7, child);
    base_xdata_insert_int32(record, 3, -2);
    base_xdata_insert_str(record, 2, "hi");
    base_xdata_insert_int8(record, 1, 5);
    _base_xdata_destroy(&child);
    return record;
}

#endif
