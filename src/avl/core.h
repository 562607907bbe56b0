// The AVL balancing procedures, written once and shared by the public tree
// and the allocator's address registry. Generic over the node type, the
// comparison, and where nodes come from and go to; they take no lock and
// allocate nothing but the one new node of an insertion.
//
// A node's links and balance are reached through Links<Node>: by default
// the fields `Node *link[2]` and `int8_t balance`; a node that packs them
// (the registry's, whose balance rides in a link's low bits) specializes it.
// Direction 0 is "lower", 1 "higher". A tree is anchored in a root slot, a
// Node whose link 0 is the root; nothing else of the slot is read or written.
// Payloads never move between nodes, so a node's address (and its payload's)
// is stable from insertion to deletion.
#ifndef MOKADU_SRC_AVL_CORE_H
#define MOKADU_SRC_AVL_CORE_H

#include <cstdint>

namespace mokadu::avl {

template <class Node>
struct Links {
    static Node *get(const Node *n, int d) { return n->link[d]; }
    static void set(Node *n, int d, Node *v) { n->link[d] = v; }
    static int balance(const Node *n) { return n->balance; }
    static void set_balance(Node *n, int b) { n->balance = int8_t(b); }
};

// Deepest tree a 32-bit count allows: an AVL tree of height h holds at least
// F(h+2)-1 nodes, and F(47)-1 > INT32_MAX, so no tree exceeds 45 levels.
// Internal path stacks hold the root slot plus one entry per level.
constexpr int kStackMax = 48;
static_assert(kStackMax <= 64, "an insertion's path fits one 64-bit word of directions");

// No height limit for insertion (the registry). The public tree passes
// AVL_MAX_HEIGHT so that caller traversers can never overflow.
constexpr int kUnlimited = 0;

// How a descent steps down, by the kind of comparison. `branch`, for one
// inlined into the descent (the registry's): compare, then follow the link of
// the result's side, so that the next load waits only for the predicted
// branch. For one called through a pointer (the public tree's), a descent
// loads both links and asks for both children's lines before the call, so
// that the next node is on its way while the call runs; then `select` takes
// the result's side as the compiler likes (a branch the predictor runs ahead
// of), `pick` takes it without a branch (no mispredicted side every other
// level of a random key). Each operation takes the faster (the design page
// has the figures).
enum class Descent { branch, select, pick };

// hi when the comparison's result c is positive, else lo, computed without
// a branch: compilers turn a plain conditional here into one. On x86-64 it
// is one conditional move on c's sign, the shortest step from the result to
// the next node's address; elsewhere a mask.
template <class Node>
inline Node *pick(Node *lo, Node *hi, int c) {
#if defined(__x86_64__)
    __asm__("testl %k2, %k2\n\tcmovg %1, %0" : "+r"(lo) : "r"(hi), "r"(c) : "cc");
    return lo;
#else
    const uintptr_t m = uintptr_t(0) - uintptr_t(c > 0);
    return reinterpret_cast<Node *>((reinterpret_cast<uintptr_t>(lo) & ~m) |
                                    (reinterpret_cast<uintptr_t>(hi) & m));
#endif
}

// The single rotation at y, whose child x on side d leans the same way or
// not at all: x becomes the top of y's subtree, with y below it on side
// 1 - d. Balances are the caller's, as they differ between insertion and
// removal. Returns x.
template <class Node>
Node *rotate_single(Node *y, int d) {
    using L = Links<Node>;
    Node *x = L::get(y, d);
    L::set(y, d, L::get(x, 1 - d));
    L::set(x, 1 - d, y);
    return x;
}

// The double rotation at y, whose child x on side d leans the other way:
// x's inner child w becomes the top of y's subtree, with y and x below it,
// and their balances follow from w's. Returns w. Insertion and removal both
// end an imbalance with it.
template <class Node>
Node *rotate_double(Node *y, int d) {
    using L = Links<Node>;
    const int heavy = 2 * d - 1;
    Node *x = L::get(y, d);
    Node *w = L::get(x, 1 - d);
    L::set(x, 1 - d, L::get(w, d));
    L::set(w, d, x);
    L::set(y, d, L::get(w, 1 - d));
    L::set(w, 1 - d, y);
    const int bw = L::balance(w);
    L::set_balance(x, bw == -heavy ? heavy : 0);
    L::set_balance(y, bw == heavy ? -heavy : 0);
    L::set_balance(w, 0);
    return w;
}

template <class Node>
struct InsertResult {
    Node *node;   // the existing equal node, the new node, or null (refused)
    bool created; // true when node was linked by this call
};

// Finds the key or links a new node for it, then rebalances with at most one
// rotation. `cmp(node)` compares the sought key with node's payload (<0 key
// lower, 0 equal, >0 higher). `make()` yields a fresh node with its payload
// set, or null when none can be had; links and balance are set here.
// `count` is anything that takes ++ (the tree's count is an atomic word).
// With max_height > 0, an insertion that would leave the tree taller than
// max_height levels is refused before make() is called; one whose rotation
// keeps the height is not. A refusal (height or make), or a key found,
// changes nothing.
template <Descent D = Descent::branch, class Node, class Count, class Cmp, class Make>
InsertResult<Node> insert(Node *root_slot, Count &count, Cmp &&cmp, Make &&make,
                          int max_height = kUnlimited) {
    using L = Links<Node>;
    Node *p = L::get(root_slot, 0);
    if (p == nullptr) {
        Node *n = make();
        if (n == nullptr) return {nullptr, false};
        L::set(n, 0, nullptr);
        L::set(n, 1, nullptr);
        L::set_balance(n, 0);
        L::set(root_slot, 0, n);
        ++count;
        return {n, true};
    }

    Node *z = root_slot; // parent of y
    Node *y = p;         // deepest node on the path with nonzero balance
    int depth = 1;       // level of p
    int ydepth = 1;      // level of y
    uint64_t dirs = 0;   // bit d: the direction taken from the node at level d
    uint8_t dir;
    // The path lives in `dirs`, not in the nodes: a descent writes no node,
    // so the upper levels of a tree that several threads insert into (the
    // registry) stay shared in every core's cache instead of moving to the
    // inserting core.
    for (;;) {
        Node *q;
        if constexpr (D != Descent::branch) {
            Node *lo = L::get(p, 0), *hi = L::get(p, 1);
            __builtin_prefetch(lo);
            __builtin_prefetch(hi);
            int c = cmp(p);
            if (c == 0) return {p, false};
            dir = c > 0;
            dirs |= uint64_t(dir) << depth;
            if constexpr (D == Descent::pick)
                q = pick(lo, hi, c);
            else
                q = dir ? hi : lo;
        } else {
            int c = cmp(p);
            if (c > 0) {
                dir = 1;
                dirs |= uint64_t(1) << depth;
                q = L::get(p, 1);
            } else if (c < 0) {
                dir = 0;
                q = L::get(p, 0);
            } else {
                return {p, false};
            }
        }
        if (q == nullptr) break;
        if (L::balance(q) != 0) {
            z = p;
            y = q;
            ydepth = depth + 1;
        }
        p = q;
        ++depth;
    }

    // The tree grows only when every node on the path had balance 0 (then y
    // is the root and still 0), and then to exactly the new node's level;
    // otherwise the balance update or the rotation at y keeps the height.
    if (max_height > 0 && L::balance(y) == 0 && depth + 1 > max_height) return {nullptr, false};
    Node *n = make();
    if (n == nullptr) return {nullptr, false};
    L::set(n, 0, nullptr);
    L::set(n, 1, nullptr);
    L::set_balance(n, 0);
    L::set(p, dir, n);
    ++count;

    // Every node strictly between y and n had balance 0. After a descent
    // that branches (the registry's, whose paths the predictor knows) each
    // direction chooses a branch too; otherwise it indexes a link and scales
    // a balance, as a branch there is mispredicted at every other node.
    const int ydir = int(dirs >> ydepth) & 1;
    uint64_t below = dirs >> (ydepth + 1);
    for (Node *q = L::get(y, ydir); q != n; below >>= 1) {
        const int qdir = int(below) & 1;
        if constexpr (D == Descent::branch) {
            if (qdir) {
                L::set_balance(q, 1);
                q = L::get(q, 1);
            } else {
                L::set_balance(q, -1);
                q = L::get(q, 0);
            }
        } else {
            L::set_balance(q, 2 * qdir - 1);
            q = L::get(q, qdir);
        }
    }

    // y's side ydir is one level taller, so y leans by `grow` more. From 0
    // (y is the root, and the tree grows) or -grow (now even) that is all; at
    // +grow already, a rotation at y gives its subtree back its old height.
    const int grow = 2 * ydir - 1;
    if (L::balance(y) != grow) {
        L::set_balance(y, L::balance(y) + grow);
        return {n, true};
    }
    Node *w; // new top of y's subtree
    if (L::balance(L::get(y, ydir)) == grow) {
        w = rotate_single(y, ydir);
        L::set_balance(w, 0);
        L::set_balance(y, 0);
    } else {
        w = rotate_double(y, ydir);
    }
    if (z == root_slot)
        L::set(z, 0, w);
    else
        L::set(z, L::get(z, 1) == y, w);
    return {n, true};
}

// Unlinks the node whose payload compares equal and rebalances on the way
// up. `take(node)` is called once with the node while it still holds its
// payload, then `sink(node)` takes the unlinked node back. Returns false,
// changing nothing, when the key is absent.
template <Descent D = Descent::branch, class Node, class Count, class Cmp, class Take, class Sink>
bool remove(Node *root_slot, Count &count, Cmp &&cmp, Take &&take, Sink &&sink) {
    using L = Links<Node>;
    Node *pa[kStackMax];   // nodes on the path; pa[0] is the root slot
    uint8_t da[kStackMax]; // direction taken from each
    int k = 1;

    Node *p = L::get(root_slot, 0);
    if (p == nullptr) return false;
    pa[0] = root_slot;
    da[0] = 0;
    for (;;) {
        pa[k] = p;
        if constexpr (D != Descent::branch) {
            Node *lo = L::get(p, 0), *hi = L::get(p, 1);
            __builtin_prefetch(lo);
            __builtin_prefetch(hi);
            int c = cmp(p);
            if (c == 0) break;
            uint8_t dir = c > 0;
            da[k++] = dir;
            if constexpr (D == Descent::pick)
                p = pick(lo, hi, c);
            else
                p = dir ? hi : lo;
        } else {
            int c = cmp(p);
            if (c > 0) {
                da[k++] = 1;
                p = L::get(p, 1);
            } else if (c < 0) {
                da[k++] = 0;
                p = L::get(p, 0);
            } else {
                break;
            }
        }
        if (p == nullptr) return false;
    }

    --count;
    take(p);

    Node *const parent = pa[k - 1];
    const int pdir = da[k - 1];
    if (L::get(p, 1) == nullptr) {
        // p's lower side is at most one leaf, whose balance is already 0.
        L::set(parent, pdir, L::get(p, 0));
    } else {
        Node *r = L::get(p, 1);
        if (L::get(r, 0) == nullptr) {
            L::set(r, 0, L::get(p, 0));
            L::set_balance(r, L::balance(p));
            L::set(parent, pdir, r);
            da[k] = 1;
            pa[k++] = r;
        } else {
            Node *s;
            int j = k++; // reserved for the successor
            for (;;) {
                da[k] = 0;
                pa[k++] = r;
                s = L::get(r, 0);
                if (L::get(s, 0) == nullptr) break;
                r = s;
            }
            da[j] = 1;
            pa[j] = s;
            L::set(s, 0, L::get(p, 0));
            L::set(r, 0, L::get(s, 1));
            L::set(s, 1, L::get(p, 1));
            L::set_balance(s, L::balance(p));
            L::set(parent, pdir, s);
        }
    }

    sink(p);

    // At each entry, y's side da[k] has just become one level lower, so y
    // leans by `lean` more toward its other side e.
    while (--k > 0) {
        Node *y = pa[k];
        Node *const above = pa[k - 1];
        const int adir = da[k - 1];
        const int e = 1 - da[k];
        const int lean = 2 * e - 1;
        if (L::balance(y) == -lean) { // was heavy on da[k]: now even, and lower
            L::set_balance(y, 0);
            continue;
        }
        if (L::balance(y) == 0) { // now leans, at its old height
            L::set_balance(y, lean);
            break;
        }
        Node *x = L::get(y, e);
        if (L::balance(x) == -lean) {
            L::set(above, adir, rotate_double(y, e));
            continue;
        }
        const bool even = L::balance(x) == 0;
        L::set(above, adir, rotate_single(y, e));
        if (even) { // the subtree keeps its height
            L::set_balance(x, -lean);
            L::set_balance(y, lean);
            break;
        }
        L::set_balance(x, 0);
        L::set_balance(y, 0);
    }
    return true;
}

} // namespace mokadu::avl

#endif
