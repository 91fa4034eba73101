#pragma once

#include <deque>
#include <utility>

#include "common/types.h"

namespace Common {

// Objects ordered by the tick of their last use, oldest first. Items live in a deque so they
// never move; an item's id is its index there, and freed ids are reused first in, first out.
template <typename ObjectType, typename TickType>
class LeastRecentlyUsedCache {
    struct Item {
        ObjectType obj{};
        TickType tick{};
        Item* next{};
        Item* prev{};
    };

public:
    u64 Insert(ObjectType obj, TickType tick) {
        const u64 id = Build();
        Item& item = item_pool[id];
        item.obj = std::move(obj);
        item.tick = tick;
        Attach(item);
        return id;
    }

    void Touch(u64 id, TickType tick) {
        Item& item = item_pool[id];
        if (item.tick >= tick) {
            return;
        }
        item.tick = tick;
        if (&item == last_item) {
            return;
        }
        Detach(item);
        Attach(item);
    }

    void Free(u64 id) {
        Item& item = item_pool[id];
        Detach(item);
        item.prev = nullptr;
        item.next = nullptr;
        free_items.push_back(id);
    }

    // Calls func with the object of every item from the oldest while its tick <= tick; func may
    // free the item it is given.
    template <typename Func>
    void ForEachItemBelow(TickType tick, Func&& func) {
        for (Item* item = first_item; item != nullptr && item->tick <= tick;) {
            Item* const next = item->next;
            func(item->obj);
            item = next;
        }
    }

    const ObjectType& Object(u64 id) const {
        return item_pool[id].obj;
    }
    TickType Tick(u64 id) const {
        return item_pool[id].tick;
    }

private:
    u64 Build() {
        if (!free_items.empty()) {
            const u64 id = free_items.front();
            free_items.pop_front();
            Item& item = item_pool[id];
            item.next = nullptr;
            item.prev = nullptr;
            return id;
        }
        item_pool.emplace_back();
        return item_pool.size() - 1;
    }

    void Attach(Item& item) {
        if (!first_item) {
            first_item = &item;
        }
        if (!last_item) {
            last_item = &item;
        } else {
            item.prev = last_item;
            last_item->next = &item;
            item.next = nullptr;
            last_item = &item;
        }
    }

    void Detach(Item& item) {
        if (item.prev) {
            item.prev->next = item.next;
        }
        if (item.next) {
            item.next->prev = item.prev;
        }
        if (&item == first_item) {
            first_item = item.next;
            if (first_item) {
                first_item->prev = nullptr;
            }
        }
        if (&item == last_item) {
            last_item = item.prev;
            if (last_item) {
                last_item->next = nullptr;
            }
        }
    }

    std::deque<Item> item_pool;
    std::deque<u64> free_items;
    Item* first_item{};
    Item* last_item{};
};

} // namespace Common
