/*
 * Hands out objects built in place in chunks of raw storage and destroys them together. Create
 * fills the chunk that node points to and adds another when it is full; ReleaseContents empties
 * the pool but leaves one chunk ready for the next round. A returned pointer stays valid until
 * then, because growing the vector moves the chunk headers and not the storage they own.
 */
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/types.h"

namespace Common {

// Chunked allocator whose whole contents are released at once.
template <typename T>
class ObjectPool {
public:
    explicit ObjectPool(std::size_t chunk_size = 8192) : new_chunk_size{chunk_size} {}
    ~ObjectPool() {
        DestroyAll();
    }

    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    template <typename... Args>
    [[nodiscard]] T* Create(Args&&... args) {
        if (!node || node->used_objects == node->num_objects) {
            AllocateChunk(new_chunk_size);
        }
        T* const object = node->Slot(node->used_objects);
        std::construct_at(object, std::forward<Args>(args)...);
        // Counted only after construction, so if the constructor throws, the slot is reused and no
        // destructor runs on it.
        ++node->used_objects;
        return object;
    }

    void ReleaseContents() {
        if (chunks.empty()) {
            return;
        }
        Chunk& first = chunks.front();
        // A full first chunk means the pool may have outgrown it, so one chunk with the capacity
        // of all replaces them: three chunks of 8192 become one of 24576.
        if (first.used_objects == first.num_objects) {
            std::size_t size = first.num_objects;
            size += new_chunk_size * (chunks.size() - 1);
            DestroyAll();
            AllocateChunk(size);
        } else {
            // A second chunk is added only once the first is full, so here the first holds all
            // live objects and its storage can be kept.
            DestroyObjects(first);
            first.used_objects = 0;
            chunks.resize(1);
        }
        chunks.shrink_to_fit();
        // shrink_to_fit may move the chunk headers, so node is taken again afterwards.
        node = &chunks.front();
    }

    // Number of chunks and the object count of each (for tests and diagnostics).
    std::size_t ChunkCount() const {
        return chunks.size();
    }
    std::size_t ChunkSize(std::size_t index) const {
        return chunks[index].num_objects;
    }

private:
    // Frees memory without running destructors, so DestroyObjects has to come first. The alignment
    // must match the one passed to operator new.
    struct FreeStorage {
        void operator()(T* p) const {
            ::operator delete(static_cast<void*>(p), std::align_val_t{alignof(T)});
        }
    };

    struct Chunk {
        std::size_t used_objects{};
        std::size_t num_objects{};
        std::unique_ptr<T, FreeStorage> storage;

        T* Slot(std::size_t index) {
            return storage.get() + index;
        }
    };

    void AllocateChunk(std::size_t count) {
        Chunk& chunk = chunks.emplace_back();
        chunk.num_objects = count;
        chunk.storage.reset(
            static_cast<T*>(::operator new(sizeof(T) * count, std::align_val_t{alignof(T)})));
        node = &chunks.back();
    }

    static void DestroyObjects(Chunk& chunk) {
        if constexpr (!std::is_trivially_destructible_v<T>) {
            for (std::size_t i = 0; i < chunk.used_objects; ++i) {
                std::destroy_at(chunk.Slot(i));
            }
        }
    }

    void DestroyAll() {
        for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
            DestroyObjects(*it);
        }
        chunks.clear();
        node = nullptr;
    }

    Chunk* node{};
    std::vector<Chunk> chunks;
    std::size_t new_chunk_size;
};

} // namespace Common
