#pragma once
// Network byte order for the wire formats the program builds: reads use Boost.Endian's load_big_* on the buffer,
// and writes that grow a message append the big-endian bytes of a value.

#include <boost/endian/conversion.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quill::base {

// The `Bytes` low bytes of `value`, most significant first, at the end of `out` (24-bit fields take Bytes = 3).
template <std::size_t Bytes = 0, class T>
void append_big(std::vector<std::uint8_t>& out, T value) {
    constexpr std::size_t n = Bytes == 0 ? sizeof(T) : Bytes;
    const std::size_t at = out.size();
    out.resize(at + n);
    boost::endian::endian_store<T, n, boost::endian::order::big>(out.data() + at, value);
}

}  // namespace quill::base
