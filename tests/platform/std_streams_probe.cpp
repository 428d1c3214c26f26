// A GUI-subsystem program that hands its standard streams to a file and prints through every route the program
// uses. Started by the Windows platform tests.

#include "platform/environment.hpp"
#include "platform/std_streams.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>

int main() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc < 2) return 2;
    HANDLE file = CreateFileW(argv[1], GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    quill::platform::NativeHandle h{reinterpret_cast<std::intptr_t>(file)};
    if (!quill::platform::set_std_output(h) || !quill::platform::set_std_error(h)) return 4;
    std::printf("printf\n");
    std::fflush(stdout);
    std::fprintf(stderr, "fprintf stderr\n");
    std::cout << "cout" << std::endl;
    std::cerr << "cerr" << std::endl;
    return 0;
}
