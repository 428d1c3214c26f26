// Process entry of quillrest.

#include "app/modes.hpp"
#include "base/text.hpp"
#include "platform/environment.hpp"
#include "platform/random.hpp"

int main() {
    quill::base::set_random_source(&quill::platform::system_random);
    // From the system rather than argv: on Windows argv is in the ANSI code page, not Unicode.
    return quill::app::run_program(quill::platform::command_line_args());
}
