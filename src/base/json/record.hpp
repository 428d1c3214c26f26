#pragma once
// Record descriptions for the strict JSON reader: which keys a plain C++ struct has, of what JSON type and width,
// which must be present, and where each value goes. A description is built once (a function-local static) and
// then used for every read of that record:
//
//     static const auto desc = json::record<ClickBody>("ClickBody", {
//         json::required("x", &ClickBody::x),
//         json::required("y", &ClickBody::y),
//         json::optional("button", &ClickBody::button),   // absent: the struct's own initial value
//         json::optional("agent", &ClickBody::agent),
//     }, json::Trailing::ignore);
//
// Member types understood: std::string (text), bool, double (any number), std::uint8_t/16/32/64 and
// std::int32_t/64 (integers written without fraction or exponent, range-checked), json::Raw (any value, kept as
// its text), std::optional<X> (null or X), std::vector<X> (a JSON array of X), and nested records, which take
// their own description as a last argument: json::required("accounts", &Saved::accounts, linked_account_record).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quill::base::json {

// Whether bytes after the record's closing bracket are refused (anything but white space) or ignored.
enum class Trailing { refuse, ignore };

// In the array form, whether a short array lets the absent tail of optional fields take their defaults, or every
// field must have its element (null for an std::optional one).
enum class ShortArray { defaults, refuse };

// Any JSON value, checked for well-formedness and kept as its exact text.
struct Raw {
    std::string text;
    friend bool operator==(const Raw&, const Raw&) = default;
};

namespace detail {

struct RecordSpec;

enum class ValueKind : std::uint8_t { text, boolean, f64, unsigned_int, signed_int, raw, record, list, nullable };

// How one JSON value is read and where its C++ form lives. Containers are reached through plain functions so
// that the reader itself is not a template.
struct ValueSpec {
    ValueKind kind = ValueKind::text;
    const char* expected = "";  // what a refusal says was expected: "a string", "u8", "f64"...
    std::uint8_t width = 0;     // bytes of an integer
    std::uint64_t max_unsigned = 0;
    std::int64_t min_signed = 0;
    std::int64_t max_signed = 0;
    std::shared_ptr<const RecordSpec> record;      // record
    std::shared_ptr<const ValueSpec> element;      // list, nullable
    void* (*append)(void* list) = nullptr;         // list: adds an element and gives its address
    void* (*engage)(void* optional) = nullptr;     // nullable: makes the value present and gives its address
    void (*disengage)(void* optional) = nullptr;   // nullable: null
};

struct FieldSpec {
    std::string name;
    bool required = false;
    ValueSpec value;
    std::function<void*(void* object)> member;       // address of the field inside the record
    std::function<void(void* object)> set_default;   // empty: an absent field keeps its initial value
};

struct RecordSpec {
    std::string name;          // "ClickBody"
    std::string description;   // "struct ClickBody"
    std::string array_description;  // "struct ClickBody with 5 elements"
    std::vector<FieldSpec> fields;
    Trailing trailing = Trailing::refuse;
    ShortArray short_array = ShortArray::defaults;
};

std::shared_ptr<const RecordSpec> make_record_spec(std::string name, std::vector<FieldSpec> fields,
                                                   Trailing trailing, ShortArray short_array);

template <class M> struct IsOptional : std::false_type {};
template <class X> struct IsOptional<std::optional<X>> : std::true_type { using element = X; };
template <class M> struct IsVector : std::false_type {};
template <class X> struct IsVector<std::vector<X>> : std::true_type { using element = X; };

template <class X>
ValueSpec unsigned_spec(const char* expected) {
    ValueSpec s;
    s.kind = ValueKind::unsigned_int;
    s.expected = expected;
    s.width = sizeof(X);
    s.max_unsigned = std::numeric_limits<X>::max();
    return s;
}

template <class X>
ValueSpec signed_spec(const char* expected) {
    ValueSpec s;
    s.kind = ValueKind::signed_int;
    s.expected = expected;
    s.width = sizeof(X);
    s.min_signed = std::numeric_limits<X>::min();
    s.max_signed = std::numeric_limits<X>::max();
    return s;
}

template <class M>
ValueSpec nullable_spec(ValueSpec element) {
    ValueSpec s;
    s.kind = ValueKind::nullable;
    s.expected = element.expected;
    s.element = std::make_shared<const ValueSpec>(std::move(element));
    s.engage = [](void* p) -> void* { return &static_cast<M*>(p)->emplace(); };
    s.disengage = [](void* p) { static_cast<M*>(p)->reset(); };
    return s;
}

template <class M>
ValueSpec list_spec(ValueSpec element) {
    ValueSpec s;
    s.kind = ValueKind::list;
    s.expected = "a sequence";
    s.element = std::make_shared<const ValueSpec>(std::move(element));
    s.append = [](void* p) -> void* { return &static_cast<M*>(p)->emplace_back(); };
    return s;
}

// The value description of a member type made of scalars, options and lists.
template <class M>
ValueSpec value_spec() {
    ValueSpec s;
    if constexpr (std::is_same_v<M, std::string>) {
        s.kind = ValueKind::text;
        s.expected = "a string";
    } else if constexpr (std::is_same_v<M, bool>) {
        s.kind = ValueKind::boolean;
        s.expected = "a boolean";
    } else if constexpr (std::is_same_v<M, double>) {
        s.kind = ValueKind::f64;
        s.expected = "f64";
    } else if constexpr (std::is_same_v<M, std::uint8_t>) {
        return unsigned_spec<M>("u8");
    } else if constexpr (std::is_same_v<M, std::uint16_t>) {
        return unsigned_spec<M>("u16");
    } else if constexpr (std::is_same_v<M, std::uint32_t>) {
        return unsigned_spec<M>("u32");
    } else if constexpr (std::is_same_v<M, std::uint64_t>) {
        return unsigned_spec<M>("u64");
    } else if constexpr (std::is_same_v<M, std::int32_t>) {
        return signed_spec<M>("i32");
    } else if constexpr (std::is_same_v<M, std::int64_t>) {
        return signed_spec<M>("i64");
    } else if constexpr (std::is_same_v<M, Raw>) {
        s.kind = ValueKind::raw;
        s.expected = "any value";
    } else if constexpr (IsOptional<M>::value) {
        return nullable_spec<M>(value_spec<typename IsOptional<M>::element>());
    } else if constexpr (IsVector<M>::value) {
        return list_spec<M>(value_spec<typename IsVector<M>::element>());
    } else {
        static_assert(sizeof(M) == 0, "this member type has no JSON form; nested records take their description");
    }
    return s;
}

// The value description of a member that holds a nested record U: U itself, std::optional<U> or std::vector<U>.
template <class M, class U>
ValueSpec value_spec(const std::shared_ptr<const RecordSpec>& record) {
    if constexpr (std::is_same_v<M, U>) {
        ValueSpec s;
        s.kind = ValueKind::record;
        s.expected = record->description.c_str();
        s.record = record;
        return s;
    } else if constexpr (IsOptional<M>::value) {
        return nullable_spec<M>(value_spec<typename IsOptional<M>::element, U>(record));
    } else if constexpr (IsVector<M>::value) {
        return list_spec<M>(value_spec<typename IsVector<M>::element, U>(record));
    } else {
        static_assert(sizeof(M) == 0, "the member must be the record, an optional of it or a vector of it");
    }
}

template <class T, class M>
std::function<void*(void*)> member_of(M T::*member) {
    return [member](void* object) -> void* { return &(static_cast<T*>(object)->*member); };
}

}  // namespace detail

// One key of record T.
template <class T>
struct Field {
    detail::FieldSpec shape;
};

// A record description for T. Copies share one description.
template <class T>
class Record {
public:
    explicit Record(std::shared_ptr<const detail::RecordSpec> shape) : shape_(std::move(shape)) {}
    const detail::RecordSpec& shape() const { return *shape_; }
    const std::shared_ptr<const detail::RecordSpec>& shared_spec() const { return shape_; }

private:
    std::shared_ptr<const detail::RecordSpec> shape_;
};

// The fields in declared order: the array form reads them by position, and a refusal names the first missing one.
// A record has at most 64 fields.
template <class T>
Record<T> record(std::string name, std::vector<Field<T>> fields, Trailing trailing = Trailing::refuse,
                 ShortArray short_array = ShortArray::defaults) {
    static_assert(std::is_default_constructible_v<T>, "a record is read into a default-made value");
    std::vector<detail::FieldSpec> specs;
    specs.reserve(fields.size());
    for (auto& f : fields) specs.push_back(std::move(f.shape));
    return Record<T>(detail::make_record_spec(std::move(name), std::move(specs), trailing, short_array));
}

// A key that must be present.
template <class T, class M>
Field<T> required(std::string name, M T::*member) {
    return {{std::move(name), true, detail::value_spec<M>(), detail::member_of(member), {}}};
}

// A key that may be absent; the field then keeps the initial value the struct gives it.
template <class T, class M>
Field<T> optional(std::string name, M T::*member) {
    return {{std::move(name), false, detail::value_spec<M>(), detail::member_of(member), {}}};
}

// A key that may be absent; the field then takes `fallback`.
template <class T, class M, class D>
Field<T> defaulted(std::string name, M T::*member, D fallback) {
    auto set = [member, value = M(std::move(fallback))](void* object) { static_cast<T*>(object)->*member = value; };
    return {{std::move(name), false, detail::value_spec<M>(), detail::member_of(member), std::move(set)}};
}

// Nested records: the member is U, std::optional<U> or std::vector<U>, described by `nested`.
template <class T, class M, class U>
Field<T> required(std::string name, M T::*member, const Record<U>& nested) {
    return {{std::move(name), true, detail::value_spec<M, U>(nested.shared_spec()), detail::member_of(member), {}}};
}

template <class T, class M, class U>
Field<T> optional(std::string name, M T::*member, const Record<U>& nested) {
    return {{std::move(name), false, detail::value_spec<M, U>(nested.shared_spec()), detail::member_of(member), {}}};
}

}  // namespace quill::base::json
