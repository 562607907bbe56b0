// The AVL balancing procedures, written once and shared by the public tree
// and the allocator's address registry. Generic over the node type, the
// comparison, and where nodes come from and go to; they take no lock and
// allocate nothing but the one new node of an insertion.
//
// Node requirements: fields `Node *link[2]` and `int8_t balance`. Direction
// 0 is "lower", 1 "higher". A tree is anchored in a root slot, a Node whose
// link[0] is the root; nothing else of the slot is read or written. Payloads
// never move between nodes, so a node's address (and its payload's) is
// stable from insertion to deletion.
#ifndef MOKADU_SRC_AVL_CORE_H
#define MOKADU_SRC_AVL_CORE_H

#include <cstdint>
#include <type_traits>

namespace mokadu::avl {

// Deepest tree a 32-bit count allows: an AVL tree of height h holds at least
// F(h+2)-1 nodes, and F(47)-1 > INT32_MAX, so no tree exceeds 45 levels.
// Internal path stacks hold the root slot plus one entry per level.
constexpr int kStackMax = 48;
static_assert(kStackMax <= 64, "an insertion's path fits one 64-bit word of directions");

// No height limit for insertion (the registry). The public tree passes
// AVL_MAX_HEIGHT so that caller traversers can never overflow.
constexpr int kUnlimited = 0;

// Descent style. By default each direction is a branch of its own, so that
// the next level's load waits only for the predicted branch, not for the
// comparison (an inline one, as the registry's). A comparison that declares
// `static constexpr bool kSelectLinks = true` (an opaque call, as the public
// tree's) has both links loaded before it and one selected after it, so that
// the loads overlap the call; measured, each style is the faster for its kind.
template <class Cmp, class = void>
struct selects_links : std::false_type {};
template <class Cmp>
struct selects_links<Cmp, std::void_t<decltype(std::decay_t<Cmp>::kSelectLinks)>>
    : std::bool_constant<std::decay_t<Cmp>::kSelectLinks> {};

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
template <class Node, class Count, class Cmp, class Make>
InsertResult<Node> insert(Node *root_slot, Count &count, Cmp &&cmp, Make &&make,
                          int max_height = kUnlimited) {
    Node *p = root_slot->link[0];
    if (p == nullptr) {
        Node *n = make();
        if (n == nullptr) return {nullptr, false};
        n->link[0] = n->link[1] = nullptr;
        n->balance = 0;
        root_slot->link[0] = n;
        ++count;
        return {n, true};
    }

    Node *z = root_slot; // parent of y
    Node *y = p;         // deepest node on the path with nonzero balance
    int depth = 1;       // level of p
    int ydepth = 1;      // level of y
    uint64_t dirs = 0;   // bit d: the direction taken from the node at level d
    uint8_t dir;
    // Descent as the comparison asks (see selects_links). The path lives in
    // `dirs`, not in the nodes: a descent writes no node, so the upper levels
    // of a tree that several threads insert into (the registry) stay shared
    // in every core's cache instead of moving to the inserting core.
    for (;;) {
        Node *q;
        if constexpr (selects_links<Cmp>::value) {
            Node *lo = p->link[0], *hi = p->link[1];
            int c = cmp(p);
            if (c == 0) return {p, false};
            dir = c > 0;
            dirs |= uint64_t(dir) << depth;
            q = dir ? hi : lo;
        } else {
            int c = cmp(p);
            if (c > 0) {
                dir = 1;
                dirs |= uint64_t(1) << depth;
                q = p->link[1];
            } else if (c < 0) {
                dir = 0;
                q = p->link[0];
            } else {
                return {p, false};
            }
        }
        if (q == nullptr) break;
        if (q->balance != 0) {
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
    if (max_height > 0 && y->balance == 0 && depth + 1 > max_height) return {nullptr, false};
    Node *n = make();
    if (n == nullptr) return {nullptr, false};
    n->link[0] = n->link[1] = nullptr;
    n->balance = 0;
    p->link[dir] = n;
    ++count;

    // Every node strictly between y and n had balance 0.
    const uint8_t ydir = (dirs >> ydepth) & 1;
    int d = ydepth + 1;
    for (Node *q = y->link[ydir]; q != n; ++d) {
        if ((dirs >> d) & 1) {
            q->balance = 1;
            q = q->link[1];
        } else {
            q->balance = -1;
            q = q->link[0];
        }
    }

    Node *w; // new top of y's subtree after a rotation
    if (ydir == 0) {
        if (y->balance == 0) {
            y->balance = -1;
            return {n, true};
        }
        if (y->balance == 1) {
            y->balance = 0;
            return {n, true};
        }
        Node *x = y->link[0];
        if (x->balance == -1) {
            w = x;
            y->link[0] = x->link[1];
            x->link[1] = y;
            x->balance = y->balance = 0;
        } else {
            w = x->link[1];
            x->link[1] = w->link[0];
            w->link[0] = x;
            y->link[0] = w->link[1];
            w->link[1] = y;
            if (w->balance == -1) {
                x->balance = 0;
                y->balance = 1;
            } else if (w->balance == 0) {
                x->balance = y->balance = 0;
            } else {
                x->balance = -1;
                y->balance = 0;
            }
            w->balance = 0;
        }
    } else {
        if (y->balance == 0) {
            y->balance = 1;
            return {n, true};
        }
        if (y->balance == -1) {
            y->balance = 0;
            return {n, true};
        }
        Node *x = y->link[1];
        if (x->balance == 1) {
            w = x;
            y->link[1] = x->link[0];
            x->link[0] = y;
            x->balance = y->balance = 0;
        } else {
            w = x->link[0];
            x->link[0] = w->link[1];
            w->link[1] = x;
            y->link[1] = w->link[0];
            w->link[0] = y;
            if (w->balance == 1) {
                x->balance = 0;
                y->balance = -1;
            } else if (w->balance == 0) {
                x->balance = y->balance = 0;
            } else {
                x->balance = 1;
                y->balance = 0;
            }
            w->balance = 0;
        }
    }
    if (z == root_slot)
        z->link[0] = w;
    else
        z->link[z->link[1] == y] = w;
    return {n, true};
}

// Unlinks the node whose payload compares equal and rebalances on the way
// up. `take(node)` is called once with the node while it still holds its
// payload, then `sink(node)` takes the unlinked node back. Returns false,
// changing nothing, when the key is absent.
template <class Node, class Count, class Cmp, class Take, class Sink>
bool remove(Node *root_slot, Count &count, Cmp &&cmp, Take &&take, Sink &&sink) {
    Node *pa[kStackMax];   // nodes on the path; pa[0] is the root slot
    uint8_t da[kStackMax]; // direction taken from each
    int k = 1;

    Node *p = root_slot->link[0];
    if (p == nullptr) return false;
    pa[0] = root_slot;
    da[0] = 0;
    // Descent as the comparison asks (see selects_links).
    for (;;) {
        pa[k] = p;
        if constexpr (selects_links<Cmp>::value) {
            Node *lo = p->link[0], *hi = p->link[1];
            int c = cmp(p);
            if (c == 0) break;
            uint8_t dir = c > 0;
            da[k++] = dir;
            p = dir ? hi : lo;
        } else {
            int c = cmp(p);
            if (c > 0) {
                da[k++] = 1;
                p = p->link[1];
            } else if (c < 0) {
                da[k++] = 0;
                p = p->link[0];
            } else {
                break;
            }
        }
        if (p == nullptr) return false;
    }

    --count;
    take(p);

    Node *&parent_link = pa[k - 1]->link[da[k - 1]];
    if (p->link[1] == nullptr) {
        parent_link = p->link[0];
        if (parent_link != nullptr) parent_link->balance = 0;
    } else {
        Node *r = p->link[1];
        if (r->link[0] == nullptr) {
            r->link[0] = p->link[0];
            r->balance = p->balance;
            parent_link = r;
            da[k] = 1;
            pa[k++] = r;
        } else {
            Node *s;
            int j = k++; // reserved for the successor
            for (;;) {
                da[k] = 0;
                pa[k++] = r;
                s = r->link[0];
                if (s->link[0] == nullptr) break;
                r = s;
            }
            da[j] = 1;
            pa[j] = s;
            s->link[0] = p->link[0];
            r->link[0] = s->link[1];
            s->link[1] = p->link[1];
            s->balance = p->balance;
            parent_link = s;
        }
    }

    sink(p);

    while (--k > 0) {
        Node *y = pa[k];
        Node *&hang = pa[k - 1]->link[da[k - 1]];
        if (da[k] == 0) {
            if (y->balance == -1) {
                y->balance = 0;
                continue;
            }
            if (y->balance == 0) {
                y->balance = 1;
                break;
            }
            Node *x = y->link[1];
            if (x->balance == -1) {
                Node *w = x->link[0];
                x->link[0] = w->link[1];
                w->link[1] = x;
                y->link[1] = w->link[0];
                w->link[0] = y;
                if (w->balance == 1) {
                    y->balance = -1;
                    x->balance = 0;
                } else if (w->balance == 0) {
                    y->balance = x->balance = 0;
                } else {
                    y->balance = 0;
                    x->balance = 1;
                }
                w->balance = 0;
                hang = w;
            } else {
                y->link[1] = x->link[0];
                x->link[0] = y;
                hang = x;
                if (x->balance == 0) {
                    x->balance = -1;
                    y->balance = 1;
                    break;
                }
                x->balance = y->balance = 0;
            }
        } else {
            if (y->balance == 1) {
                y->balance = 0;
                continue;
            }
            if (y->balance == 0) {
                y->balance = -1;
                break;
            }
            Node *x = y->link[0];
            if (x->balance == 1) {
                Node *w = x->link[1];
                x->link[1] = w->link[0];
                w->link[0] = x;
                y->link[0] = w->link[1];
                w->link[1] = y;
                if (w->balance == -1) {
                    y->balance = 1;
                    x->balance = 0;
                } else if (w->balance == 0) {
                    y->balance = x->balance = 0;
                } else {
                    y->balance = 0;
                    x->balance = -1;
                }
                w->balance = 0;
                hang = w;
            } else {
                y->link[0] = x->link[1];
                x->link[1] = y;
                hang = x;
                if (x->balance == 0) {
                    x->balance = 1;
                    y->balance = -1;
                    break;
                }
                x->balance = y->balance = 0;
            }
        }
    }
    return true;
}

} // namespace mokadu::avl

#endif
