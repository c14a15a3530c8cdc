// Aligns the edited text with the template's own text, line by line, as a
// diff does: the lines the user left alone are found, and everything else
// is an edit.
//
// align_lines first takes the longest common run of whole lines at the head
// and at the tail (one byte compare each: an unchanged or lightly edited
// text costs little more than reading it), then aligns the lines between
// with Myers' O(ND) algorithm, the way git's xdiff does: lines that occur on
// one side only are set aside first (they can never be matched, and a text
// that changes every line leaves nothing to search), the rest are compared
// by equivalence class, and the search gives up past a cost bound and
// splits at the furthest-reaching diagonal, so that no pair of texts makes
// it quadratic. In a large stretch (a long text with a few edits) the
// search is kept to the lines around each difference: from a difference,
// the nearest run of at least 64 equal lines within a growing window of
// lines on each side is an anchor, kept as it is, and only the lines
// before it are searched. Where no anchor lies near (a text that changed
// every line, a long insertion), the next one is found however far, by a
// table of the template's lines in blocks built once for the stretch, and
// the lines before it are searched a window of 2048 lines at a time on
// each side, only those that can be part of a run left alone (in a block
// of 16 lines found on both sides, or equal in place where many are): so
// the cost stays linear, and a changed line is not matched by chance with
// some other line of the same text. The lines there are hashed once, by the
// walk that builds the table and the one that looks for the anchor, and the
// windows read those hashes from a cache of bounded size; a window none of
// whose edited lines may start a block found on both sides (a filter of
// the template's lines tells) builds no table of blocks. Lines compare by content, without
// their line ends: LF, or CR LF in CR LF text (where the edited text's
// last line may end in LF or lack its line end).
//
// The result is the list of runs of matched lines, in order on both sides.
// Within a run the two texts hold the same bytes, except that the edited
// text's last line may lack its line end or have LF for CR LF. Nothing here
// prints; a failed allocation returns false.
#pragma once

#include "reg/growable.h"

#include <cstddef>
#include <cstdint>

struct line_text {
    const char* data;
    size_t size;
    bool crlf;
};

struct aligned_run {
    size_t t_begin; // first byte of the run's first line in the template's text
    size_t t_end;   // after the run's last line end
    size_t e_begin; // the same in the edited text
    size_t e_end;
};

// One line: its content [begin, end), the next line at `next`.
struct line_span {
    size_t begin;
    size_t end;
    size_t next;
};

// The equivalence classes of lines are those of the template's lines: a
// class is known by its first template line (`first_t`), and counts its
// lines on each side (`in_t`, `in_e`). An edited line with no template
// line of its bytes has no class (NO_CLASS): it can match nothing.
inline constexpr uint32_t NO_CLASS = ~uint32_t{0};

// A run of matched lines in the middle, by line index.
struct matched_run {
    size_t i; // first line in the template's text
    size_t j; // first line in the edited text
    size_t length;
    bool dropped;
};

// The lines of one side of a large stretch with their hashes, kept from the
// first walk over them (the table of anchors far away) for the walks in
// windows that follow: line k ends at base + ends[k] (its LF), the next
// starts after it.
struct cached_lines {
    growable<uint64_t> hashes;
    growable<uint32_t> ends;
    size_t base = 0;
};

// Most lines a side's cache holds (12 bytes each); lines past them are
// walked and hashed again.
inline constexpr size_t ALIGN_CACHED_LINES = size_t{1} << 20;

// The tables of the search, kept from one call to the next so that
// aligning a text stretch by stretch takes its storage once.
struct align_scratch {
    growable<uint64_t> slots;               // class + 1 in the low half, the hash's high half above
    growable<uint32_t> first_t, in_t, in_e; // per class
    growable<uint32_t> t_class, e_class, a, b;
    growable<size_t> a_index, b_index;
    growable<uint64_t> hashes; // of lines, computed ahead of their lookups
    growable<ptrdiff_t> kv;
    growable<unsigned char> a_changed, b_changed, t_changed, e_changed;
    growable<line_span> t_lines, e_lines;
    growable<matched_run> matched;
    // Blocks of the template's lines, for anchors far from a difference.
    growable<uint64_t> block_hash;
    growable<size_t> block_at;
    growable<uint32_t> block_slots, block_next;
    growable<uint64_t> block_filter;
    growable<uint64_t> window_hashes, e_window_hashes; // of a window's lines, where not cached
    growable<uint64_t> window_slots;                   // of its blocks of lines
    growable<unsigned char> window_marks;              // its lines the search may keep
    cached_lines t_cache, e_cache;
    size_t cached_lines_max = ALIGN_CACHED_LINES; // lower only to test the walks past it
};

// `same_bytes`: how many bytes both texts are known to begin with (a
// compare the caller made), so that they are not compared again.
[[nodiscard]] bool align_lines(line_text t, line_text e, align_scratch* scratch,
                               growable<aligned_run>* runs, size_t same_bytes = 0);

// The search itself over given lines (align_lines without the trims): 1 in
// `t_changed` and `e_changed` for each line the alignment does not keep.
[[nodiscard]] bool mark_changes(const line_text& t, const line_text& e,
                                const growable<line_span>& t_lines,
                                const growable<line_span>& e_lines, align_scratch* scratch,
                                growable<unsigned char>* t_changed,
                                growable<unsigned char>* e_changed);

// Cost bound of the search: at least this many steps, or the square root
// of the number of diagonals.
inline constexpr size_t ALIGN_MIN_COST = 256;
