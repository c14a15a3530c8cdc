// The alignment far from any anchor: in a long text where runs of equal
// lines lie far apart (every line changed, a long insertion, a block
// moved), the runs left alone are still found however far they are, and
// lines the user changed are never matched by chance with other lines of
// the same text.
#include "pack/pack_align.h"
#include "pack/pack_driver.h"
#include "pack/pack_search.h"
#include "pack_edits.h"
#include "reg_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// A text of lines in pieces: each piece is lines [from, from + count) of
// the template, as they are or each changed, or new lines.
enum class piece_kind : uint8_t { KEPT, CHANGED, NEW };

struct piece {
    piece_kind kind;
    size_t from;
    size_t count;
};

struct far_case {
    const char* what;
    size_t lines; // of the template
    std::vector<piece> edited;
};

// Template lines drawn from few values, so that nearly every changed line
// equals some other line of the template: only the runs left alone may be
// matched.
std::vector<std::string> template_lines(size_t count, uint32_t seed, const std::string& end)
{
    std::mt19937 rng(seed);
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; ++i) {
        lines.push_back("value=" + std::to_string(rng() % 50) + end);
    }
    return lines;
}

// A line changed by one: the value of another template line, most often.
std::string changed(const std::string& line, const std::string& end)
{
    int value = std::stoi(line.substr(6));
    return "value=" + std::to_string((value + 1) % 50) + end;
}

TEST(PackAlignFar, FindsTheRunsLeftAloneAndNoChanceMatches)
{
    std::vector<piece> every_other;
    for (size_t i = 0; i < 30000; ++i) {
        every_other.push_back(piece{i % 2 == 0 ? piece_kind::KEPT : piece_kind::CHANGED, i, 1});
    }
    const std::vector<far_case> cases = {
        {"every other line left alone, in place", 30000, every_other},
        {"every line changed", 30000, {{piece_kind::CHANGED, 0, 30000}}},
        {"a long insertion far from any anchor, then lines left alone",
         30000,
         {{piece_kind::CHANGED, 0, 12000},
          {piece_kind::NEW, 0, 6000},
          {piece_kind::KEPT, 12000, 3000},
          {piece_kind::CHANGED, 15000, 15000}}},
        {"a block moved ahead of lines all changed",
         30000,
         {{piece_kind::KEPT, 25000, 500},
          {piece_kind::CHANGED, 0, 25000},
          {piece_kind::CHANGED, 25500, 4500}}},
        {"a long deletion, then lines left alone",
         30000,
         {{piece_kind::CHANGED, 0, 3000},
          {piece_kind::KEPT, 20000, 2000},
          {piece_kind::CHANGED, 22000, 8000}}},
    };
    for (bool crlf : {false, true}) {
        for (const far_case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (crlf ? ", CR LF" : ""));
            const std::string end = crlf ? "\r\n" : "\n";
            std::vector<std::string> lines = template_lines(c.lines, 5, end);
            std::vector<std::string> fresh = template_lines(10000, 6, end);
            std::string t, e;
            for (const std::string& line : lines) {
                t += line;
            }
            std::vector<bool> kept(c.lines, false);
            for (const piece& p : c.edited) {
                for (size_t i = p.from; i < p.from + p.count; ++i) {
                    e += p.kind == piece_kind::NEW       ? fresh[i]
                         : p.kind == piece_kind::CHANGED ? changed(lines[i], end)
                                                         : lines[i];
                    kept[i] = p.kind == piece_kind::KEPT;
                }
            }
            ASSERT_GT(t.size() + e.size(), size_t{256} << 10); // searched between anchors
            growable<aligned_run> runs;
            align_scratch scratch;
            ASSERT_TRUE(align_lines(line_text{t.data(), t.size(), crlf},
                                    line_text{e.data(), e.size(), crlf}, &scratch, &runs));
            std::vector<bool> matched(c.lines, false);
            size_t t_line = 0, t_pos = 0;
            for (const aligned_run& run : runs) {
                ASSERT_EQ(t.substr(run.t_begin, run.t_end - run.t_begin),
                          e.substr(run.e_begin, run.e_end - run.e_begin));
                for (; t_pos < run.t_end; t_pos += lines[t_line].size(), ++t_line) {
                    matched[t_line] = t_pos >= run.t_begin;
                }
            }
            size_t wrong = 0, first_wrong = c.lines;
            for (size_t i = 0; i < c.lines; ++i) {
                if (matched[i] != kept[i]) {
                    ++wrong;
                    first_wrong = std::min(first_wrong, i);
                }
            }
            EXPECT_EQ(wrong, 0u) << "first at template line " << first_wrong;
        }
    }
}

// The walks over a large stretch read the lines hashed once from a cache
// that holds only so many: past it they hash the lines again, and the runs
// found are the same however many the cache holds.
TEST(PackAlignFar, RunsAreTheSameWhereverTheCacheOfLinesEnds)
{
    const std::string end = "\n";
    std::vector<std::string> lines = template_lines(40000, 7, end);
    std::string t;
    for (const std::string& line : lines) {
        t += line;
    }
    // Lines left alone in place among changed ones, then, past an
    // insertion, runs of as few lines as a window keeps, then a long run (an
    // anchor), and the last line without its line end: windows cross the
    // cache's end, and only windows find the short runs.
    std::string e;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == 9000) {
            for (const std::string& line : template_lines(100, 8, end)) {
                e += line;
            }
        }
        bool kept = i < 9000 ? i % 4 == 0 : i < 20000 ? i % 24 < WINDOW_RUN_MIN : i < 22000;
        e += kept ? lines[i] : changed(lines[i], end);
    }
    e.pop_back();
    std::vector<std::vector<aligned_run>> found;
    for (size_t cached : {ALIGN_CACHED_LINES, size_t{0}, size_t{1}, size_t{3000}, size_t{17000}}) {
        SCOPED_TRACE("cache of " + std::to_string(cached) + " lines");
        growable<aligned_run> runs;
        align_scratch scratch;
        scratch.cached_lines_max = cached;
        ASSERT_TRUE(align_lines(line_text{t.data(), t.size(), false},
                                line_text{e.data(), e.size(), false}, &scratch, &runs));
        found.emplace_back(runs.begin(), runs.end());
        ASSERT_GT(found[0].size(), 11000u / 24); // the short runs found
        ASSERT_EQ(found.back().size(), found[0].size());
        for (size_t r = 0; r < found[0].size(); ++r) {
            EXPECT_EQ(found.back()[r].t_begin, found[0][r].t_begin) << "run " << r;
            EXPECT_EQ(found.back()[r].t_end, found[0][r].t_end) << "run " << r;
            EXPECT_EQ(found.back()[r].e_begin, found[0][r].e_begin) << "run " << r;
            EXPECT_EQ(found.back()[r].e_end, found[0][r].e_end) << "run " << r;
        }
    }
}

// Where every changed line is found nowhere else, a window that holds a
// few runs of WINDOW_RUN_MIN lines left alone (after an insertion, so not in
// place) still finds them: the filter that spares most windows the table
// of blocks lets these through. Runs one line shorter are never kept.
TEST(PackAlignFar, AWindowFindsTheFewShortestRunsAmongLinesFoundNowhereElse)
{
    for (size_t length : {WINDOW_RUN_MIN, WINDOW_RUN_MIN - 1}) {
        SCOPED_TRACE("runs of " + std::to_string(length) + " lines");
        const size_t count = 30000;
        std::string t, e;
        std::vector<size_t> starts;
        std::vector<bool> kept(count);
        for (size_t i = 0; i < count; ++i) {
            starts.push_back(t.size());
            std::string line = "key=" + std::to_string(i * 7919 % 100003);
            t += line + "\n";
            if (i == 1000) {
                for (size_t k = 0; k < 100; ++k) {
                    e += "new=" + std::to_string(k) + "\n";
                }
            }
            // Two runs 10 changed lines apart every 1500 lines: neither is
            // weaker than the edits on both sides of it.
            size_t at = i % 1500;
            kept[i] = i >= 1000 && (at < length || (at >= length + 10 && at < 2 * length + 10));
            e += kept[i] ? line + "\n" : line + "x\n";
        }
        growable<aligned_run> runs;
        align_scratch scratch;
        ASSERT_TRUE(align_lines(line_text{t.data(), t.size(), false},
                                line_text{e.data(), e.size(), false}, &scratch, &runs));
        std::vector<bool> matched(count, false);
        for (const aligned_run& run : runs) {
            auto first = std::lower_bound(starts.begin(), starts.end(), run.t_begin);
            auto last = std::lower_bound(starts.begin(), starts.end(), run.t_end);
            for (auto i = first; i != last; ++i) {
                matched[static_cast<size_t>(i - starts.begin())] = true;
            }
        }
        size_t wrong = 0;
        for (size_t i = 0; i < count; ++i) {
            wrong += matched[i] != (kept[i] && length == WINDOW_RUN_MIN) ? 1u : 0u;
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// Through the whole pack: floats whose six decimals hide digits, every line
// changed but a run far from any other left alone, after a long insertion.
// Each element of the run keeps its bytes; the changed lines replace the
// elements at their places.
TEST(PackAlignFar, ARunLeftAloneFarFromAnyAnchorKeepsItsBytes)
{
    const size_t count = 30000, run_from = 12000, run_lines = 2000, inserted = 5000;
    std::vector<uint32_t> bits;
    for (size_t i = 0; i < count; ++i) {
        bits.push_back(float_bits(0.1f + static_cast<float>(i) * 1e-5f) + 1); // a hidden ulp
    }
    file_desc file;
    file.sections = {section("s", {float_bits_array("F", bits)})};
    const std::string reg = build_reg(file);
    auto text_of = [](float value) {
        char room[32];
        std::snprintf(room, sizeof room, "F=%f\n", static_cast<double>(value));
        return std::string(room);
    };
    std::string edited = "[s]\n";
    for (size_t i = 0; i < count; ++i) {
        if (i == run_from) {
            for (size_t k = 0; k < inserted; ++k) {
                edited += text_of(7.0f + static_cast<float>(k) * 0.5f);
            }
        }
        float value = 0.1f + static_cast<float>(i) * 1e-5f;
        bool left_alone = i >= run_from && i < run_from + run_lines;
        edited += text_of(left_alone ? value : value * 0.5f + 0.25f);
    }
    packed_reg packed;
    pack_failure failure;
    ASSERT_EQ(pack_reg(reinterpret_cast<const unsigned char*>(reg.data()), reg.size(), true,
                       edited.data(), edited.size(), &packed, &failure),
              0);
    EXPECT_EQ(packed.counts.values_changed, count - run_lines);
    EXPECT_EQ(packed.counts.elements_added, inserted);
    std::vector<unsigned char> out = packed_reg_bytes(packed);
    file_content content;
    ASSERT_TRUE(walk_file(out.data(), out.size(), &content));
    ASSERT_EQ(content.size(), 1u);
    ASSERT_EQ(content[0].keys.size(), 1u);
    const std::vector<std::string>& elements = content[0].keys[0].elements;
    ASSERT_EQ(elements.size(), count + inserted);
    for (size_t i = run_from; i < run_from + run_lines; ++i) {
        uint32_t stored;
        ASSERT_EQ(elements[i + inserted].size(), 4u);
        std::memcpy(&stored, elements[i + inserted].data(), 4);
        ASSERT_EQ(stored, bits[i]) << "element " << i;
    }
}

} // namespace
