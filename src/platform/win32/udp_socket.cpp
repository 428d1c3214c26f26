#include "platform/udp_socket.hpp"

#include <winsock2.h>
#include <mstcpip.h>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace quill::platform {

std::uint32_t prepare_udp_socket(std::intptr_t native_handle) {
    BOOL report = FALSE;
    DWORD returned = 0;
    if (WSAIoctl(static_cast<SOCKET>(native_handle), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned,
                 nullptr, nullptr) == SOCKET_ERROR) {
        return static_cast<std::uint32_t>(WSAGetLastError());
    }
    return 0;
}

}  // namespace quill::platform
