/*
 * Builds a REG file in growable byte buffers, where a long run copied from a source may stay a
 * hole: room that counts in the size while its bytes are still only in the source. A section
 * starts with a directory sized by a guess, its keys are appended one at a time, and finishing it
 * fits the directory to the keys that came. The head is made last, once the section offsets are
 * known. A failed allocation sets `failed`, after which reg_room gives no more room, so one check
 * at the end can cover many appends.
 */
#include "reg/writer.h"

#include <algorithm>
#include <cstdlib>

namespace {

// malloc, not new: a failed allocation must come back as nullptr in a build
// without exceptions too.
unsigned char* heap_allocate(size_t size)
{
    return static_cast<unsigned char*>(std::malloc(size));
}

void heap_release(unsigned char* storage, size_t)
{
    std::free(storage);
}

// The stored bytes of `bytes` into `to`: the room of a hole is never read,
// so that its pages stay untouched.
void copy_stored(unsigned char* to, const reg_bytes& bytes)
{
    const unsigned char* from = bytes.storage.get();
    size_t at = 0;
    // Relies on the holes being in ascending order without overlap. With 100 bytes and a hole at
    // 20 of length 50, bytes 0 to 19 and 70 to 99 are copied.
    for (const reg_hole& hole : bytes.holes) {
        std::memcpy(to + at, from + at, hole.at - at);
        at = hole.at + hole.length;
    }
    if (bytes.size != at) {
        std::memcpy(to + at, from + at, bytes.size - at);
    }
}

// Stores the bytes of hole `h` and forgets it.
void fill_hole(reg_bytes* bytes, size_t h)
{
    // The hole's source must still be readable here. Closing the gap in the list keeps the holes
    // in order, and the index `h` then names the next hole.
    growable<reg_hole>& holes = bytes->holes;
    std::memcpy(reg_data(bytes) + holes[h].at, holes[h].source, holes[h].length);
    std::memmove(holes.data() + h, holes.data() + h + 1, (holes.size() - h - 1) * sizeof(reg_hole));
    --holes.count;
}

// Moves the bytes from `from` to the end so that they start at `to`, where
// the room is had: the stored bytes between the holes move, and the holes'
// places with them. A hole that starts before `from` is stored first.
void move_tail(reg_bytes* body, size_t from, size_t to)
{
    growable<reg_hole>& holes = body->holes;
    size_t first = holes.size();
    // Finds the first hole that ends after `from`; the holes before it keep their places.
    while (first > 0 && holes[first - 1].at + holes[first - 1].length > from) {
        --first;
    }
    // A hole across `from` would be split by the move. Filling it also removes it, so `first` then
    // names the next hole, which lies wholly in the tail.
    if (first < holes.size() && holes[first].at < from) {
        fill_hole(body, first);
    }
    unsigned char* data = reg_data(body);
    auto move = [&](size_t begin, size_t end) {
        if (end > begin) {
            std::memmove(data + (begin - from + to), data + begin, end - begin);
        }
    };
    // The size is still the old one here: callers get the room before this call and set the new
    // size after it.
    if (to > from) {
        // From the end back, so that no stored byte is overwritten first.
        size_t end = body->size;
        for (size_t h = holes.size(); h > first; --h) {
            move(holes[h - 1].at + holes[h - 1].length, end);
            end = holes[h - 1].at;
        }
        move(from, end);
    } else {
        // Moving down goes from the front, for the same reason.
        size_t begin = from;
        for (size_t h = first; h < holes.size(); ++h) {
            move(begin, holes[h].at);
            begin = holes[h].at + holes[h].length;
        }
        move(begin, body->size);
    }
    for (size_t h = first; h < holes.size(); ++h) {
        holes[h].at = holes[h].at - from + to;
    }
}

} // namespace

const reg_allocator REG_HEAP_ALLOCATOR = {heap_allocate, heap_release};

// Returns where the next `length` bytes go, without counting them: the caller writes them and then
// raises the size. Growing moves the storage, so pointers taken earlier must be fetched again.
unsigned char* reg_room(reg_bytes* bytes, size_t length)
{
    if (bytes->failed) {
        return nullptr;
    }
    if (bytes->capacity - bytes->size < length) {
        if (length > ~size_t{0} / 2 - bytes->size) {
            bytes->failed = true;
            return nullptr;
        }
        // Grows by at least half, so that many small appends seldom copy: a full 256 bytes asked
        // for 10 more become 384, not 266.
        size_t wanted = std::max(bytes->size + length, bytes->capacity + bytes->capacity / 2);
        wanted = std::max<size_t>(wanted, 256);
        unsigned char* storage = bytes->allocator->allocate(wanted);
        if (storage == nullptr) {
            bytes->failed = true;
            return nullptr;
        }
        // The new block has an owner before the old one is let go, and its release carries its own
        // size.
        std::unique_ptr<unsigned char[], reg_storage_release> grown(
            storage, reg_storage_release{bytes->allocator, wanted});
        if (bytes->size != 0) {
            copy_stored(grown.get(), *bytes);
        }
        bytes->storage = std::move(grown);
        bytes->capacity = wanted;
    }
    return bytes->storage.get() + bytes->size;
}

// Appends source bytes either as a copy or as a hole. Holes hold only a pointer, so `data` must
// stay readable until they are filled. With shortest_hole 64 and adjacent pieces of 20, 30 and 40
// that may chain, the first is copied, the second opens a hole although short, and the third
// extends it to 70.
void reg_append_kept(reg_bytes* bytes, const unsigned char* data, size_t length, bool may_chain)
{
    growable<reg_hole>& holes = bytes->holes;
    bool extends = !holes.empty() && holes.back().at + holes.back().length == bytes->size &&
                   holes.back().source + holes.back().length == data;
    // A chain starts with the second of two copies in a row in the source.
    bool chains = may_chain && bytes->kept_end == bytes->size && bytes->kept_source_end == data;
    if (bytes->shortest_hole == 0 || length == 0 ||
        (!extends && !chains && length < bytes->shortest_hole)) {
        reg_append(bytes, data, length);
        bytes->kept_end = bytes->size;
        bytes->kept_source_end = data + length;
        return;
    }
    // A hole needs real room too, since filling it later writes there.
    if (reg_room(bytes, length) == nullptr) {
        return;
    }
    if (extends) {
        holes.back().length += length; // the bytes after the last hole's in the source
        bytes->size += length;
        return;
    }
    // Fills the previous hole if its chain ended too short, so only the last hole can ever be
    // below the limit.
    reg_settle_holes(bytes);
    // Failing to list the hole is no failure of the buffer: the room is there, so the bytes are
    // copied instead.
    if (!holes.push_back(reg_hole{bytes->size, data, length})) {
        std::memcpy(reg_data(bytes) + bytes->size, data, length);
    }
    bytes->size += length;
}

void reg_settle_holes(reg_bytes* bytes)
{
    if (!bytes->holes.empty() && bytes->holes.back().length < bytes->shortest_hole) {
        fill_hole(bytes, bytes->holes.size() - 1);
    }
}

void reg_read(const reg_bytes& bytes, size_t at, size_t length, unsigned char* to)
{
    const growable<reg_hole>& holes = bytes.holes;
    // The first hole that ends after `at`.
    const reg_hole* hole =
        std::upper_bound(holes.begin(), holes.end(), at,
                         [](size_t pos, const reg_hole& h) { return pos < h.at + h.length; });
    // Alternates between storage and sources. With a hole at 20 of length 50, reading 70 bytes
    // from 10 takes 10 stored, 50 from the source and 10 stored. The range must lie within the
    // size; it is not checked here.
    while (length != 0) {
        size_t piece = length;
        const unsigned char* from = bytes.storage.get() + at;
        if (hole != holes.end() && hole->at <= at) {
            piece = std::min(length, hole->at + hole->length - at);
            from = hole->source + (at - hole->at);
            ++hole;
        } else if (hole != holes.end()) {
            piece = std::min(length, hole->at - at);
        }
        std::memcpy(to, from, piece);
        to += piece;
        at += piece;
        length -= piece;
    }
}

void reg_fill_holes(reg_bytes* bytes)
{
    // From the last back, so that removing a hole never has others to shift.
    for (size_t h = bytes->holes.size(); h > 0; --h) {
        fill_hole(bytes, h - 1);
    }
}

reg_section_writer reg_begin_section(reg_bytes* body, const unsigned char* name,
                                     uint16_t name_length, size_t expected_keys, reg_entries* keys)
{
    reg_section_writer section{body->size, 0, expected_keys, keys};
    keys->clear();
    // The key count is a placeholder until reg_finish_section; the directory's room below stays
    // unwritten until then too.
    reg_append_u16(body, 0);
    reg_append_u16(body, name_length);
    reg_append(body, name, name_length);
    section.directory = body->size;
    if (reg_room(body, reg_directory_size(expected_keys)) != nullptr) {
        body->size += reg_directory_size(expected_keys);
    }
    return section;
}

void reg_finish_section(reg_bytes* body, const reg_section_writer& section)
{
    if (body->failed) {
        return;
    }
    const reg_entries& keys = *section.keys;
    size_t wanted = reg_directory_size(keys.size());
    size_t reserved = reg_directory_size(section.reserved);
    size_t records = section.directory + reserved;
    size_t records_size = body->size - records;
    if (wanted != reserved) {
        // Getting room may move the storage, so `data` is fetched only after this.
        if (wanted > reserved && reg_room(body, wanted - reserved) == nullptr) {
            return;
        }
        move_tail(body, records, section.directory + wanted);
        body->size = section.directory + wanted + records_size;
    }
    // Every record moved by the same distance: its offset from the body too.
    size_t shift_up = wanted > reserved ? wanted - reserved : 0;
    // Two unsigned shifts, at least one of them 0, in place of a signed difference. With a 5-byte
    // name and 4 entries reserved, the first record is at 33; if 3 keys came, it moves to 33 - 6 =
    // 27.
    size_t shift_down = reserved > wanted ? reserved - wanted : 0;
    unsigned char* data = reg_data(body);
    reg_store_u16(data + section.body, static_cast<uint16_t>(keys.size()));
    unsigned char* entry = data + section.directory;
    for (const reg_entry& key : keys) {
        size_t offset = key.offset + shift_up - shift_down;
        reg_store_u16(entry, key.tag);
        reg_store_u32(entry + 2, static_cast<uint32_t>(offset));
        entry += DIRECTORY_ENTRY_SIZE;
    }
}

reg_key_writer reg_begin_key(reg_bytes* body, reg_section_writer* section, uint16_t tag,
                             uint8_t type_byte, const unsigned char* name, uint16_t name_length)
{
    reg_key_writer key{body->size, 0, type_byte};
    // Asks for the element count's room even for a single value, so one test covers the whole
    // record head.
    unsigned char* at = reg_room(body, KEY_HEAD_SIZE + ELEMENT_COUNT_SIZE + name_length);
    if (at == nullptr) {
        return key;
    }
    if (!section->keys->push_back(reg_entry{tag, body->size - section->body})) {
        body->failed = true;
        return key;
    }
    at[0] = type_byte;
    reg_store_u16(at + 1, name_length);
    if (name_length != 0) {
        std::memcpy(at + 3, name, name_length);
    }
    body->size += KEY_HEAD_SIZE + name_length;
    if (reg_is_array(type_byte)) {
        key.count_at = body->size;
        body->size += ELEMENT_COUNT_SIZE;
    }
    return key;
}

// Turns a single-value key into an array after its values were written, by opening two bytes
// behind the name. It must be the last key of the body, as the offsets of later records would not
// follow, and not yet an array.
void reg_grow_to_array(reg_bytes* body, reg_key_writer* key)
{
    if (reg_room(body, ELEMENT_COUNT_SIZE) == nullptr) {
        return;
    }
    unsigned char* data = reg_data(body);
    size_t name_end = key->record + KEY_HEAD_SIZE +
                      (size_t{data[key->record + 1]} | size_t{data[key->record + 2]} << 8);
    move_tail(body, name_end, name_end + ELEMENT_COUNT_SIZE);
    body->size += ELEMENT_COUNT_SIZE;
    key->type_byte = static_cast<uint8_t>(key->type_byte | ARRAY_FLAG);
    data[key->record] = key->type_byte;
    key->count_at = name_end;
}

void reg_finish_key(reg_bytes* body, const reg_key_writer& key, size_t count)
{
    // A count_at of 0 marks a key without a count field; no real count can be there, as a record
    // head comes before it.
    if (key.count_at != 0 && !body->failed) {
        reg_store_u16(reg_data(body) + key.count_at, static_cast<uint16_t>(count));
    }
}

void reg_finish_head(reg_bytes* head, const reg_entries& sections)
{
    size_t head_size = reg_head_size(sections.size());
    head->size = 0;
    reg_append_u32(head, REG_SIGNATURE);
    reg_append_u16(head, static_cast<uint16_t>(sections.size()));
    for (const reg_entry& section : sections) {
        reg_append_u16(head, section.tag);
        // Section offsets count from the start of the body, which follows the head: with two
        // sections the head is 18 bytes, so offset 40 is stored as 58.
        reg_append_u32(head, static_cast<uint32_t>(head_size + section.offset));
    }
}
