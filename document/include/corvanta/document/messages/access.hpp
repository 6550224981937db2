// What a share link (or the team list) lets its holder do.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvanta::doc {

// The numbers are the wire values.
enum class Access : uint8_t { Edit = 0, View = 1, Comment = 2 };

// The wire reader's mapping: 0 is edit, 2 is comment, any other number is view (the least right).
constexpr Access access_from_wire(uint32_t v) {
    return v == 0 ? Access::Edit : v == 2 ? Access::Comment : Access::View;
}

// "edit", "view", "comment".
constexpr std::string_view access_name(Access a) {
    switch (a) {
        case Access::Edit:
            return "edit";
        case Access::Comment:
            return "comment";
        default:
            return "view";
    }
}

}  // namespace corvanta::doc
