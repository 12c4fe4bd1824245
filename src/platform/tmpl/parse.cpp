// Lexer and parser of the template language.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "platform/tmpl/ast.h"

namespace qrv::platform::tmpl::detail {
namespace {

// Turns template source into syntax trees in two passes: the lexer cuts the text into tokens, then
// a recursive-descent parser builds node lists from them. ParseText runs both, and it hands the
// parser its output object before starting it. The bodies of define and block clauses are
// collected by name beside the main list. The parser carries three pieces of state through its
// recursion: the variable names in scope, the count of enclosing ranges, and the nesting depth
// that this constant limits. Errors in the template are thrown as ParseFailure from wherever they
// are found, and ParseText turns them into an Error value.
constexpr int kMaxParseDepth = 200;

// Text comes from outside the delimiters, while the other kinds except Eof come from inside an
// action. Space is kept as a token because it separates arguments: "$x.Name" is one operand, "$x
// .Name" is two.
enum class Tok : std::uint8_t {
    Text,
    LeftDelim,
    RightDelim,
    Space,
    Ident,
    Field,
    Variable,
    Dot,
    String,
    RawString,
    Char,
    Number,
    Bool,
    Nil,
    Pipe,
    LParen,
    RParen,
    Declare,
    Assign,
    Comma,
    KwBlock,
    KwBreak,
    KwContinue,
    KwDefine,
    KwElse,
    KwEnd,
    KwIf,
    KwRange,
    KwTemplate,
    KwWith,
    Eof,
};

// val is a view into the template source, so that source must outlive the tokens. It keeps the
// token's punctuation: a Field starts with its dot, a Variable with its dollar sign, and a String
// still has its quotes and escapes.
struct Token {
    Tok type;
    std::string_view val;
    int line;
};

// Thrown by Fail and caught in ParseText. The template name is added there, which is why only the
// line and the text travel with it.
struct ParseFailure {
    int line;
    std::string msg;
};

[[noreturn]] void Fail(int line, std::string msg) { throw ParseFailure{line, std::move(msg)}; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAlnum(char c) {
    // Bytes from 0x80 up count as letters, so a name holding UTF-8 characters is not cut in the
    // middle of one. The cast is needed because char may be signed, and such bytes would then
    // compare as negative.
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           static_cast<unsigned char>(c) >= 0x80;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Renders a token for error messages. Keywords and delimiters get a fixed form; other tokens are
// quoted from the source.
std::string TokString(const Token& t) {
    switch (t.type) {
        case Tok::KwEnd: return "{{end}}";
        case Tok::KwElse: return "{{else}}";
        case Tok::Eof: return "EOF";
        case Tok::KwBlock:
        case Tok::KwBreak:
        case Tok::KwContinue:
        case Tok::KwDefine:
        case Tok::KwIf:
        case Tok::KwRange:
        case Tok::KwTemplate:
        case Tok::KwWith: return fmt::format("<{}>", t.val);
        case Tok::RightDelim: return "\"}}\"";
        case Tok::LeftDelim: return "\"{{\"";
        case Tok::Space: return "space";
        default: break;
    }
    // The cut is made at 10 bytes, so a token of 12 letters shows its first 10 followed by three
    // dots outside the quotes.
    if (t.val.size() > 10) return text::Quote(std::string(t.val.substr(0, 10))) + "...";
    return text::Quote(std::string(t.val));
}

class Lexer {
public:
    Lexer(std::string_view in) : in_(in) {}

    // Alternates between plain text and actions until the input is used up. The token vector is
    // moved out at the end, so a Lexer is good for a single run.
    std::vector<Token> Run() {
        std::size_t pos = 0;
        bool trimNext = false;
        while (pos < in_.size()) {
            std::size_t open = in_.find("{{", pos);
            std::size_t textEnd = open == std::string_view::npos ? in_.size() : open;
            // The left trim marker is a dash followed by white space. Without the space test
            // "{{-3}}" would lose its sign; as it is, the dash stays in the action and is lexed as
            // part of the number -3.
            bool trimLeft = open != std::string_view::npos && open + 3 < in_.size() && in_[open + 2] == '-' &&
                            IsSpace(in_[open + 3]);
            // ts and te narrow the text from both sides: the front if the previous action ended in
            // a trim marker, the back if the next one starts with one. For "a  {{- x}}" the text
            // becomes "a". Text trimmed down to nothing gives no token.
            std::size_t ts = pos, te = textEnd;
            if (trimNext)
                while (ts < te && IsSpace(in_[ts])) ++ts;
            if (trimLeft)
                while (te > ts && IsSpace(in_[te - 1])) --te;
            if (te > ts) Emit(Tok::Text, ts, te, LineAt(ts));
            // Newlines are counted over the untrimmed range, since trimmed white space still takes
            // up lines in the source.
            CountLines(pos, textEnd);
            trimNext = false;
            if (open == std::string_view::npos) break;
            pos = open + 2;
            // Skips the dash and the one white space character that the test for trimLeft has
            // already seen.
            if (trimLeft) pos += 2;
            // CountLines moves line_ past a comment before its closing delimiter is checked, so
            // the line where the comment opened is kept here for the messages.
            int delimLine = line_;
            // Comments stand alone between the delimiters.
            if (in_.substr(pos, 2) == "/*") {
                std::size_t end = in_.find("*/", pos + 2);
                if (end == std::string_view::npos) Fail(delimLine, "unclosed comment");
                CountLines(pos, end + 2);
                pos = end + 2;
                if (pos + 3 <= in_.size() && IsSpace(in_[pos]) && in_.substr(pos + 1, 3) == "-}}") {
                    trimNext = true;
                    pos += 4;
                } else if (in_.substr(pos, 2) == "}}") {
                    pos += 2;
                } else {
                    Fail(delimLine, "comment ends before closing delimiter");
                }
                // A comment emits no token at all, not even delimiters, so a body made up of
                // comments and white space still counts as empty in IsEmptyTree.
                continue;
            }
            Emit(Tok::LeftDelim, open, open + 2, delimLine);
            // trimNext is passed by reference: InsideAction sets it on a right trim marker, and
            // the next turn of this loop uses it to trim the text that follows.
            pos = InsideAction(pos, trimNext);
        }
        // The parser reads toks_ without a bounds check and relies on this last token, which its
        // Next does not step past.
        toks_.push_back(Token{Tok::Eof, {}, line_});
        return std::move(toks_);
    }

private:
    std::string_view in_;
    std::vector<Token> toks_;
    int line_ = 1;

    int LineAt(std::size_t) const { return line_; }
    // Adds the newlines in a range to line_. For tokens that may span lines, such as raw strings
    // and spaces, Emit comes first, so that the token carries the line it starts on.
    void CountLines(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && i < in_.size(); ++i)
            if (in_[i] == '\n') ++line_;
    }
    void Emit(Tok t, std::size_t b, std::size_t e, int line) { toks_.push_back(Token{t, in_.substr(b, e - b), line}); }

    // Lexes one action from pos (after the left delimiter); returns the position after it.
    std::size_t InsideAction(std::size_t pos, bool& trimNext) {
        // Parentheses are balanced here, before parsing: a closing one too many fails at once, and
        // an action cannot end while one is open. The parser therefore meets a matching RParen for
        // each LParen.
        int parenDepth = 0;
        for (;;) {
            if (pos >= in_.size()) Fail(line_, "unclosed action");
            char c = in_[pos];
            if (IsSpace(c)) {
                std::size_t s = pos;
                while (pos < in_.size() && IsSpace(in_[pos])) {
                    // Tested at each white space character of the run, because the marker takes
                    // just the last one. In "x  -}}" the first space becomes a Space token and the
                    // second belongs to the marker.
                    if (in_.substr(pos + 1, 3) == "-}}") {  // " -}}": the right trim marker
                        if (parenDepth > 0) Fail(line_, "unclosed left paren");
                        if (pos > s) Emit(Tok::Space, s, pos, line_);
                        // The white space is counted through the marker's own character, so a
                        // newline directly before the dash still advances the line given to
                        // RightDelim.
                        CountLines(s, pos + 1);
                        Emit(Tok::RightDelim, pos + 2, pos + 4, line_);
                        trimNext = true;
                        return pos + 4;
                    }
                    ++pos;
                }
                Emit(Tok::Space, s, pos, line_);
                CountLines(s, pos);
                continue;
            }
            // Reached only between tokens. Quoted strings, raw strings and character constants are
            // consumed whole further down, so "}}" inside one of them does not end the action.
            if (in_.substr(pos, 2) == "}}") {
                if (parenDepth > 0) Fail(line_, "unclosed left paren");
                Emit(Tok::RightDelim, pos, pos + 2, line_);
                return pos + 2;
            }
            std::size_t start = pos;
            switch (c) {
                case '=':
                    Emit(Tok::Assign, pos, pos + 1, line_);
                    ++pos;
                    continue;
                case ':':
                    if (in_.substr(pos, 2) != ":=") Fail(line_, "expected :=");
                    Emit(Tok::Declare, pos, pos + 2, line_);
                    pos += 2;
                    continue;
                case '|':
                    Emit(Tok::Pipe, pos, pos + 1, line_);
                    ++pos;
                    continue;
                case ',':
                    Emit(Tok::Comma, pos, pos + 1, line_);
                    ++pos;
                    continue;
                case '(':
                    ++parenDepth;
                    Emit(Tok::LParen, pos, pos + 1, line_);
                    ++pos;
                    continue;
                case ')':
                    if (--parenDepth < 0) Fail(line_, "unexpected right paren");
                    Emit(Tok::RParen, pos, pos + 1, line_);
                    ++pos;
                    continue;
                case '"': {
                    ++pos;
                    for (;;) {
                        if (pos >= in_.size() || in_[pos] == '\n') Fail(line_, "unterminated quoted string");
                        if (in_[pos] == '\\') {
                            // Skips the escaped character so that an escaped quote does not end
                            // the string. This may move pos past the end of the input; the check
                            // at the top of the loop then reports the string as unterminated.
                            // Whether the escape is valid is decided later by Unquote.
                            pos += 2;
                            continue;
                        }
                        if (in_[pos] == '"') break;
                        ++pos;
                    }
                    ++pos;
                    Emit(Tok::String, start, pos, line_);
                    continue;
                }
                case '`': {
                    std::size_t end = in_.find('`', pos + 1);
                    if (end == std::string_view::npos) Fail(line_, "unterminated raw quoted string");
                    Emit(Tok::RawString, start, end + 1, line_);
                    // A raw string may contain newlines, unlike the quoted forms, so its lines
                    // have to be counted here.
                    CountLines(start, end + 1);
                    pos = end + 1;
                    continue;
                }
                case '\'': {
                    ++pos;
                    for (;;) {
                        if (pos >= in_.size() || in_[pos] == '\n') Fail(line_, "unterminated character constant");
                        if (in_[pos] == '\\') {
                            pos += 2;
                            continue;
                        }
                        if (in_[pos] == '\'') break;
                        ++pos;
                    }
                    ++pos;
                    Emit(Tok::Char, start, pos, line_);
                    continue;
                }
                // A lone dollar sign is a valid Variable token too. The name stops at a dot, so
                // "$x.Name" gives Variable "$x" and Field ".Name" with no Space between them,
                // which Operand then joins.
                case '$': {
                    ++pos;
                    while (pos < in_.size() && IsAlnum(in_[pos])) ++pos;
                    Emit(Tok::Variable, start, pos, line_);
                    CheckTerminator(pos);
                    continue;
                }
                case '.':
                    if (pos + 1 < in_.size() && IsDigit(in_[pos + 1])) break;  // a number such as .5
                    ++pos;
                    if (pos < in_.size() && IsAlnum(in_[pos])) {
                        while (pos < in_.size() && IsAlnum(in_[pos])) ++pos;
                        Emit(Tok::Field, start, pos, line_);
                        CheckTerminator(pos);
                    } else {
                        Emit(Tok::Dot, start, pos, line_);
                    }
                    continue;
                default: break;
            }
            // A sign is accepted here as the start of a number only; there are no arithmetic
            // operators. "1+2" lexes as the two numbers 1 and +2, and Command rejects the pair
            // because no space separates them.
            if (c == '+' || c == '-' || c == '.' || IsDigit(c)) {
                pos = Number(pos);
                Emit(Tok::Number, start, pos, line_);
                continue;
            }
            if (IsAlnum(c) && !IsDigit(c)) {
                while (pos < in_.size() && IsAlnum(in_[pos])) ++pos;
                // The whole word is read before it is compared, so "iffy" stays an identifier and
                // does not become "if" with something after it.
                std::string_view w = in_.substr(start, pos - start);
                Tok t = Tok::Ident;
                if (w == "true" || w == "false") t = Tok::Bool;
                else if (w == "nil") t = Tok::Nil;
                else if (w == "block") t = Tok::KwBlock;
                else if (w == "break") t = Tok::KwBreak;
                else if (w == "continue") t = Tok::KwContinue;
                else if (w == "define") t = Tok::KwDefine;
                else if (w == "else") t = Tok::KwElse;
                else if (w == "end") t = Tok::KwEnd;
                else if (w == "if") t = Tok::KwIf;
                else if (w == "range") t = Tok::KwRange;
                else if (w == "template") t = Tok::KwTemplate;
                else if (w == "with") t = Tok::KwWith;
                Emit(t, start, pos, line_);
                CheckTerminator(pos);
                continue;
            }
            Fail(line_, fmt::format("unrecognized character in action: U+{:04X}", static_cast<unsigned char>(c)));
        }
    }

    // Called after variables, fields and words to make sure the name really ends there. For
    // example x"y" fails at the quote instead of passing as two tokens. The end of the input is
    // let through, because InsideAction reports the unclosed action itself.
    void CheckTerminator(std::size_t pos) {
        if (pos >= in_.size()) return;
        char c = in_[pos];
        if (IsSpace(c) || c == '.' || c == ',' || c == '|' || c == ':' || c == ')' || c == '(' || c == '=' ||
            in_.substr(pos, 2) == "}}")
            return;
        Fail(line_, fmt::format("bad character U+{:04X}", static_cast<unsigned char>(c)));
    }

    // Finds only the extent of the number and returns the position after it. It is deliberately
    // loose: "12abc" is taken as one token, and ParseNumber rejects it later with a message that
    // shows the whole text.
    std::size_t Number(std::size_t pos) {
        std::size_t start = pos;
        if (in_[pos] == '+' || in_[pos] == '-') ++pos;
        auto alnumOrDot = [&](char c) { return IsAlnum(c) || c == '.' || c == '_'; };
        // Exponent signs belong to the number: 1e+5.
        while (pos < in_.size()) {
            char c = in_[pos];
            if (alnumOrDot(c)) {
                ++pos;
                continue;
            }
            if ((c == '+' || c == '-') && pos > start) {
                // A sign in the middle is kept only directly after an exponent letter. In "1e+5"
                // the plus follows e and stays in the token; in "1+5" it follows a digit and ends
                // the token.
                char p = in_[pos - 1];
                if (p == 'e' || p == 'E' || p == 'p' || p == 'P') {
                    ++pos;
                    continue;
                }
            }
            break;
        }
        // Nothing followed the sign, as in "+ 1", so there is no number to hand on.
        if (pos == start + 1 && (in_[start] == '+' || in_[start] == '-'))
            Fail(line_, fmt::format("bad number syntax: \"{}\"", in_.substr(start, pos - start)));
        return pos;
    }
};

// Decodes the source form of a string or character constant, quotes included. Raw strings only
// lose their backquotes. In the other forms the first character decides which quote may be escaped
// and which may not appear bare.
std::expected<std::string, std::string> Unquote(std::string_view s) {
    std::string out;
    if (s.size() >= 2 && s.front() == '`') return std::string(s.substr(1, s.size() - 2));
    if (s.size() < 2) return std::unexpected("invalid syntax");
    char q = s.front();
    s = s.substr(1, s.size() - 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c != '\\') {
            if (c == q) return std::unexpected("invalid syntax");
            out.push_back(c);
            continue;
        }
        if (++i >= s.size()) return std::unexpected("invalid syntax");
        char e = s[i];
        // Reads n hex digits after the escape letter at s[i] and leaves i on the last of them, so
        // the loop's own increment moves to the next character. For \x41 it computes 4 * 16 + 1 =
        // 65. Eight digits, the longest form, just fit in 32 bits.
        auto hex = [&](std::size_t n) -> std::expected<std::uint32_t, std::string> {
            if (i + n >= s.size()) return std::unexpected("invalid syntax");
            std::uint32_t v = 0;
            for (std::size_t k = 1; k <= n; ++k) {
                char h = s[i + k];
                int d = (h >= '0' && h <= '9')   ? h - '0'
                        : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                        : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                 : -1;
                if (d < 0) return std::unexpected("invalid syntax");
                v = v * 16 + static_cast<std::uint32_t>(d);
            }
            i += n;
            return v;
        };
        switch (e) {
            case 'a': out.push_back('\a'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'v': out.push_back('\v'); break;
            case '\\': out.push_back('\\'); break;
            case '"':
            case '\'':
                // Only the quote that delimits the constant may be escaped: \" is an error between
                // single quotes, and \' is an error between double quotes.
                if (e != q) return std::unexpected("invalid syntax");
                out.push_back(e);
                break;
            case 'x': {
                auto v = hex(2);
                if (!v) return std::unexpected(v.error());
                out.push_back(static_cast<char>(*v));
                break;
            }
            case 'u':
            case 'U': {
                auto v = hex(e == 'u' ? 4 : 8);
                if (!v) return std::unexpected(v.error());
                // Rejects values above the last Unicode code point and the surrogate range, which
                // stands for no character on its own.
                if (*v > 0x10FFFF || (*v >= 0xD800 && *v < 0xE000)) return std::unexpected("invalid syntax");
                text::AppendRune(out, static_cast<char32_t>(*v));
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    // Octal escapes take exactly three digits, with i on the first one. \101 gives
                    // 65, and \400 gives 256, which does not fit in a byte and is refused below.
                    if (i + 2 >= s.size()) return std::unexpected("invalid syntax");
                    int v = 0;
                    for (int k = 0; k < 3; ++k) {
                        char o = s[i + static_cast<std::size_t>(k)];
                        if (o < '0' || o > '7') return std::unexpected("invalid syntax");
                        v = v * 8 + (o - '0');
                    }
                    if (v > 255) return std::unexpected("invalid syntax");
                    out.push_back(static_cast<char>(v));
                    i += 2;
                    break;
                }
                return std::unexpected("invalid syntax");
        }
    }
    return out;
}

// Tries the text as an integer first and as a floating-point number second; nullopt means it is
// neither. The order sets the type of the result: "10" becomes an int64, while "1e1" becomes a
// double, because the integer parse stops at the e.
std::optional<Value> ParseNumber(std::string_view text) {
    std::string s;
    for (char c : text)
        if (c != '_') s.push_back(c);
    if (s.empty()) return std::nullopt;
    bool neg = false;
    std::string_view body = s;
    if (body.front() == '+' || body.front() == '-') {
        neg = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    int base = 10;
    std::string_view digits = body;
    // The prefix sets the base, and a plain leading zero means octal: "017" gives 15. For "0.5"
    // this also picks base 8, but the integer parse then fails on the dot and the floating-point
    // path reads the untouched text in s.
    if (digits.size() > 1 && digits[0] == '0') {
        char p = digits[1];
        if (p == 'x' || p == 'X') base = 16, digits.remove_prefix(2);
        else if (p == 'o' || p == 'O') base = 8, digits.remove_prefix(2);
        else if (p == 'b' || p == 'B') base = 2, digits.remove_prefix(2);
        else base = 8, digits.remove_prefix(1);
    }
    if (!digits.empty()) {
        std::uint64_t u = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
        // Both conditions matter: from_chars reports success for a valid prefix alone, so without
        // the pointer check "1.5" would come out as 1.
        if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
            if (!neg && u <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(u));
            // A negative number may reach one further than a positive one. The magnitude
            // 9223372036854775808 does not fit in int64 before negation, so it is mapped to
            // INT64_MIN directly.
            if (neg && u <= static_cast<std::uint64_t>(INT64_MAX) + 1)
                return Value(u == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                            : -static_cast<std::int64_t>(u));
            // The magnitude fits in 64 unsigned bits but not in int64, so the value becomes a
            // double and may lose its low digits.
            return Value(neg ? -static_cast<double>(u) : static_cast<double>(u));
        }
    }
    // Floats: decimal only (with exponent); hex floats and octal-looking decimals go to strtod.
    if (base == 16 && body.find_first_of("pP") == std::string_view::npos) return std::nullopt;
    // strtod also accepts words such as "inf" and "nan". This filter lets through only characters
    // that can occur in a written number, with hex digits allowed only after a hex prefix.
    for (char c : body)
        if (!(IsDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-' || c == 'x' || c == 'X' ||
              c == 'p' || c == 'P' || (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))))
            return std::nullopt;
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // strtod stops quietly at the first character it cannot use, so a leftover tail, as in
    // "1.2.3", has to be caught here.
    if (end != s.c_str() + s.size()) return std::nullopt;
    // Only overflow is an error: "1e400" is refused, while a number too small to represent keeps
    // the zero or tiny value that strtod returned.
    if (errno == ERANGE && (d == HUGE_VAL || d == -HUGE_VAL)) return std::nullopt;
    return Value(d);
}

// Recursive-descent parser over the finished token vector. toks_ is not changed after
// construction, so the Token references and pointers passed between methods stay valid. The
// function map is held by reference and must outlive the parser.
class Parser {
public:
    Parser(std::string_view name, std::vector<Token> toks, const FuncMap& funcs)
        : name_(name), toks_(std::move(toks)), funcs_(funcs) {}

    // Parses the whole template. SetDefsOut must have been called first, since the result is built
    // in that object and then moved out of it.
    ParseResult Run() {
        ParseResult& res = *defsOut_;
        auto root = std::make_shared<ListNode>(1);
        vars_ = {"$"};
        while (Peek().type != Tok::Eof) {
            if (Peek().type == Tok::LeftDelim) {
                // Looks past the delimiter for a define clause, which is accepted only here at the
                // top level. If there is none, pos_ goes back to the delimiter so that
                // TextOrAction sees the action from its start.
                std::size_t save = pos_;
                Next();
                if (NextNonSpace().type == Tok::KwDefine) {
                    Definition(res);
                    continue;
                }
                pos_ = save;
            }
            auto [n, stop] = TextOrAction();
            if (stop) Fail(stop->line, fmt::format("unexpected {}", TokString(*stop)));
            root->nodes.push_back(std::move(n));
        }
        res.main = root;
        return std::move(res);
    }

private:
    std::string_view name_;
    std::vector<Token> toks_;
    const FuncMap& funcs_;
    std::size_t pos_ = 0;
    // Names visible at this point, dollar sign included. Entries are added as variables are
    // declared and cut off when an if, range or with ends. Lookups only ask whether a name is
    // present, so duplicates do no harm.
    std::vector<std::string> vars_;
    // Number of range bodies around the current position; break and continue are errors at zero.
    int rangeDepth_ = 0;
    int depth_ = 0;
    ParseResult* defsOut_ = nullptr;

    // Counts one level of recursion for as long as it lives. The methods that call themselves
    // through nested lists, parentheses and else-if chains hold one, so deeply nested input ends
    // in an error message and not in a stack overflow.
    struct DepthGuard {
        int& d;
        DepthGuard(int& dd, int line) : d(dd) {
            if (++d > kMaxParseDepth) Fail(line, fmt::format("exceeded maximum template depth ({})", kMaxParseDepth));
        }
        ~DepthGuard() { --d; }
    };

    const Token& Peek() const { return toks_[pos_]; }
    const Token& Next() {
        const Token& t = toks_[pos_];
        if (t.type != Tok::Eof) ++pos_;
        return t;
    }
    const Token& NextNonSpace() {
        while (Peek().type == Tok::Space) Next();
        return Next();
    }
    // Drops the spaces it passes: afterwards pos_ is on the token returned, and a following Peek
    // or Next sees that same token.
    const Token& PeekNonSpace() {
        while (Peek().type == Tok::Space) Next();
        return Peek();
    }
    // Steps back exactly one token, spaces included. It therefore undoes a Next, or the last step
    // of a NextNonSpace, but not the spaces the latter skipped.
    void Backup() {
        if (pos_ > 0) --pos_;
    }
    [[noreturn]] void Unexpected(const Token& t, std::string_view context) {
        if (t.type == Tok::Eof) Fail(t.line, "unexpected EOF");
        Fail(t.line, fmt::format("unexpected {} in {}", TokString(t), context));
    }
    const Token& Expect(Tok type, std::string_view context) {
        const Token& t = NextNonSpace();
        if (t.type != type) Unexpected(t, context);
        return t;
    }

    void Definition(ParseResult& res) {
        const Token& nameTok = NextNonSpace();
        if (nameTok.type != Tok::String && nameTok.type != Tok::RawString) Unexpected(nameTok, "define clause");
        auto name = Unquote(nameTok.val);
        if (!name) Fail(nameTok.line, "bad quoted string");
        Expect(Tok::RightDelim, "define clause");
        // A definition is a scope of its own: its body sees only "$" and none of the variables
        // declared earlier in the surrounding template. Those come back once the body is parsed.
        auto saved = vars_;
        vars_ = {"$"};
        auto [list, end] = ItemList(nameTok.line);
        if (end->type != Tok::KwEnd) Fail(end->line, fmt::format("unexpected {} in define clause", TokString(*end)));
        vars_ = saved;
        AddTree(res, *name, list, nameTok.line);
    }

    // Adds a named tree, letting empty bodies give way. If the name exists, a non-empty body
    // replaces an empty one, an empty one leaves the existing tree alone, and two non-empty ones
    // are an error. Define and block clauses both end up here.
    void AddTree(ParseResult& res, const std::string& name, ListPtr list, int line) {
        for (auto& d : res.defs) {
            if (d.name != name) continue;
            if (d.root && !IsEmptyTree(d.root.get()) && !IsEmptyTree(list.get()))
                Fail(line, fmt::format("template: multiple definition of template {}", text::Quote(name)));
            if (!IsEmptyTree(list.get())) d.root = list;
            return;
        }
        res.defs.push_back(ParsedTree{name, std::move(list)});
    }

    // Items until {{end}} or {{else}}: the list and the token that ended it.
    std::pair<ListPtr, const Token*> ItemList(int line) {
        DepthGuard g(depth_, line);
        auto list = std::make_shared<ListNode>(line);
        // The list must be closed by a token, so running into Eof means a missing {{end}} and
        // fails after the loop.
        while (PeekNonSpace().type != Tok::Eof) {
            auto [n, stop] = TextOrAction();
            if (stop) return {list, stop};
            list->nodes.push_back(std::move(n));
        }
        Fail(Peek().line, "unexpected EOF");
    }

    // A node, or the {{end}}/{{else}} token that closes a list.
    std::pair<NodePtr, const Token*> TextOrAction() {
        const Token& t = NextNonSpace();
        if (t.type == Tok::Text) return {std::make_shared<TextNode>(t.line, std::string(t.val)), nullptr};
        if (t.type == Tok::LeftDelim) return Action();
        Unexpected(t, "input");
    }

    std::pair<NodePtr, const Token*> Action() {
        const Token& t = NextNonSpace();
        switch (t.type) {
            case Tok::KwBlock: return {BlockControl(t), nullptr};
            case Tok::KwBreak:
            case Tok::KwContinue: {
                Expect(Tok::RightDelim, t.val);
                // The doubled braces are fmt's escapes; for break the message reads "{{break}}
                // outside {{range}}".
                if (rangeDepth_ == 0) Fail(t.line, fmt::format("{{{{{}}}}} outside {{{{range}}}}", t.val));
                return {std::make_shared<Node>(t.type == Tok::KwBreak ? NodeType::Break : NodeType::Continue, t.line),
                        nullptr};
            }
            case Tok::KwElse: {
                // For "else if" and "else with" the keyword is left unread and the closing
                // delimiter is not required yet. Control finds the keyword with Peek, which works
                // because PeekNonSpace has already skipped the spaces.
                const Token& p = PeekNonSpace();
                if (p.type != Tok::KwIf && p.type != Tok::KwWith) Expect(Tok::RightDelim, "else");
                return {nullptr, &t};
            }
            case Tok::KwEnd: Expect(Tok::RightDelim, "end"); return {nullptr, &t};
            case Tok::KwIf: return {Control(NodeType::If, "if", t.line), nullptr};
            case Tok::KwRange: return {Control(NodeType::Range, "range", t.line), nullptr};
            case Tok::KwWith: return {Control(NodeType::With, "with", t.line), nullptr};
            case Tok::KwTemplate: return {TemplateControl(t), nullptr};
            case Tok::KwDefine: Fail(t.line, "unexpected <define> in command");
            default: break;
        }
        // Anything else starts a pipeline, so its first token is given back for Pipeline to read.
        Backup();
        int line = t.line;
        auto pipe = Pipeline("command", Tok::RightDelim);
        return {std::make_shared<ActionNode>(line, std::move(pipe)), nullptr};
    }

    // Parses if, range and with, from the pipeline through the closing {{end}}. Variables declared
    // in the pipeline stay visible in both the body and the else part, and are dropped at the end
    // by cutting vars_ back to its earlier length.
    NodePtr Control(NodeType type, std::string_view context, int line) {
        std::size_t nvars = vars_.size();
        auto n = std::make_shared<BranchNode>(type, line);
        n->pipe = Pipeline(context, Tok::RightDelim);
        // Raised only around the body. The pipeline and the else part are parsed at the outer
        // count, so a break in a range's else part is valid only if another range encloses it.
        if (type == NodeType::Range) ++rangeDepth_;
        auto [list, next] = ItemList(line);
        if (type == NodeType::Range) --rangeDepth_;
        n->list = list;
        if (next->type == Tok::KwElse) {
            Tok p = Peek().type;
            // The keyword after else must match the clause being parsed. With any other pairing,
            // such as "else if" inside a with, the keyword reaches ItemList without a left
            // delimiter and is reported as unexpected.
            if ((type == NodeType::If && p == Tok::KwIf) || (type == NodeType::With && p == Tok::KwWith)) {
                // {{else if x}} is {{else}}{{if x}}…{{end}}{{end}}: the inner if takes the end.
                const Token& kw = Next();
                auto elseList = std::make_shared<ListNode>(kw.line);
                // Each further "else if" nests another call of Control, so a long chain counts
                // against the depth limit just as nested blocks do.
                DepthGuard g(depth_, kw.line);
                elseList->nodes.push_back(Control(type, context, kw.line));
                n->elseList = elseList;
            } else {
                auto [el, end] = ItemList(next->line);
                if (end->type != Tok::KwEnd) Fail(end->line, fmt::format("expected end; found {}", TokString(*end)));
                n->elseList = el;
            }
        }
        vars_.resize(nvars);
        return n;
    }

    std::string TemplateName(const Token& t, std::string_view context) {
        if (t.type != Tok::String && t.type != Tok::RawString) Unexpected(t, context);
        auto s = Unquote(t.val);
        if (!s) Fail(t.line, "bad quoted string");
        return *s;
    }

    NodePtr TemplateControl(const Token& kw) {
        std::string name = TemplateName(NextNonSpace(), "template clause");
        PipePtr pipe;
        // The argument is optional. Without one, pipe stays null and the closing delimiter is
        // consumed here; with one, Pipeline consumes it.
        if (PeekNonSpace().type != Tok::RightDelim) pipe = Pipeline("template clause", Tok::RightDelim);
        else Next();
        return std::make_shared<TemplateNode>(kw.line, std::move(name), std::move(pipe));
    }

    // A block is a definition and a call in one: its body is stored under the name as a define
    // would be, and a TemplateNode that invokes it takes its place in the surrounding list.
    NodePtr BlockControl(const Token& kw) {
        std::string name = TemplateName(NextNonSpace(), "block clause");
        PipePtr pipe = Pipeline("block clause", Tok::RightDelim);
        auto saved = vars_;
        int savedRange = rangeDepth_;
        vars_ = {"$"};
        // The body becomes a separate template, so a range around the block does not count for a
        // break inside it. The variables are reset for the same reason.
        rangeDepth_ = 0;
        auto [list, end] = ItemList(kw.line);
        if (end->type != Tok::KwEnd) Fail(end->line, fmt::format("unexpected {} in block clause", TokString(*end)));
        vars_ = saved;
        rangeDepth_ = savedRange;
        // Must come before the return statement, which moves name into the node.
        AddTree(*defsOut_, name, list, kw.line);
        return std::make_shared<TemplateNode>(kw.line, std::move(name), std::move(pipe));
    }

    // Parses optional declarations, then commands up to and including the end token, which is
    // RightDelim for an action and RParen for a parenthesized pipeline. Declared names stay in
    // vars_ after the return; the enclosing clause removes them.
    PipePtr Pipeline(std::string_view context, Tok end) {
        const Token& first = PeekNonSpace();
        DepthGuard g(depth_, first.line);
        auto pipe = std::make_shared<PipeNode>(first.line);
        for (;;) {
            if (PeekNonSpace().type != Tok::Variable) break;
            // A leading variable may be a declaration or just an argument, and only the token
            // after it tells. The position is saved because the look ahead can also skip spaces,
            // which Command needs to see again.
            std::size_t varPos = pos_;
            const Token& v = Next();
            const Token& next = PeekNonSpace();
            if (next.type == Tok::Assign || next.type == Tok::Declare) {
                pipe->isAssign = next.type == Tok::Assign;
                Next();
                std::string name(v.val);
                // Assignment needs a variable that is already in scope, while a declaration may
                // introduce the name or reuse it.
                if (pipe->isAssign && std::find(vars_.begin(), vars_.end(), name) == vars_.end())
                    Fail(v.line, fmt::format("undefined variable {}", text::Quote(name)));
                pipe->decls.push_back(name);
                vars_.push_back(name);
                break;
            }
            if (next.type == Tok::Comma) {
                Next();
                pipe->decls.push_back(std::string(v.val));
                vars_.push_back(std::string(v.val));
                // Only range takes two variables. In "range $i, $e := .Items" the first comma
                // records $i and the loop goes round for $e; a second comma finds two names
                // recorded and fails.
                if (context == "range" && pipe->decls.size() < 2) {
                    Tok p = PeekNonSpace().type;
                    if (p == Tok::Variable) continue;
                    Fail(v.line, "range can only initialize variables");
                }
                Fail(v.line, fmt::format("too many declarations in {}", context));
            }
            // An argument variable: give the tokens back.
            pos_ = varPos;
            break;
        }
        for (;;) {
            const Token& t = NextNonSpace();
            if (t.type == end) {
                CheckPipeline(*pipe, context, t.line);
                return pipe;
            }
            switch (t.type) {
                case Tok::Bool:
                case Tok::Char:
                case Tok::Dot:
                case Tok::Field:
                case Tok::Ident:
                case Tok::Number:
                case Tok::Nil:
                case Tok::RawString:
                case Tok::String:
                case Tok::Variable:
                case Tok::LParen:
                    // The token belongs to the command, which reads it again. Command takes a
                    // following pipe sign with it but leaves the end token, so this loop sees
                    // either the next command or the end.
                    Backup();
                    pipe->cmds.push_back(Command());
                    break;
                default: Unexpected(t, context);
            }
        }
    }

    // Stages after the first must be something that can take the piped value, so a literal, the
    // dot or nil is refused there. The message counts from 1: ".X | 3" reports stage 2. Reading
    // args[0] is valid because Command does not return an empty argument list.
    void CheckPipeline(const PipeNode& pipe, std::string_view context, int line) {
        if (pipe.cmds.empty()) Fail(line, fmt::format("missing value for {}", context));
        for (std::size_t i = 1; i < pipe.cmds.size(); ++i) {
            NodeType t = pipe.cmds[i].args[0]->type;
            if (t == NodeType::Literal || t == NodeType::Dot || t == NodeType::Nil)
                Fail(line, fmt::format("non executable command in pipeline stage {}", i + 1));
        }
    }

    // Collects operands separated by spaces until a pipe sign or a closing token. In "printf .A |
    // html" the first call reads printf and .A, finds no operand at the pipe sign, consumes that
    // sign and returns.
    CommandNode Command() {
        CommandNode cmd;
        cmd.line = PeekNonSpace().line;
        for (;;) {
            PeekNonSpace();
            if (auto op = Operand()) cmd.args.push_back(std::move(op));
            const Token& t = Next();
            if (t.type == Tok::Space) continue;
            // A closing token is given back, because Pipeline has to compare it with the end it
            // expects.
            if (t.type == Tok::RightDelim || t.type == Tok::RParen) Backup();
            else if (t.type != Tok::Pipe) Unexpected(t, "operand");
            break;
        }
        if (cmd.args.empty()) Fail(cmd.line, "empty command");
        return cmd;
    }

    // Reads a term and the fields attached to it without a space. ".A.B" becomes one FieldNode
    // holding A and B, "$x.A" extends the variable, and "(f).A" wraps the pipeline in a ChainNode.
    // Returns null, with nothing consumed, if no term starts here.
    NodePtr Operand() {
        NodePtr node = Term();
        if (!node) return nullptr;
        if (Peek().type == Tok::Field) {
            std::vector<std::string> fields;
            while (Peek().type == Tok::Field) fields.emplace_back(Next().val.substr(1));
            switch (node->type) {
                case NodeType::Field: {
                    auto f = std::make_shared<FieldNode>(*static_cast<const FieldNode*>(node.get()));
                    f->idents.insert(f->idents.end(), fields.begin(), fields.end());
                    return f;
                }
                case NodeType::Variable: {
                    auto v = std::make_shared<VariableNode>(*static_cast<const VariableNode*>(node.get()));
                    v->idents.insert(v->idents.end(), fields.begin(), fields.end());
                    return v;
                }
                case NodeType::Literal:
                case NodeType::Nil:
                case NodeType::Dot:
                    // Literals, nil and the bare dot have no fields to select, so "nil.X" is an
                    // error at parse time.
                    Fail(node->line, fmt::format("unexpected . after term {}", text::Quote(NodeString(node.get()))));
                default: {
                    auto c = std::make_shared<ChainNode>(node->line);
                    c->node = node;
                    c->fields = std::move(fields);
                    return c;
                }
            }
        }
        return node;
    }

    // Reads a single operand without its trailing fields. Names are checked now: an unknown
    // function or an undeclared variable fails the parse and does not wait for execution.
    NodePtr Term() {
        const Token& t = NextNonSpace();
        switch (t.type) {
            case Tok::Ident: {
                // Built-in names are looked up first, so an entry of the same name in the function
                // map does not change the builtin stored in the node.
                Builtin b = LookupBuiltin(t.val);
                if (b == Builtin::None && funcs_.find(t.val) == funcs_.end())
                    Fail(t.line, fmt::format("function {} not defined", text::Quote(std::string(t.val))));
                return std::make_shared<IdentifierNode>(t.line, std::string(t.val), b);
            }
            case Tok::Dot: return std::make_shared<Node>(NodeType::Dot, t.line);
            case Tok::Nil: return std::make_shared<Node>(NodeType::Nil, t.line);
            case Tok::Variable: {
                std::string name(t.val);
                if (std::find(vars_.begin(), vars_.end(), name) == vars_.end())
                    Fail(t.line, fmt::format("undefined variable {}", text::Quote(name)));
                auto v = std::make_shared<VariableNode>(t.line);
                v->idents.push_back(std::move(name));
                return v;
            }
            case Tok::Field: {
                auto f = std::make_shared<FieldNode>(t.line);
                f->idents.emplace_back(t.val.substr(1));
                return f;
            }
            case Tok::Bool: return std::make_shared<LiteralNode>(t.line, Value(t.val == "true"), std::string(t.val));
            case Tok::Char: {
                auto s = Unquote(t.val);
                std::size_t size = 0;
                if (!s || s->empty()) Fail(t.line, fmt::format("malformed character constant: {}", t.val));
                char32_t r = text::DecodeRune(*s, 0, size);
                // The constant must decode to exactly one character: for 'ab' the first character
                // uses 1 byte of 2, so it is refused. The value is the code point as an integer,
                // 65 for 'A'.
                if (size != s->size()) Fail(t.line, fmt::format("malformed character constant: {}", t.val));
                return std::make_shared<LiteralNode>(t.line, Value(static_cast<std::int64_t>(r)), std::string(t.val));
            }
            case Tok::Number: {
                auto v = ParseNumber(t.val);
                if (!v) Fail(t.line, fmt::format("illegal number syntax: {}", text::Quote(std::string(t.val))));
                return std::make_shared<LiteralNode>(t.line, std::move(*v), std::string(t.val));
            }
            // Recurses for the parenthesized part; the depth guard in Pipeline limits how far
            // parentheses can nest.
            case Tok::LParen: return Pipeline("parenthesized pipeline", Tok::RParen);
            case Tok::String:
            case Tok::RawString: {
                auto s = Unquote(t.val);
                if (!s) Fail(t.line, fmt::format("bad quoted string {}: invalid syntax", t.val));
                return std::make_shared<LiteralNode>(t.line, Value(std::move(*s)), std::string(t.val));
            }
            default: break;
        }
        // The token cannot start an operand. Giving it back lets Command decide whether it ends
        // the command or is an error.
        Backup();
        return nullptr;
    }

public:
    void SetDefsOut(ParseResult* r) { defsOut_ = r; }
};

}  // namespace

Builtin LookupBuiltin(std::string_view name) {
    static const std::pair<std::string_view, Builtin> table[] = {
        {"and", Builtin::And},     {"or", Builtin::Or},         {"not", Builtin::Not},
        {"eq", Builtin::Eq},       {"ne", Builtin::Ne},         {"lt", Builtin::Lt},
        {"le", Builtin::Le},       {"gt", Builtin::Gt},         {"ge", Builtin::Ge},
        {"len", Builtin::Len},     {"index", Builtin::Index},   {"slice", Builtin::Slice},
        {"print", Builtin::Print}, {"printf", Builtin::Printf}, {"println", Builtin::Println},
        {"html", Builtin::Html},   {"js", Builtin::Js},         {"urlquery", Builtin::Urlquery},
        {"call", Builtin::Call},
    };
    for (auto& [n, b] : table)
        if (n == name) return b;
    return Builtin::None;
}

// Tells whether a tree would add nothing but white space: null, blank text, or a list of such
// nodes. Any action makes it non-empty, whatever it prints. AddTree uses this to decide which of
// two definitions counts.
bool IsEmptyTree(const Node* n) {
    if (!n) return true;
    switch (n->type) {
        case NodeType::List:
            for (auto& c : static_cast<const ListNode*>(n)->nodes)
                if (!IsEmptyTree(c.get())) return false;
            return true;
        case NodeType::Text:
            for (char c : static_cast<const TextNode*>(n)->text)
                if (!IsSpace(c)) return false;
            return true;
        default: return false;
    }
}

// Writes an expression node back in template syntax, for instance "$x := .A | len". Spacing is
// normalized, while literals keep their source text. Null and node types without a case here give
// an empty string.
std::string NodeString(const Node* n) {
    if (!n) return "";
    switch (n->type) {
        case NodeType::Field: {
            std::string s;
            for (auto& i : static_cast<const FieldNode*>(n)->idents) {
                s += '.';
                s += i;
            }
            return s;
        }
        case NodeType::Variable: {
            auto& ids = static_cast<const VariableNode*>(n)->idents;
            // The first entry is the variable's own name, with its dollar sign, so it gets no dot
            // in front. Term puts it there for each VariableNode it creates.
            std::string s = ids[0];
            for (std::size_t i = 1; i < ids.size(); ++i) {
                s += '.';
                s += ids[i];
            }
            return s;
        }
        case NodeType::Chain: {
            auto c = static_cast<const ChainNode*>(n);
            std::string s;
            // A parenthesized pipeline needs its parentheses back, or the field would seem to
            // belong to its last argument: "(index .A 0).B".
            if (c->node->type == NodeType::Pipe) {
                s += '(';
                s += NodeString(c->node.get());
                s += ')';
            } else {
                s = NodeString(c->node.get());
            }
            for (auto& f : c->fields) {
                s += '.';
                s += f;
            }
            return s;
        }
        case NodeType::Identifier: return static_cast<const IdentifierNode*>(n)->name;
        case NodeType::Dot: return ".";
        case NodeType::Nil: return "nil";
        case NodeType::Literal: return static_cast<const LiteralNode*>(n)->text;
        case NodeType::Pipe: {
            auto p = static_cast<const PipeNode*>(n);
            std::string s;
            for (std::size_t i = 0; i < p->decls.size(); ++i) {
                if (i) s += ", ";
                s += p->decls[i];
            }
            if (!p->decls.empty()) s += p->isAssign ? " = " : " := ";
            for (std::size_t i = 0; i < p->cmds.size(); ++i) {
                if (i) s += " | ";
                for (std::size_t j = 0; j < p->cmds[i].args.size(); ++j) {
                    if (j) s += " ";
                    auto a = p->cmds[i].args[j].get();
                    if (a->type == NodeType::Pipe) {
                        s += '(';
                        s += NodeString(a);
                        s += ')';
                    } else {
                        s += NodeString(a);
                    }
                }
            }
            return s;
        }
        default: return "";
    }
}

// Entry point: returns the parsed trees or the first error found, with the template name and line
// in front, as in "template: page:3: unclosed action". Only ParseFailure is turned into an Error;
// other exceptions, such as failed allocations, pass through to the caller.
std::expected<ParseResult, Error> ParseText(std::string_view name, std::string_view text, const FuncMap& funcs) {
    try {
        Lexer lx(text);
        auto toks = lx.Run();
        ParseResult res;
        Parser p(name, std::move(toks), funcs);
        p.SetDefsOut(&res);
        return p.Run();
    } catch (const ParseFailure& f) {
        return std::unexpected(Error{fmt::format("template: {}:{}: {}", name, f.line, f.msg)});
    }
}

}  // namespace qrv::platform::tmpl::detail
