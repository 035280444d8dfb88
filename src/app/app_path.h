// sAppPath: the directory of the program's own executable, ending with "/".
#pragma once

#include <string>

namespace postwick::app {

// From the path of the executable; a root directory gets no second "/".
std::string appPathOf(const std::string& executable);

// The running program's directory; the current directory if the kernel will not say.
std::string appPath();

}  // namespace postwick::app
