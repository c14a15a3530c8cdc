// The `small` profile: a settings file as a program might save it, about
// 10 KB, with the mix of single values and short arrays such files have.
#include "bench/reg_values.h"

#include "reg/format.h"

#include <bit>

namespace {

// How one key's values are made.
enum class kind : uint8_t { FLAG, NUMBER, RATIO, TEXT, NUMBER_ARRAY, RATIO_ARRAY, TEXT_ARRAY };

struct key_template {
    // A null name ends a section's key list. Aggregate initialisation zeroes the slots a section
    // leaves out, so the unused tail of `keys` holds null names.
    const char* name;
    kind what;
    // FLAG, RATIO and TEXT never read it. A NUMBER may reach the bound itself: 3 for Monitor
    // allows 0, 1, 2 and 3.
    uint32_t range; // upper bound for numbers, element count for arrays
};

struct section_template {
    const char* name;
    // The longest section, Graphics, fills 10 of the 12 slots. A section that filled all 12 would
    // still work, as the walk also ends with the array.
    key_template keys[12];
};

// Order matters twice: the position decides which index selects a section, and keys draw from one
// shared generator in this order, so inserting a key changes the values drawn after it for the
// same seed.
constexpr section_template SECTIONS[] = {
    {"Window",
     {{"Width", kind::NUMBER, 3840},
      {"Height", kind::NUMBER, 2160},
      {"PosX", kind::NUMBER, 1920},
      {"PosY", kind::NUMBER, 1080},
      {"Maximized", kind::FLAG, 0},
      {"Fullscreen", kind::FLAG, 0},
      {"Title", kind::TEXT, 0},
      {"Monitor", kind::NUMBER, 3}}},
    {"Graphics",
     {{"Quality", kind::NUMBER, 4},
      {"Gamma", kind::RATIO, 0},
      {"Brightness", kind::RATIO, 0},
      {"FieldOfView", kind::NUMBER, 120},
      {"VSync", kind::FLAG, 0},
      {"Shadows", kind::NUMBER, 3},
      {"TextureFilter", kind::NUMBER, 16},
      {"RenderScale", kind::RATIO, 0},
      {"GammaRamp", kind::RATIO_ARRAY, 64},
      {"Adapter", kind::TEXT, 0}}},
    {"Audio",
     {{"MasterVolume", kind::RATIO, 0},
      {"MusicVolume", kind::RATIO, 0},
      {"EffectsVolume", kind::RATIO, 0},
      {"VoiceVolume", kind::RATIO, 0},
      {"Device", kind::TEXT, 0},
      {"SampleRate", kind::NUMBER, 96000},
      {"Channels", kind::NUMBER, 8},
      {"Mute", kind::FLAG, 0}}},
    {"Controls",
     {{"MouseSensitivity", kind::RATIO, 0},
      {"InvertY", kind::FLAG, 0},
      {"KeyBindings", kind::NUMBER_ARRAY, 96},
      {"PadDeadZone", kind::RATIO, 0},
      {"PadLayout", kind::TEXT, 0}}},
    {"Network",
     {{"Server", kind::TEXT, 0},
      {"Port", kind::NUMBER, 65535},
      {"TimeoutMs", kind::NUMBER, 30000},
      {"RetryCount", kind::NUMBER, 10},
      {"Proxy", kind::TEXT, 0},
      {"UseProxy", kind::FLAG, 0}}},
    {"Player",
     {{"Name", kind::TEXT, 0},
      {"Team", kind::NUMBER, 8},
      {"Color", kind::RATIO_ARRAY, 4},
      {"Difficulty", kind::NUMBER, 5},
      {"Language", kind::TEXT, 0},
      {"Subtitles", kind::FLAG, 0},
      {"PlayTimeSeconds", kind::NUMBER, 2000000000},
      {"Achievements", kind::NUMBER_ARRAY, 48}}},
    {"RecentFiles", {{"File", kind::TEXT_ARRAY, 12}, {"LastDirectory", kind::TEXT, 0}}},
    {"Editor",
     {{"GridSize", kind::RATIO, 0},
      {"SnapToGrid", kind::FLAG, 0},
      {"UndoLevels", kind::NUMBER, 500},
      {"AutosaveMinutes", kind::NUMBER, 60},
      {"Layout", kind::TEXT, 0},
      {"PanelWidths", kind::NUMBER_ARRAY, 6},
      {"CameraPosition", kind::RATIO_ARRAY, 3},
      {"CameraRotation", kind::RATIO_ARRAY, 4},
      {"Plugins", kind::TEXT_ARRAY, 8}}},
    {"Mods", {{"Enabled", kind::TEXT_ARRAY, 20}, {"LoadOrder", kind::NUMBER_ARRAY, 20}}},
    {"Statistics",
     {{"Kills", kind::NUMBER, 100000},
      {"Deaths", kind::NUMBER, 100000},
      {"Accuracy", kind::RATIO, 0},
      {"DistanceKm", kind::RATIO, 0},
      {"Sessions", kind::NUMBER, 5000},
      {"HourlyActivity", kind::NUMBER_ARRAY, 24},
      {"DailyScores", kind::RATIO_ARRAY, 30}}},
};

constexpr const char* TEXTS[] = {"Morvath",
                                 "default",
                                 "Speakers (High Definition Audio)",
                                 "play.example.net",
                                 "C:\\Users\\Player\\Documents\\Morvath\\Saves",
                                 "en_GB",
                                 "data/mods/campaign/extended_campaign.pak",
                                 "wasd-classic",
                                 "",
                                 "Integrated graphics adapter"};

// Draws a whole number of thousandths from 0 to 2000, so the ratio lies in [0, 2] with both ends
// possible. A draw of 750 gives 0.75, which a float holds exactly as 0x3F400000; 1200 gives only
// the float nearest to 1.2.
uint32_t ratio_bits(rng* r)
{
    // Settings keep ratios like 0.75 or 1.2: a few decimals, not all exact.
    float value = static_cast<float>(below(r, 2001)) / 1000.0f;
    // `numbers` holds bit patterns for both numeric types. A plain conversion to an integer would
    // cut 0.75 down to 0.
    return std::bit_cast<uint32_t>(value);
}

// Appends one value for a single kind and `t.range` values for an array kind. Numbers and strings
// go to separate lists, so the list filled here must match the type that type_byte gives for the
// same kind.
void add_values(rng* r, key_plan* key, const key_template& t)
{
    switch (t.what) {
    case kind::FLAG:
        key->numbers.push_back(below(r, 2));
        break;
    case kind::NUMBER:
        key->numbers.push_back(below(r, t.range + 1));
        break;
    case kind::RATIO:
        key->numbers.push_back(ratio_bits(r));
        break;
    case kind::TEXT:
        key->strings.push_back(TEXTS[below(r, std::size(TEXTS))]);
        break;
    case kind::NUMBER_ARRAY:
        for (uint32_t i = 0; i < t.range; ++i) {
            // For arrays `range` is already spent on the element count, so the elements have a
            // fixed bound of their own: 0 to 511.
            key->numbers.push_back(below(r, 512));
        }
        break;
    case kind::RATIO_ARRAY:
        for (uint32_t i = 0; i < t.range; ++i) {
            key->numbers.push_back(ratio_bits(r));
        }
        break;
    case kind::TEXT_ARRAY:
        for (uint32_t i = 0; i < t.range; ++i) {
            key->strings.push_back(random_string(r));
        }
        break;
    }
}

// Several kinds share one stored type: a FLAG is an int32 that happens to be 0 or 1. Array kinds
// add ARRAY_FLAG to the type code of their elements.
uint8_t type_byte(kind what)
{
    switch (what) {
    case kind::FLAG:
    case kind::NUMBER:
        return TYPE_INT32;
    case kind::RATIO:
        return TYPE_FLOAT32;
    case kind::TEXT:
        return TYPE_STRING;
    case kind::NUMBER_ARRAY:
        return ARRAY_FLAG | TYPE_INT32;
    case kind::RATIO_ARRAY:
        return ARRAY_FLAG | TYPE_FLOAT32;
    case kind::TEXT_ARRAY:
        return ARRAY_FLAG | TYPE_STRING;
    }
    // Every enumerator returns above; this line only gives the function a result for a value
    // outside the enum.
    return TYPE_INT32;
}

} // namespace

section_plan settings_section(rng* r, unsigned index)
{
    // Indexes beyond the table wrap round and reuse its templates: with 10 sections, index 13
    // selects entry 3, Controls.
    const section_template& t = SECTIONS[index % std::size(SECTIONS)];
    section_plan section{t.name, {}};
    // Later rounds add their number to keep names unique: index 3 is "Controls", 13 is
    // "Controls.1" and 23 is "Controls.2". No template name contains a dot, so a suffixed name
    // cannot equal a plain one.
    if (index >= std::size(SECTIONS)) {
        section.name += '.';
        section.name += std::to_string(index / std::size(SECTIONS));
    }
    for (const key_template& k : t.keys) {
        if (k.name == nullptr) {
            break;
        }
        key_plan key{type_byte(k.what), k.name, {}, {}};
        add_values(r, &key, k);
        // The key is moved because its value lists can be long; it is not used again before the
        // next one is built.
        section.keys.push_back(std::move(key));
    }
    return section;
}
