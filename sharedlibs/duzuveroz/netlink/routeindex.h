// The ordered index kept beside each sorted route and rule list of the cache.
//
// Each list has an intrusive balanced tree beside it, keyed exactly by the list's order, so that
// finding a record's place, its duplicates and its predecessor costs O(log n) instead of a walk:
// a router on a full table holds a million routes. Within a run of equal keys the tree keeps the
// list's order too (records are inserted at an explicit tree position), so a record's neighbours
// in the tree are its neighbours in the list. The list stays the truth that walks see.
#pragma once

#include <cstring>

#include <boost/intrusive/set.hpp>

#include "netlink/route.h"
#include "netlink/runhash.h"

namespace ruz {

// IPv4 routes: table by rank (table_rank, greater first), prefix length descending, masked destination ascending (as a
// number whose most significant byte is the first address byte). slot() names the finger of a
// record (see IndexedList): its prefix length.
struct Route4Order {
    static constexpr size_t kSlots = 33;
    static size_t slot(const rtm_route &r) { return static_cast<size_t>(__builtin_popcount(r.pub.mask)); }
    bool operator()(const rtm_route &a, const rtm_route &b) const {
        if (a.pub.table != b.pub.table) return table_rank(a.pub.table) > table_rank(b.pub.table);
        uint32_t ma = ntohl(a.pub.mask), mb = ntohl(b.pub.mask);
        if (ma != mb) return ma > mb;
        return ntohl(a.pub.dst & a.pub.mask) < ntohl(b.pub.dst & b.pub.mask);
    }
    // Groups of the look-up hash: table, prefix length and masked destination (a run here).
    static uint32_t group_hash(uint32_t table, size_t len, uint32_t masked_dst) {
        return mix_hash((uint64_t{table} << 32 | masked_dst) ^ (uint64_t{len} * 0x9E3779B97F4A7C15ULL));
    }
    static uint32_t group_hash(const rtm_route &r) { return group_hash(r.pub.table, slot(r), r.pub.dst & r.pub.mask); }
    static bool same_group(const rtm_route &a, const rtm_route &b) {
        return a.pub.table == b.pub.table && a.pub.mask == b.pub.mask && ((a.pub.dst ^ b.pub.dst) & a.pub.mask) == 0;
    }
};
// IPv6 routes: table by rank, dst_len descending, destination ascending byte-wise.
struct Route6Order {
    static constexpr size_t kSlots = 129;
    static size_t slot(const rtm_route6 &r) { return r.pub.dst_len < kSlots ? r.pub.dst_len : kSlots - 1; }
    bool operator()(const rtm_route6 &a, const rtm_route6 &b) const {
        if (a.pub.table != b.pub.table) return table_rank(a.pub.table) > table_rank(b.pub.table);
        if (a.pub.dst_len != b.pub.dst_len) return a.pub.dst_len > b.pub.dst_len;
        return memcmp(a.pub.dst, b.pub.dst, sizeof a.pub.dst) < 0;
    }
    // Groups of the look-up hash: table, prefix length and the destination masked to that
    // length (the kernel sends masked destinations, so a group is a run; any others sort
    // together after the group's masked form).
    static void mask_to(uint8_t (&out)[16], const uint8_t *addr, size_t len) {
        size_t bytes = len / 8;
        std::memcpy(out, addr, bytes);
        std::memset(out + bytes, 0, 16 - bytes);
        if (len % 8) out[bytes] = static_cast<uint8_t>(addr[bytes] & (0xFFu << (8 - len % 8)));
    }
    static uint32_t group_hash(uint32_t table, size_t len, const uint8_t (&masked)[16]) {
        uint64_t w[2];
        std::memcpy(w, masked, sizeof w);
        return mix_hash(w[0] ^ mix_hash(w[1] ^ (uint64_t{table} << 8 | len)) * 0x9E3779B97F4A7C15ULL);
    }
    static uint32_t group_hash(const rtm_route6 &r) {
        uint8_t m[16];
        mask_to(m, r.pub.dst, slot(r));
        return group_hash(r.pub.table, slot(r), m);
    }
    static bool same_group(const rtm_route6 &a, const rtm_route6 &b) {
        if (a.pub.table != b.pub.table || a.pub.dst_len != b.pub.dst_len) return false;
        uint8_t ma[16], mb[16];
        mask_to(ma, a.pub.dst, slot(a));
        mask_to(mb, b.pub.dst, slot(b));
        return std::memcmp(ma, mb, sizeof ma) == 0;
    }
};
// Rules: priority descending.
struct RuleOrder {
    static constexpr size_t kSlots = 1;
    static size_t slot(const rtm_rule &) { return 0; }
    bool operator()(const rtm_rule &a, const rtm_rule &b) const { return a.pub.priority > b.pub.priority; }
};

// The prefix lengths that have routes in each routing table of a route list, so that a look-up
// probes the index once per length present, longest first, and skips the lengths no route has.
// Tables are kept in the list's order (table_rank descending); there are few of them.
template <class Order>
class PrefixLengths {
public:
    static constexpr size_t kLengths = Order::kSlots;
    struct Table {
        uint32_t table;
        uint32_t routes;                        // in this table
        uint32_t present[(kLengths + 31) / 32];  // bit l % 32 of word l / 32: length l has routes
        uint32_t count[kLengths];               // routes per length

        // The longest length present that is at most from; -1 when none.
        int longest(int from) const {
            for (int w = from / 32; from >= 0 && w >= 0; --w) {
                uint32_t bits = present[w];
                if (w == from / 32 && from % 32 != 31) bits &= (2u << (from % 32)) - 1;
                if (bits) return w * 32 + 31 - __builtin_clz(bits);
            }
            return -1;
        }
    };

    PrefixLengths() = default;
    PrefixLengths(const PrefixLengths &) = delete;
    PrefixLengths &operator=(const PrefixLengths &) = delete;
    ~PrefixLengths() { slab_cbcontext_free(tables_, kRecordSource, __LINE__); }

    template <class R>
    void add(const R &r) {
        Table *t = find_or_insert(r.pub.table);
        if (!t) return;
        size_t l = Order::slot(r);
        if (t->count[l]++ == 0) t->present[l / 32] |= 1u << (l % 32);
        ++t->routes;
    }
    template <class R>
    void remove(const R &r) {
        Table *t = find(r.pub.table);
        size_t l = Order::slot(r);
        if (!t || t->count[l] == 0) return;  // not recorded (memory was short)
        if (--t->count[l] == 0) t->present[l / 32] &= ~(1u << (l % 32));
        if (--t->routes == 0) {
            size_t at = static_cast<size_t>(t - tables_);
            std::memmove(t, t + 1, (n_ - at - 1) * sizeof(Table));
            --n_;
        }
    }
    // False once a table could not be recorded for want of memory: look-ups then walk the list.
    bool complete() const { return !lost_; }
    const Table *begin() const { return tables_; }
    const Table *end() const { return tables_ + n_; }

private:
    Table *find(uint32_t table) {
        for (uint32_t i = 0; i < n_; ++i)
            if (tables_[i].table == table) return &tables_[i];
        return nullptr;
    }
    Table *find_or_insert(uint32_t table) {
        uint32_t at = 0;
        while (at < n_ && table_rank(tables_[at].table) > table_rank(table)) ++at;
        if (at < n_ && tables_[at].table == table) return &tables_[at];
        if (n_ == cap_) {
            uint32_t cap = cap_ ? cap_ * 2 : 4;
            auto *grown = static_cast<Table *>(slab_drealloc(tables_, cap * sizeof(Table), kRecordSource, __LINE__));
            if (!grown) {
                lost_ = true;
                return nullptr;
            }
            tables_ = grown;
            cap_ = cap;
        }
        std::memmove(tables_ + at + 1, tables_ + at, (n_ - at) * sizeof(Table));
        ++n_;
        std::memset(&tables_[at], 0, sizeof(Table));
        tables_[at].table = table;
        return &tables_[at];
    }

    Table *tables_ = nullptr;
    uint32_t n_ = 0, cap_ = 0;
    bool lost_ = false;
};

template <class R, class Order>
using RecordTree = bi::multiset<R, bi::member_hook<R, IndexHook, &R::hook>, bi::compare<Order>,
                                bi::constant_time_size<true>>;

// What the look-ups by prefix keep beside a route index: the prefix lengths of each table, and,
// once a look-up has wanted it, the first record of each group (table, length, masked
// destination) by hash. Told of every record linked into the tree and of every record about to
// leave it.
template <class R, class Order>
struct PrefixIndex {
    using Tree = RecordTree<R, Order>;
    PrefixLengths<Order> lengths;
    RunHash<R> firsts;

    void inserted(Tree &tree, typename Tree::iterator it) {
        lengths.add(*it);
        if (!firsts.built()) return;
        if (it != tree.begin() && Order::same_group(*std::prev(it), *it)) return;
        firsts.set(Order::group_hash(*it), &*it, [&](const R &o) { return Order::same_group(o, *it); });
    }
    void unlinking(Tree &tree, typename Tree::iterator it) {
        lengths.remove(*it);
        if (tree.size() == 1) {
            firsts.reset();  // the last record: the hash goes, and a loss is forgotten
            return;
        }
        if (!firsts.built()) return;
        uint32_t h = Order::group_hash(*it);
        auto next = std::next(it);
        if (next != tree.end() && Order::same_group(*next, *it))
            firsts.replace(h, &*it, &*next);
        else
            firsts.erase(h, &*it);
    }
    // Builds the hash of the groups' first records in one pass over the tree, unless built or
    // lost; true when it is built.
    bool build(Tree &tree) {
        if (firsts.built()) return true;
        if (tree.empty() || !firsts.start(static_cast<uint32_t>(tree.size()))) return false;
        // In batches, so that the slots' cache misses overlap.
        constexpr uint32_t kBatch = 32;
        uint32_t hashes[kBatch];
        R *records[kBatch];
        uint32_t n = 0;
        const R *prev = nullptr;
        for (R &r : tree) {
            if (!prev || !Order::same_group(*prev, r)) {
                hashes[n] = Order::group_hash(r);
                records[n] = &r;
                if (++n == kBatch) {
                    firsts.add(hashes, records, n);
                    n = 0;
                }
            }
            prev = &r;
        }
        firsts.add(hashes, records, n);
        return true;
    }
};

// What a list without look-ups by prefix keeps: nothing.
struct NoPrefixIndex {
    template <class Tree, class It>
    void inserted(Tree &, It) {}
    template <class Tree, class It>
    void unlinking(Tree &, It) {}
};

// A sorted list through rtm_call::next and its index. head is the list head in the context.
// Prefixes keeps what the look-ups by prefix need (PrefixIndex), if anything.
template <class R, class Order, class Prefixes = NoPrefixIndex>
class IndexedList {
public:
    using Tree = RecordTree<R, Order>;
    using iterator = typename Tree::iterator;

    // The first record whose key is not less than key's (the start of key's run). A dump, and a
    // burst of changes, comes in address order within each prefix length, so the place just
    // after the last record inserted or unlinked with the key's prefix length (its finger) is
    // tried first.
    // A key past the last record (every record of a dump) is answered from the tail alone.
    iterator lower_bound(const R &key) {
        if (!tail_ || Order()(*tail_, key)) return tree_.end();
        if (R *f = fingers_[Order::slot(key)]; f && Order()(*f, key)) {
            iterator it = std::next(tree_.iterator_to(*f));
            if (it == tree_.end() || !Order()(*it, key)) return it;
        }
        return tree_.lower_bound(key);
    }
    // The first record whose key is not less than key's, found from the root (the look-ups: no
    // finger, nothing changed).
    iterator probe(const R &key) { return tree_.lower_bound(key); }
    // The first record whose key is greater than key's (just after key's run).
    iterator upper_bound(const R &key) { return tree_.upper_bound(key); }
    iterator end() { return tree_.end(); }
    // The place just after a listed record.
    iterator after(R &r) { return std::next(tree_.iterator_to(r)); }
    // True while it is inside key's run.
    bool in_run(iterator it, const R &key) const { return it != tree_.end() && !Order()(key, *it); }

    // Links r into the list and the tree just before pos. An append (pos is the end) takes its
    // predecessor from the tail and the rightmost place of the tree without a walk from the
    // header (which climbs the whole height), so a load in index order is linear.
    void insert_before(R *&head, iterator pos, R *r) {
        R *succ = nullptr, *pred;
        iterator at;
        if (pos == tree_.end()) {
            pred = tail_;
            tree_.push_back(*r);
            at = tree_.iterator_to(*r);
            tail_ = r;
        } else {
            succ = &*pos;
            pred = pos == tree_.begin() ? nullptr : &*std::prev(pos);
            at = tree_.insert_before(pos, *r);
        }
        prefixes_.inserted(tree_, at);
        fingers_[Order::slot(*r)] = r;
        r->next = succ;
        if (pred)
            pred->next = r;
        else
            head = r;
    }
    // Unlinks r from both; false when it is not listed.
    bool unlink(R *&head, R *r) {
        if (!r->hook.is_linked()) return false;
        iterator it = tree_.iterator_to(*r);
        R *pred = it == tree_.begin() ? nullptr : &*std::prev(it);
        if (pred)
            pred->next = r->next;
        else
            head = list_next(r);
        prefixes_.unlinking(tree_, it);
        tree_.erase(it);
        if (tail_ == r) tail_ = pred;
        // A finger on r moves to its predecessor of the same prefix length: a burst of deletions
        // in address order then finds each next one just after it.
        const size_t slot = Order::slot(*r);
        if (fingers_[slot] == r) fingers_[slot] = pred && Order::slot(*pred) == slot ? pred : nullptr;
        r->next = nullptr;
        return true;
    }
    bool empty() const { return tree_.empty(); }
    const Tree &tree() const { return tree_; }
    const R *last() const { return tail_; }
    const Prefixes &prefixes() const { return prefixes_; }
    // Builds the look-up hash of a PrefixIndex if a look-up wants it (see PrefixIndex::build).
    bool build_lookup_hash() { return prefixes_.build(tree_); }

private:
    Tree tree_;
    R *tail_ = nullptr;  // the last record of the list and the tree
    R *fingers_[Order::kSlots] = {};
    Prefixes prefixes_;
};

// The indexes of the context's route and rule lists; made with the first record, released when
// the four lists are empty again.
struct route_indexes {
    IndexedList<rtm_route, Route4Order, PrefixIndex<rtm_route, Route4Order>> routes;
    IndexedList<rtm_route6, Route6Order, PrefixIndex<rtm_route6, Route6Order>> routes6;
    IndexedList<rtm_rule, RuleOrder> rules4, rules6;
};
// The context's indexes, made when missing; null when memory is short.
route_indexes *route_indexes_get(netlink_ctx *ctx);
// Releases the indexes once every route and rule list is empty.
void route_indexes_release(netlink_ctx *ctx);

}  // namespace ruz
