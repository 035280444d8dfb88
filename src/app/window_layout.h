// The window's measures in pixels, whichever desktop draws it: the smallest it gets
// (5130 x 945 twips at 15 twips a pixel), its margins and its Close button.
#pragma once

namespace postwick::app {

struct WindowLayout {
    static constexpr int clientWidth = 342;
    static constexpr int clientHeight = 63;
    static constexpr int margin = 8;
    static constexpr int gap = 6;
    static constexpr int buttonWidth = 89;
    static constexpr int buttonHeight = 25;
};

}  // namespace postwick::app
