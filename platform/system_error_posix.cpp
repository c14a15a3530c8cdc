/*
 * Copies strerror's text into a string that the caller owns.
 */
#include "platform/system_error.h"

#include <cstring>

std::string system_error_text(int error)
{
    return std::strerror(error);
}
