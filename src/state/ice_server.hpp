#pragma once
// A TURN relay server that the website offers its viewers' sessions, with its login.

#include <string>
#include <vector>

namespace quill::state {

struct IceServer {
    std::vector<std::string> urls;  // 1 to 4 turn: or turns: URLs
    std::string username;
    std::string credential;
    friend bool operator==(const IceServer&, const IceServer&) = default;
};

}  // namespace quill::state
