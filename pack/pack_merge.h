// The merge: the edited text against the template, as a diff against the
// template's own text (what dovrin writes for it), so that what the user
// left alone keeps everything the text does not show.
//
// The rules, each with the function that carries it out:
//
//  1. Alignment (align_with_template, pack_unchanged.h; align_lines,
//     pack_align.h). The edited text is aligned line by line with the
//     template's text: whole unchanged sections from the head and the tail
//     first, then the section lines between, then each stretch between two kept
//     section lines (common head and tail, then Myers' O(ND) search with a cost
//     bound; in a large stretch, the search runs only between anchors, runs of
//     many equal lines found near each difference or, where none is near,
//     anywhere by a table of blocks of lines, the lines between searched a
//     window at a time). A match shorter than the edits on both sides of it
//     is dropped (drop_weak_matches), so that a value two keys happen to
//     share does not split an edit in two. Where a kept run
//     could take other template lines of the same text, the match that puts the
//     insertion and the deletion around it side by side is taken
//     (slide_to_changes): of two equal lines, the one changed is replaced.
//  2. Lines left alone (find_pieces, pack_blocks.cpp). A unit (a section's
//     line, or one element's line; a multi-line name or string is one unit of
//     several lines) is left alone when all of its lines are matched, in one
//     run. It keeps its element's bytes (float bits that six decimals hide, NaN
//     payloads, bytes after a zero byte), its key's type byte and tag and its
//     section's tag, wherever it now sits. Where a run ends or the next one
//     starts inside a unit, and the edited text there shows that unit or one of
//     the few beside it whole, that unit is matched instead (match_whole_units,
//     pack_blocks.cpp): the search may match the first line of one unit and the
//     last of the next where they are alike. A unit of several lines that the
//     edited text shows whole in the gap after a run is matched as a run of its
//     own (match_units_in_gap), taking its lines back from the next run. A unit
//     still only partly matched is changed: all its lines are read as ordinary
//     lines (pack_values.h).
//  3. Sections as blocks (mark_section_lines, choose_blocks, pack_section_lines.h;
//     find_blocks, assign_sections, pack_blocks.cpp). The edited text is cut into
//     blocks at its section lines. Where the template holds a name more than once,
//     or the text a template section's name more than once, a section the text
//     holds exactly as a block (and no other section of the template, nor another
//     block, holds that text) is that block, whatever the search of the names
//     alone would pair: so deleting one of several sections of one name, or
//     pasting a copy, leaves the others whole. A section whose text is its
//     section line alone (which any namesake emptied shows) is such a block
//     only where the blocks of its name before and after that block are no more
//     than its namesakes on that side, so that it leaves none of them no
//     section. Where the section lines' alignment
//     could keep one of several lines of a section's name, each of their blocks is
//     aligned with that section alone and the one leaving most of its lines alone
//     keeps the section line, so a pasted copy never takes lines of the section it
//     was copied from. The other way round (choose_namesake), where the template
//     holds several sections of the name of a kept section line, its block is the
//     one of them it leaves most lines alone (ties: nearest, then first), so
//     deleting one of them keeps the others' bytes. A line of that name that the
//     section's text aligned with the text from there on matches with a line of
//     its body (a string or name holding a newline, a key named "[...") starts no
//     block (mark_lines_inside). Of the blocks with a template section's shown
//     name, the one with the most units of that section left alone is that section
//     (on a tie, the one nearest its old place, then the first; the pairs of block
//     and section are taken most units first, an element counting twice a section
//     line, a whole section in a block that also leaves another's units alone
//     counting its lines); a block with none of its units still takes a section of
//     its name not otherwise taken, in order. Every other block is a new section
//     with tag 0; a template section no block takes is removed. With a template
//     that has sections, a text sharing none is refused (NO_SHARED_SECTION), the
//     empty text included.
//  4. Deleted lines (write_removals, pack_merge.cpp). A template element whose
//     unit is not left alone and not replaced is removed; a key with no element
//     left is removed when it was a single value and stays as an empty array
//     when it was an array.
//  5. Changed lines (pair_with_deleted, pack_pairing.h; same_as_element,
//     pack_lines.cpp). Where deleted units and inserted lines sit in one
//     place (a hunk: the lines between two pieces of the block's section,
//     lines left alone of another section included, against that section's
//     text between them), the value lines of one name pair up in order with
//     the deleted elements of that name: the i-th inserted line replaces the
//     i-th deleted element and is parsed for its key's type, keeping its
//     key's slot (adjacent keys of one name keep theirs). A line whose text
//     is exactly its element's keeps the element's bytes. As rule 1 may set
//     a line left alone aside as a chance match, exact text is looked for
//     nearby:
//     - a line whose value is exactly one of the next few deleted elements of
//       its key takes that element;
//     - a line that is not exactly one of those takes one of the next few
//       elements of another key of its name (of eight with elements left)
//       that is exactly its text, where that first key would not give it back
//       as the converter writes a number (an int's text for a float key, any
//       text for a string key), where lines of the hunk already paired with
//       elements after that key's next one, where that element sits nearer
//       the line's place in the hunk, or where the lines of its name after it
//       still have elements or a key to join (past the lines read ahead,
//       where those in sight are each exactly an element after it);
//     - a deleted element whose text is exactly the value of one of the next
//       few value lines of its name is kept for that line only where pairing
//       in order would cost that line (or one of the lines of its name in
//       sight after it that is exactly the element after the one before, as
//       pairing in order moves each on by one) what the element holds (bytes
//       its text hides, or its key, where the element sits no further from
//       the line's place than the one in order, lines of new keys and of
//       names whose deleted elements lie before it taking no place, or the
//       line placed now joins the key of its name above), and the line
//       placed now still has a place: it takes
//       the element after it, so that the lines after it still pair up in
//       order (or, with none after it, joins the key above);
//     - a line a few lines before one kept by its exact text pairs with no
//       element after that one (kept_between); the lines after a kept line
//       pair with the elements after it where the lines of their name left in
//       the hunk are no more than those, or where the first key after it
//       fits them better, and else (or where the first key after it cannot
//       take the line, and the key before can, the line not being right
//       after a line of its name, which it joins: rule 6) still with the
//       elements left of the keys before it, so that a chance match with a
//       later key of its name cuts none of them off;
//     - a line of LF text ending in CR is only ever such a line, the template's
//       line of a value ending in CR (read_cr_line, pack_values.h); else the
//       pack fails there.
//     A line right after the lines of another key of its name that fits that
//     key's type better than the paired key's (a number's text as the converter
//     writes it, then other text a number type parses, then a string), or right
//     after a line of it left alone any line that key takes unless only the
//     paired key gives it back as written, where the paired element is kept
//     for a line ahead or lies before a line kept by its exact text, pairs
//     with nothing and joins that key (rule 6); else it is that element
//     changed. Such a line also joins the key above where pairing in order
//     would cross a line of that key kept by its exact text, no element of
//     the name being left after that line (crosses_kept_line), or where the
//     next line of its name shows the paired element exactly and the lines of
//     the name in sight outnumber its elements left, so that one of them is
//     new and pairing in order would give this one that line's element
//     (inserted_between_keys), or where pairing in order would take an
//     element of a key before a line of that key kept by its exact text, no
//     element of the name being left after that line (crosses_own_kept_line).
//     A line below a line of another name kept by its exact text in its
//     place (after lines of the hunk paired with elements before it, no
//     element of its name before it left) pairs with no element of its name
//     above that line: it takes one below it, or joins the key of its name
//     above it (below_kept_line). A line with another name is a deletion plus
//     an insertion.
//  6. Inserted lines (place_line, pack_lines.cpp). An inserted value line that
//     replaces nothing joins the key of its name right above it (a template
//     key: it is parsed for that key's type, and the pack fails at that line
//     when it cannot be; it never falls through to another key), else the key
//     of its name right below it, else a template array of its name that showed
//     no line, else it starts a new key (tag 0, its type from the text of all
//     its lines: int32, float32 or string). Consecutive lines of a new name are
//     one new key.
//  7. Keys written (write_key_group, write_entries, pack_merge.cpp).
//     Consecutive elements of one key are one record, in the order of the text;
//     a template key whose elements now sit apart is written as one record per
//     run, each with its tag and type byte; a single value with two or more
//     elements becomes an array. Empty template arrays stay in their place;
//     arrays whose lines were all deleted go to the end of their section.
//  8. Moves. A line moved elsewhere is a deletion plus an insertion.
//  9. Fast paths (align_with_template, pack_unchanged.cpp; copy_body,
//     copy_whole_section and copy_whole_key, pack_merge.cpp). Unchanged
//     sections at the head and tail are compared one at a time and never held
//     as text; a section left alone in full, alone in its block, is copied as
//     its body in one piece where it has the writer's layout, else record by
//     record; a key whose elements are all left alone, in order, is copied as
//     one record, and a run of its elements left alone in one piece as one
//     entry, its bytes at once (collect_entries, append_entry_value). An
//     unchanged text over a template in the writer's layout gives the template
//     itself, where the caller allows it (file_is_template, pack_driver.cpp).
//     Where the caller allows it (reg_bytes::shortest_hole), long copies of
//     the template's bytes are left as holes that point into the template
//     and are written from it (reg_append_kept, reg/writer.h): no page of the
//     output is touched for them.
//
// The change records (pack_driver.h) are counted and reported as the
// blocks are written.
#pragma once

#include "pack/pack_state.h"

// Runs rules 2 to 9 over the aligned texts. False on failure.
bool merge_text(pack_state* p);
