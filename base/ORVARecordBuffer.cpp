/*
 * Implements two containers for variable-length byte records, driven through function pointers
 * that the init functions fill in. The first is a first-in first-out queue: record bytes lie in a
 * ring, their lengths in a parallel array, and the block grows on append and halves on take. The
 * second gives access by position or by key: its entries hold each record's length and offset, and
 * a second array sorted by offset lets compaction close the gaps left by removals. Neither takes a
 * lock. Growth, compaction and shrinking move records, so addresses inside a block do not last
 * across changes.
 */
#include "ORVARecordBuffer.h"

#include "CSLog.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

constexpr const char* kRecordBufferSource = "ORVAMisc";

// Words are 4 bytes, so word 1 is at byte 4. Copying avoids any demand on the alignment of
// entries, whose size the caller chooses.
int32_t readWord(const void* p, int word) {
    int32_t v;
    std::memcpy(&v, static_cast<const char*>(p) + word * 4, sizeof v);
    return v;
}

void writeWord(void* p, int word, int32_t v) { std::memcpy(static_cast<char*>(p) + word * 4, &v, sizeof v); }

char* block(void* data) { return static_cast<char*>(data); }

// ---- ORVARecordBuffer ---------------------------------------------------------------------

// The queued records form a ring: they start at `headOffset` and run on, wrapping from the
// block's end to its start. Appends and takes copy only the record itself.
size_t ringTail(const ORVARecordBuffer* b) {
    // Summed in 64 bits because head plus used bytes may pass INT32_MAX. With block 100, head 70
    // and used 50 the sum is 120, so the tail is 20. One subtraction is enough, since the head
    // lies inside the block and the used bytes never exceed it.
    int64_t tail = static_cast<int64_t>(b->headOffset) + b->usedBytes;
    return static_cast<size_t>(tail >= b->blockSize ? tail - b->blockSize : tail);
}

// Copies the queued bytes, in order, to `out`.
void ringCopyOut(const ORVARecordBuffer* b, char* out) {
    size_t head = static_cast<size_t>(b->headOffset), used = static_cast<size_t>(b->usedBytes);
    // Bytes up to the block's end; the rest continues at offset 0. With block 100, head 70 and
    // used 50, 30 bytes are copied and then 20.
    size_t first = std::min(used, static_cast<size_t>(b->blockSize) - head);
    if (first > 0) std::memcpy(out, block(b->data) + head, first);
    if (used > first) std::memcpy(out + first, b->data, used - first);
}

int rbGrow(ORVARecordBuffer* b) {
    if (b == nullptr) {
        CS_ARGCHECK_TRACE(kRecordBufferSource);
        return -1;
    }
    // A growth of 0 means a fixed block. The second test keeps the new size within int32_t.
    if (b->blockGrowth <= 0 || b->blockSize > INT32_MAX - b->blockGrowth) return -1;
    size_t oldSize = static_cast<size_t>(b->blockSize), growth = static_cast<size_t>(b->blockGrowth);
    // On failure realloc leaves the old block in place, and since no field has changed yet the
    // queue remains as it was.
    void* grown = std::realloc(b->data, oldSize + growth);
    if (grown == nullptr) return -1;
    b->data = grown;
    size_t head = static_cast<size_t>(b->headOffset);
    // Growing opens a hole in the middle of wrapped data. With size 100, head 70, used 50 and
    // growth 40, bytes 70..99 move to 110..139, the head becomes 110, and the 20 bytes at the
    // front stay where they are.
    if (head + static_cast<size_t>(b->usedBytes) > oldSize) {
        // Wrapped: the part from the head to the old end moves up to the new end.
        std::memmove(block(b->data) + head + growth, block(b->data) + head, oldSize - head);
        std::memset(block(b->data) + head, 0, growth);
        b->headOffset += b->blockGrowth;
    } else {
        std::memset(block(b->data) + oldSize, 0, growth);
    }
    b->blockSize += b->blockGrowth;
    return 0;
}

// Moves the live length entries to the front of `lengths`.
void rbPackLengths(ORVARecordBuffer* b) {
    if (b->headEntry == 0) return;
    size_t entry = static_cast<size_t>(b->lengths.elementSize);
    if (b->count > 0) {
        // memmove, because the live entries may overlap the place they move to.
        std::memmove(b->lengths.data, block(b->lengths.data) + entry * static_cast<size_t>(b->headEntry),
                     entry * static_cast<size_t>(b->count));
    }
    b->lengths.count = b->count;
    b->headEntry = 0;
}

// Makes room first, then stores the length, then copies the bytes. A failure on the way may leave
// a larger block or packed lengths, but the queued records are unchanged.
int rbAppend(ORVARecordBuffer* b, const void* source, int32_t length) {
    if (b == nullptr || source == nullptr || length <= 0) {
        CS_ARGCHECK_TRACE(kRecordBufferSource);
        return -1;
    }
    // The comparison keeps the used bytes strictly below the block size. With block 100 and 60
    // used, 39 more bytes fit and 40 make it grow.
    while (static_cast<int64_t>(b->usedBytes) + length >= b->blockSize) {
        if (rbGrow(b) != 0) return -1;
    }
    // A full `lengths` reclaims the taken entries in front when it cannot grow, or when they are
    // at least as many as the live ones (so each entry is moved O(1) times on average).
    if (b->lengths.count >= b->lengths.capacity && (b->lengths.growth == 0 || b->headEntry >= b->count)) {
        // Taken entries stay in front until packed, so lengths.count equals headEntry plus count.
        // With 8 slots full, 5 taken and 3 live, packing moves 3 entries and frees 5 slots.
        rbPackLengths(b);
    }
    // Only the first word carries the length; the rest of a larger entry is zero.
    std::vector<char> entry(static_cast<size_t>(b->lengthEntrySize), 0);
    writeWord(entry.data(), 0, length);
    if (b->lengths.insert(&b->lengths, -1, entry.data()) != 0) return -1;
    size_t tail = ringTail(b), size = static_cast<size_t>(length);
    // The record is split when it reaches the block's end: 30 bytes at tail 90 of a 100-byte block
    // go 10 to the end and 20 to the start.
    size_t first = std::min(size, static_cast<size_t>(b->blockSize) - tail);
    std::memcpy(block(b->data) + tail, source, first);
    if (size > first) std::memcpy(b->data, static_cast<const char*>(source) + first, size - first);
    b->usedBytes += length;
    ++b->count;
    return 0;
}

// `length` works both ways: it brings in the room at the destination and takes back the size of
// the record.
int rbTakeFirst(ORVARecordBuffer* b, void* destination, int32_t* length) {
    if (b == nullptr || length == nullptr) {
        CS_ARGCHECK_TRACE(kRecordBufferSource);
        return -1;
    }
    // Tested before the destination, so polling an empty queue fails without a trace line.
    if (b->count == 0) return -1;
    if (destination == nullptr) {
        CS_ARGCHECK_TRACE(kRecordBufferSource);
        return -1;
    }
    int32_t taken = readWord(b->lengths.get(&b->lengths, b->headEntry), 0);
    // A record too large for the destination stays queued, and `length` keeps the caller's value.
    if (taken > *length) return -1;
    size_t head = static_cast<size_t>(b->headOffset), size = static_cast<size_t>(taken);
    size_t first = std::min(size, static_cast<size_t>(b->blockSize) - head);
    std::memcpy(destination, block(b->data) + head, first);
    if (size > first) std::memcpy(static_cast<char*>(destination) + first, b->data, size - first);
    *length = taken;
    b->headOffset += taken;
    // The head wraps like the tail: taking 30 bytes at head 90 of a 100-byte block leaves it at
    // 20.
    if (b->headOffset >= b->blockSize) b->headOffset -= b->blockSize;
    ++b->headEntry;
    --b->count;
    b->usedBytes -= taken;
    // An empty queue restarts at the front, so the next records lie unwrapped and the length slots
    // are used again from the first.
    if (b->count == 0) {
        b->headOffset = 0;
        b->headEntry = 0;
        b->lengths.count = 0;
    }
    int32_t half = b->blockSize / 2;
    // Halves at most once per take and never below the initial size. With initial size 100, block
    // 400 and 150 used, the block drops to 200; with 250 used it stays. The last test avoids a
    // zero-byte block when the initial size is 0.
    if (b->usedBytes < half && half >= b->initialBlockSize && half > 0) {
        // A new block is needed because a wrapped ring must be laid out straight before its end is
        // cut off. If the allocation fails, the larger block stays and the take still succeeds.
        void* shrunk = std::malloc(static_cast<size_t>(half));
        if (shrunk != nullptr) {
            ringCopyOut(b, static_cast<char*>(shrunk));
            std::memset(static_cast<char*>(shrunk) + b->usedBytes, 0, static_cast<size_t>(half - b->usedBytes));
            std::free(b->data);
            b->data = shrunk;
            b->blockSize = half;
            b->headOffset = 0;
        }
    }
    return 0;
}

int rbRelease(ORVARecordBuffer* b) {
    if (b == nullptr) {
        CS_ARGCHECK_TRACE(kRecordBufferSource);
        return -1;
    }
    std::free(b->data);
    b->data = nullptr;
    // Called only when set, so the block is freed and the counters are reset even for a structure
    // whose array has no release function.
    if (b->lengths.release != nullptr) b->lengths.release(&b->lengths);
    b->count = 0;
    b->usedBytes = 0;
    b->blockSize = 0;
    b->headOffset = 0;
    b->headEntry = 0;
    return 0;
}

// Empties the queue: the stored lengths and byte count go with the records, so nothing stale is
// handed out by later appends and takes.
int rbClear(ORVARecordBuffer* b) {
    if (b == nullptr) {
        CS_ARGCHECK_TRACE(kRecordBufferSource);
        return -1;
    }
    // Without a block, as after a release or an init with 0 bytes, this reports failure. Otherwise
    // the block keeps its size and contents; only the bookkeeping is reset.
    if (b->data == nullptr) return -1;
    b->count = 0;
    b->usedBytes = 0;
    b->lengths.count = 0;
    b->headOffset = 0;
    b->headEntry = 0;
    return 0;
}

// The getters answer -1 for a null buffer, which sets it apart from an empty one, and write no
// trace.
int32_t rbGetCount(ORVARecordBuffer* b) { return b == nullptr ? -1 : b->count; }
int32_t rbGetUsedBytes(ORVARecordBuffer* b) { return b == nullptr ? -1 : b->usedBytes; }
int32_t rbGetBlockSize(ORVARecordBuffer* b) { return b == nullptr ? -1 : b->blockSize; }

// ---- ORVAKeyedRecordBuffer ----------------------------------------------------------------

int compareOffset(const void* a, const void* b) {
    // Orders entries by word 1, the offset. Comparing instead of subtracting avoids overflow.
    int32_t x = readWord(a, 1), y = readWord(b, 1);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Turns -1 into the last position. On an empty buffer that gives -1 again, so it is rejected like
// any other index out of range.
int32_t kbEntryIndex(const ORVAKeyedRecordBuffer* b, int32_t index) {
    if (index == -1) index = b->count - 1;
    return index < 0 || index >= b->count ? -1 : index;
}

// Slides the records down in offset order until no gap is left. With 10 bytes at 0 and 20 at 30,
// the second record moves to 10 and endOffset becomes 30. Each offset is stored in both arrays, so
// both copies are updated.
int kbCompact(ORVAKeyedRecordBuffer* b) {
    if (b == nullptr) {
        CS_ARGCHECK_TRACE(kRecordBufferSource);
        return -1;
    }
    // Filled before anything moves, because the loop looks entries up by their old offsets.
    std::unordered_map<int32_t, int32_t> entryByOffset;  // live offsets are unique
    for (int32_t i = 0; i < b->entries.count; ++i) entryByOffset[readWord(b->entries.get(&b->entries, i), 1)] = i;
    int32_t p = 0;
    // Ascending order matters: each record moves only into space whose records have already been
    // moved, so none is overwritten before its turn.
    for (int32_t i = 0; i < b->offsetIndex.array.count; ++i) {
        void* copy = b->offsetIndex.getAt(&b->offsetIndex, i);
        int32_t length = readWord(copy, 0), offset = readWord(copy, 1);
        if (offset != p) {
            // Source and target overlap when the gap is smaller than the record, hence memmove.
            std::memmove(block(b->data) + p, block(b->data) + offset, static_cast<size_t>(length));
            writeWord(copy, 1, p);  // ascending order is kept: every record moves down
            auto found = entryByOffset.find(offset);
            if (found != entryByOffset.end()) writeWord(b->entries.get(&b->entries, found->second), 1, p);
        }
        p += length;
    }
    b->endOffset = p;
    return 0;
}

int kbGrow(ORVAKeyedRecordBuffer* b) {
    if (b == nullptr) {
        CS_ARGCHECK_TRACE(kRecordBufferSource);
        return -1;
    }
    // Runs before the growth checks, so records may have moved even when growing then fails.
    // Afterwards endOffset equals usedBytes.
    kbCompact(b);
    // blockGrowth is half the initial size, so a buffer set up with 0 or 1 bytes cannot grow.
    if (b->blockGrowth <= 0 || b->blockSize > INT32_MAX - b->blockGrowth) return -1;
    void* grown = std::realloc(b->data, static_cast<size_t>(b->blockSize) + static_cast<size_t>(b->blockGrowth));
    if (grown == nullptr) return -1;
    b->data = grown;
    // Not needed by the records (each is written or zeroed when placed), but no byte of the
    // block is ever left undefined.
    std::memset(block(b->data) + b->blockSize, 0, static_cast<size_t>(b->blockGrowth));
    b->blockSize += b->blockGrowth;
    return 0;
}

// An index of -1 or count appends, and a null source reserves a zeroed record. The position is not
// checked against the key order: kbInsert passes the one kbFind gave it, and any other would break
// the binary search.
int kbInsertAt(ORVAKeyedRecordBuffer* b, int32_t index, const void* source, int32_t length) {
    if (b == nullptr || length <= 0 || index < -1 || index > b->count) {
        CS_ARGCHECK_TRACE(kRecordBufferSource);
        return -1;
    }
    if (index == -1) index = b->count;
    // Gaps are reclaimed before memory is added. With block 100, endOffset 90, 50 used and 20 to
    // add, compaction brings the end to 50 and no growth is needed.
    if (static_cast<int64_t>(b->endOffset) + length >= b->blockSize) kbCompact(b);
    // Testing usedBytes is enough here: whenever it is too large, endOffset was too, so compaction
    // has just made them equal.
    while (static_cast<int64_t>(b->usedBytes) + length >= b->blockSize) {
        if (kbGrow(b) != 0) return -1;
    }
    std::vector<char> entry(static_cast<size_t>(b->entrySize), 0);
    writeWord(entry.data(), 0, length);
    writeWord(entry.data(), 1, b->endOffset);
    if (b->entries.insert(&b->entries, index, entry.data()) != 0) {
        CSLOG(com_kelmo::CSLOG_ERROR, kRecordBufferSource) << "Error while allocating memory";
        return -1;
    }
    if (b->offsetIndex.insert(&b->offsetIndex, entry.data()) != 0) {
        // Both arrays must describe the same records, so the first insertion is undone when the
        // second fails.
        b->entries.remove(&b->entries, index);
        CSLOG(com_kelmo::CSLOG_ERROR, kRecordBufferSource) << "Error while allocating memory";
        return -1;
    }
    char* target = block(b->data) + b->endOffset;
    if (source != nullptr) {
        std::memcpy(target, source, static_cast<size_t>(length));
    } else {
        std::memset(target, 0, static_cast<size_t>(length));
    }
    b->usedBytes += length;
    b->endOffset += length;
    ++b->count;
    return 0;
}

// Returns an address inside the block, good only until a call that inserts, compacts, grows or
// releases. An empty buffer sets `length` to 0; a bad index leaves it alone.
void* kbGetAt(ORVAKeyedRecordBuffer* b, int32_t index, int32_t* length) {
    if (b == nullptr) {
        CS_ARGCHECK_TRACE(kRecordBufferSource);
        return nullptr;
    }
    if (b->count == 0) {
        if (length != nullptr) *length = 0;
        return nullptr;
    }
    index = kbEntryIndex(b, index);
    if (index < 0) return nullptr;
    const void* entry = b->entries.get(&b->entries, index);
    if (length != nullptr) *length = readWord(entry, 0);
    return block(b->data) + readWord(entry, 1);
}

int kbOverwriteAt(ORVAKeyedRecordBuffer* b, int32_t index, const void* source, int32_t length) {
    if (b == nullptr || source == nullptr || length <= 0) {
        CS_ARGCHECK_TRACE(kRecordBufferSource);
        return -1;
    }
    index = kbEntryIndex(b, index);
    if (index < 0) return -1;
    const void* entry = b->entries.get(&b->entries, index);
    int32_t recordLength = readWord(entry, 0);
    // A record can be replaced by shorter data but never lengthened. Its recorded length stays: 4
    // bytes written over a 10-byte record leave bytes 4..9 zero, and kbGetAt still reports 10.
    if (length > recordLength) return -1;
    char* record = block(b->data) + readWord(entry, 1);
    // Cleared before the copy, so the source must not lie inside the record being replaced.
    std::memset(record, 0, static_cast<size_t>(recordLength));
    std::memcpy(record, source, static_cast<size_t>(length));
    return 0;
}

int kbRemoveAt(ORVAKeyedRecordBuffer* b, int32_t index) {
    if (b == nullptr) {
        CS_ARGCHECK_TRACE(kRecordBufferSource);
        return -1;
    }
    index = kbEntryIndex(b, index);
    if (index < 0) return -1;
    const void* entry = b->entries.get(&b->entries, index);
    // Read now, because `entry` belongs to the array it is removed from below.
    int32_t length = readWord(entry, 0);
    // The offset alone identifies the record here, as compareOffset looks at nothing else.
    b->offsetIndex.removeByKey(&b->offsetIndex, entry);
    // The bytes are zeroed but endOffset stays, leaving a gap that the next compaction closes.
    std::memset(block(b->data) + readWord(entry, 1), 0, static_cast<size_t>(length));
    int result = b->entries.remove(&b->entries, index);
    --b->count;
    b->usedBytes -= length;
    return result;
}

int32_t kbGetCount(ORVAKeyedRecordBuffer* b) { return b == nullptr ? -1 : b->count; }
int32_t kbGetBlockSize(ORVAKeyedRecordBuffer* b) { return b == nullptr ? -1 : b->blockSize; }

int kbRelease(ORVAKeyedRecordBuffer* b) {
    if (b == nullptr) {
        CS_ARGCHECK_TRACE(kRecordBufferSource);
        return -1;
    }
    std::free(b->data);
    b->data = nullptr;
    freeORVAArray(&b->entries);
    freeORVASortedArray(&b->offsetIndex);
    b->blockSize = 0;
    b->count = 0;
    b->usedBytes = 0;
    b->endOffset = 0;
    return 0;
}

// Binary search over the entries with `compare`; -1 with the insertion position when absent.
int32_t kbFind(ORVAKeyedRecordBuffer* b, const void* key, int32_t* position) {
    if (b == nullptr || key == nullptr) {
        CS_ARGCHECK_TRACE(kRecordBufferSource);
        return -1;
    }
    // A buffer set up without a compare function still works by position; every key look-up fails
    // here.
    if (b->compare == nullptr) return -1;
    int32_t lo = 0, hi = b->entries.count;
    while (lo < hi) {
        int32_t mid = lo + ((hi - lo) >> 1);
        // The key is the first argument and the stored entry the second, so a negative result
        // means the key belongs further left.
        int c = b->compare(key, b->entries.get(&b->entries, mid));
        if (c == 0) return mid;
        if (c < 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    // lo is now the first entry above the key. Searching 25 among 10, 20, 30 tries 20, then 30,
    // and gives position 2.
    if (position != nullptr) *position = lo;
    return -1;
}

// The key is a whole entry whose first 8 bytes are reserved: they are overwritten in the caller's
// memory with the record's length and offset.
int kbInsert(ORVAKeyedRecordBuffer* b, void* key, const void* source, int32_t length) {
    if (b == nullptr || key == nullptr || length < 1 || b->compare == nullptr) {
        CS_ARGCHECK_TRACE(kRecordBufferSource);
        return -1;
    }
    int32_t position = 0;
    // A key already present is refused, which keeps keys unique; kbOverwriteByKey is the way to
    // change its record.
    if (kbFind(b, key, &position) >= 0) return -1;
    if (kbInsertAt(b, position, source, length) != 0) return -1;
    // The entry just inserted has zeros where the key fields belong. Its length and offset are
    // read back, since compaction during the insertion may have changed where the record went, and
    // then the completed key replaces it.
    const void* entry = b->entries.get(&b->entries, position);
    writeWord(key, 0, readWord(entry, 0));
    writeWord(key, 1, readWord(entry, 1));
    return b->entries.set(&b->entries, position, key);
}

void* kbKeyedGetAt(ORVAKeyedRecordBuffer* b, int32_t index, int32_t* length) {
    // Unlike the positional kbGetAt, the keyed form insists on a place for the length.
    if (length == nullptr) {
        CS_ARGCHECK_TRACE(kRecordBufferSource);
        return nullptr;
    }
    return kbGetAt(b, index, length);
}

void* kbGetByKey(ORVAKeyedRecordBuffer* b, const void* key, int32_t* length) {
    int32_t index = kbFind(b, key, nullptr);
    // Covers an absent key as well as a null buffer or key; `length` becomes 0 in each case.
    if (index < 0) {
        if (length != nullptr) *length = 0;
        return nullptr;
    }
    return kbKeyedGetAt(b, index, length);
}

int kbOverwriteByKey(ORVAKeyedRecordBuffer* b, const void* key, const void* source, int32_t length) {
    int32_t index = kbFind(b, key, nullptr);
    return index < 0 ? -1 : kbOverwriteAt(b, index, source, length);
}

int kbRemoveByKey(ORVAKeyedRecordBuffer* b, const void* key) {
    int32_t index = kbFind(b, key, nullptr);
    return index < 0 ? -1 : kbRemoveAt(b, index);
}

int kbKeyedRelease(ORVAKeyedRecordBuffer* b) {
    int result = kbRelease(b);
    // Drops the keyed functions, while the positional pointers stay set.
    if (b != nullptr) b->keyed = ORVAKeyedRecordBufferKeyedOps{};
    return result;
}

}  // namespace

int initORVARecordBuffer(ORVARecordBuffer* buffer, int32_t blockBytes, int32_t blockGrowth, int32_t lengthCapacity,
                         int32_t lengthGrowth, int32_t lengthEntrySize) {
    if (buffer == nullptr || blockBytes < 0 || blockGrowth < 0 || lengthCapacity < 0 || lengthGrowth < 0) {
        CS_ARGCHECK_TRACE(kRecordBufferSource);
        return -1;
    }
    *buffer = ORVARecordBuffer{};
    // Kept as the floor below which rbTakeFirst does not shrink the block.
    buffer->initialBlockSize = blockBytes;
    buffer->blockGrowth = blockGrowth;
    // An entry needs at least 4 bytes to hold the length word.
    buffer->lengthEntrySize = lengthEntrySize < 4 ? 4 : lengthEntrySize;
    if (initORVAArray(&buffer->lengths, lengthCapacity, lengthGrowth, buffer->lengthEntrySize) != 0) return -1;
    // With 0 bytes no block is allocated yet, and the first append obtains one through rbGrow if a
    // growth was given.
    if (blockBytes > 0) {
        buffer->data = std::calloc(1, static_cast<size_t>(blockBytes));
        if (buffer->data == nullptr) {
            CSLOG(com_kelmo::CSLOG_ERROR, kRecordBufferSource) << "Error while allocating memory";
            // The length array already exists at this point and would leak if only the block's
            // failure were reported.
            freeORVAArray(&buffer->lengths);
            return -1;
        }
        buffer->blockSize = blockBytes;
    }
    buffer->append = rbAppend;
    buffer->takeFirst = rbTakeFirst;
    buffer->release = rbRelease;
    buffer->grow = rbGrow;
    buffer->clear = rbClear;
    buffer->getCount = rbGetCount;
    buffer->getUsedBytes = rbGetUsedBytes;
    buffer->getBlockSize = rbGetBlockSize;
    return 0;
}

int freeORVARecordBuffer(ORVARecordBuffer* buffer) { return rbRelease(buffer); }

int initORVAKeyedRecordBuffer(ORVAKeyedRecordBuffer* buffer, int32_t blockBytes, int32_t capacity, int32_t entrySize,
                              ORVACompareFunction compare) {
    if (buffer == nullptr || blockBytes < 0 || capacity < 0) {
        CS_ARGCHECK_TRACE(kRecordBufferSource);
        return -1;
    }
    *buffer = ORVAKeyedRecordBuffer{};
    buffer->initialBlockSize = blockBytes;
    // Growth steps are half the initial size: 1000 bytes grow to 1500, then 2000. The two arrays
    // use half their capacity in the same way.
    buffer->blockGrowth = blockBytes / 2;
    // The first 8 bytes of an entry hold length and offset, so key fields have to start behind
    // them.
    buffer->entrySize = entrySize < 8 ? 8 : entrySize;
    if (initORVAArray(&buffer->entries, capacity, capacity / 2, buffer->entrySize) != 0) return -1;
    // Uses the same element size as `entries`, because kbInsertAt puts the same entry bytes into
    // both arrays.
    if (initORVASortedArray(&buffer->offsetIndex, capacity, capacity / 2, buffer->entrySize, compareOffset) != 0) {
        freeORVAArray(&buffer->entries);
        return -1;
    }
    if (blockBytes > 0) {
        buffer->data = std::calloc(1, static_cast<size_t>(blockBytes));
        if (buffer->data == nullptr) {
            CSLOG(com_kelmo::CSLOG_ERROR, kRecordBufferSource) << "Error while allocating memory";
            freeORVAArray(&buffer->entries);
            freeORVASortedArray(&buffer->offsetIndex);
            return -1;
        }
        buffer->blockSize = blockBytes;
    }
    buffer->insertAt = kbInsertAt;
    buffer->grow = kbGrow;
    buffer->getAt = kbGetAt;
    buffer->overwriteAt = kbOverwriteAt;
    buffer->removeAt = kbRemoveAt;
    buffer->getCount = kbGetCount;
    buffer->getBlockSize = kbGetBlockSize;
    buffer->release = kbRelease;
    buffer->compact = kbCompact;
    buffer->compare = compare;
    buffer->keyed.find = kbFind;
    buffer->keyed.insert = kbInsert;
    buffer->keyed.getAt = kbKeyedGetAt;
    buffer->keyed.getByKey = kbGetByKey;
    // Changing and removing by position keep the key order, so the keyed table shares these
    // functions with the positional one.
    buffer->keyed.overwriteAt = kbOverwriteAt;
    buffer->keyed.overwriteByKey = kbOverwriteByKey;
    buffer->keyed.removeAt = kbRemoveAt;
    buffer->keyed.removeByKey = kbRemoveByKey;
    buffer->keyed.getCount = kbGetCount;
    buffer->keyed.getBlockSize = kbGetBlockSize;
    buffer->keyed.release = kbKeyedRelease;
    return 0;
}

// Serves buffers used by position too, since clearing the keyed functions does them no harm.
int freeORVAKeyedRecordBuffer(ORVAKeyedRecordBuffer* buffer) { return kbKeyedRelease(buffer); }
