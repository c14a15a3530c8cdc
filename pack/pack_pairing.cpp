#include "pack/pack_pairing.h"

#include "ini/number_text.h"
#include "pack/pack_values.h"

#include <algorithm>
#include <cstring>

namespace {

// Deleted elements after the next one to pair that a line whose text is
// exactly one of theirs takes instead: a line the search matched and then
// set aside as a chance match keeps its element (pack_align.cpp,
// drop_weak_matches). Bounded, so that pairing stays linear.
constexpr uint32_t EXACT_LOOKAHEAD = 4;
// Elements that lines took, passed over among the few looked at.
constexpr uint32_t USED_PASSED = 64;

// Whether one of the lines ahead is of this name and its value exactly
// this text.
bool shown_ahead(const block_state* b, const lines_ahead& ahead, byte_view name, value_shown shown)
{
    const char* text = b->p->text.data;
    for (size_t i = 0; i < ahead.count; ++i) {
        const plain_line& line = ahead.lines[i];
        byte_view line_name{reinterpret_cast<const unsigned char*>(text) + line.name_begin,
                            line.name_end - line.name_begin};
        if (line.value_end - line.value_begin == shown.size && equal_text(line_name, name) &&
            equal_bytes(text + line.value_begin, shown.data, shown.size)) {
            return true;
        }
    }
    return false;
}

// The first line ahead of this name whose value is exactly this text: its
// index among the lines ahead, and how many lines of the name come before
// it; false when there is none.
bool exact_line_ahead(const block_state* b, const lines_ahead& ahead, byte_view name,
                      value_shown shown, size_t* index, size_t* named_before)
{
    const char* text = b->p->text.data;
    auto name_of = [&](const plain_line& line) {
        return byte_view{reinterpret_cast<const unsigned char*>(text) + line.name_begin,
                         line.name_end - line.name_begin};
    };
    // The value's length first: it tells most lines apart at once.
    for (size_t i = 0; i < ahead.count; ++i) {
        const plain_line& line = ahead.lines[i];
        if (line.value_end - line.value_begin == shown.size && equal_text(name_of(line), name) &&
            equal_bytes(text + line.value_begin, shown.data, shown.size)) {
            *index = i;
            *named_before = 0;
            for (size_t j = 0; j < i; ++j) {
                *named_before += equal_text(name_of(ahead.lines[j]), name) ? 1u : 0u;
            }
            return true;
        }
    }
    return false;
}

// The deleted element a line `skipped` lines of its name after the one
// placed takes in order, where the one placed takes unit `from` of the
// hunk's key `i` (keys of the name follow it in h.keys), or NO_ITEM.
uint32_t in_order_after(const block_state* b, size_t i, uint32_t from, size_t skipped)
{
    const hunk_keys& h = b->hunk;
    byte_view name = shown_name(key_of(b, h.keys[i]));
    size_t left = skipped + 1;
    for (size_t j = i; j < h.keys.size() && same_bytes(shown_name(key_of(b, h.keys[j])), name);
         ++j) {
        for (uint32_t u = j == i ? from + 1 : h.next[j]; u < h.until[j]; ++u) {
            if (b->unit_used[u] == 0 && --left == 0) {
                return u;
            }
        }
    }
    return NO_ITEM;
}

// Whether unit x's text, parsed for its key's type, gives back its element:
// no bytes hidden after a zero byte, no float bits that six decimals hide.
bool text_gives_back(const block_state* b, uint32_t x)
{
    const text_unit& unit = b->units->units[x];
    uint8_t code = reg_type_code(key_of(b, unit.key).type_byte);
    char room[NUMBER_TEXT_ROOM];
    value_shown shown = element_text(code, unit.value, room);
    if (code == TYPE_STRING) {
        return shown.size == reg_load_u16(unit.value);
    }
    if (code == TYPE_INT32) {
        return true;
    }
    uint32_t bits;
    return parse_float32_text(reinterpret_cast<const char*>(shown.data), shown.size, &bits) ==
               number_parse::OK &&
           bits == reg_load_u32(unit.value);
}

// How many of the lines ahead are of this name.
size_t named_ahead(const block_state* b, const lines_ahead& ahead, byte_view name)
{
    size_t named = 0;
    const char* text = b->p->text.data;
    for (size_t i = 0; i < ahead.count; ++i) {
        const plain_line& line = ahead.lines[i];
        byte_view line_name{reinterpret_cast<const unsigned char*>(text) + line.name_begin,
                            line.name_end - line.name_begin};
        if (equal_text(line_name, name)) {
            ++named;
        }
    }
    return named;
}

// How well a value's text fits a key's type (fit_of), worst first.
constexpr int FIT_REFUSED = 0;    // text the type refuses
constexpr int FIT_ANY_TEXT = 1;   // a string key: any text
constexpr int FIT_PARSES = 2;     // a float's text its type parses, not as the converter writes it
constexpr int FIT_AS_WRITTEN = 3; // a number's text exactly as the converter writes it

int fit_of(uint8_t code, const char* value, size_t length);

// Whether the hunk's key j parses each of the first `run` lines ahead: with
// no element of it left, they join it (rule 6).
bool key_takes_lines(const block_state* b, const lines_ahead& ahead, size_t run, size_t j)
{
    uint8_t code = reg_type_code(key_of(b, b->hunk.keys[j]).type_byte);
    const char* text = b->p->text.data;
    for (size_t i = 0; i < run; ++i) {
        const plain_line& line = ahead.lines[i];
        if (fit_of(code, text + line.value_begin, line.value_end - line.value_begin) ==
            FIT_REFUSED) {
            return false;
        }
    }
    return true;
}

// Whether each of the `named` lines of this name in sight is exactly one of
// the first few deleted elements of its name after unit u of the hunk's
// key j: lines left alone, not values changed by chance into another key's
// text, so that those out of sight are taken to pair as these do.
bool all_named_exact_after(const block_state* b, const lines_ahead& ahead, byte_view name, size_t j,
                           uint32_t u, size_t named)
{
    const char* text = b->p->text.data;
    size_t reach = named + EXACT_LOOKAHEAD;
    for (size_t i = 0; i < ahead.count; ++i) {
        const plain_line& line = ahead.lines[i];
        if (!same_bytes(byte_view{reinterpret_cast<const unsigned char*>(text) + line.name_begin,
                                  line.name_end - line.name_begin},
                        name)) {
            continue;
        }
        bool found = false;
        for (size_t skipped = 0; skipped < reach && !found; ++skipped) {
            uint32_t v = in_order_after(b, j, u, skipped);
            if (v == NO_ITEM) {
                return false;
            }
            const text_unit& unit = b->units->units[v];
            char room[NUMBER_TEXT_ROOM];
            value_shown shown =
                element_text(reg_type_code(key_of(b, unit.key).type_byte), unit.value, room);
            size_t length = line.value_end - line.value_begin;
            found = length == shown.size &&
                    (length == 0 || std::memcmp(text + line.value_begin, shown.data, length) == 0);
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// Whether every value line of this name left in the hunk after the one
// placed still has a deleted element of its name after unit u of the
// hunk's key j: then the line may take u, though elements before it are
// left, and leave no line of its name unpaired that in-order pairing pairs.
// Or, where u is key j's first element left, whether they all follow this
// line at once, a line of another name after them: those left over join
// the key of the last one paired (rule 6).
bool leaves_none_unpaired(const block_state* b, const lines_ahead& ahead, byte_view name, size_t j,
                          uint32_t u)
{
    size_t named = named_ahead(b, ahead, name);
    if ((ahead.all || (named != 0 && all_named_exact_after(b, ahead, name, j, u, named))) &&
        (named == 0 || in_order_after(b, j, u, named - 1) != NO_ITEM)) {
        return true;
    }
    const char* text = b->p->text.data;
    size_t run = 0;
    while (run < ahead.count) {
        const plain_line& line = ahead.lines[run];
        byte_view line_name{reinterpret_cast<const unsigned char*>(text) + line.name_begin,
                            line.name_end - line.name_begin};
        if (!equal_text(line_name, name)) {
            break;
        }
        ++run;
    }
    bool closed = run < ahead.count || ahead.all;
    if (named == 0) {
        return u == first_left(b, j); // no line of the name in sight after it
    }
    return u == first_left(b, j) && run != 0 && run == named && closed &&
           (in_order_after(b, j, u, 0) != NO_ITEM || key_takes_lines(b, ahead, run, j));
}

// Whether a value's text is what a key of type `code` gives back for it.
bool reads_back_as(uint8_t code, const char* value, size_t length)
{
    return code == TYPE_STRING ||
           (code == TYPE_INT32 ? is_int32_text(value, length) : is_float32_text(value, length));
}

// How well a value fits a key of type `code` (the FIT_ constants).
int fit_of(uint8_t code, const char* value, size_t length)
{
    if (code == TYPE_STRING) {
        return FIT_ANY_TEXT;
    }
    if (reads_back_as(code, value, length)) {
        return FIT_AS_WRITTEN;
    }
    uint32_t bits;
    bool parses =
        code == TYPE_FLOAT32 && parse_float32_text(value, length, &bits) == number_parse::OK;
    return parses ? FIT_PARSES : FIT_REFUSED;
}

// How many of key i's elements after its next one a line's exact text is
// looked for in: a few, and as many more as the key has deleted elements
// beyond the lines of its name left in the hunk (those are deleted in any
// pairing, so the line taking one further on leaves no line unpaired).
// Bounded, so that pairing stays linear.
uint32_t exact_reach(const block_state* b, size_t i, byte_view name, const lines_ahead& ahead)
{
    constexpr uint32_t MOST = 64;
    const hunk_keys& h = b->hunk;
    if (!ahead.all || h.until[i] - h.next[i] <= 1 + EXACT_LOOKAHEAD) {
        return EXACT_LOOKAHEAD;
    }
    size_t lines = 1 + named_ahead(b, ahead, name);
    size_t left = 0;
    uint32_t end = std::min(h.until[i], h.next[i] + 1 + MOST + static_cast<uint32_t>(lines));
    for (uint32_t u = h.next[i]; u < end; ++u) {
        left += b->unit_used[u] == 0 ? 1u : 0u;
    }
    if (left <= lines) {
        return EXACT_LOOKAHEAD;
    }
    return std::min(MOST, EXACT_LOOKAHEAD + static_cast<uint32_t>(left - lines));
}

// Whether one of the next few elements of the hunk's key `i` is exactly
// this text: the line then takes it (rule 5), wherever the lines before it
// paired.
bool exact_in_key(block_state* b, size_t i, byte_view name, const char* value, size_t length,
                  const lines_ahead& ahead)
{
    const hunk_keys& h = b->hunk;
    uint32_t from = first_left(b, i);
    uint32_t end = std::min(h.until[i], from + 1 + exact_reach(b, i, name, ahead));
    for (uint32_t u = from; u < end; ++u) {
        if (b->unit_used[u] == 0 && same_as_unit(b, u, value, length)) {
            return true;
        }
    }
    return false;
}

// Whether a line of the hunk above the one placed now, of another name, kept
// its element by its exact text after lines that paired with elements
// before it, that element lying after the next element of the hunk's key
// `i`: that line is left alone in its place, and a line below it is of a
// key of its name below it, as in the template; pairing with key i would
// move it across that line.
bool below_kept_line(const block_state* b, size_t i, byte_view name)
{
    const hunk_keys& h = b->hunk;
    return h.kept_unit != NO_ITEM && h.kept_unit > h.next[i] &&
           !same_bytes(shown_name(key_of(b, h.kept_key)), name);
}

// Whether the line placed last is of this name: a line that pairs with
// nothing then joins its key (rule 6).
bool after_line_of_name(const block_state* b, byte_view name)
{
    return !b->entries.empty() && equal_text(slot_name(b, b->entries.back().slot), name);
}

// After a line paired with a template element by its exact text, the
// hunk's key of this name to pair with: past that element (the line is
// the template's, left alone, and the hunk is two edits with it between)
// where the lines of this name left in the hunk are no more than the
// elements of the name after it, so that the cut leaves no line unpaired,
// or where the first key past it fits the line better (fit_of) than key
// `i`; else `i`, the first with an element left.
size_t past_kept_line(const block_state* b, size_t i, byte_view name, const char* value,
                      size_t length, const lines_ahead& ahead)
{
    const hunk_keys& h = b->hunk;
    if (h.next[i] >= h.reached) {
        return i;
    }
    size_t lines = 1 + named_ahead(b, ahead, name);
    size_t after = 0;
    size_t past = NO_ITEM;
    // Counted only as far as the answer needs (`lines` of them), so that a
    // hunk of a long key's elements stays linear.
    for (size_t j = i;
         j < h.keys.size() && after < lines && same_bytes(shown_name(key_of(b, h.keys[j])), name);
         ++j) {
        for (uint32_t u = std::max(first_left(b, j), h.reached); u < h.until[j] && after < lines;
             ++u) {
            if (b->unit_used[u] == 0) {
                after += 1;
                past = past == NO_ITEM ? j : past;
            }
        }
    }
    // Within key i itself the elements pair in order as they are.
    if (past == NO_ITEM || past == i) {
        return i;
    }
    auto fit = [&](size_t j) {
        return fit_of(reg_type_code(key_of(b, h.keys[j]).type_byte), value, length);
    };
    if (below_kept_line(b, i, name)) {
        return past;
    }
    if (fit(past) == FIT_REFUSED && fit(i) != FIT_REFUSED && !after_line_of_name(b, name)) {
        // The key past it cannot take the line, and key i can; right after
        // a line of its name, though, the line joins that key (rule 6), and
        // fails there where it cannot be read for it.
        return i;
    }
    return (ahead.all && lines <= after) || fit(past) > fit(i) ? past : i;
}

size_t units_apart(size_t u, size_t at)
{
    return u > at ? u - at : at - u;
}

// The first deleted element after `kept` that no line ahead shows
// exactly, or NO_ITEM. Those before it are taken or kept for a line ahead:
// a few, as only the lines ahead keep elements while `kept` waits.
uint32_t after_kept_for_later(const block_state* b, uint32_t kept, uint32_t until, byte_view name,
                              const lines_ahead& ahead)
{
    constexpr uint32_t SCANNED = 2 * LINES_AHEAD + EXACT_LOOKAHEAD;
    uint32_t end = std::min(until, kept + 1 + SCANNED);
    for (uint32_t u = kept + 1; u < end; ++u) {
        if (b->unit_used[u] != 0) {
            continue;
        }
        const text_unit& unit = b->units->units[u];
        char room[NUMBER_TEXT_ROOM];
        value_shown shown =
            element_text(reg_type_code(key_of(b, unit.key).type_byte), unit.value, room);
        if (!shown_ahead(b, ahead, name, shown)) {
            return u;
        }
    }
    return NO_ITEM;
}

// The first element left in the hunk of a key named `name`, or NO_ITEM.
uint32_t first_left_named(const block_state* b, byte_view name)
{
    const hunk_keys& h = b->hunk;
    const uint32_t* low =
        std::lower_bound(h.keys.begin(), h.keys.end(), name, [&](uint32_t k, byte_view key) {
            return bytes_before(shown_name(key_of(b, k)), key);
        });
    uint32_t first = NO_ITEM;
    for (auto j = static_cast<size_t>(low - h.keys.begin());
         j < h.keys.size() && j < static_cast<size_t>(low - h.keys.begin()) + KEYS_PASSED &&
         same_bytes(shown_name(key_of(b, h.keys[j])), name);
         ++j) {
        first = std::min(first, first_left(b, j));
    }
    return first;
}

// How many of the first `count` lines ahead take a place among the hunk's
// elements before one that pairs with unit x: not lines of new keys, nor
// those of another name whose next deleted element lies before x (they
// pair there, not between).
size_t template_lines_before(const block_state* b, const lines_ahead& ahead, size_t count,
                             byte_view name, uint32_t x)
{
    const char* text = b->p->text.data;
    size_t lines = 0;
    for (size_t i = 0; i < count; ++i) {
        const plain_line& line = ahead.lines[i];
        byte_view line_name{reinterpret_cast<const unsigned char*>(text) + line.name_begin,
                            line.name_end - line.name_begin};
        if (!names_key(b, line_name, nullptr)) {
            continue;
        }
        if (!same_bytes(line_name, name)) {
            uint32_t first = first_left_named(b, line_name);
            if (first != NO_ITEM && first < x) {
                continue;
            }
        }
        ++lines;
    }
    return lines;
}

// Where the next element x of the hunk's key `i` is exactly the line of
// its name at `index` among the lines ahead (`named_before` lines of the
// name before it), and that line keeps x's key when paired in order: the
// first of the lines of the name in sight after it that is exactly one of
// the next few elements after x and that pairing in order, moving each
// line of the name on by one, costs that element's key or bytes (it would
// take another element, of another key or type, or none). Its
// element, the one in order, its index and whether bytes are lost go to
// `kept`, `in_order`, `at` and `loses_bytes`; false when there is none.
bool shifted_run_loses(const block_state* b, size_t i, uint32_t x, byte_view name,
                       const lines_ahead& ahead, size_t index, size_t named_before, uint32_t* kept,
                       uint32_t* in_order, size_t* at, bool* loses_bytes)
{
    // The elements of the name after x, in order: those the lines ahead
    // take with x kept back, and a few more.
    constexpr size_t MOST = LINES_AHEAD + EXACT_LOOKAHEAD + 1;
    uint32_t after[MOST];
    size_t count = 0;
    const hunk_keys& h = b->hunk;
    for (size_t j = i; j < h.keys.size() && j < i + KEYS_PASSED && count < MOST &&
                       same_bytes(shown_name(key_of(b, h.keys[j])), name);
         ++j) {
        for (uint32_t u = j == i ? x + 1 : h.next[j]; u < h.until[j] && count < MOST; ++u) {
            if (b->unit_used[u] == 0) {
                after[count++] = u;
            }
        }
    }
    const char* text = b->p->text.data;
    size_t named = named_before;
    for (size_t k = index + 1; k < ahead.count; ++k) {
        const plain_line& line = ahead.lines[k];
        if (!same_bytes(byte_view{reinterpret_cast<const unsigned char*>(text) + line.name_begin,
                                  line.name_end - line.name_begin},
                        name)) {
            continue;
        }
        ++named;
        // The element after x that it shows exactly, if any: a line
        // inserted between two left alone moves neither off its element.
        uint32_t own = NO_ITEM;
        size_t length = line.value_end - line.value_begin;
        for (size_t e = 0; e < count && own == NO_ITEM; ++e) {
            const text_unit& unit = b->units->units[after[e]];
            char room[NUMBER_TEXT_ROOM];
            value_shown shown =
                element_text(reg_type_code(key_of(b, unit.key).type_byte), unit.value, room);
            if (length == shown.size &&
                (length == 0 || std::memcmp(text + line.value_begin, shown.data, length) == 0)) {
                own = after[e];
            }
        }
        if (own == NO_ITEM) {
            continue; // a changed line: it moves on as well, and loses nothing
        }
        const text_unit& unit = b->units->units[own];
        uint8_t code = reg_type_code(key_of(b, unit.key).type_byte);
        uint32_t next = named < count ? after[named] : in_order_after(b, i, x, named);
        if (next == own) {
            continue;
        }
        bool same_type = next != NO_ITEM &&
                         reg_type_code(key_of(b, b->units->units[next].key).type_byte) == code;
        *loses_bytes = !same_type || !text_gives_back(b, own);
        if (*loses_bytes || b->units->units[next].key != unit.key) {
            *kept = own;
            *in_order = next;
            *at = k;
            return true;
        }
    }
    return false;
}

// Whether the next element of the hunk's key `i`, whose text a line of its
// name a little ahead shows exactly, is kept for that line rather than
// paired with the line placed now. In-order pairing stands unless it would
// cost that line what the element holds: bytes its text hides (it would
// pair with an element of another type, or be read as a new line), or its
// key, where the element sits no further from that line's place in the
// hunk than the one in-order pairing gives it. And the line placed now must
// still have a place: an element after the kept one, or the key of its
// name right above.
bool keeps_back(const block_state* b, size_t i, byte_view name, value_shown shown,
                const lines_ahead& ahead)
{
    const hunk_keys& h = b->hunk;
    uint32_t x = h.next[i];
    size_t index, named_before;
    if (!exact_line_ahead(b, ahead, name, shown, &index, &named_before)) {
        return false;
    }
    uint32_t y = in_order_after(b, i, x, named_before);
    uint32_t x_key = b->units->units[x].key;
    bool same_type = y != NO_ITEM && reg_type_code(key_of(b, b->units->units[y].key).type_byte) ==
                                         reg_type_code(key_of(b, x_key).type_byte);
    bool loses_bytes = !same_type || !text_gives_back(b, x);
    bool instead = after_kept_for_later(b, x, h.until[i], name, ahead) != NO_ITEM;
    bool joins_above = after_line_of_name(b, name);
    if (!instead && !joins_above) {
        return false;
    }
    if (!loses_bytes && b->units->units[y].key == x_key) {
        // That line keeps its key in order, but the lines of its name
        // right after it that are exactly the elements after x may not:
        // pairing in order moves each of them one element on.
        if (!shifted_run_loses(b, i, x, name, ahead, index, named_before, &x, &y, &index,
                               &loses_bytes)) {
            return false;
        }
    }
    if (loses_bytes) {
        return true;
    }
    // Another key in order: kept back where this line then joins the key
    // of its name right above it, crossing nothing, or where the element
    // sits no further from that line's place than the one in order. That
    // place: as far past the last element a line of the hunk paired with
    // as it is past this line (lines of new keys, and of names whose
    // deleted elements lie before it, take no place), or, with
    // none paired, counted from the hunk's start.
    size_t here = h.reached > h.lo ? h.reached : h.lo + h.lines - 1;
    size_t at = here + template_lines_before(b, ahead, index, name, x) + 1;
    return (!instead && joins_above) || units_apart(x, at) <= units_apart(y, at);
}

// Whether a line of `name` right after the lines of another key of its
// name fits that key better than key `k`; right after a kept line of it,
// whether it fits that key at all, where `k` would not give it back as
// written and that key would.
template <typename not_this_line_t>
bool joins_key_above(const block_state* b, byte_view name, uint32_t k, const char* value,
                     size_t length, not_this_line_t not_this_line)
{
    if (b->entries.empty()) {
        return false;
    }
    uint32_t above = b->entries.back().slot;
    if (above == k || !same_bytes(slot_name(b, above), name)) {
        return false;
    }
    auto code_of = [&](uint32_t slot) {
        if (slot < b->key_count) {
            return reg_type_code(key_of(b, slot).type_byte);
        }
        return TYPE_STRING; // a new key's type is that of its text
    };
    // Right after a line of that key left alone, an insertion there joins
    // it (rule 6) unless only key `k` gives it back as written; where key
    // k's next element may be this line's (`not_this_line()` false), the line
    // is that element changed (rule 5) and pairs with it.
    int above_fit = fit_of(code_of(above), value, length);
    int k_fit = fit_of(code_of(k), value, length);
    if (b->entries.back().kind == entry_kind::KEPT) {
        return above_fit != FIT_REFUSED &&
               (above_fit == FIT_AS_WRITTEN || k_fit != FIT_AS_WRITTEN) && not_this_line();
    }
    return above_fit > k_fit;
}

// Whether a deleted element between the last one a line of the hunk paired
// with and `u` is exactly a line ahead, or one a little further on (a line
// the search set aside): a line before that one pairs with nothing after
// it.
bool kept_between(block_state* b, const lines_ahead& ahead, uint32_t u)
{
    constexpr uint32_t SCANNED = 16;
    const hunk_keys& h = b->hunk;
    auto from = static_cast<uint32_t>(std::max<size_t>(h.reached, h.lo));
    for (uint32_t v = from; v < u && v < from + SCANNED; ++v) {
        const text_unit& unit = b->units->units[v];
        if (unit.key == SECTION_LINE || b->unit_used[v] != 0) {
            continue;
        }
        const template_key& key = key_of(b, unit.key);
        char room[NUMBER_TEXT_ROOM];
        if (shown_further(b, ahead, shown_name(key),
                          element_text(reg_type_code(key.type_byte), unit.value, room))) {
            return true;
        }
    }
    return false;
}

// Whether the line placed now, right after the lines of another key of its
// name, is a line inserted between that key and the next element of the
// hunk's key i, which the next line of its name shows exactly: the lines of
// its name in sight outnumber the elements of the name left (those further
// on only add to them), so one of them is new, and pairing in order would
// give this one the element that line shows. It joins the key above
// (rule 6).
bool inserted_between_keys(block_state* b, size_t i, byte_view name, const lines_ahead& ahead)
{
    const hunk_keys& h = b->hunk;
    uint32_t x = h.next[i];
    if (!after_line_of_name(b, name) || b->entries.back().slot == b->units->units[x].key) {
        return false;
    }
    size_t index, named_before;
    if (!exact_line_ahead(b, ahead, name, unit_shown(b, x), &index, &named_before) ||
        named_before != 0) {
        return false;
    }
    size_t lines = 1 + named_ahead(b, ahead, name);
    return in_order_after(b, i, x, lines - 2) == NO_ITEM;
}

// Whether the line placed now is right after a line of another key of its
// name that kept its element by its exact text, the next element of the
// hunk's key i lying before that one, and no element of the name is left
// after it: pairing with one before would cross that line, so the line
// joins the key above (rule 6), and fails there where that key cannot
// take it. (With elements after it, those before still pair: rule 5; nor
// does it join where only the hunk's key gives it back as written, an
// int's text after a kept float, say.)
bool crosses_kept_line(const block_state* b, size_t i, byte_view name, const char* value,
                       size_t length)
{
    const hunk_keys& h = b->hunk;
    uint32_t u = h.next[i];
    if (b->entries.empty()) {
        return false;
    }
    const block_entry& above = b->entries.back();
    if (above.kind != entry_kind::KEPT || above.unit == NO_ITEM || above.unit <= u ||
        above.slot == b->units->units[u].key || !same_bytes(slot_name(b, above.slot), name)) {
        return false;
    }
    if (fit_of(reg_type_code(key_of(b, b->units->units[u].key).type_byte), value, length) ==
            FIT_AS_WRITTEN &&
        fit_of(reg_type_code(key_of(b, above.slot).type_byte), value, length) != FIT_AS_WRITTEN) {
        return false;
    }
    // Up to a bound on the keys passed, so that pairing stays linear.
    size_t j = i;
    for (; j < h.keys.size() && same_bytes(shown_name(key_of(b, h.keys[j])), name); ++j) {
        if (j == i + KEYS_PASSED) {
            return false;
        }
        for (uint32_t v = std::max(h.next[j], above.unit + 1); v < h.until[j]; ++v) {
            if (b->unit_used[v] == 0) {
                return false;
            }
        }
    }
    return true;
}

// Whether the line placed now, right after the lines of another key of its
// name, would pair with an element of key i before a line of key i that the
// hunk kept by its exact text, no element of the name being left after that
// line: the line is one inserted after the key above, which it joins
// (rule 6), rather than move across that line.
bool crosses_own_kept_line(const block_state* b, size_t i, byte_view name)
{
    const hunk_keys& h = b->hunk;
    uint32_t u = h.next[i];
    uint32_t kept = h.last_kept;
    const growable<text_unit>& units = b->units->units;
    if (kept == NO_ITEM || kept <= u || units[kept].key != units[u].key ||
        !after_line_of_name(b, name) || b->entries.back().slot == units[u].key) {
        return false;
    }
    // Up to a bound on the keys passed, so that pairing stays linear.
    for (size_t j = i; j < h.keys.size() && same_bytes(shown_name(key_of(b, h.keys[j])), name);
         ++j) {
        if (j == i + KEYS_PASSED) {
            return false;
        }
        for (uint32_t v = std::max(h.next[j], kept + 1); v < h.until[j]; ++v) {
            if (b->unit_used[v] == 0) {
                return false;
            }
        }
    }
    return true;
}

// The first of the hunk's keys (sorted by name) not before `name`.
size_t first_named(block_state* b, byte_view name)
{
    hunk_keys& h = b->hunk;
    if (equal_text(name, h.last_name)) {
        return h.last_first;
    }
    // Mostly the line is of the key of the unit after the last one paired
    // (a text that changes every line): then its name group is known, and
    // the keys are searched by number.
    size_t after = std::max<size_t>(h.reached, h.lo);
    uint32_t k = after < h.hi ? b->units->units[after].key : SECTION_LINE;
    const uint32_t* low;
    if (k != SECTION_LINE && equal_text(shown_name(key_of(b, k)), name)) {
        uint32_t group = b->key_group[k];
        low = std::lower_bound(h.keys.begin(), h.keys.end(), group,
                               [&](uint32_t key, uint32_t g) { return b->key_group[key] < g; });
    } else {
        low = std::lower_bound(h.keys.begin(), h.keys.end(), name, [&](uint32_t key, byte_view n) {
            return bytes_before(shown_name(key_of(b, key)), n);
        });
    }
    h.last_name = name;
    h.last_first = static_cast<size_t>(low - h.keys.begin());
    return h.last_first;
}

} // namespace

uint32_t pair_with_deleted(block_state* b, byte_view name, const char* value, size_t length,
                           const lines_ahead& ahead)
{
    hunk_keys& h = b->hunk;
    size_t first = first_named(b, name);
    auto named = [&](size_t i) {
        return i < h.keys.size() && equal_text(shown_name(key_of(b, h.keys[i])), name);
    };
    // The first key of this name with an element left, and that element.
    size_t i = first;
    for (; named(i); ++i) {
        h.next[i] = first_left(b, i);
        if (h.next[i] < h.until[i]) {
            break;
        }
    }
    if (!named(i)) {
        return NO_ITEM;
    }
    size_t past = past_kept_line(b, i, name, value, length, ahead);
    if (past != i && !exact_in_key(b, i, name, value, length, ahead)) {
        i = past;
        h.next[i] = std::max(first_left(b, i), h.reached);
        while (b->unit_used[h.next[i]] != 0) {
            ++h.next[i];
        }
    } else if (below_kept_line(b, i, name) && !exact_in_key(b, i, name, value, length, ahead)) {
        // No element of the name is left below that line: this one replaces
        // nothing, and joins the key of its name above it (rule 6).
        return NO_ITEM;
    }
    const text_unit& next = b->units->units[h.next[i]];
    // From the cache, as the merge compares the line with it again once
    // paired (same_as_element); fetched again below, as the lookups between
    // may take its slot.
    value_shown shown = unit_shown(b, h.next[i]);
    bool exact = length == shown.size && equal_bytes(value, shown.data, length);
    if (exact) {
        return h.next[i]++;
    }
    // The next element of another key of this name that is exactly the
    // line, where this key would not give the line back as the converter
    // writes a number, or where lines of the hunk already paired with
    // elements after this key's next one.
    // Or where that element sits nearer the line's place in the hunk.
    // (Not where one of this key's next few elements is exactly the line:
    // that one is taken below.)
    bool others =
        (named(first + 1) || i != first) && !exact_in_key(b, i, name, value, length, ahead);
    if (others) {
        bool any = h.reached > h.next[i] || fit_of(reg_type_code(key_of(b, next.key).type_byte),
                                                   value, length) != FIT_AS_WRITTEN;
        size_t at = h.lo + h.lines - 1; // the unit at the line's place
        auto apart = [&](size_t u) { return u > at ? u - at : at - u; };
        // Keys with no element left count not, up to a bound on the keys
        // passed. Past the first few, where key i would not give the line
        // back as written, the keys that would are still looked at: a line
        // left alone among many keys of its name of other types keeps its
        // own.
        bool retyped =
            fit_of(reg_type_code(key_of(b, next.key).type_byte), value, length) != FIT_AS_WRITTEN;
        size_t tried = 0;
        for (size_t j = i; named(j) && (retyped || tried < KEYS_TRIED) && j < i + KEYS_PASSED;
             ++j) {
            uint32_t from = first_left(b, j);
            h.next[j] = from;
            if (from == h.until[j]) {
                continue;
            }
            ++tried;
            if (tried > KEYS_TRIED && fit_of(reg_type_code(key_of(b, h.keys[j]).type_byte), value,
                                             length) != FIT_AS_WRITTEN) {
                continue;
            }
            // The few looked at are elements left: those lines took are
            // passed over, not counted (up to a bound, so that pairing
            // stays linear).
            uint32_t looked = 0;
            uint32_t end = std::min(h.until[j], from + 1 + EXACT_LOOKAHEAD + USED_PASSED);
            for (uint32_t u = from; j != i && u < end && looked <= EXACT_LOOKAHEAD; ++u) {
                looked += b->unit_used[u] == 0 ? 1u : 0u;
                if (b->unit_used[u] == 0 && same_as_unit(b, u, value, length) &&
                    (any || apart(u) < apart(h.next[i]) ||
                     leaves_none_unpaired(b, ahead, name, j, u))) {
                    if (u == from) {
                        h.next[j] = u + 1;
                    }
                    return u;
                }
            }
        }
    }
    uint32_t end = std::min(h.until[i], h.next[i] + 1 + exact_reach(b, i, name, ahead));
    for (uint32_t u = h.next[i] + 1; u < end; ++u) {
        if (b->unit_used[u] == 0 && same_as_unit(b, u, value, length)) {
            return u;
        }
    }
    // Rule 6: right after another key of its name that fits the line
    // better, the line joins that key. Right after a line of it left alone,
    // so does a line whose element is kept for a line ahead, or lies before
    // the element a line of the hunk kept by its exact text (pairing with it
    // would cross that line). (Where the lines ahead stop at a line that
    // fails, whether they show that element is not known: the line joins,
    // so that the pack fails at the first wrong line.)
    auto not_this_line = [&] {
        return ahead.stopped || h.next[i] < h.reached ||
               shown_further(b, ahead, name, unit_shown(b, h.next[i]));
    };
    if (joins_key_above(b, name, next.key, value, length, not_this_line) ||
        crosses_kept_line(b, i, name, value, length) || crosses_own_kept_line(b, i, name)) {
        return NO_ITEM;
    }
    if (inserted_between_keys(b, i, name, ahead)) {
        return NO_ITEM;
    }
    if (keeps_back(b, i, name, unit_shown(b, h.next[i]), ahead)) {
        // Right after the lines of another key of its name, the line sits
        // between that key and the element kept: it joins the key above.
        if (after_line_of_name(b, name) && b->entries.back().slot != next.key) {
            return NO_ITEM;
        }
        return after_kept_for_later(b, h.next[i], h.until[i], name, ahead);
    }
    if (kept_between(b, ahead, h.next[i])) {
        return NO_ITEM;
    }
    return h.next[i]++;
}
