// Execution of escaped templates: walking the tree, evaluating pipelines, the built-in functions.
#include <array>
#include <algorithm>
#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "platform/tmpl/set.h"

namespace qrv::platform::tmpl::detail {
namespace {

// Executes a compiled template tree against a data value and appends the escaped text to a string.
// Run builds an Exec, whose Walk visits the nodes: actions evaluate a pipeline and send its value
// through the node's escapers to the output, while with, range and template calls recurse with a
// new dot. The evaluators share a variable stack, a step count, a call depth and the node last
// evaluated, which gives errors their place. Failures unwind as an ExecFailure and leave Run as an
// Error. The formatting and comparison helpers before the class serve the built-in functions;
// kNull is what reference lookups point to when a value is absent.
const Value kNull;

// Thrown by Exec::Fail to leave the walk from whatever depth, and caught in Run. It does not
// derive from std::exception, so the handlers around method and function calls cannot catch it and
// wrap its message a second time.
struct ExecFailure {
    std::string msg;
};

// How the walk of a node ended. Lists and branches hand Break and Continue upward until a range
// takes them. By then the rest of the loop body has been left, so for Continue the range just goes
// on with its next element.
enum class Flow { Normal, Break, Continue };

// Go's spelling of the type, used in error messages, by %T and in bad-verb texts. A record gives
// its own type name, or "struct" when it has none.
std::string TypeName(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: return "<nil>";
        case Kind::Bool: return "bool";
        case Kind::Int: return "int";
        case Kind::Float: return "float64";
        case Kind::String: return "string";
        case Kind::HTML: return "template.HTML";
        case Kind::HTMLAttr: return "template.HTMLAttr";
        case Kind::URL: return "template.URL";
        case Kind::JS: return "template.JS";
        case Kind::JSStr: return "template.JSStr";
        case Kind::CSS: return "template.CSS";
        case Kind::Srcset: return "template.Srcset";
        case Kind::List: return "[]interface {}";
        case Kind::Map: return "map[string]interface {}";
        case Kind::Record: return v.RecordType().empty() ? "struct" : std::string(v.RecordType());
        case Kind::Func: return "func";
    }
    return "?";
}

// ---- printing (the fmt verbs the templates use) ----

bool IsStringish(const Value& v) { return v.IsText(); }

// Puts a space between two neighbours when neither is text, so the arguments 1, 2, "a", 3 give "1
// 2a3".
std::string Sprint(std::span<const Value> args) {
    std::string s;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0 && !IsStringish(args[i]) && !IsStringish(args[i - 1])) s += ' ';
        s += args[i].String();
    }
    return s;
}

// Unlike Sprint, separates the arguments with a space whatever their kinds. With no arguments the
// result is still a newline.
std::string Sprintln(std::span<const Value> args) {
    std::string s;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) s += ' ';
        s += args[i].String();
    }
    return s + "\n";
}

// Flags and numbers of one verb as Sprintf parsed them. A width or prec of -1 means it was not
// given; the formatters test for a negative number and apply their own default.
struct VerbFlags {
    bool minus = false, plus = false, sharp = false, space = false, zero = false;
    int width = -1, prec = -1;
};

// Appends body to out, filled up to the width. A body that is already wide enough is appended
// whole, since width is a minimum and does not cut.
void Pad(std::string& out, const std::string& body, const VerbFlags& sp, bool numeric) {
    // Width counts characters, not bytes: UTF-8 continuation bytes have the top bits 10 and are
    // skipped, so "é" counts as 1 although it takes two bytes.
    std::size_t len = 0;
    for (std::size_t i = 0; i < body.size(); ++i)
        if ((static_cast<unsigned char>(body[i]) & 0xC0) != 0x80) ++len;
    if (sp.width < 0 || len >= static_cast<std::size_t>(sp.width)) {
        out += body;
        return;
    }
    std::size_t n = static_cast<std::size_t>(sp.width) - len;
    if (sp.minus) {
        out += body;
        out.append(n, ' ');
    } else if (sp.zero && numeric) {
        // The zeros belong between sign and digits: "-42" with width 6 has n = 3 and signLen = 1,
        // which gives "-00042".
        std::size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
        out += body.substr(0, signLen);
        out.append(n, '0');
        out += body.substr(signLen);
    } else {
        out.append(n, ' ');
        out += body;
    }
}

// A verb that does not fit its value shows up in the output instead of failing the run: %d with
// the string hi prints %!d(string=hi).
std::string BadVerb(char verb, const Value& v) {
    if (v.IsNull()) return fmt::format("%!{}(<nil>)", verb);
    return fmt::format("%!{}({}={})", verb, TypeName(v), v.String());
}

// Collects the characters backwards: digits from the least significant, then precision zeros,
// prefix and sign, with one reversal at the end. That is why the prefixes are spelled x0 and b0.
// For -255 in base 16 with the sharp flag, digits grows from "ff" to "ffx0" to "ffx0-" and ends as
// "-0xff".
std::string IntWithBase(std::int64_t i, int base, bool upper, const VerbFlags& sp, char verb) {
    bool neg = i < 0;
    // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude does not
    // fit in a signed one.
    std::uint64_t u =
        neg ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
    std::string digits;
    const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // The test comes last so that zero still yields one digit.
    do {
        digits += d[u % static_cast<unsigned>(base)];
        u /= static_cast<unsigned>(base);
    } while (u);
    if (sp.prec >= 0 && digits.size() < static_cast<std::size_t>(sp.prec))
        digits.append(static_cast<std::size_t>(sp.prec) - digits.size(), '0');
    // digits.back() is the leading digit here. Octal gets its prefix zero only if that digit is
    // not 0 already, so the value 0, or a number widened by the precision, does not gain another.
    if (sp.sharp) {
        if (base == 16) digits += upper ? "X0" : "x0";
        else if (base == 8 && digits.back() != '0') digits += '0';
        else if (base == 2 && verb == 'b') digits += "b0";
    }
    if (neg) digits += '-';
    else if (sp.plus) digits += '+';
    else if (sp.space) digits += ' ';
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// NaN and the infinities skip the verb and its precision. For the rest, f and e default to 6
// decimals, while g without a precision leaves the choice of digits to FormatFloat.
std::string FormatFloatVerb(double f, char verb, const VerbFlags& sp) {
    std::string s;
    if (std::isnan(f)) s = "NaN";
    else if (std::isinf(f)) s = f > 0 ? "+Inf" : "-Inf";
    else {
        switch (verb) {
            case 'f':
            case 'F': s = fmt::format("{:.{}f}", f, sp.prec < 0 ? 6 : sp.prec); break;
            case 'e': s = fmt::format("{:.{}e}", f, sp.prec < 0 ? 6 : sp.prec); break;
            case 'E': s = fmt::format("{:.{}E}", f, sp.prec < 0 ? 6 : sp.prec); break;
            case 'G':
            case 'g':
            default:
                // For g the precision counts significant digits, of which there must be at least
                // one, so 0 is raised to 1.
                if (sp.prec < 0) s = FormatFloat(f);
                else s = fmt::format("{:.{}g}", f, sp.prec == 0 ? 1 : sp.prec);
                if (verb == 'G')
                    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        if (s == "Inf" || s == "+Inf") s = "+Inf";
    }
    // A plus or blank is put in front only where no sign stands yet, so "-1.5" and "+Inf" keep
    // theirs.
    if (sp.plus && !s.empty() && s[0] != '-' && s[0] != '+') s = "+" + s;
    else if (sp.space && !s.empty() && s[0] != '-' && s[0] != '+') s = " " + s;
    if (!sp.plus && s == "+Inf") s = "+Inf";
    return s;
}

// Renders one argument into body by verb and kind, then lets Pad apply the width. numeric is set
// for number bodies alone, because zero padding makes no sense for text or for a bad-verb message,
// both of which are still padded with spaces.
void FormatOne(std::string& out, char verb, const VerbFlags& sp, const Value& v) {
    std::string body;
    bool numeric = false;
    switch (verb) {
        case 'v':
            if (sp.sharp && v.IsText()) body = text::Quote(v.AsString());
            else if (v.kind() == Kind::Float) body = FormatFloatVerb(v.AsFloat(), 'g', sp), numeric = true;
            else if (v.kind() == Kind::Int) body = IntWithBase(v.AsInt(), 10, false, sp, 'd'), numeric = true;
            else body = v.String();
            break;
        case 's':
            if (v.IsText() || v.kind() == Kind::Record || v.kind() == Kind::List || v.kind() == Kind::Map)
                body = v.IsText() ? v.AsString() : v.String();
            else body = BadVerb(verb, v);
            // Precision cuts text by characters. The loop steps over whole runes and i ends on a
            // rune boundary, so no character is split: "héllo" with precision 2 stops at i = 3 and
            // leaves "hé".
            if (sp.prec >= 0 && v.IsText()) {
                std::size_t n = 0, i = 0;
                while (i < body.size() && n < static_cast<std::size_t>(sp.prec)) {
                    std::size_t size = 0;
                    text::DecodeRune(body, i, size);
                    i += size;
                    ++n;
                }
                body.resize(i);
            }
            break;
        case 'q':
            if (v.IsText()) body = text::Quote(v.AsString());
            else if (v.kind() == Kind::Int) {
                std::string r;
                std::int64_t c = v.AsInt();
                // An integer under %q is a code point. One outside the Unicode range is shown as
                // the replacement character.
                if (c >= 0 && c <= 0x10FFFF) text::AppendRune(r, static_cast<char32_t>(c));
                else r = "\xEF\xBF\xBD";
                // Quote gives a double-quoted string, so its first and last characters are cut off
                // and single quotes put around the rest. The quote characters themselves swap
                // roles: ' needs a backslash that Quote does not supply, and " must lose the one
                // it was given.
                std::string q = text::Quote(r);
                if (r == "'") body = "'\\''";
                else if (q.size() >= 2 && q.substr(1, q.size() - 2) == "\\\"") body = "'\"'";
                else body = "'" + q.substr(1, q.size() - 2) + "'";
            } else body = BadVerb(verb, v);
            break;
        case 'd':
            if (v.kind() == Kind::Int) body = IntWithBase(v.AsInt(), 10, false, sp, verb), numeric = true;
            else body = BadVerb(verb, v);
            break;
        case 'b':
        case 'o':
        case 'O':
        case 'x':
        case 'X':
            if (v.kind() == Kind::Int) {
                int base = verb == 'b' ? 2 : (verb == 'o' || verb == 'O') ? 8 : 16;
                body = IntWithBase(v.AsInt(), base, verb == 'X', sp, verb);
                // The 0o prefix must follow the sign: -8 arrives here as "-10" and becomes
                // "-0o10".
                if (verb == 'O') body = (body[0] == '-' ? "-0o" + body.substr(1) : "0o" + body);
                numeric = true;
            } else if ((verb == 'x' || verb == 'X') && v.IsText()) {
                const char* d = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
                // Bytes are taken as unsigned so that the shift gives a table position from 0 to
                // 15. "Az" prints as 417a.
                for (unsigned char c : v.AsString()) {
                    body += d[c >> 4];
                    body += d[c & 15];
                }
            } else body = BadVerb(verb, v);
            break;
        case 'c':
            if (v.kind() == Kind::Int) {
                std::int64_t c = v.AsInt();
                // Surrogates, 0xD800 to 0xDFFF, are not characters of their own and are replaced
                // just like numbers out of range.
                text::AppendRune(body, (c >= 0 && c <= 0x10FFFF && !(c >= 0xD800 && c < 0xE000))
                                           ? static_cast<char32_t>(c)
                                           : 0xFFFD);
            } else body = BadVerb(verb, v);
            break;
        case 'U':
            // At least four hex digits: 65 prints as U+0041.
            if (v.kind() == Kind::Int) body = fmt::format("U+{:04X}", static_cast<std::uint64_t>(v.AsInt()));
            else body = BadVerb(verb, v);
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
            if (v.kind() == Kind::Float) body = FormatFloatVerb(v.AsFloat(), verb, sp), numeric = true;
            else body = BadVerb(verb, v);
            break;
        case 't':
            if (v.kind() == Kind::Bool) body = v.AsBool() ? "true" : "false";
            else body = BadVerb(verb, v);
            break;
        case 'T': body = TypeName(v); break;
        default: body = fmt::format("%!{}({}={})", verb, TypeName(v), v.String());
    }
    Pad(out, body, sp, numeric);
}

// Go-style formatting in one pass over f. Each verb is read as flags, width, precision and letter,
// and takes the next argument through argi. Mistakes in the format or in the number of arguments
// are written into the output as %!(...) notes, so this function reports no error to its caller.
std::string Sprintf(std::string_view f, std::span<const Value> args) {
    // Bounds both width and precision, so a short format cannot ask for huge padding. It also
    // keeps the digit loop in number far from int overflow.
    constexpr int kMaxWidth = 10000;
    std::string out;
    std::size_t argi = 0;
    for (std::size_t i = 0; i < f.size();) {
        char c = f[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        ++i;
        if (i >= f.size()) {
            out += "%!(NOVERB)";
            break;
        }
        VerbFlags sp;
        // Flags may come in any order and be repeated. A zero after a minus is ignored, since
        // left-aligned output is filled with spaces.
        for (; i < f.size(); ++i) {
            char fl = f[i];
            if (fl == '-') sp.minus = true;
            else if (fl == '+') sp.plus = true;
            else if (fl == '#') sp.sharp = true;
            else if (fl == ' ') sp.space = true;
            else if (fl == '0') sp.zero = !sp.minus;
            else break;
        }
        // Reads a width or precision, either digits or a star that takes it from the next
        // argument. With no digits it stores -1 and returns true. On false dst is unchanged, and
        // the caller writes the BAD note and skips the digits still left.
        auto number = [&](int& dst) -> bool {
            if (i < f.size() && f[i] == '*') {
                ++i;
                if (argi < args.size() && args[argi].kind() == Kind::Int) {
                    std::int64_t w = args[argi++].AsInt();
                    if (w < -kMaxWidth || w > kMaxWidth) return false;
                    dst = static_cast<int>(w);
                    return true;
                }
                // A star uses up its argument position even if the argument is missing or no
                // integer. argi can therefore pass args.size(), which the later tests allow for by
                // comparing with >= and <.
                ++argi;
                return false;
            }
            int v = -1;
            while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
                v = (v < 0 ? 0 : v) * 10 + (f[i] - '0');
                if (v > kMaxWidth) return false;
                ++i;
            }
            dst = v;
            return true;
        };
        if (!number(sp.width)) {
            out += "%!(BADWIDTH)";
            while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
        }
        // A negative width, which can come from a star, means left alignment: -5 becomes minus
        // with width 5. The value -1 is left alone because it marks an absent width.
        if (sp.width < 0 && sp.width != -1) {
            sp.minus = true;
            sp.width = -sp.width;
        }
        if (i < f.size() && f[i] == '.') {
            ++i;
            if (!number(sp.prec)) {
                out += "%!(BADPREC)";
                while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
                sp.prec = -1;
            } else if (sp.prec < 0) {
                // A dot with no digits after it means precision 0, so "%.f" prints no decimals.
                sp.prec = 0;
            }
        }
        if (i >= f.size()) {
            out += "%!(NOVERB)";
            break;
        }
        std::size_t size = 1;
        char verb = f[i];
        // A verb outside ASCII is decoded as a whole rune, so the note shows the full character
        // and scanning resumes after it. It takes no argument.
        if (static_cast<unsigned char>(verb) >= 0x80) {
            text::DecodeRune(f, i, size);
            out += "%!" + std::string(f.substr(i, size)) + "(BADVERB)";
            i += size;
            continue;
        }
        ++i;
        // A percent sign as the verb prints itself and leaves argi alone.
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (argi >= args.size()) {
            out += fmt::format("%!{}(MISSING)", verb);
            continue;
        }
        FormatOne(out, verb, sp, args[argi++]);
    }
    // Arguments that no verb took are listed with their types: the format "a" with the argument 1
    // gives "a%!(EXTRA int=1)".
    if (argi < args.size()) {
        out += "%!(EXTRA ";
        for (std::size_t k = argi; k < args.size(); ++k) {
            if (k > argi) out += ", ";
            out += TypeName(args[k]) + "=" + args[k].String();
        }
        out += ")";
    }
    return out;
}

// The input text of the escaping built-ins. A lone text argument is passed on as it is; other
// argument lists are joined by Sprint.
std::string EvalArgsText(std::span<const Value> args) {
    if (args.size() == 1 && args[0].IsText()) return args[0].AsString();
    return Sprint(args);
}

// ---- comparison ----

enum class Basic { Invalid, Bool, Int, Float, String, Other };

// Reduces a kind to its class for comparison. Kinds that count as text share Basic::String, so
// text of different kinds can be compared by content. Lists, maps, records and functions land in
// Other.
Basic BasicOf(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: return Basic::Invalid;
        case Kind::Bool: return Basic::Bool;
        case Kind::Int: return Basic::Int;
        case Kind::Float: return Basic::Float;
        default: return v.IsText() ? Basic::String : Basic::Other;
    }
}

// One execution of one entry. It keeps references to the compiled set and the output string, which
// must both outlive it. A failure leaves its variables and depth as they were at the throw, so Run
// uses a fresh object for each execution.
class Exec {
public:
    Exec(const Compiled& c, std::string& out) : c_(c), out_(out) {}

    // The variable stack starts with "$" bound to the data, so "$" keeps meaning the root value
    // however dot changes inside the entry.
    void RunEntry(const CompiledEntry& e, const Value& data) {
        cur_ = &e;
        vars_.clear();
        vars_.emplace_back("$", data);
        Walk(data, e.body.get());
    }

    // The entry being walked, switched during a template call so that errors name the template
    // they occurred in.
    const CompiledEntry* cur_ = nullptr;

private:
    const Compiled& c_;
    std::string& out_;
    // Variables in scope, innermost last. Blocks remember the size on entry and cut back to it on
    // exit. The names are views into the nodes' declarations, so the tree must stay alive. Growth
    // can move the values: a pointer into this vector must not be kept across evaluation, which is
    // why callers copy or use positions.
    std::vector<std::pair<std::string_view, Value>> vars_;
    // Counts actions, template calls and range passes; see Step.
    std::uint64_t steps_ = 0;
    // Number of template calls currently nested, 0 in the entry itself.
    int depth_ = 0;
    // The node errors are blamed on. Evaluating an argument moves it, so callers set it back to
    // their own node before they report a problem of the call itself.
    const Node* at_ = nullptr;

    // Adds template name, line and source text of at_ to the message and throws. Since it does not
    // return, the switches below need no value or break after it.
    [[noreturn]] void Fail(std::string msg) {
        std::string where = at_ ? NodeString(at_) : "";
        int line = at_ ? at_->line : 0;
        std::string name = cur_ ? cur_->name : "";
        if (where.empty())
            throw ExecFailure{fmt::format("template: {}:{}: executing {} : {}", name, line, text::Quote(name), msg)};
        throw ExecFailure{
            fmt::format("template: {}:{}: executing {} at <{}>: {}", name, line, text::Quote(name), where, msg)};
    }

    // Bounds the running time, for instance of a range over a huge integer. A limit of 0 turns the
    // check off, and steps are then not even counted.
    void Step() {
        if (c_.limits.maxSteps && ++steps_ > c_.limits.maxSteps) Fail("execution exceeds the step limit");
    }
    // Called after the text was appended, so the output can pass the limit by one piece before the
    // run stops. The size includes whatever the string held before the run; a limit of 0 means no
    // limit.
    void CheckOutput() {
        if (c_.limits.maxOutput && out_.size() > c_.limits.maxOutput) Fail("output exceeds the size limit");
    }

    // Writes the output of node n with dot as the current value. A result other than Normal tells
    // the caller to stop its own list and pass the result on.
    Flow Walk(const Value& dot, const Node* n) {
        switch (n->type) {
            case NodeType::List:
                for (auto& m : static_cast<const ListNode*>(n)->nodes) {
                    Flow f = Walk(dot, m.get());
                    if (f != Flow::Normal) return f;
                }
                return Flow::Normal;
            case NodeType::Text:
                out_ += static_cast<const TextNode*>(n)->text;
                CheckOutput();
                return Flow::Normal;
            case NodeType::Action: {
                auto a = static_cast<const ActionNode*>(n);
                Step();
                // A plain reference is escaped straight from where it lives, without copying it.
                // The pointer may lead into vars_, so it has to be used before anything else is
                // evaluated.
                if (const Value* ref = FastRef(dot, a->pipe.get())) {
                    ApplyEscapers(a->escapers, *ref, out_);
                } else {
                    Value v = EvalPipeline(dot, a->pipe.get(), true);
                    // An action that declares or assigns prints nothing. Variables it declared
                    // stay in scope until the enclosing block cuts the stack back.
                    if (a->pipe->decls.empty()) ApplyEscapers(a->escapers, v, out_);
                }
                CheckOutput();
                return Flow::Normal;
            }
            case NodeType::If:
            case NodeType::With: {
                auto b = static_cast<const BranchNode*>(n);
                // Taken before the pipeline runs, so a variable declared in the condition is
                // visible in both branches and gone after the block.
                std::size_t mark = vars_.size();
                Value held;
                const Value* v = FastRef(dot, b->pipe.get());
                if (!v) {
                    held = EvalPipeline(dot, b->pipe.get(), true);
                    v = &held;
                }
                Flow f = Flow::Normal;
                if (v->Truth()) {
                    if (n->type == NodeType::With) {
                        // The new dot must not point into the variables, which the body may grow.
                        if (v != &held) held = *v;
                        f = Walk(held, b->list.get());
                    } else {
                        f = Walk(dot, b->list.get());
                    }
                } else if (b->elseList) {
                    f = Walk(dot, b->elseList.get());
                }
                // Reached on Break and Continue too, since those are return values and not
                // exceptions. The range above thus finds its stack as it expects.
                vars_.resize(mark);
                return f;
            }
            case NodeType::Range: return WalkRange(dot, static_cast<const BranchNode*>(n));
            case NodeType::Template: {
                auto t = static_cast<const TemplateNode*>(n);
                at_ = n;
                if (!t->target || !t->target->body) Fail(fmt::format("no such template {}", text::Quote(t->name)));
                Step();
                // Evaluated before the variables are swapped out, because the argument belongs to
                // the caller's scope. Without an argument the called template gets a null dot.
                Value newDot = t->pipe ? EvalPipeline(dot, t->pipe.get(), true) : Value();
                // With maxDepth 2 the entry may call A and A may call B, but a call made by B
                // fails. Unlike the other limits, 0 does not turn this one off: it forbids
                // template calls altogether.
                if (depth_ >= c_.limits.maxDepth)
                    Fail(fmt::format("exceeded maximum template depth ({})", c_.limits.maxDepth));
                ++depth_;
                // The called template must not see the caller's variables, so the stack is set
                // aside and a new one begins with "$" bound to the new dot. The order is undone
                // after the walk.
                auto savedVars = std::move(vars_);
                vars_.clear();
                vars_.emplace_back("$", newDot);
                const CompiledEntry* savedCur = cur_;
                cur_ = t->target;
                // The result is dropped on purpose of scope: a break cannot cross a template call
                // into a loop of the caller.
                Walk(newDot, t->target->body.get());
                cur_ = savedCur;
                vars_ = std::move(savedVars);
                --depth_;
                return Flow::Normal;
            }
            case NodeType::Break: return Flow::Break;
            case NodeType::Continue: return Flow::Continue;
            default: return Flow::Normal;
        }
    }

    // Runs the body once per element with dot set to the element, or the else part if there was no
    // element. Break is used up here; the elements stay valid during the body because val holds
    // the collection.
    Flow WalkRange(const Value& dot, const BranchNode* r) {
        std::size_t mark = vars_.size();
        const PipeNode* p = r->pipe.get();
        // declare is false because the loop variables are to receive the elements, not the
        // collection itself.
        Value val = EvalPipeline(dot, p, false);
        // The loop variables: declared once, set on every iteration.
        std::size_t nd = p->decls.size();
        // Read after the evaluation, since a nested pipeline in the range expression may have
        // declared variables of its own above mark.
        std::size_t first = vars_.size();
        if (!p->isAssign)
            for (auto& d : p->decls) vars_.emplace_back(d, Value());
        auto setVars = [&](const Value& key, const Value& elem) {
            if (nd == 0) return;
            if (p->isAssign) {
                if (nd == 1) SetVar(p->decls[0], elem);
                else SetVar(p->decls[0], key), SetVar(p->decls[1], elem);
            } else if (nd == 1) {
                // A single variable gets the element; with two, the first gets the key or index.
                // They are reached by position, because the body may have made vars_ grow and
                // move.
                vars_[first].second = elem;
            } else {
                vars_[first].second = key;
                vars_[first + 1].second = elem;
            }
        };
        std::size_t bodyMark = vars_.size();
        bool any = false;
        // One pass of the loop; returns false to stop. Cutting back to bodyMark removes what the
        // body declared but keeps the loop variables for the next pass.
        auto iterate = [&](const Value& key, const Value& elem) -> bool {
            Step();
            any = true;
            setVars(key, elem);
            Flow f = Walk(elem, r->list.get());
            vars_.resize(bodyMark);
            return f != Flow::Break;
        };
        switch (val.kind()) {
            case Kind::List: {
                // The index is built as a value only if two variables ask for it; otherwise
                // setVars does not look at the key.
                const List& l = val.AsList();
                for (std::size_t i = 0; i < l.size(); ++i)
                    if (!iterate(nd > 1 ? Value(static_cast<std::int64_t>(i)) : kNull, l[i])) break;
                break;
            }
            case Kind::Map:
                for (auto& [k, e] : val.AsMap())
                    if (!iterate(Value(k), e)) break;
                break;
            case Kind::Record:
                for (auto& [k, e] : val.Fields())
                    if (!iterate(Value(k), *e)) break;
                break;
            case Kind::Int: {
                if (nd > 1) {
                    at_ = r;
                    Fail(fmt::format("can't use {} to iterate over more than one variable", val.AsInt()));
                }
                std::int64_t n = val.AsInt();
                // Counts from 0 to n - 1, with the number serving as dot and as loop variable. For
                // zero or a negative n the body does not run and the else part does.
                for (std::int64_t i = 0; i < n; ++i) {
                    Value iv(i);
                    Step();
                    any = true;
                    setVars(iv, iv);
                    Flow f = Walk(iv, r->list.get());
                    vars_.resize(bodyMark);
                    if (f == Flow::Break) break;
                }
                break;
            }
            // Ranging over null is no error; it counts as empty and leads to the else part.
            case Kind::Null: break;
            default: at_ = r; Fail(fmt::format("range can't iterate over {}", val.String()));
        }
        Flow f = Flow::Normal;
        // The else part sees the dot of the surrounding code, as there is no element.
        if (!any && r->elseList) f = Walk(dot, r->elseList.get());
        vars_.resize(mark);
        return f;  // a {{break}} in the else part belongs to an enclosing range
    }

    // Searches from the end so that an inner declaration hides an outer one of the same name. The
    // pointer returned is valid until vars_ changes, so callers copy the value at once.
    const Value* LookupVar(std::string_view name) {
        for (std::size_t i = vars_.size(); i-- > 0;)
            if (vars_[i].first == name) return &vars_[i].second;
        Fail(fmt::format("undefined variable: {}", name));
    }

    // Assigns to the innermost variable of that name, which may belong to an outer block; the new
    // value then outlives the current block. It does not declare: an unknown name is an error.
    void SetVar(const std::string& name, const Value& v) {
        for (std::size_t i = vars_.size(); i-- > 0;)
            if (vars_[i].first == name) {
                vars_[i].second = v;
                return;
            }
        Fail(fmt::format("undefined variable: {}", name));
    }

    // The field `name` of a Map or Record, nullptr when absent. For a record with a shape the
    // place found is remembered at the field's position `pos` of the referring node.
    static const Value* FieldIn(const Value& v, const std::string& name, const Node* node, std::size_t pos) {
        // Maps and records without a shape have no fixed positions to remember, and a position
        // beyond the node's slots has no place to store one. Both use the lookup by name.
        const Shape* shape = v.RecordShape();
        if (!shape || pos >= FieldSlots::kSize) return v.Find(name);
        auto& slot = node->slots.slot[pos];
        // A slot packs the shape id in the upper 32 bits and the field index in the lower 32: id 5
        // with index 2 is 5 * 2^32 + 2. Since both halves travel in one atomic word, a reader
        // cannot pair the id of one store with the index of another, and relaxed order is enough.
        const std::uint64_t seen = slot.load(std::memory_order_relaxed);
        // On a match the name is not compared again. This relies on ids being distinct between
        // shapes, and on a node's position naming the same field each time.
        if (static_cast<std::uint32_t>(seen >> 32) == shape->Id())
            return &ValueAccess::ShapedFields(v)[static_cast<std::uint32_t>(seen)];
        const std::size_t i = shape->Index(name);
        // A missing field is not remembered, so the search is repeated next time.
        if (i == Shape::npos) return nullptr;
        slot.store((static_cast<std::uint64_t>(shape->Id()) << 32) | i, std::memory_order_relaxed);
        return &ValueAccess::ShapedFields(v)[i];
    }

    // A plain field or variable reference resolved without copying, or nullptr.
    const Value* FastRef(const Value& dot, const PipeNode* p) {
        // Accepts a pipeline of one command with one word and no declarations. The result may
        // point into dot, into vars_ or at kNull. nullptr means undecided, not absent: the caller
        // then evaluates the pipeline in full, which can repeat the lookups because they change no
        // values.
        if (!p->decls.empty() || p->cmds.size() != 1 || p->cmds[0].args.size() != 1) return nullptr;
        const Node* n = p->cmds[0].args[0].get();
        const Value* cur;
        const std::vector<std::string>* idents;
        std::size_t start = 0;
        if (n->type == NodeType::Field) {
            cur = &dot;
            idents = &static_cast<const FieldNode*>(n)->idents;
        } else if (n->type == NodeType::Variable) {
            idents = &static_cast<const VariableNode*>(n)->idents;
            cur = nullptr;
            for (std::size_t i = vars_.size(); i-- > 0;)
                if (vars_[i].first == (*idents)[0]) {
                    cur = &vars_[i].second;
                    break;
                }
            // Left to the full path, where LookupVar reports the undefined variable.
            if (!cur) return nullptr;
            start = 1;
        } else if (n->type == NodeType::Dot) {
            return &dot;
        } else {
            return nullptr;
        }
        for (std::size_t i = start; i < idents->size(); ++i) {
            Kind k = cur->kind();
            // Null in the middle of a chain gives null for the whole chain, as in EvalField, and
            // so does a key missing from a map.
            if (k == Kind::Null) return &kNull;
            if (k == Kind::Map) {
                const Value* f = cur->Find((*idents)[i]);
                cur = f ? f : &kNull;
            } else if (k == Kind::Record) {
                const Value* f = FieldIn(*cur, (*idents)[i], n, i);
                if (!f) return nullptr;  // a method or an error: the full path handles it
                cur = f;
            } else {
                return nullptr;
            }
        }
        return cur;
    }

    // Runs the commands from left to right, handing each result to the next as its last argument:
    // "x" | f 1 calls f with 1 and "x". With declare set, the final value is stored in the
    // pipeline's variables.
    Value EvalPipeline(const Value& dot, const PipeNode* p, bool declare) {
        at_ = p;
        Value v;
        bool have = false;
        for (auto& cmd : p->cmds) {
            Value prev = std::move(v);
            // have, not the value, decides whether there is a previous result, so a null produced
            // by one command still reaches the next as an argument.
            v = EvalCommand(dot, cmd, have ? &prev : nullptr);
            have = true;
        }
        // An assignment changes existing variables, a declaration pushes new ones. Pushing comes
        // after the commands, so they still see an older variable of the same name.
        if (declare) {
            for (auto& d : p->decls) {
                if (p->isAssign) SetVar(d, v);
                else vars_.emplace_back(d, v);
            }
        }
        return v;
    }

    // args[0] is the word itself, so a size above 1 means that arguments follow it. A value piped
    // in counts as an argument too.
    void NotAFunction(std::span<const NodePtr> args, const Value* final) {
        if (args.size() > 1 || final) {
            at_ = args[0].get();
            Fail(fmt::format("can't give argument to non-function {}", NodeString(args[0].get())));
        }
    }

    // Evaluates one command. The first word decides: fields, chains, variables with fields and
    // identifiers may take the other words as arguments, and the remaining kinds are plain values
    // that reject them. final is the piped value, or nullptr in the first command.
    Value EvalCommand(const Value& dot, const CommandNode& cmd, const Value* final) {
        std::span<const NodePtr> args(cmd.args);
        const Node* first = args[0].get();
        at_ = first;
        switch (first->type) {
            case NodeType::Field:
                return EvalFieldChain(dot, dot, first, static_cast<const FieldNode*>(first)->idents, 0, args, final);
            case NodeType::Chain: {
                auto c = static_cast<const ChainNode*>(first);
                if (c->node->type == NodeType::Nil)
                    Fail(fmt::format("indirection through explicit nil in {}", NodeString(c)));
                Value recv = EvalArg(dot, c->node.get());
                return EvalFieldChain(dot, recv, first, c->fields, 0, args, final);
            }
            case NodeType::Identifier: return EvalFunction(dot, static_cast<const IdentifierNode*>(first), args, final);
            case NodeType::Pipe:
                NotAFunction(args, final);
                return EvalPipeline(dot, static_cast<const PipeNode*>(first), true);
            case NodeType::Variable: {
                auto v = static_cast<const VariableNode*>(first);
                // Copied, because evaluating the arguments below may declare variables and move
                // the vector.
                Value val = *LookupVar(v->idents[0]);
                if (v->idents.size() == 1) {
                    NotAFunction(args, final);
                    return val;
                }
                return EvalFieldChain(dot, val, first, v->idents, 1, args, final);
            }
            default: break;
        }
        NotAFunction(args, final);
        switch (first->type) {
            case NodeType::Dot: return dot;
            case NodeType::Nil: Fail("nil cannot stand as a command");
            case NodeType::Literal: return static_cast<const LiteralNode*>(first)->value;
            default: Fail("can't evaluate command");
        }
    }

    // Evaluates one word used as an argument. Functions and methods are called with no arguments
    // of their own here, and unlike in EvalCommand an explicit nil is allowed and gives a null
    // value.
    Value EvalArg(const Value& dot, const Node* n) {
        at_ = n;
        switch (n->type) {
            case NodeType::Dot: return dot;
            case NodeType::Nil: return Value();
            case NodeType::Field:
                return EvalFieldChain(dot, dot, n, static_cast<const FieldNode*>(n)->idents, 0, {}, nullptr);
            case NodeType::Variable: {
                auto v = static_cast<const VariableNode*>(n);
                Value val = *LookupVar(v->idents[0]);
                if (v->idents.size() == 1) return val;
                return EvalFieldChain(dot, val, n, v->idents, 1, {}, nullptr);
            }
            case NodeType::Pipe: return EvalPipeline(dot, static_cast<const PipeNode*>(n), true);
            case NodeType::Identifier: return EvalFunction(dot, static_cast<const IdentifierNode*>(n), {}, nullptr);
            case NodeType::Chain: {
                auto c = static_cast<const ChainNode*>(n);
                if (c->node->type == NodeType::Nil)
                    Fail(fmt::format("indirection through explicit nil in {}", NodeString(c)));
                Value recv = EvalArg(dot, c->node.get());
                return EvalFieldChain(dot, recv, n, c->fields, 0, {}, nullptr);
            }
            case NodeType::Literal: return static_cast<const LiteralNode*>(n)->value;
            default: Fail("can't handle argument");
        }
    }

    // Evaluates idents[from..] on receiver; args (when not empty) are the command's words, the
    // first being the field itself, and go to the last field's method.
    Value EvalFieldChain(const Value& dot, Value receiver, const Node* node, const std::vector<std::string>& idents,
                         std::size_t from, std::span<const NodePtr> args, const Value* final) {
        // In .A.B x the field A is evaluated without arguments and B receives x. The position i
        // goes along because it selects the node's lookup slot.
        for (std::size_t i = from; i + 1 < idents.size(); ++i)
            receiver = EvalField(dot, idents[i], i, node, {}, nullptr, receiver);
        return EvalField(dot, idents.back(), idents.size() - 1, node, args, final, receiver);
    }

    // The evaluated arguments of a call; the few that most calls take need no allocation.
    class CallArgs {
    public:
        // n must be at least the number of Add calls to follow, for it decides the storage once:
        // up to 4 values stay inline, more go to the heap. A capacity above 0 marks the heap case
        // from then on.
        explicit CallArgs(std::size_t n) {
            if (n > inline_.size()) heap_.reserve(n);
        }
        void Add(Value v) {
            if (heap_.capacity() > 0) heap_.push_back(std::move(v));
            else inline_[n_++] = std::move(v);
        }
        // The span points into this object and must not be used after it is gone.
        operator std::span<const Value>() const {
            if (heap_.capacity() > 0) return heap_;
            return {inline_.data(), n_};
        }

    private:
        std::array<Value, 4> inline_;
        std::size_t n_ = 0;
        std::vector<Value> heap_;
    };

    CallArgs EvalCallArgs(const Value& dot, std::span<const NodePtr> args, const Value* final) {
        // args.size() also counts the function's own word, so the size is an upper bound. A
        // function with three written arguments asks for 4 and stays inline; with a piped value as
        // well it asks for 5 and uses the heap.
        CallArgs vals(args.size() + (final ? 1 : 0));
        for (std::size_t i = 1; i < args.size(); ++i) vals.Add(EvalArg(dot, args[i].get()));
        if (final) vals.Add(*final);
        return vals;
    }

    // Resolves one name on receiver. A record is searched for a field first and for a method
    // second, so a field hides a method of the same name. Arguments are accepted for methods
    // alone.
    Value EvalField(const Value& dot, const std::string& name, std::size_t pos, const Node* node,
                    std::span<const NodePtr> args, const Value* final, const Value& receiver) {
        bool hasArgs = args.size() > 1 || final;
        switch (receiver.kind()) {
            // A field of null is null, which lets a chain run over absent data without an error.
            // Arguments are not evaluated in this case.
            case Kind::Null: return Value();
            case Kind::Map: {
                if (hasArgs) {
                    at_ = node;
                    Fail(fmt::format("{} is not a method but has arguments", name));
                }
                const Value* v = receiver.Find(name);
                return v ? *v : Value();
            }
            case Kind::Record: {
                if (const Value* v = FieldIn(receiver, name, node, pos)) {
                    if (hasArgs) {
                        at_ = node;
                        Fail(fmt::format("{} has arguments but cannot be invoked as function", name));
                    }
                    return *v;
                }
                if (auto ms = receiver.RecordMethods()) {
                    auto it = ms->find(name);
                    if (it != ms->end() && it->second) {
                        CallArgs vals = EvalCallArgs(dot, args, final);
                        // A method can fail by returning an error or by throwing; both end as the
                        // same kind of message at this node.
                        at_ = node;
                        std::expected<Value, Error> r;
                        try {
                            r = it->second(receiver, vals);
                        } catch (const std::exception& e) {
                            Fail(fmt::format("error calling {}: {}", name, e.what()));
                        }
                        if (!r) Fail(fmt::format("error calling {}: {}", name, r.error().message));
                        return std::move(*r);
                    }
                }
                at_ = node;
                Fail(fmt::format("can't evaluate field {} in type {}", name, TypeName(receiver)));
            }
            default: at_ = node; Fail(fmt::format("can't evaluate field {} in type {}", name, TypeName(receiver)));
        }
    }

    // Calls a function value and turns a returned error or a standard exception into a failure.
    // The place reported is at_, which the caller must have set.
    Value CallFunc(const std::string& name, const Func& f, std::span<const Value> vals) {
        std::expected<Value, Error> r;
        try {
            r = f(vals);
        } catch (const std::exception& e) {
            Fail(fmt::format("error calling {}: {}", name, e.what()));
        }
        if (!r) Fail(fmt::format("error calling {}: {}", name, r.error().message));
        return std::move(*r);
    }

    void WantArgs(const std::string& name, std::size_t got, std::size_t want) {
        if (got != want) Fail(fmt::format("wrong number of args for {}: want {} got {}", name, want, got));
    }

    // Functions registered in the compiled set come first, so they replace built-ins of the same
    // name. That holds for and and or as well: a replacement has all its arguments evaluated
    // before the call.
    Value EvalFunction(const Value& dot, const IdentifierNode* id, std::span<const NodePtr> args, const Value* final) {
        const Node* node = id;
        auto user = c_.funcs.find(id->name);
        if (user != c_.funcs.end()) {
            CallArgs vals = EvalCallArgs(dot, args, final);
            at_ = node;
            if (!user->second) Fail(fmt::format("call of nil function {}", id->name));
            return CallFunc(id->name, user->second, vals);
        }
        // and and or are handled before EvalCallArgs because they must stop evaluating as soon as
        // the result is fixed.
        if (id->builtin == Builtin::And || id->builtin == Builtin::Or) {
            std::size_t n = (args.empty() ? 0 : args.size() - 1) + (final ? 1 : 0);
            at_ = node;
            if (n == 0) Fail(fmt::format("wrong number of args for {}: want at least 1 got 0", id->name));
            bool isAnd = id->builtin == Builtin::And;
            Value v;
            for (std::size_t i = 1; i < args.size(); ++i) {
                v = EvalArg(dot, args[i].get());
                // The deciding value itself is returned, not a bool made from it. With and, a
                // first argument of false is returned and the next is not evaluated; or stops in
                // the same way at the first true one.
                if (v.Truth() != isAnd) return v;
            }
            // The piped value counts as the last argument and was computed beforehand, so it is
            // the result if nothing decided earlier.
            if (final) v = *final;
            return v;
        }
        CallArgs vals = EvalCallArgs(dot, args, final);
        at_ = node;
        return CallBuiltin(id->name, id->builtin, vals);
    }

    // Equality as eq and ne see it. Null equals just null and is no error against other types; two
    // integers are compared exactly, a mixed pair of numbers as floats. Other pairs of different
    // classes fail.
    bool Eq(const Value& a, const Value& b) {
        Basic ka = BasicOf(a), kb = BasicOf(b);
        if (ka == Basic::Invalid || kb == Basic::Invalid) return ka == kb;
        if ((ka == Basic::Int || ka == Basic::Float) && (kb == Basic::Int || kb == Basic::Float)) {
            if (ka == Basic::Int && kb == Basic::Int) return a.AsInt() == b.AsInt();
            return a.AsFloat() == b.AsFloat();
        }
        if (ka != kb) Fail("error calling eq: incompatible types for comparison");
        switch (ka) {
            case Basic::Bool: return a.AsBool() == b.AsBool();
            case Basic::String: return a.AsString() == b.AsString();
            default:
                if (a.kind() == Kind::Record && b.kind() == Kind::Record) return a == b;
                Fail(fmt::format("error calling eq: non-comparable type {}: {}", a.String(), TypeName(a)));
        }
    }

    // -1, 0, 1 for a < b, a == b, a > b.
    int Compare(const std::string& name, const Value& a, const Value& b) {
        Basic ka = BasicOf(a), kb = BasicOf(b);
        bool na = ka == Basic::Int || ka == Basic::Float, nb = kb == Basic::Int || kb == Basic::Float;
        // Integers are compared as such, because large ones lose digits when converted to a
        // double.
        if (na && nb) {
            if (ka == Basic::Int && kb == Basic::Int) return a.AsInt() < b.AsInt() ? -1 : a.AsInt() > b.AsInt() ? 1 : 0;
            double x = a.AsFloat(), y = b.AsFloat();
            return x < y ? -1 : x > y ? 1 : 0;
        }
        if (ka == Basic::String && kb == Basic::String) {
            // Text is ordered by its bytes, so "Z" comes before "a".
            int c = a.AsString().compare(b.AsString());
            return c < 0 ? -1 : c > 0 ? 1 : 0;
        }
        if (ka == kb && ka != Basic::Bool && ka != Basic::Other && ka != Basic::Invalid) return 0;
        if (ka != kb && ka != Basic::Other && kb != Basic::Other && ka != Basic::Invalid && kb != Basic::Invalid)
            Fail(fmt::format("error calling {}: incompatible types for comparison", name));
        // Here neither class can be ordered with the other by type alone, as with two bools or a
        // list. An integer against a string is caught above as incompatible.
        Fail(fmt::format("error calling {}: invalid type for comparison", name));
    }

    // Accepts integers alone. On false out is not set, and the callers fail at once without
    // reading it.
    static bool ToIndex(const Value& v, std::int64_t& out) {
        if (v.kind() == Kind::Int) {
            out = v.AsInt();
            return true;
        }
        return false;
    }

    // Runs a built-in on evaluated arguments. Each case checks the argument count before it
    // touches a[0], since the span may be empty.
    Value CallBuiltin(const std::string& name, Builtin b, std::span<const Value> a) {
        switch (b) {
            case Builtin::Not: WantArgs(name, a.size(), 1); return Value(!a[0].Truth());
            case Builtin::Eq: {
                if (a.size() < 2) Fail("error calling eq: missing argument for comparison");
                // The first argument is tested against each of the others until one matches: eq x
                // 1 2 asks whether x is 1 or 2. Arguments after a match are not compared.
                for (std::size_t i = 1; i < a.size(); ++i)
                    if (Eq(a[0], a[i])) return Value(true);
                return Value(false);
            }
            case Builtin::Ne: WantArgs(name, a.size(), 2); return Value(!Eq(a[0], a[1]));
            case Builtin::Lt: WantArgs(name, a.size(), 2); return Value(Compare(name, a[0], a[1]) < 0);
            case Builtin::Le: WantArgs(name, a.size(), 2); return Value(Compare(name, a[0], a[1]) <= 0);
            case Builtin::Gt: WantArgs(name, a.size(), 2); return Value(Compare(name, a[0], a[1]) > 0);
            case Builtin::Ge: WantArgs(name, a.size(), 2); return Value(Compare(name, a[0], a[1]) >= 0);
            case Builtin::Len: {
                WantArgs(name, a.size(), 1);
                const Value& v = a[0];
                switch (v.kind()) {
                    case Kind::Null: return Value(0);
                    case Kind::List: return Value(v.AsList().size());
                    case Kind::Map:
                    case Kind::Record: return Value(v.FieldCount());
                    default:
                        // Counts bytes, not characters: "é" has length 2.
                        if (v.IsText()) return Value(v.AsString().size());
                        Fail(fmt::format("error calling len: len of type {}", TypeName(v)));
                }
            }
            case Builtin::Index: {
                if (a.empty()) Fail("wrong number of args for index: want at least 1 got 0");
                // Applies the indexes one after another, so index m "a" 2 is the third element of
                // the list under "a". With no index the item comes back unchanged.
                Value item = a[0];
                for (std::size_t i = 1; i < a.size(); ++i) {
                    const Value& idx = a[i];
                    switch (item.kind()) {
                        // The indexes that remain are ignored once null is reached.
                        case Kind::Null: return Value();
                        case Kind::List: {
                            std::int64_t x;
                            if (!ToIndex(idx, x))
                                Fail(fmt::format("error calling index: cannot index slice/array with type {}",
                                                 TypeName(idx)));
                            const List& l = item.AsList();
                            // The sign is tested before the cast, as a negative number would turn
                            // into a huge unsigned one.
                            if (x < 0 || static_cast<std::uint64_t>(x) >= l.size())
                                Fail(fmt::format("error calling index: index out of range: {}", x));
                            // The element lives inside item. It is copied out first, because
                            // assigning to item may release the list it comes from.
                            Value next = l[static_cast<std::size_t>(x)];
                            item = std::move(next);
                            break;
                        }
                        case Kind::Map:
                        case Kind::Record: {
                            if (!idx.IsText() && !idx.IsNull())
                                Fail(fmt::format("error calling index: value has type {}; should be string",
                                                 TypeName(idx)));
                            Value next = item.Get(idx.AsString());
                            item = std::move(next);
                            break;
                        }
                        default:
                            if (item.IsText()) {
                                std::int64_t x;
                                if (!ToIndex(idx, x))
                                    Fail(fmt::format("error calling index: cannot index string with type {}",
                                                     TypeName(idx)));
                                const std::string& s = item.AsString();
                                if (x < 0 || static_cast<std::uint64_t>(x) >= s.size())
                                    Fail(fmt::format("error calling index: index out of range: {}", x));
                                // Indexing text yields the byte as a number from 0 to 255, so "A"
                                // at 0 gives 65. Without the unsigned cast, bytes from 0x80 up
                                // could turn negative.
                                item = Value(static_cast<std::int64_t>(
                                    static_cast<unsigned char>(s[static_cast<std::size_t>(x)])));
                                break;
                            }
                            Fail(fmt::format("error calling index: can't index item of type {}", TypeName(item)));
                    }
                }
                return item;
            }
            case Builtin::Slice: {
                if (a.empty()) Fail("wrong number of args for slice: want at least 1 got 0");
                const Value& item = a[0];
                if (a.size() > 4) Fail(fmt::format("error calling slice: too many slice indexes: {}", a.size() - 1));
                std::size_t len;
                if (item.kind() == Kind::List) len = item.AsList().size();
                else if (item.IsText()) {
                    len = item.AsString().size();
                    if (a.size() == 4) Fail("error calling slice: cannot 3-index slice a string");
                } else if (item.IsNull()) {
                    Fail("error calling slice: slice of untyped nil");
                } else {
                    Fail(fmt::format("error calling slice: can't slice item of type {}", TypeName(item)));
                }
                // Start, end and capacity, preset to cover the whole item, so absent indexes need
                // no special case. For "abcdef" with 1 and 3 the array becomes 1, 3, 6 and the
                // result is the two characters "bc".
                std::int64_t idx[3] = {0, static_cast<std::int64_t>(len), static_cast<std::int64_t>(len)};
                for (std::size_t i = 1; i < a.size(); ++i) {
                    std::int64_t x;
                    if (!ToIndex(a[i], x))
                        Fail(fmt::format("error calling slice: cannot index slice/array with type {}", TypeName(a[i])));
                    // An index equal to len is allowed: it marks the end, and starting there gives
                    // an empty result.
                    if (x < 0 || static_cast<std::uint64_t>(x) > len)
                        Fail(fmt::format("error calling slice: index out of range: {}", x));
                    idx[i - 1] = x;
                }
                if (idx[0] > idx[1])
                    Fail(fmt::format("error calling slice: invalid slice index: {} > {}", idx[0], idx[1]));
                // The third index is checked like Go's capacity but has no effect on the result.
                if (a.size() == 4 && idx[1] > idx[2])
                    Fail(fmt::format("error calling slice: invalid slice index: {} > {}", idx[1], idx[2]));
                auto lo = static_cast<std::size_t>(idx[0]), hi = static_cast<std::size_t>(idx[1]);
                if (item.IsText()) return Value(item.AsString().substr(lo, hi - lo));
                const List& l = item.AsList();
                return Value(
                    List(l.begin() + static_cast<std::ptrdiff_t>(lo), l.begin() + static_cast<std::ptrdiff_t>(hi)));
            }
            case Builtin::Print: return Value(Sprint(a));
            case Builtin::Println: return Value(Sprintln(a));
            case Builtin::Printf: {
                if (a.empty()) Fail("wrong number of args for printf: want at least 1 got 0");
                if (!a[0].IsText()) Fail(fmt::format("wrong type for value; expected string; got {}", TypeName(a[0])));
                // The format is taken off the front, so argument 0 of Sprintf is a[1].
                return Value(Sprintf(a[0].AsString(), a.subspan(1)));
            }
            case Builtin::EvalArgs: return Value(EvalArgsText(a));
            case Builtin::Html: return Value(HTMLEscapeString(EvalArgsText(a)));
            case Builtin::Js: return Value(JSEscapeString(EvalArgsText(a)));
            case Builtin::Urlquery: return Value(URLQueryEscape(EvalArgsText(a)));
            case Builtin::Call: {
                if (a.empty()) Fail("wrong number of args for call: want at least 1 got 0");
                // The pointer leads into a[0], which the argument span keeps alive during the
                // call.
                const Func* f = a[0].AsFunc();
                if (!f) {
                    if (a[0].IsNull()) Fail("error calling call: call of nil");
                    Fail(fmt::format("error calling call: non-function of type {}", TypeName(a[0])));
                }
                return CallFunc("call", *f, std::span<const Value>(a).subspan(1));
            }
            // Reached by a name that is neither registered nor built in, after its arguments have
            // been evaluated.
            default: Fail(fmt::format("function {} not defined", text::Quote(name)));
        }
    }
};

}  // namespace

// Renders e into out, to which text is appended as the walk goes. On an error, what was written
// before the failure remains in out, so a caller that wants all or nothing must discard it.
std::expected<void, Error> Run(const Compiled& c, const CompiledEntry& e, std::string& out, const Value& data) {
    Exec ex(c, out);
    try {
        ex.RunEntry(e, data);
    } catch (const ExecFailure& f) {
        return std::unexpected(Error{f.msg});
    }
    return {};
}

}  // namespace qrv::platform::tmpl::detail
