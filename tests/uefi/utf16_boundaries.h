// UTF-16 texts at the edges of the UTF-8 encoding lengths and of the surrogate ranges, with
// the UTF-8 that both "%ls" and the command line make of them. None ends in a high
// surrogate, which the two treat differently.
#pragma once

#include <string>

namespace utf16_boundaries {

struct boundary_case {
    const char *name;
    std::u16string units;
    std::string utf8;
};

inline const boundary_case cases[] = {
    {"U007F", u"\u007f", "\x7f"},
    {"U0080", u"\u0080", "\xc2\x80"},
    {"U07FF", u"\u07ff", "\xdf\xbf"},
    {"U0800", u"\u0800", "\xe0\xa0\x80"},
    {"UD7FF", u"\ud7ff", "\xed\x9f\xbf"},
    {"UE000", u"\ue000", "\xee\x80\x80"},
    {"UFFFF", u"\uffff", "\xef\xbf\xbf"},
    {"U10000", u"\xd800\xdc00", "\xf0\x90\x80\x80"},
    {"U10FFFF", u"\xdbff\xdfff", "\xf4\x8f\xbf\xbf"},
    {"HighBeforeAscii", u"\xd800x", "\xef\xbf\xbdx"},
    {"LastHighBeforeE000", u"\xdbff\ue000", "\xef\xbf\xbd\xee\x80\x80"},
    {"HighBeforeHighPair", u"\xdbff\xd800\xdc00", "\xef\xbf\xbd\xf0\x90\x80\x80"},
    {"LoneFirstLow", u"\xdc00x", "\xef\xbf\xbdx"},
    {"LoneLastLow", u"\xdfffx", "\xef\xbf\xbdx"},
    {"HighBeforeD7FF", u"\xd800\ud7ff", "\xef\xbf\xbd\xed\x9f\xbf"},
    {"AllInARow", u"a\u007f\u0080\u07ff\u0800\uffff\xd800\xdc00\xdbff\xdfffz",
     "a\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbfz"},
};

}  // namespace utf16_boundaries
