#!/usr/bin/env python3
"""Finds the co_await forms that GCC 12 turns into code that fails at run time (a coroutine resumed after its end,
a temporary destroyed twice), and the post that looks like a way onto a strand but holds it only until the next
wait, so that the build stops on them instead of the program.

Refused:
  - co_await inside the parentheses of if, while, for or switch (init-statements included);
  - co_await anywhere inside a conditional expression (?:);
  - co_await in the arguments of a macro in capitals (EXPECT_TRUE, ASSERT_EQ... expand to an if);
  - inside the operand of a co_await: a lambda, an object built in place (T(...) or T{...} for a class type),
    or an awaitable operator expression (a || b, a && b);
  - co_await post(strand, ...) (or dispatch, defer) to come to a strand: the coroutine stays there only until its
    next wait, which resumes it on its own executor.
What to write instead: await into a local first, and name temporaries and lambdas in locals before the co_await;
run the coroutine on the strand with base::async::on_strand or spawn_on_strand.

Usage: check-coroutine-rules.py [--self-test] [--stamp FILE] PATH...
Each PATH is a file or a folder (its .cpp, .hpp, .h and .ipp files, recursively). Prints one line per finding and
exits with 1 when there is any. --self-test first checks the scanner against its own examples. --stamp writes FILE
when everything passed (for the build's up-to-date check).
"""

import os
import re
import sys
from dataclasses import dataclass

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".ipp")

# Class types of the standard library and Boost whose names do not start with a capital (taken as types when
# qualified: std::string, http::response).
LOWER_CASE_TYPES = {
    "string", "wstring", "u8string", "vector", "optional", "function", "shared_ptr", "unique_ptr", "weak_ptr", "pair",
    "tuple", "array", "map", "multimap", "unordered_map", "set", "unordered_set", "deque", "list", "variant", "any",
    "path", "basic_string", "ostringstream", "istringstream", "stringstream", "json", "ordered_json", "basic_json",
    "steady_timer", "system_timer", "awaitable", "result", "flat_buffer", "multi_buffer", "request", "response",
    "stream", "socket", "strand", "executor", "any_io_executor",
}
# Types without a destructor to run: building one in place is harmless.
TRIVIAL_TYPES = {
    "nanoseconds", "microseconds", "milliseconds", "seconds", "minutes", "hours", "days", "duration", "time_point",
    "string_view", "span", "error_code", "endpoint", "address", "address_v4", "address_v6", "const_buffer",
    "mutable_buffer", "size_t", "uint8_t", "uint16_t", "uint32_t", "uint64_t", "int8_t", "int16_t", "int32_t",
    "int64_t", "byte",
}
KEYWORDS = {
    "alignas", "alignof", "auto", "bool", "break", "case", "catch", "char", "class", "co_await", "co_return",
    "co_yield", "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "decltype", "default",
    "delete", "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
    "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "nullptr", "operator",
    "private", "protected", "public", "register", "reinterpret_cast", "requires", "return", "short", "signed",
    "sizeof", "static", "static_assert", "static_cast", "struct", "switch", "template", "this", "throw", "true", "try",
    "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile", "while",
}
# Keywords that may stand in an expression like a name.
EXPRESSION_WORDS = {"this", "true", "false", "nullptr", "mutable", "noexcept"}
# Tokens after which a "[" is a subscript, not a lambda's captures.
VALUE_END = {")", "]"}

PUNCTUATORS = ["<=>", "...", "->*", "::", "->", "||", "&&", "==", "!=", "<=", ">=", "++", "--", "+=", "-=", "*=",
               "/=", "%=", "&=", "|=", "^=", ".*"]


@dataclass
class Token:
    kind: str  # "id", "num", "str", "punct"
    text: str
    line: int


TOKEN_RE = re.compile(r"""
    (?P<space>[ \t\r\f\v]+)
  | (?P<newline>\n)
  | (?P<line_comment>//[^\n]*)
  | (?P<block_comment>/\*.*?\*/)
  | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\ \t\n]{0,16})\()
  | (?P<string>(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*")
  | (?P<char>(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)+')
  | (?P<number>\.?[0-9](?:[eEpP][+-]|'[0-9a-zA-Z_]|[0-9a-zA-Z_.])*)
  | (?P<id>[A-Za-z_][A-Za-z_0-9]*)
""", re.VERBOSE | re.DOTALL)


def tokenize(text):
    """The tokens of a C++ source, without comments and preprocessor lines."""
    tokens = []
    pos, line, at_line_start = 0, 1, True
    while pos < len(text):
        if at_line_start:
            directive = re.match(r"[ \t]*#(?:[^\n\\]|\\.)*", text[pos:], re.DOTALL)
            if directive:
                line += directive.group(0).count("\n")
                pos += directive.end()
                continue
        m = TOKEN_RE.match(text, pos)
        if m:
            kind = m.lastgroup if m.lastgroup != "delim" else "raw"
            value = m.group(0)
            if kind == "raw":
                end = text.find(")" + m.group("delim") + '"', m.end())
                end = len(text) if end < 0 else end + len(m.group("delim")) + 2
                value = text[pos:end]
                tokens.append(Token("str", value, line))
            elif kind in ("string", "char"):
                tokens.append(Token("str", value, line))
            elif kind == "number":
                tokens.append(Token("num", value, line))
            elif kind == "id":
                tokens.append(Token("id", value, line))
            line += value.count("\n")
            at_line_start = kind == "newline" or (at_line_start and kind in ("space", "block_comment"))
            pos += len(value)
            continue
        for p in PUNCTUATORS:
            if text.startswith(p, pos):
                break
        else:
            p = text[pos]
        tokens.append(Token("punct", p, line))
        pos += len(p)
        at_line_start = False
    return tokens


OPEN = {"(": ")", "[": "]", "{": "}"}
CLOSE = {")", "]", "}"}


def match_brackets(tokens):
    """For every bracket, the index of its partner (unbalanced ones point at the end)."""
    partner = [None] * len(tokens)
    stack = []
    for i, t in enumerate(tokens):
        if t.kind != "punct":
            continue
        if t.text in OPEN:
            stack.append(i)
        elif t.text in CLOSE:
            while stack and OPEN[tokens[stack[-1]].text] != t.text:
                partner[stack.pop()] = len(tokens)
            if stack:
                j = stack.pop()
                partner[j], partner[i] = i, j
    for j in stack:
        partner[j] = len(tokens)
    return partner


def template_end(tokens, i):
    """When tokens[i] is a "<" that opens template arguments, the index of its ">"; else None."""
    depth = 0
    for j in range(i, min(len(tokens), i + 200)):
        t = tokens[j]
        if t.kind != "punct":
            continue
        if t.text == "<":
            depth += 1
        elif t.text == ">":
            depth -= 1
            if depth == 0:
                return j
        elif t.text in (";", "{", "}", "||", "&&", "?") or t.text in CLOSE:
            return None
        elif t.text == "(":
            return None
    return None


class Scanner:
    def __init__(self, text):
        self.tokens = tokenize(text)
        self.partner = match_brackets(self.tokens)
        self.findings = []  # (line, message)

    def text(self, i):
        return self.tokens[i].text if 0 <= i < len(self.tokens) else ""

    def is_punct(self, i, value):
        return 0 <= i < len(self.tokens) and self.tokens[i].kind == "punct" and self.tokens[i].text == value

    def report(self, i, message):
        self.findings.append((self.tokens[i].line, message))

    def run(self):
        self.check_conditions()
        self.check_macro_arguments()
        self.check_conditional_operators()
        self.check_operands()
        self.check_strand_hops()
        return sorted(set(self.findings))

    def starts_lambda(self, k):
        """Whether the "[" at k opens a lambda's captures rather than a subscript."""
        return self.is_punct(k, "[") and k > 0 and self.tokens[k - 1].text not in VALUE_END and (
            self.tokens[k - 1].kind == "punct" or self.tokens[k - 1].text in KEYWORDS)

    def co_awaits_in(self, start, end):
        """The co_awaits from start to end, leaving out those of lambdas there (each its own coroutine)."""
        found, k = [], start
        while k < end:
            if self.starts_lambda(k):
                k = self.lambda_end(k)
                continue
            if self.tokens[k].kind == "id" and self.tokens[k].text == "co_await":
                found.append(k)
            k += 1
        return found

    # co_await inside the parentheses of if, while, for and switch.
    def check_conditions(self):
        for i, t in enumerate(self.tokens):
            if t.kind != "id" or t.text not in ("if", "while", "for", "switch"):
                continue
            j = i + 1
            while self.text(j) in ("constexpr", "consteval", "!"):
                j += 1
            if not self.is_punct(j, "("):
                continue
            for k in self.co_awaits_in(j + 1, self.partner[j]):
                self.report(k, f"co_await inside the condition of '{t.text}': await into a local first")

    # co_await in the arguments of a macro: EXPECT_TRUE, ASSERT_EQ and the like expand to an if.
    def check_macro_arguments(self):
        for i, t in enumerate(self.tokens):
            if t.kind != "id" or not re.fullmatch(r"[A-Z][A-Z0-9]*_[A-Z0-9_]*", t.text) or not self.is_punct(i + 1, "("):
                continue
            for k in self.co_awaits_in(i + 2, self.partner[i + 1]):
                self.report(k, f"co_await inside the macro {t.text}, which may expand to a condition: await into a "
                               "local first")

    # co_await inside any part of a ?: expression.
    def check_conditional_operators(self):
        stops_left = {";", "{", "}", ",", "=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "?", ":"}
        stops_left_words = {"return", "co_return", "co_yield", "throw", "case"}
        for i, t in enumerate(self.tokens):
            if not self.is_punct(i, "?"):
                continue
            # Left: the condition, back to the start of the expression at this depth.
            start = i - 1
            while start >= 0:
                s = self.tokens[start]
                if s.kind == "punct" and s.text in CLOSE:
                    start = self.partner[start] - 1
                    continue
                if s.kind == "punct" and (s.text in OPEN or s.text in stops_left):
                    break
                if s.kind == "id" and s.text in stops_left_words:
                    break
                start -= 1
            # Right: both branches, to the end of the expression at this depth.
            end = i + 1
            while end < len(self.tokens):
                s = self.tokens[end]
                if s.kind == "punct" and s.text in OPEN:
                    end = self.partner[end] + 1
                    continue
                if s.kind == "punct" and (s.text in CLOSE or s.text in (";", ",")):
                    break
                end += 1
            for k in self.co_awaits_in(start + 1, end):
                self.report(k, "co_await inside a conditional expression (?:): await into a local first")

    # The operand of every co_await: no lambda, no object built in place, no awaitable operators.
    def check_operands(self):
        for i, t in enumerate(self.tokens):
            if t.kind == "id" and t.text == "co_await":
                self.check_operand(i, self.operand_end(i + 1))

    # co_await post(strand, ...): the coroutine is on the strand only until its next wait.
    def check_strand_hops(self):
        for i, t in enumerate(self.tokens):
            if t.kind != "id" or t.text != "co_await":
                continue
            k = i + 1
            while self.tokens[k:k + 1] and self.tokens[k].kind == "id" and self.is_punct(k + 1, "::"):
                k += 2
            if self.text(k) not in ("post", "dispatch", "defer") or not self.is_punct(k + 1, "("):
                continue
            # The executor is the first argument; its last name (a member, or a function called) says what it is.
            first_end, j, last_name = self.partner[k + 1], k + 2, ""
            while j < first_end and not self.is_punct(j, ","):
                if self.is_punct(j, "(") or self.is_punct(j, "[") or self.is_punct(j, "{"):
                    j = self.partner[j]
                elif self.tokens[j].kind == "id":
                    last_name = self.tokens[j].text
                j += 1
            if "strand" in last_name.lower():
                self.report(i, f"co_await {self.text(k)}(strand...) holds the strand only until the next wait: run "
                               "the coroutine on the strand with base::async::on_strand")

    def operand_end(self, i):
        """The index just past the unary expression that starts at i: prefix operators, then names, literals and
        bracketed parts joined by calls, subscripts, member access and template arguments."""
        while self.text(i) in ("!", "*", "&", "-", "+", "~", "co_await"):
            i += 1
        after_word = False
        while i < len(self.tokens):
            t = self.tokens[i]
            word = t.kind in ("num", "str") or (t.kind == "id" and t.text not in KEYWORDS - EXPRESSION_WORDS)
            if t.kind == "punct" and t.text in OPEN:
                i = self.partner[i] + 1
                after_word = False
            elif word and not after_word:
                i += 1
                after_word = True
                close = template_end(self.tokens, i) if self.is_punct(i, "<") else None
                if close is not None and self.text(close + 1) in ("(", "{", "::"):
                    i = close + 1
                    after_word = False
            elif t.kind == "punct" and t.text in ("::", ".", "->"):
                i += 1
                after_word = False
            else:
                break
        return i

    def check_operand(self, at, end):
        k = at + 1
        while k < end:
            t = self.tokens[k]
            if self.starts_lambda(k):
                if self.partner[k] > k + 1:
                    self.report(k, "a capturing lambda inside a co_await operand: name it in a local first")
                k = self.lambda_end(k)
                continue
            if t.kind == "punct" and t.text in ("||", "&&") and self.joins_temporaries(k):
                self.report(k, "an awaitable operator on temporaries inside a co_await operand: name them first")
            if t.kind == "id" and t.text not in KEYWORDS:
                built = self.builds_in_place(k)
                if built:
                    self.report(k, f"a temporary {built} built inside a co_await operand: name it first")
            k += 1

    def joins_temporaries(self, k):
        """Whether a side of the || or && at k makes a temporary: a call other than std::move."""
        def makes_temporary(start, end):
            return any(self.is_punct(j, "(") and self.tokens[j - 1].kind == "id" and self.text(j - 1) != "move"
                       for j in range(start, end))

        def side(j, step):
            """Past the end of the operand next to the operator, going left (step -1) or right (step 1)."""
            while 0 <= j < len(self.tokens):
                t = self.tokens[j]
                if t.kind == "punct" and step > 0 and t.text in OPEN:
                    j = self.partner[j] + 1
                elif t.kind == "punct" and step < 0 and t.text in CLOSE:
                    j = self.partner[j] - 1
                elif t.kind == "punct" and (t.text in ("||", "&&", ",", ";") or t.text in OPEN or t.text in CLOSE):
                    return j
                else:
                    j += step
            return j

        left, right = side(k - 1, -1), side(k + 1, 1)
        return makes_temporary(left + 1, k) or makes_temporary(k + 1, right)

    def lambda_end(self, k):
        """Past the lambda whose capture list opens at k: its body's closing brace."""
        k = self.partner[k] + 1
        while k < len(self.tokens) and not self.is_punct(k, "{"):
            if self.is_punct(k, "(") or self.is_punct(k, "["):
                k = self.partner[k]
            if self.is_punct(k, ";"):
                return k
            k += 1
        return self.partner[k] + 1 if k < len(self.tokens) else k

    def builds_in_place(self, k):
        """The type's name when the identifier at k names a class type built right there with (...) or {...}."""
        if self.text(k + 1) == "::":
            return None  # a qualifier: the last part of the name decides
        name = self.tokens[k].text
        after = k + 1
        if self.is_punct(after, "<"):
            close = template_end(self.tokens, after)
            if close is None:
                return None
            after = close + 1
        if self.is_punct(after, "{"):
            braced = True
        elif self.is_punct(after, "("):
            braced = False
        else:
            return None
        previous = self.text(k - 1)
        if previous in (".", "->"):
            return None  # a member call
        if name in TRIVIAL_TYPES:
            return None
        if (name in LOWER_CASE_TYPES and previous == "::") or re.match(r"[A-Z]\w*[a-z]", name) or braced:
            return name
        return None


# --- self-test -------------------------------------------------------------------------------------------------

# (source, the number of findings it must give)
EXAMPLES = [
    ("while (co_await rx.receive()) {}", 1),
    ("if (!co_await std::move(revoking)) co_return;", 1),
    ("if (auto r = co_await f(); !r) co_return r;", 1),
    ("for (auto& x : co_await list()) use(x);", 1),
    ("switch (co_await kind()) { default: break; }", 1),
    ("if constexpr (true) { auto v = co_await f(); }", 0),
    ("do { step(); } while (co_await more());", 1),
    ("if (\n  ready &&\n  co_await check())\n  go();", 1),
    ("auto v = ok ? co_await a() : b;", 1),
    ("auto v = co_await a() ? 1 : 2;", 1),
    ("co_return ok ? x : co_await y();", 1),
    ("int z = a[i] ? co_await g() : 0;", 1),
    ("auto v = co_await f(ok ? 1 : 2);", 0),
    ("co_await f(std::string(\"x\"));", 1),
    ("co_await f(std::string{\"x\"});", 1),
    ("co_await send(Message{1, 2});", 1),
    ("co_await h(base::Error(\"bad\"));", 1),
    ("auto v = co_await std::optional<int>{};", 1),
    ("auto w = co_await self->make(Thing::Inner(5));", 1),
    ("co_await g([&] { return 1; });", 1),
    ("co_await run_blocking([] { return 1; });", 0),
    ("co_await with_timeout([]() -> awaitable<int> { co_return 7; }(), 1h);", 0),
    ("co_await g([this, x]() mutable { return x; }, 5);", 1),
    ("co_await (a() || b());", 1),
    ("co_await (std::move(s) && t.wait());", 1),
    ("co_await co_spawn(strand, a.notified() || sleep_for(100ms), use_awaitable);", 1),
    ("co_await (std::move(a) || std::move(b));", 0),
    ("co_await f(ready && !done);", 0),
    ("EXPECT_TRUE(co_await c->close());", 1),
    ("CO_ASSERT(co_await ready(), \"not ready\");", 1),
    # Allowed forms.
    ("EXPECT_EQ(run([&]() -> awaitable<void> { co_await step(); }), \"\");", 0),
    ("if (std::ranges::any_of(list, [&](auto& x) { return x.ok; })) co_await f();", 0),
    ("auto closed = co_await c->close();\nEXPECT_TRUE(closed);", 0),
    ("if (ok) co_await f();", 0),
    ("while (busy) co_await gate.async_wait(as_result);", 0),
    ("for (auto& c : items) co_await add(std::move(c));", 0),
    ("auto got = co_await rx.receive();\nif (!got) co_return;", 0),
    ("auto lambda = [&] { return 1; };\nco_await g(std::move(lambda));", 0),
    ("auto race = std::move(a) || std::move(b);\nauto ended = co_await std::move(race);", 0),
    ("co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));", 0),
    ("co_await with_timeout(rx.receive(), std::chrono::milliseconds(50));", 0),
    ("auto ok = co_await sent() && done;", 0),
    ("auto v = co_await values[2];\nauto w = co_await table.at(\"k\")[1];", 0),
    ("co_await f(x.get<int>(), make<Thing>());", 0),
    ("auto data = co_await read(); bool b = x ? y : z;", 0),
    ("// if (co_await x) in a comment\nauto s = \"while (co_await y)\";", 0),
    ("auto r = R\"(if (co_await z))\"; char q = '?'; co_await f(q);", 0),
    ("#define WAIT(x) if (co_await x)\nco_await f();", 0),
    ("std::vector<int> v = {1, 2}; co_await f(v[0]);", 0),
    ("auto n = 1'000'000; char q = '\\''; co_await f(n > 0 ? q : 'x');", 0),
    ("co_await f(std::chrono::milliseconds(50), std::string_view(\"x\"));", 0),
    # Coming back to a strand by a post, refused; a plain yield, a post of a handler and the helper, allowed.
    ("co_await asio::post(impl->strand, asio::use_awaitable);", 1),
    ("co_await boost::asio::dispatch(strand_, boost::asio::use_awaitable);", 1),
    ("co_await post(asio::make_strand(ex), use_awaitable);", 1),
    ("co_await asio::defer(s.connection_strand, asio::use_awaitable);", 1),
    ("co_await asio::post(executor, asio::use_awaitable);", 0),
    ("co_await asio::post(strand.get_inner_executor(), asio::use_awaitable);", 0),
    ("asio::post(impl->strand, [impl] { impl->receive(); });", 0),
    ("co_await on_strand(impl->strand, body, impl);", 0),
]


def self_test():
    failures = 0
    for source, expected in EXAMPLES:
        found = Scanner(source).run()
        if len(found) != expected:
            failures += 1
            print(f"self-test: {expected} finding(s) expected, {len(found)} given: {source!r} -> {found}",
                  file=sys.stderr)
    return failures == 0


def sources(paths):
    for path in paths:
        if os.path.isfile(path):
            yield path
            continue
        for folder, _, names in os.walk(path):
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(folder, name)


def main(argv):
    args = argv[1:]
    stamp = None
    if "--stamp" in args:
        at = args.index("--stamp")
        stamp = args[at + 1]
        del args[at:at + 2]
    if "--self-test" in args:
        args.remove("--self-test")
        if not self_test():
            return 1
    count = 0
    for path in sorted(sources(args)):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if "co_await" not in text:
            continue
        for line, message in Scanner(text).run():
            print(f"{path}:{line}: {message}", file=sys.stderr)
            count += 1
    if count:
        print(f"{count} co_await form(s) that GCC 12 miscompiles or that leave a strand; see "
              "scripts/check-coroutine-rules.py", file=sys.stderr)
        return 1
    if stamp:
        with open(stamp, "w", encoding="utf-8") as f:
            f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
