// libmokadu for C++17: header-only owners over the C interface.
//
// mokadu::record (an xdata record), mokadu::buffer (its serialized bytes),
// mokadu::tree<T, Compare>, mokadu::queue<T> and mokadu::stack<T> own their C
// handle, are move-only and release it in their destructor. Each member
// calls the C function named in its comment (set_int32: base_xdata_insert_int32,
// pop: queue_delete or stack_pop, ...); nothing is added below them.
//
// One header per family under mokadu/ (base.hpp: errors; memory.hpp;
// avl.hpp: tree; queue.hpp; stack.hpp; xdata.hpp: record, buffer, reader,
// writer), each usable alone; this one includes them all.
//
// Errors: see mokadu/base.hpp (an error_code& overload or a throwing one;
// record getters also as std::optional).
//
// Threads: each owner may be shared by reference between threads exactly as
// its C handle may (every handle has its own lock); moving, assigning or
// destroying the owner itself is not synchronised. Callbacks (comparators,
// for_each functions) run under the container's lock and must not call back
// into the same container.
#ifndef MOKADU_HPP
#define MOKADU_HPP

#include "mokadu/base.hpp"
#if MOKADU_HPP_CXX17
#include "mokadu.h"

#include "mokadu/avl.hpp"
#include "mokadu/memory.hpp"
#include "mokadu/queue.hpp"
#include "mokadu/stack.hpp"
#include "mokadu/xdata.hpp"
#endif

#endif
