// The configuration file: one "option = value" a line, with the long option names
// without "--"; lines whose first character that is not blank is '#' are notes, and blank
// lines are passed over. The value is the rest of the line, blanks around it dropped: there
// is no quoting, and a '#' after a value is part of it.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace postwick::app {

struct ConfigLine {
    int number = 0;  // from 1
    std::string name;
    std::optional<std::string> value;  // none: the line has no '='
};

// The lines that set something, in order.
std::vector<ConfigLine> configLines(std::istream& in);

}  // namespace postwick::app
