// Process entry of quillrest.

#include "app/modes.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "platform/environment.hpp"
#include "platform/random.hpp"
#include "platform/std_streams.hpp"

int main() {
    // The system's own calls below base, installed before anything draws a random byte or writes a line.
    quill::base::set_random_source(&quill::platform::system_random);
    quill::base::set_std_writer(&quill::platform::write_std_stream);
    // From the system rather than argv: on Windows argv is in the ANSI code page, not Unicode.
    return quill::app::run_program(quill::platform::command_line_args());
}
