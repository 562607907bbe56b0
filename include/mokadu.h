/* libmokadu: umbrella header for the whole library. */
#ifndef MOKADU_H
#define MOKADU_H

#include "mokadu/base.h"
#include "mokadu/memory.h"
#include "mokadu/avl.h"
#include "mokadu/queue.h"
#include "mokadu/stack.h"
#include "mokadu/xdata.h"

#endif
