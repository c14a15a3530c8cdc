// The golden conversions: REG files of the shapes that matter, each with the
// exact INI text and messages the converter must give for it. The end-to-end
// tests run them through the built program on each platform; a platform whose
// text streams end lines in CR LF expects these texts with each LF so turned.
#pragma once

#include "reg_builder.h"

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

struct golden_case {
    std::string name;
    std::string reg;
    std::string out; // standard output
    std::string err; // standard error
};

inline const std::string SUCCESS = "success\n";

// The first message of every file whose signature matches.
std::string found(size_t sections);

file_desc file_of(std::vector<section_desc> sections);

std::vector<golden_case> golden_cases();

// Keeps test logs to the case's name instead of a dump of its bytes.
void PrintTo(const golden_case& c, std::ostream* os);
