// The program's icon among its resources (postwick.rc, made from src/app/icons).
#pragma once

namespace postwick::app {

inline constexpr int programIconId = 1;

}  // namespace postwick::app
