/*
 * Turns section plans into REG bytes by appending to one growing vector. Offsets that are not yet
 * known go out as zeros and are patched in place once the target's position is fixed. Both layouts
 * share the same writers and differ in where bodies and records land and in when patching can
 * happen. Integers are split into bytes by shifts, lowest byte first, so the host's byte order has
 * no effect.
 */
#include "bench/reg_layout.h"

#include "reg/format.h"

#include <cstring>

namespace {

using bytes = std::vector<unsigned char>;

void put_u8(bytes* out, uint8_t value)
{
    out->push_back(value);
}

void put_u16(bytes* out, uint16_t value)
{
    out->push_back(static_cast<unsigned char>(value));
    out->push_back(static_cast<unsigned char>(value >> 8));
}

void put_u32(bytes* out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        out->push_back(static_cast<unsigned char>(value >> shift));
    }
}

// The length prefix is 16 bits wide and no terminator follows, so a text may hold at most 65,535
// bytes.
void put_text(bytes* out, const std::string& text)
{
    put_u16(out, static_cast<uint16_t>(text.size()));
    out->insert(out->end(), text.begin(), text.end());
}

// Overwrites four bytes that must already exist. The vector does not grow, so positions recorded
// earlier stay valid.
void patch_u32(bytes* out, size_t at, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        (*out)[at++] = static_cast<unsigned char>(value >> shift);
    }
}

// Tags are carried and never interpreted; they are arbitrary but fixed.
uint16_t tag_for(size_t index)
{
    // An odd multiplier keeps the tags of indexes 0 to 65,535 distinct after the cut to 16 bits:
    // index 2 gives 81,006, stored as 15,470.
    return static_cast<uint16_t>(index * 40503u);
}

void put_key_record(bytes* out, const key_plan& key)
{
    put_u8(out, key.type_byte);
    put_text(out, key.name);
    // A plan fills one of the two vectors according to its type, so the sum is its element count.
    // Without ARRAY_FLAG no count is written and a reader takes one value, so such a plan must
    // hold exactly one.
    size_t count = key.numbers.size() + key.strings.size();
    if ((key.type_byte & ARRAY_FLAG) != 0) {
        put_u16(out, static_cast<uint16_t>(count));
    }
    for (uint32_t number : key.numbers) {
        put_u32(out, number);
    }
    for (const std::string& text : key.strings) {
        put_text(out, text);
    }
}

// The section body with zeros for its key offsets; returns where the first
// key offset field lies, relative to the body's start.
size_t put_section_body(bytes* out, const section_plan& section)
{
    size_t start = out->size();
    put_u16(out, static_cast<uint16_t>(section.keys.size()));
    put_text(out, section.name);
    // The 2 skips the first entry's tag. A five-byte name gives 2 + 2 + 5 + 2 = 11.
    size_t first_offset = out->size() - start + 2;
    for (size_t k = 0; k < section.keys.size(); ++k) {
        put_u16(out, tag_for(k));
        put_u32(out, 0);
    }
    return first_offset;
}

// The header with zeros for the section offsets, which start at byte 8.
bytes header_for(size_t section_count)
{
    bytes out;
    put_u32(&out, REG_SIGNATURE);
    put_u16(&out, static_cast<uint16_t>(section_count));
    for (size_t s = 0; s < section_count; ++s) {
        put_u16(&out, tag_for(s));
        put_u32(&out, 0);
    }
    return out;
}

size_t section_offset_field(size_t section)
{
    // Signature, count and the first tag take 4 + 2 + 2 bytes, and each directory entry takes 6,
    // so section 2 has its offset at byte 20.
    return 8 + 6 * section;
}

} // namespace

bytes lay_out_in_order(const std::vector<section_plan>& sections)
{
    bytes out = header_for(sections.size());
    for (size_t s = 0; s < sections.size(); ++s) {
        size_t body = out.size();
        patch_u32(&out, section_offset_field(s), static_cast<uint32_t>(body));
        size_t offsets = body + put_section_body(&out, sections[s]);
        for (size_t k = 0; k < sections[s].keys.size(); ++k) {
            // Must run before the record is appended, while the vector's size is still the
            // record's start.
            patch_u32(&out, offsets + 6 * k, static_cast<uint32_t>(out.size() - body));
            put_key_record(&out, sections[s].keys[k]);
        }
    }
    return out;
}

bytes lay_out_scattered(rng* r, const std::vector<section_plan>& sections)
{
    // One piece per section body and per key record, placed in random order.
    struct piece {
        size_t section;
        size_t key; // SIZE_MAX for the section body
    };
    std::vector<piece> pieces;
    for (size_t s = 0; s < sections.size(); ++s) {
        pieces.push_back(piece{s, SIZE_MAX});
        for (size_t k = 0; k < sections[s].keys.size(); ++k) {
            pieces.push_back(piece{s, k});
        }
    }
    shuffle(r, &pieces);

    bytes out = header_for(sections.size());
    std::vector<size_t> body_at(sections.size());
    std::vector<size_t> offsets_at(sections.size());
    std::vector<std::vector<size_t>> record_at(sections.size());
    for (size_t s = 0; s < sections.size(); ++s) {
        record_at[s].resize(sections[s].keys.size());
    }
    for (const piece& p : pieces) {
        if (p.key == SIZE_MAX) {
            body_at[p.section] = out.size();
            offsets_at[p.section] = out.size() + put_section_body(&out, sections[p.section]);
        } else {
            record_at[p.section][p.key] = out.size();
            put_key_record(&out, sections[p.section].keys[p.key]);
        }
    }
    // Patching waits until every piece is placed, because a record may precede its body. A body at
    // 500 with a record at 200 stores 0xFFFFFED4, and adding 500 modulo 2^32 leads back to 200.
    for (size_t s = 0; s < sections.size(); ++s) {
        patch_u32(&out, section_offset_field(s), static_cast<uint32_t>(body_at[s]));
        for (size_t k = 0; k < record_at[s].size(); ++k) {
            // Taken modulo 2^32: a record before its body wraps.
            uint32_t offset = static_cast<uint32_t>(record_at[s][k] - body_at[s]);
            patch_u32(&out, offsets_at[s] + 6 * k, offset);
        }
    }
    return out;
}
