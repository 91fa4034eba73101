#pragma once

#include <algorithm>

#include <boost/icl/interval_set.hpp>
#include <boost/pool/pool_alloc.hpp>

#include "common/types.h"

namespace VideoCore {

// Node storage shared by every range set: freed nodes return to the pool.
template <typename T>
using RangeSetsAllocator =
    boost::fast_pool_allocator<T, boost::default_user_allocator_new_delete,
                               boost::details::pool::default_mutex, 1024>;

// Half-open guest byte ranges, disjoint and coalesced.
class RangeSet {
public:
    using IntervalSet =
        boost::icl::interval_set<VAddr, std::less, ICL_INTERVAL_INSTANCE(ICL_INTERVAL_DEFAULT,
                                                                         VAddr, std::less),
                                 RangeSetsAllocator>;
    using IntervalType = IntervalSet::interval_type;

    void Add(VAddr address, u64 size) {
        if (size != 0) {
            set.add(IntervalType{address, address + size});
        }
    }
    void Subtract(VAddr address, u64 size) {
        if (size != 0) {
            set.subtract(IntervalType{address, address + size});
        }
    }
    void Clear() {
        set.clear();
    }
    bool Empty() const {
        return set.empty();
    }

    // func(start, end) for the part of each range inside [address, address + size), ascending.
    template <typename F>
    void ForEachInRange(VAddr address, u64 size, F&& func) const {
        if (size == 0) {
            return;
        }
        const VAddr end = address + size;
        const auto [first, last] = set.equal_range(IntervalType{address, end});
        for (auto it = first; it != last; ++it) {
            func(std::max(it->lower(), address), std::min(it->upper(), end));
        }
    }
    // func(start, end) for every range, ascending.
    template <typename F>
    void ForEach(F&& func) const {
        for (const auto& range : set) {
            func(range.lower(), range.upper());
        }
    }

private:
    IntervalSet set;
};

} // namespace VideoCore
