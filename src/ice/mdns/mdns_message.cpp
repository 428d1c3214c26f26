#include "ice/mdns/mdns_message.hpp"

#include "ice/util/big_endian.hpp"

#include "base/text.hpp"

#include <stdexcept>

namespace kestrune::mdns {
namespace {

constexpr std::size_t HEADER_SIZE = 12;
constexpr std::size_t MAX_NAME = 255;
constexpr std::size_t MAX_LABEL = 63;


std::string_view without_trailing_dot(std::string_view s) {
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

MdnsError fail(std::string text) { return MdnsError{std::move(text)}; }

class Reader {
public:
    explicit Reader(ByteView bytes) : b_(bytes) {}

    bool has(std::size_t n) const { return b_.size() - pos_ >= n; }
    std::size_t pos() const { return pos_; }
    void skip(std::size_t n) { pos_ += n; }
    ByteView take(std::size_t n) {
        auto v = b_.subspan(pos_, n);
        pos_ += n;
        return v;
    }
    std::uint16_t u16() {
        const std::uint16_t v = read_big_u16(b_, pos_);
        pos_ += 2;
        return v;
    }
    std::uint32_t u32() {
        const std::uint32_t v = read_big_u32(b_, pos_);
        pos_ += 4;
        return v;
    }

    // A name at the current position; compression pointers must point strictly backwards, which also rules out
    // loops.
    MdnsResult<std::string> name() {
        std::string out;
        std::size_t wire_length = 1;
        std::size_t at = pos_;
        std::size_t lowest = pos_;  // every pointer must go below this
        bool jumped = false;
        for (;;) {
            if (at >= b_.size()) return fail("truncated name");
            const std::uint8_t len = b_[at];
            if ((len & 0xC0) == 0xC0) {
                if (at + 1 >= b_.size()) return fail("truncated name pointer");
                const std::size_t target = read_big_u16(b_, at) & 0x3FFF;  // the offset below the two flag bits
                if (target >= lowest) return fail("name pointer does not point backwards");
                if (!jumped) pos_ = at + 2;
                jumped = true;
                lowest = target;
                at = target;
                continue;
            }
            if ((len & 0xC0) != 0) return fail("unknown label type");
            if (len == 0) {
                if (!jumped) pos_ = at + 1;
                return MdnsResult<std::string>(boost::system::in_place_value, std::move(out));
            }
            if (at + 1 + len > b_.size()) return fail("truncated label");
            wire_length += 1 + len;
            if (wire_length > MAX_NAME) return fail("name longer than 255 bytes");
            if (!out.empty()) out += '.';
            out.append(reinterpret_cast<const char*>(b_.data()) + at + 1, len);
            at += 1 + len;
        }
    }

private:
    ByteView b_;
    std::size_t pos_ = 0;
};

}  // namespace

void throw_exception_from_error(const MdnsError& e, const boost::source_location&) { throw std::runtime_error(e.text); }

IceError to_ice_error(const MdnsError& e) {
    return IceError(IceErrorKind::Mdns, WrappedError{e.text, "MdnsError(\"" + e.text + "\")"});
}

namespace {

MdnsResult<std::vector<std::uint8_t>> encode_name(std::string_view name) {
    name = without_trailing_dot(name);
    std::vector<std::uint8_t> encoded_name;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto dot = name.find('.', start);
        const auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > MAX_LABEL) return fail("invalid name: " + std::string(name));
        encoded_name.push_back(static_cast<std::uint8_t>(label.size()));
        encoded_name.insert(encoded_name.end(), label.begin(), label.end());
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    encoded_name.push_back(0);
    if (encoded_name.size() > MAX_NAME) return fail("name longer than 255 bytes");
    return encoded_name;
}

}  // namespace

MdnsResult<std::vector<std::uint8_t>> build_query(std::string_view name, const std::vector<std::uint16_t>& types,
                                                  bool unicast_response) {
    auto encoded = encode_name(name);
    if (!encoded) return encoded.error();
    const std::vector<std::uint8_t>& encoded_name = *encoded;
    if (types.empty() || types.size() > 0xFFFF) return fail("a query needs a question type");

    std::vector<std::uint8_t> out;
    out.reserve(HEADER_SIZE + types.size() * (encoded_name.size() + 4));
    append_big_u16(out, 0);  // mDNS queries carry id 0
    append_big_u16(out, 0);
    append_big_u16(out, static_cast<std::uint16_t>(types.size()));
    append_big_u16(out, 0);
    append_big_u16(out, 0);
    append_big_u16(out, 0);
    for (auto type : types) {
        out.insert(out.end(), encoded_name.begin(), encoded_name.end());
        append_big_u16(out, type);
        append_big_u16(out, static_cast<std::uint16_t>(CLASS_IN | (unicast_response ? CLASS_TOP_BIT : 0)));
    }
    return out;
}

MdnsResult<std::vector<std::uint8_t>> build_response(std::string_view name, const std::vector<IpAddress>& addresses,
                                                     std::uint32_t ttl) {
    auto encoded = encode_name(name);
    if (!encoded) return encoded.error();
    if (addresses.empty() || addresses.size() > 0xFFFF) return fail("a response needs an address");
    std::vector<std::uint8_t> out;
    append_big_u16(out, 0);
    append_big_u16(out, 0x8400);  // response, authoritative
    append_big_u16(out, 0);
    append_big_u16(out, static_cast<std::uint16_t>(addresses.size()));
    append_big_u16(out, 0);
    append_big_u16(out, 0);
    for (const auto& ip : addresses) {
        out.insert(out.end(), encoded->begin(), encoded->end());
        append_big_u16(out, ip.is_v4() ? rr_type::A : rr_type::AAAA);
        append_big_u16(out, static_cast<std::uint16_t>(CLASS_IN | CLASS_TOP_BIT));  // we own the name: flush caches
        append_big_u32(out, ttl);
        const std::size_t size = ip.is_v4() ? 4 : 16;
        append_big_u16(out, static_cast<std::uint16_t>(size));
        out.insert(out.end(), ip.bytes().begin(), ip.bytes().begin() + static_cast<std::ptrdiff_t>(size));
    }
    return out;
}

MdnsResult<Message> parse_message(ByteView bytes) {
    Reader r(bytes);
    if (!r.has(HEADER_SIZE)) return fail("message shorter than the DNS header");
    Message m;
    m.id = r.u16();
    m.flags = r.u16();
    const std::uint16_t questions = r.u16();
    const std::size_t records = std::size_t{r.u16()} + r.u16() + r.u16();

    for (std::uint16_t i = 0; i < questions; ++i) {
        auto name = r.name();
        if (!name) return name.error();
        if (!r.has(4)) return fail("truncated question");
        Question q;
        q.name = std::move(*name);
        q.type = r.u16();
        q.klass = r.u16();
        m.questions.push_back(std::move(q));
    }
    for (std::size_t i = 0; i < records; ++i) {
        auto name = r.name();
        if (!name) return name.error();
        if (!r.has(10)) return fail("truncated record");
        const std::uint16_t type = r.u16();
        const std::uint16_t klass = r.u16();
        const std::uint32_t ttl = r.u32();
        const std::uint16_t length = r.u16();
        if (!r.has(length)) return fail("truncated record data");
        const ByteView data = r.take(length);
        if ((klass & ~CLASS_TOP_BIT) != CLASS_IN) continue;
        if (type == rr_type::A) {
            if (length != 4) return fail("A record is not 4 bytes");
            m.addresses.push_back({*name, IpAddress::v4({data[0], data[1], data[2], data[3]}), ttl});
        } else if (type == rr_type::AAAA) {
            if (length != 16) return fail("AAAA record is not 16 bytes");
            std::array<std::uint8_t, 16> v6{};
            std::copy(data.begin(), data.end(), v6.begin());
            m.addresses.push_back({*name, IpAddress::v6(v6), ttl});
        }
    }
    return m;
}

bool names_equal(std::string_view a, std::string_view b) {
    return quill::base::equals_ignoring_ascii_case(without_trailing_dot(a), without_trailing_dot(b));
}

}  // namespace kestrune::mdns
