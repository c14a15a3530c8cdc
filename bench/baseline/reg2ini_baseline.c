/* The straightforward REG to INI converter that dovrin is measured against.
 *
 * It is written the way the format invites: a FILE* read one field at a time
 * with fread, an fseek to every section body and key record, and one printf
 * per output line. Its output matches dovrin's byte for byte on every valid
 * file except for a NaN with its sign bit set, which the C library prints
 * "-nan" (the benchmark files hold none). It trusts the file beyond the
 * signature, checks only that reads complete, and is no part of dovrin.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define REG_SIGNATURE 0x45AB3EFBu
#define ARRAY_FLAG 0x80

struct section_entry {
    uint16_t tag;
    uint32_t offset;
    uint16_t key_count;
    uint16_t name_length;
};

struct key_descriptor {
    uint16_t tag;
    uint32_t offset;
    uint8_t type;
    uint16_t name_length;
    char* name;
    uint16_t count;
};

typedef int (*value_printer)(FILE* in, const struct key_descriptor* key);

static void read_exactly(FILE* in, void* into, size_t size)
{
    if (size != 0 && fread(into, size, 1, in) != 1) {
        fprintf(stderr, "failed: the file ends early\n");
        exit(1);
    }
}

static int print_int32_values(FILE* in, const struct key_descriptor* key)
{
    int32_t* values = malloc(4 * (size_t)key->count + 1);
    read_exactly(in, values, 4 * (size_t)key->count);
    for (unsigned i = 0; i < key->count; ++i) {
        printf("%s=%d\n", key->name, values[i]);
    }
    free(values);
    return 0;
}

static int print_float32_values(FILE* in, const struct key_descriptor* key)
{
    float* values = malloc(4 * (size_t)key->count + 1);
    read_exactly(in, values, 4 * (size_t)key->count);
    for (unsigned i = 0; i < key->count; ++i) {
        printf("%s=%f\n", key->name, (double)values[i]);
    }
    free(values);
    return 0;
}

static int print_string_values(FILE* in, const struct key_descriptor* key)
{
    for (unsigned i = 0; i < key->count; ++i) {
        uint16_t length;
        read_exactly(in, &length, 2);
        char* text = malloc((size_t)length + 1);
        read_exactly(in, text, length);
        text[length] = 0;
        printf("%s=%s\n", key->name, text);
        free(text);
    }
    return 0;
}

static const value_printer value_printers[3] = {print_int32_values, print_float32_values,
                                                print_string_values};

static void seek_to(FILE* in, uint32_t position)
{
    if (position >= 0x80000000u || fseek(in, (long)position, SEEK_SET) != 0) {
        fprintf(stderr, "failed: cannot seek to %u\n", position);
        exit(1);
    }
}

static void convert_key(FILE* in, uint32_t section_offset, struct key_descriptor* key)
{
    uint8_t type;
    seek_to(in, section_offset + key->offset);
    read_exactly(in, &type, 1);
    read_exactly(in, &key->name_length, 2);
    key->name = malloc((size_t)key->name_length + 1);
    read_exactly(in, key->name, key->name_length);
    key->name[key->name_length] = 0;
    key->count = 1;
    if (type & ARRAY_FLAG) {
        read_exactly(in, &key->count, 2);
        type = (uint8_t)(type - ARRAY_FLAG);
    }
    key->type = type;
    if (type >= 3) {
        fprintf(stderr, "failed: unknown type code %u\n", type);
        exit(1);
    }
    value_printers[type](in, key);
    free(key->name);
}

static void convert_section(FILE* in, struct section_entry* section)
{
    seek_to(in, section->offset);
    read_exactly(in, &section->key_count, 2);
    read_exactly(in, &section->name_length, 2);
    char* name = malloc((size_t)section->name_length + 1);
    read_exactly(in, name, section->name_length);
    name[section->name_length] = 0;
    printf("[%s]\n", name);
    struct key_descriptor* keys = calloc((size_t)section->key_count + 1, sizeof *keys);
    for (unsigned k = 0; k < section->key_count; ++k) {
        read_exactly(in, &keys[k].tag, 2);
        read_exactly(in, &keys[k].offset, 4);
    }
    for (unsigned k = 0; k < section->key_count; ++k) {
        convert_key(in, section->offset, &keys[k]);
    }
    free(keys);
    free(name);
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s file.reg\n", argc > 0 ? argv[0] : "reg2ini_baseline");
        return 1;
    }
    FILE* in = fopen(argv[1], "rb");
    if (in == NULL) {
        fprintf(stderr, "could not open file '%s'\n", argv[1]);
        return 1;
    }
    uint32_t signature = 0;
    if (fread(&signature, 4, 1, in) != 1 || signature != REG_SIGNATURE) {
        fprintf(stderr, "failed: wrong REG signature\n");
        fclose(in);
        return 1;
    }
    uint16_t section_count;
    read_exactly(in, &section_count, 2);
    fprintf(stderr, "found %hu section(s)\n", section_count);
    struct section_entry* sections = calloc((size_t)section_count + 1, sizeof *sections);
    for (unsigned s = 0; s < section_count; ++s) {
        read_exactly(in, &sections[s].tag, 2);
        read_exactly(in, &sections[s].offset, 4);
    }
    for (unsigned s = 0; s < section_count; ++s) {
        convert_section(in, &sections[s]);
    }
    free(sections);
    fprintf(stderr, "success\n");
    fclose(in);
    return 0;
}
