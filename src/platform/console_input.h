// Standard input and the terminal, for the questions that --authorize asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace postwick::platform {

// One line of standard input, a byte at a time, so that nothing after it is taken: a
// pasted address may follow the password on the same input. nullopt at its end.
std::optional<std::string> readInputLine();

// Asked on the terminal (not standard input), the answer not echoed. `terminal` is false
// where there is none to ask on.
std::optional<std::string> askHidden(const std::string& prompt, bool& terminal);

struct Readiness {
    bool socket = false;  // a connection waits, or bytes
    bool input = false;   // a line or the input's end
};

// Until the socket is readable, or standard input too where `watchInput`, or `bound`.
Readiness waitForSocketOrInput(std::uintptr_t socket, bool watchInput,
                               std::chrono::milliseconds bound);

}  // namespace postwick::platform
