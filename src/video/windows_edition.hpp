#pragma once
// Whether this Windows edition can host a separate interactive desktop for an agent, worded as the one sentence
// that the program door, the capture helper's start and the local page show.

#include <string>

namespace quill::video {

struct EditionInfo {
    std::string edition;  // the product name, or "This Windows edition"
    std::string detail;   // the edition followed by the sentence about separate desktops
    bool supported = false;
};

// Reads the version, the product kind and the registry each time; never fails.
EditionInfo check_windows_edition();

}  // namespace quill::video
