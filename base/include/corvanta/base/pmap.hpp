// A persistent ordered map with structural sharing.
//
// The map is a B+-tree whose nodes carry atomic reference counts. Copying a map copies one pointer
// (O(1)); the copies then share every node. A write first makes the nodes on its root-to-leaf path
// private to the writing map (a node only this map references is changed in place, a shared one is
// cloned), so a write never shows in any other copy and costs O(B log n). Checking a batch on a
// copy of a document therefore costs O(1) to start, and a batch that touches the same part of the
// tree many times clones each node at most once.
//
// Reference counts are atomic, so copies may be handed to other threads; a single map object is
// used by one thread at a time, like any other value.
//
// Every non-root node holds at least B/4 entries, so the height stays logarithmic; destruction and
// the structure check recurse only as deep as the tree is high. A node that fills up by an append at
// its right end (or a prepend at its left end) is split unevenly, so ids handed out in ascending
// order pack leaves to about three quarters.
//
// Iterators and pointers into a map stay valid until that map is written (writes to other copies
// do not affect them).
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvanta {

namespace pmap_detail {

// Storage for one element whose lifetime the node manages by hand.
template <class T>
union Slot {
    T value;
    Slot() {}
    ~Slot() {}
};

constexpr unsigned floor_log2(std::size_t x) {
    unsigned r = 0;
    while (x > 1) {
        x >>= 1;
        ++r;
    }
    return r;
}

}  // namespace pmap_detail

template <class K, class V, class Compare = std::less<K>, unsigned B = 32>
class PMap {
    static_assert(B >= 8 && B <= 1024, "node size out of range");
    static_assert(std::is_nothrow_move_constructible_v<K> && std::is_nothrow_move_constructible_v<V>,
                  "keys and values must move without throwing");

    template <class T>
    using Slot = pmap_detail::Slot<T>;

    static constexpr unsigned kMax = B;
    static constexpr unsigned kMin = B / 4;
    // Non-root nodes hold at least kMin entries and 2^64 entries can't exist, so no tree is higher.
    static constexpr unsigned kMaxDepth = 3 + 64 / pmap_detail::floor_log2(kMin);

    struct Node {
        std::atomic<std::uint32_t> refs{1};
        std::uint16_t count = 0;  // entries of a leaf, children of an inner node
        bool leaf;
        explicit Node(bool is_leaf) : leaf(is_leaf) {}
    };
    struct Leaf : Node {
        Leaf() : Node(true) {}
        Slot<K> keys[B];
        Slot<V> vals[B];
    };
    struct Inner : Node {
        Inner() : Node(false) {}
        Slot<K> keys[B - 1];  // keys[i] separates kids[i] (all below) from kids[i + 1] (none below)
        Node* kids[B];
    };

  public:
    using key_type = K;
    using mapped_type = V;
    using size_type = std::size_t;
    using key_compare = Compare;

    class const_iterator;
    using iterator = const_iterator;

    PMap() = default;
    explicit PMap(const Compare& comp) : comp_(comp) {}
    PMap(const PMap& other) noexcept
        : root_(other.root_), size_(other.size_), height_(other.height_), comp_(other.comp_) {
        retain(root_);
    }
    PMap(PMap&& other) noexcept
        : root_(std::exchange(other.root_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          height_(std::exchange(other.height_, 0)),
          comp_(other.comp_) {}
    PMap& operator=(const PMap& other) noexcept {
        PMap tmp(other);
        swap(tmp);
        return *this;
    }
    PMap& operator=(PMap&& other) noexcept {
        PMap tmp(std::move(other));
        swap(tmp);
        return *this;
    }
    ~PMap() { release(root_); }

    void swap(PMap& other) noexcept {
        std::swap(root_, other.root_);
        std::swap(size_, other.size_);
        std::swap(height_, other.height_);
        std::swap(comp_, other.comp_);
    }
    friend void swap(PMap& a, PMap& b) noexcept { a.swap(b); }

    size_type size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Number of node levels (0 for an empty map).
    unsigned height() const { return height_; }

    void clear() noexcept {
        release(root_);
        root_ = nullptr;
        size_ = 0;
        height_ = 0;
    }

    // The value stored under `key`, or null.
    const V* lookup(const K& key) const {
        const Node* n = root_;
        if (n == nullptr) return nullptr;
        while (!n->leaf)
            n = as_inner(n)->kids[child_index(as_inner(n), key)];
        const Leaf* l = as_leaf(n);
        unsigned i = lower_index(l, key);
        if (i < l->count && !comp_(key, l->keys[i].value)) return &l->vals[i].value;
        return nullptr;
    }
    bool contains(const K& key) const { return lookup(key) != nullptr; }

    // Write access to the value under `key`, private to this map; null (and no copying) when absent.
    V* find_mut(const K& key) {
        Path path;
        unsigned pos = 0;
        if (!descend(key, path, pos)) return nullptr;
        make_path_private(path);
        return &as_leaf(path.nodes[path.depth])->vals[pos].value;
    }

    // Inserts when `key` is absent; returns whether it did. An existing value is left as it is.
    bool insert(K key, V value) { return put(std::move(key), std::move(value), false); }
    // Inserts or replaces; returns whether the key was new.
    bool insert_or_assign(K key, V value) { return put(std::move(key), std::move(value), true); }

    // Removes `key`; returns whether it was present. Nothing is copied when it is absent.
    bool erase(const K& key) {
        Path path;
        unsigned pos = 0;
        if (!descend(key, path, pos)) return false;
        make_path_private(path);
        const unsigned d = path.depth;
        Leaf* l = as_leaf(path.nodes[d]);
        destroy(l->keys[pos]);
        destroy(l->vals[pos]);
        close_gap(l->keys, pos, l->count);
        close_gap(l->vals, pos, l->count);
        --l->count;
        --size_;
        for (unsigned level = d; level > 0; --level) {
            if (path.nodes[level]->count >= kMin) break;
            rebalance(as_inner(path.nodes[level - 1]), path.index[level - 1]);
        }
        if (root_->leaf) {
            if (root_->count == 0) {
                release(root_);
                root_ = nullptr;
                height_ = 0;
            }
        } else if (root_->count == 1) {
            Inner* old = as_inner(root_);
            root_ = old->kids[0];
            old->count = 0;  // the child's reference moves to root_
            delete old;
            --height_;
        }
        return true;
    }

    const_iterator begin() const {
        const_iterator it(root_);
        if (root_ != nullptr) it.descend_first(0, root_);
        return it;
    }
    const_iterator end() const { return const_iterator(root_); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

    // The first entry whose key is not below `key`.
    const_iterator lower_bound(const K& key) const { return bound(key, false); }
    // The first entry whose key is above `key`.
    const_iterator upper_bound(const K& key) const { return bound(key, true); }
    const_iterator find(const K& key) const {
        const_iterator it = lower_bound(key);
        if (it != end() && !comp_(key, it.key())) return it;
        return end();
    }

    // Letting go of a large map a slice at a time: erases up to `most` of the keys from `cursor` on that
    // `kept` doesn't hold, looking at no more than four times as many, and moves `cursor` to the first key
    // not looked at. What this map shares with `kept` is left in place (erasing it would copy it). False
    // once every key was looked at.
    bool erase_absent(const PMap& kept, K& cursor, size_type most) {
        std::vector<K> gone;
        gone.reserve(most);
        auto it = lower_bound(cursor);
        for (size_type looked = 0; it != end() && gone.size() < most && looked < 4 * most; ++it, ++looked) {
            if (!kept.contains(it.key())) gone.push_back(it.key());
        }
        const bool more = it != end();
        if (more) cursor = it.key();
        for (const K& key : gone)
            erase(key);
        return more;
    }

    // Checks every structural rule of the tree (order, separators, fill, uniform depth, size).
    // Meant for tests; O(n).
    bool check_structure() const {
        if (root_ == nullptr) return size_ == 0 && height_ == 0;
        if (root_->refs.load(std::memory_order_relaxed) == 0) return false;
        if (root_->count == 0 || (!root_->leaf && root_->count < 2)) return false;
        std::size_t counted = 0;
        if (!check_node(root_, 1, nullptr, nullptr, counted)) return false;
        return counted == size_;
    }

    class const_iterator {
      public:
        using iterator_concept = std::bidirectional_iterator_tag;
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = std::pair<K, V>;
        using difference_type = std::ptrdiff_t;
        using reference = std::pair<const K&, const V&>;

        struct pointer {
            reference ref;
            const reference* operator->() const { return &ref; }
        };

        const_iterator() = default;

        const K& key() const { return leaf()->keys[index_[depth_ - 1]].value; }
        const V& value() const { return leaf()->vals[index_[depth_ - 1]].value; }
        reference operator*() const { return reference(key(), value()); }
        pointer operator->() const { return pointer{**this}; }

        const_iterator& operator++() {
            assert(depth_ > 0);
            unsigned d = depth_ - 1;
            if (++index_[d] < nodes_[d]->count) return *this;
            advance_from(d);
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++*this;
            return old;
        }
        const_iterator& operator--() {
            if (depth_ == 0) {
                assert(root_ != nullptr);
                descend_last(0, root_);
                return *this;
            }
            unsigned d = depth_ - 1;
            if (index_[d] > 0) {
                --index_[d];
                return *this;
            }
            while (d > 0) {
                --d;
                if (index_[d] > 0) {
                    --index_[d];
                    descend_last(d + 1, as_inner(nodes_[d])->kids[index_[d]]);
                    return *this;
                }
            }
            assert(false && "decrementing the first position");
            return *this;
        }
        const_iterator operator--(int) {
            const_iterator old = *this;
            --*this;
            return old;
        }

        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            if (a.depth_ != b.depth_) return false;
            if (a.depth_ == 0) return true;
            return a.nodes_[a.depth_ - 1] == b.nodes_[b.depth_ - 1] &&
                   a.index_[a.depth_ - 1] == b.index_[b.depth_ - 1];
        }

      private:
        friend class PMap;
        explicit const_iterator(const Node* root) : root_(root) {}

        const Leaf* leaf() const {
            assert(depth_ > 0);
            return as_leaf(nodes_[depth_ - 1]);
        }
        // Pushes the path to the first entry below `n`, which sits at level d.
        void descend_first(unsigned d, const Node* n) {
            for (;; ++d) {
                nodes_[d] = n;
                index_[d] = 0;
                if (n->leaf) break;
                n = as_inner(n)->kids[0];
            }
            depth_ = d + 1;
        }
        void descend_last(unsigned d, const Node* n) {
            for (;; ++d) {
                nodes_[d] = n;
                index_[d] = static_cast<std::uint16_t>(n->count - 1);
                if (n->leaf) break;
                n = as_inner(n)->kids[n->count - 1];
            }
            depth_ = d + 1;
        }
        // The leaf at level d is used up: moves to the next leaf, or to the end.
        void advance_from(unsigned d) {
            while (d > 0) {
                --d;
                if (++index_[d] < nodes_[d]->count) {
                    descend_first(d + 1, as_inner(nodes_[d])->kids[index_[d]]);
                    return;
                }
            }
            depth_ = 0;
        }

        const Node* root_ = nullptr;
        unsigned depth_ = 0;  // 0 at the end
        const Node* nodes_[kMaxDepth] = {};
        std::uint16_t index_[kMaxDepth] = {};
    };

  private:
    struct Path {
        Node* nodes[kMaxDepth];
        unsigned index[kMaxDepth];  // child taken at each inner level
        unsigned depth = 0;         // level of the leaf
    };

    static Leaf* as_leaf(Node* n) { return static_cast<Leaf*>(n); }
    static const Leaf* as_leaf(const Node* n) { return static_cast<const Leaf*>(n); }
    static Inner* as_inner(Node* n) { return static_cast<Inner*>(n); }
    static const Inner* as_inner(const Node* n) { return static_cast<const Inner*>(n); }

    template <class T, class... A>
    static void construct(Slot<T>& s, A&&... args) {
        ::new (static_cast<void*>(std::addressof(s.value))) T(std::forward<A>(args)...);
    }
    template <class T>
    static void destroy(Slot<T>& s) noexcept {
        s.value.~T();
    }
    // Moves a[from, n) up by one, leaving a[from] empty.
    template <class T>
    static void open_gap(Slot<T>* a, unsigned from, unsigned n) noexcept {
        for (unsigned j = n; j > from; --j) {
            construct(a[j], std::move(a[j - 1].value));
            destroy(a[j - 1]);
        }
    }
    // a[from] is empty: moves a[from + 1, n) down by one.
    template <class T>
    static void close_gap(Slot<T>* a, unsigned from, unsigned n) noexcept {
        for (unsigned j = from; j + 1 < n; ++j) {
            construct(a[j], std::move(a[j + 1].value));
            destroy(a[j + 1]);
        }
    }
    static void open_gap(Node** a, unsigned from, unsigned n) noexcept {
        for (unsigned j = n; j > from; --j)
            a[j] = a[j - 1];
    }
    static void close_gap(Node** a, unsigned from, unsigned n) noexcept {
        for (unsigned j = from; j + 1 < n; ++j)
            a[j] = a[j + 1];
    }
    // The elements a[0, n) with x inserted at p form n + 1 elements; those from index `from` on go
    // to dst[0, n + 1 - from) and a keeps the first `from`.
    template <class S, class T>
    static void split_insert(S* a, unsigned n, unsigned p, T&& x, unsigned from, S* dst) noexcept {
        for (unsigned v = from; v <= n; ++v) {
            if (v == p) {
                place(dst, v - from, std::move(x));
            } else {
                relocate(dst, v - from, a, v < p ? v : v - 1);
            }
        }
        if (p < from) {
            for (unsigned j = from - 1; j > p; --j)
                relocate(a, j, a, j - 1);
            place(a, p, std::move(x));
        }
    }
    template <class T>
    static void place(Slot<T>* a, unsigned i, T&& x) noexcept {
        construct(a[i], std::move(x));
    }
    static void place(Node** a, unsigned i, Node*&& x) noexcept { a[i] = x; }
    template <class T>
    static void relocate(Slot<T>* dst, unsigned i, Slot<T>* src, unsigned j) noexcept {
        construct(dst[i], std::move(src[j].value));
        destroy(src[j]);
    }
    static void relocate(Node** dst, unsigned i, Node** src, unsigned j) noexcept { dst[i] = src[j]; }

    static void retain(Node* n) noexcept {
        if (n != nullptr) n->refs.fetch_add(1, std::memory_order_relaxed);
    }
    static void release(Node* n) noexcept {
        if (n != nullptr && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_node(n);
    }
    // Recurses once per tree level, which the fill rule bounds by kMaxDepth.
    static void free_node(Node* n) noexcept {
        if (n->leaf) {
            Leaf* l = as_leaf(n);
            for (unsigned i = 0; i < l->count; ++i) {
                destroy(l->keys[i]);
                destroy(l->vals[i]);
            }
            delete l;
        } else {
            Inner* in = as_inner(n);
            for (unsigned i = 0; i + 1 < in->count; ++i)
                destroy(in->keys[i]);
            for (unsigned i = 0; i < in->count; ++i)
                release(in->kids[i]);
            delete in;
        }
    }
    static bool is_private(const Node* n) { return n->refs.load(std::memory_order_acquire) == 1; }

    static Node* clone(const Node* n) {
        if (n->leaf) {
            const Leaf* src = as_leaf(n);
            auto dst = std::make_unique<Leaf>();
            unsigned i = 0;
            try {
                for (; i < src->count; ++i) {
                    construct(dst->keys[i], src->keys[i].value);
                    try {
                        construct(dst->vals[i], src->vals[i].value);
                    } catch (...) {
                        destroy(dst->keys[i]);
                        throw;
                    }
                }
            } catch (...) {
                for (unsigned j = 0; j < i; ++j) {
                    destroy(dst->keys[j]);
                    destroy(dst->vals[j]);
                }
                throw;
            }
            dst->count = src->count;
            return dst.release();
        }
        const Inner* src = as_inner(n);
        auto dst = std::make_unique<Inner>();
        unsigned i = 0;
        try {
            for (; i + 1 < src->count; ++i)
                construct(dst->keys[i], src->keys[i].value);
        } catch (...) {
            for (unsigned j = 0; j < i; ++j)
                destroy(dst->keys[j]);
            throw;
        }
        for (unsigned j = 0; j < src->count; ++j) {
            dst->kids[j] = src->kids[j];
            retain(dst->kids[j]);
        }
        dst->count = src->count;
        return dst.release();
    }
    // Makes the node in `slot` referenced by this map alone; `slot` itself must be private.
    static Node* make_private(Node*& slot) {
        Node* n = slot;
        if (!is_private(n)) {
            Node* c = clone(n);
            release(n);
            slot = c;
            n = c;
        }
        return n;
    }

    unsigned lower_index(const Leaf* l, const K& key) const {
        unsigned lo = 0, hi = l->count;
        while (lo < hi) {
            unsigned mid = (lo + hi) / 2;
            if (comp_(l->keys[mid].value, key)) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    }
    unsigned upper_index(const Leaf* l, const K& key) const {
        unsigned lo = 0, hi = l->count;
        while (lo < hi) {
            unsigned mid = (lo + hi) / 2;
            if (comp_(key, l->keys[mid].value)) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return lo;
    }
    // The child that holds `key`: the number of separators not above it.
    unsigned child_index(const Inner* n, const K& key) const {
        unsigned lo = 0, hi = n->count - 1u;
        while (lo < hi) {
            unsigned mid = (lo + hi) / 2;
            if (comp_(key, n->keys[mid].value)) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return lo;
    }

    // Walks down to the leaf where `key` belongs, without writing; true when the key is there.
    bool descend(const K& key, Path& path, unsigned& pos) const {
        Node* n = root_;
        if (n == nullptr) return false;
        unsigned d = 0;
        for (; !n->leaf; ++d) {
            path.nodes[d] = n;
            path.index[d] = child_index(as_inner(n), key);
            n = as_inner(n)->kids[path.index[d]];
        }
        path.nodes[d] = n;
        path.depth = d;
        const Leaf* l = as_leaf(n);
        pos = lower_index(l, key);
        return pos < l->count && !comp_(key, l->keys[pos].value);
    }
    // Clones the shared nodes of `path` top-down and records the private ones in it.
    void make_path_private(Path& path) {
        Node** slot = &root_;
        for (unsigned level = 0;; ++level) {
            Node* n = make_private(*slot);
            path.nodes[level] = n;
            if (level == path.depth) break;
            slot = &as_inner(n)->kids[path.index[level]];
        }
    }

    // The nodes an insert's splits need, allocated before the tree changes. Inner node i (from 1)
    // is for the i-th level above the leaf; inner node 0 is a new root.
    struct Spares {
        Leaf* leaf = nullptr;
        Inner* inner[kMaxDepth];
        unsigned inner_count = 0;
        bool root = false;

        Spares() = default;
        Spares(const Spares&) = delete;
        Spares& operator=(const Spares&) = delete;
        ~Spares() {
            delete leaf;
            for (unsigned i = 1; i < inner_count; ++i)
                delete inner[i];
            if (root) delete inner[0];
        }
        void reserve(unsigned splits, bool new_root) {
            leaf = new Leaf();
            for (inner_count = 1; inner_count < splits; ++inner_count)
                inner[inner_count] = new Inner();
            if (new_root) {
                inner[0] = new Inner();
                root = true;
            }
        }
        Leaf* take_leaf() { return std::exchange(leaf, nullptr); }
        Inner* take_inner(unsigned i) {
            if (i == 0) root = false;
            return std::exchange(inner[i], nullptr);
        }
    };

    // Where a full node of kMax entries splits when one more goes in at p.
    static unsigned split_point(unsigned p) {
        if (p == kMax) return kMax + 1 - kMin;
        if (p == 0) return kMin;
        return (kMax + 1) / 2;
    }

    bool put(K&& key, V&& value, bool assign) {
        if (root_ == nullptr) {
            auto l = std::make_unique<Leaf>();
            construct(l->keys[0], std::move(key));
            construct(l->vals[0], std::move(value));
            l->count = 1;
            root_ = l.release();
            height_ = 1;
            size_ = 1;
            return true;
        }
        Path path;
        unsigned pos = 0;
        const bool found = descend(key, path, pos);
        if (found && !assign) return false;
        const unsigned d = path.depth;
        // Everything that can throw happens before the tree changes shape: cloning the path,
        // allocating the nodes a split needs, copying the separator key.
        unsigned splits = 0;
        if (!found && path.nodes[d]->count == kMax) {
            splits = 1;
            while (splits <= d && path.nodes[d - splits]->count == kMax)
                ++splits;
        }
        Spares spares;
        if (splits > 0) spares.reserve(splits, splits == d + 1);
        make_path_private(path);
        Leaf* l = as_leaf(path.nodes[d]);
        if (found) {
            l->vals[pos].value = std::move(value);
            return false;
        }
        if (l->count < kMax) {
            open_gap(l->keys, pos, l->count);
            open_gap(l->vals, pos, l->count);
            construct(l->keys[pos], std::move(key));
            construct(l->vals[pos], std::move(value));
            ++l->count;
            ++size_;
            return true;
        }
        const unsigned lc = split_point(pos);
        K sep = lc == pos ? K(key) : K(l->keys[lc < pos ? lc : lc - 1].value);
        Leaf* right = spares.take_leaf();
        split_insert(l->keys, kMax, pos, std::move(key), lc, right->keys);
        split_insert(l->vals, kMax, pos, std::move(value), lc, right->vals);
        l->count = static_cast<std::uint16_t>(lc);
        right->count = static_cast<std::uint16_t>(kMax + 1 - lc);
        Node* new_child = right;
        for (unsigned level = d, step = 1; level-- > 0; ++step) {
            Inner* p = as_inner(path.nodes[level]);
            const unsigned c = path.index[level];
            if (p->count < kMax) {
                open_gap(p->keys, c, p->count - 1u);
                construct(p->keys[c], std::move(sep));
                open_gap(p->kids, c + 1, p->count);
                p->kids[c + 1] = new_child;
                ++p->count;
                ++size_;
                return true;
            }
            Inner* r = spares.take_inner(step);
            const unsigned ic = split_point(c + 1);
            split_insert(p->kids, kMax, c + 1, std::move(new_child), ic, r->kids);
            // The separators from ic - 1 on move right; the first of them goes up.
            split_insert(p->keys, kMax - 1, c, std::move(sep), ic - 1, r->keys);
            sep = std::move(r->keys[0].value);
            destroy(r->keys[0]);
            close_gap(r->keys, 0, kMax + 1 - ic);
            p->count = static_cast<std::uint16_t>(ic);
            r->count = static_cast<std::uint16_t>(kMax + 1 - ic);
            new_child = r;
        }
        Inner* root = spares.take_inner(0);
        root->kids[0] = root_;
        root->kids[1] = new_child;
        construct(root->keys[0], std::move(sep));
        root->count = 2;
        root_ = root;
        ++height_;
        assert(height_ < kMaxDepth);
        ++size_;
        return true;
    }

    // Child c of p has fallen below kMin: merges it with a neighbour or borrows one entry.
    void rebalance(Inner* p, unsigned c) {
        const unsigned left = c > 0 ? c - 1 : c;
        Node* a = p->kids[left];
        Node* b = p->kids[left + 1];
        if (a->count + b->count <= kMax) {
            merge(p, left);
        } else if (left < c) {
            borrow_from_left(p, c);
        } else {
            borrow_from_right(p, c);
        }
    }
    void merge(Inner* p, unsigned li) {
        Node* a = make_private(p->kids[li]);
        Node* b = p->kids[li + 1];
        const bool move_out = is_private(b);
        if (a->leaf) {
            Leaf* la = as_leaf(a);
            Leaf* lb = as_leaf(b);
            for (unsigned i = 0; i < lb->count; ++i) {
                if (move_out) {
                    relocate(la->keys, la->count + i, lb->keys, i);
                    relocate(la->vals, la->count + i, lb->vals, i);
                } else {
                    construct(la->keys[la->count + i], lb->keys[i].value);
                    construct(la->vals[la->count + i], lb->vals[i].value);
                }
            }
            la->count = static_cast<std::uint16_t>(la->count + lb->count);
            destroy(p->keys[li]);
        } else {
            Inner* ia = as_inner(a);
            Inner* ib = as_inner(b);
            const unsigned base = ia->count;
            construct(ia->keys[base - 1], std::move(p->keys[li].value));
            destroy(p->keys[li]);
            for (unsigned i = 0; i + 1 < ib->count; ++i) {
                if (move_out) {
                    relocate(ia->keys, base + i, ib->keys, i);
                } else {
                    construct(ia->keys[base + i], ib->keys[i].value);
                }
            }
            for (unsigned i = 0; i < ib->count; ++i) {
                ia->kids[base + i] = ib->kids[i];
                if (!move_out) retain(ib->kids[i]);
            }
            ia->count = static_cast<std::uint16_t>(base + ib->count);
        }
        if (move_out) {
            b->count = 0;  // its entries live on in a
            if (b->leaf) {
                delete as_leaf(b);
            } else {
                delete as_inner(b);
            }
        } else {
            release(b);
        }
        close_gap(p->keys, li, p->count - 1u);
        close_gap(p->kids, li + 1, p->count);
        --p->count;
    }
    void borrow_from_left(Inner* p, unsigned c) {
        Node* s = make_private(p->kids[c - 1]);
        Node* n = p->kids[c];
        if (n->leaf) {
            Leaf* ls = as_leaf(s);
            Leaf* ln = as_leaf(n);
            K sep(ls->keys[ls->count - 1].value);
            open_gap(ln->keys, 0, ln->count);
            open_gap(ln->vals, 0, ln->count);
            relocate(ln->keys, 0, ls->keys, ls->count - 1u);
            relocate(ln->vals, 0, ls->vals, ls->count - 1u);
            p->keys[c - 1].value = std::move(sep);
        } else {
            Inner* is = as_inner(s);
            Inner* in = as_inner(n);
            open_gap(in->keys, 0, in->count - 1u);
            open_gap(in->kids, 0, in->count);
            in->kids[0] = is->kids[is->count - 1];
            construct(in->keys[0], std::move(p->keys[c - 1].value));
            p->keys[c - 1].value = std::move(is->keys[is->count - 2].value);
            destroy(is->keys[is->count - 2]);
        }
        --s->count;
        ++n->count;
    }
    void borrow_from_right(Inner* p, unsigned c) {
        Node* s = make_private(p->kids[c + 1]);
        Node* n = p->kids[c];
        if (n->leaf) {
            Leaf* ls = as_leaf(s);
            Leaf* ln = as_leaf(n);
            K sep(ls->keys[1].value);
            relocate(ln->keys, ln->count, ls->keys, 0);
            relocate(ln->vals, ln->count, ls->vals, 0);
            close_gap(ls->keys, 0, ls->count);
            close_gap(ls->vals, 0, ls->count);
            p->keys[c].value = std::move(sep);
        } else {
            Inner* is = as_inner(s);
            Inner* in = as_inner(n);
            in->kids[in->count] = is->kids[0];
            construct(in->keys[in->count - 1], std::move(p->keys[c].value));
            p->keys[c].value = std::move(is->keys[0].value);
            destroy(is->keys[0]);
            close_gap(is->keys, 0, is->count - 1u);
            close_gap(is->kids, 0, is->count);
        }
        --s->count;
        ++n->count;
    }

    const_iterator bound(const K& key, bool upper) const {
        const_iterator it(root_);
        const Node* n = root_;
        if (n == nullptr) return it;
        unsigned d = 0;
        for (; !n->leaf; ++d) {
            unsigned i = child_index(as_inner(n), key);
            it.nodes_[d] = n;
            it.index_[d] = static_cast<std::uint16_t>(i);
            n = as_inner(n)->kids[i];
        }
        const Leaf* l = as_leaf(n);
        unsigned pos = upper ? upper_index(l, key) : lower_index(l, key);
        it.nodes_[d] = n;
        it.index_[d] = static_cast<std::uint16_t>(pos);
        it.depth_ = d + 1;
        if (pos == l->count) it.advance_from(d);
        return it;
    }

    bool check_node(const Node* n, unsigned level, const K* lo, const K* hi, std::size_t& counted) const {
        if (n->refs.load(std::memory_order_relaxed) == 0) return false;
        if (n != root_ && (n->count < kMin || n->count > kMax)) return false;
        if (n->leaf) {
            if (level != height_) return false;
            const Leaf* l = as_leaf(n);
            for (unsigned i = 0; i < l->count; ++i) {
                const K& k = l->keys[i].value;
                if (i > 0 && !comp_(l->keys[i - 1].value, k)) return false;
                if (lo != nullptr && comp_(k, *lo)) return false;
                if (hi != nullptr && !comp_(k, *hi)) return false;
            }
            counted += l->count;
            return true;
        }
        const Inner* in = as_inner(n);
        for (unsigned i = 0; i + 1 < in->count; ++i) {
            const K& k = in->keys[i].value;
            if (i > 0 && !comp_(in->keys[i - 1].value, k)) return false;
            if (lo != nullptr && comp_(k, *lo)) return false;
            if (hi != nullptr && comp_(*hi, k)) return false;
        }
        for (unsigned i = 0; i < in->count; ++i) {
            const K* clo = i == 0 ? lo : &in->keys[i - 1].value;
            const K* chi = i + 1 == in->count ? hi : &in->keys[i].value;
            if (!check_node(in->kids[i], level + 1, clo, chi, counted)) return false;
        }
        return true;
    }

    Node* root_ = nullptr;
    size_type size_ = 0;
    unsigned height_ = 0;
    [[no_unique_address]] Compare comp_{};
};

}  // namespace corvanta
