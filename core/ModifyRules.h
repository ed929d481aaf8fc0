// Modifying several mappings of one device server at once: one address for
// all rows and, each when switched on, consecutive TTY names from a start
// name, consecutive data ports from a start port and one SSL mode. The rows
// are taken in ascending TTY name order.
#pragma once

#include <string>
#include <vector>

#include "TtyPortItem.h"

namespace corvane {

struct ModifyRequest {
    std::string name;     // start TTY name text
    std::string address;  // new address for every row
    std::string port;     // start data port text
    int ssl = 0;
    bool nameOn = false;
    bool portOn = false;
    bool sslOn = false;
};

// The integer value of a text as far as it goes: leading blanks, a sign, then
// digits; 0 when there are none. Clamped to the int range.
int leadingIntValue(const std::string& text);

// The number after "ttys" in a TTY name text; 0 when the text is shorter.
int ttyNumberOf(const std::string& name);

// The rows as the modification leaves them, in the same order.
std::vector<TtyPortItem> modifiedRows(const std::vector<TtyPortItem>& rows, const ModifyRequest& request);

// True when every row already has what counting up from the fields gives,
// whatever the check boxes say.
bool modifyChangesNothing(const std::vector<TtyPortItem>& rows, const ModifyRequest& request);

// The warning for the first row that counting up would carry past ttys999 or
// data port 65535; "" when every row stays in range.
std::string modifyRangeProblem(const std::vector<TtyPortItem>& rows, const ModifyRequest& request);

// The confirmation text: the rows as they are, then as they will be.
std::string modifySummary(const std::vector<TtyPortItem>& rows, const ModifyRequest& request);

}  // namespace corvane
