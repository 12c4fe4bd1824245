// Parse trees of the template language and the internal pieces shared by parser, escaper and
// executor. Not part of the public interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tmpl/tmpl.h"

namespace qrv::platform::tmpl {

// Storage behind Value's shared pointer, by kind.
struct RecordData {
    std::string type;
    Map fields;
    std::shared_ptr<const Methods> methods;
};

struct ValueAccess {
    // The fields of a record with a shape, in the shape's order.
    static const Value* ShapedFields(const Value& v) { return static_cast<const Value*>(v.p_.get()); }
    static Value Text(Kind k, std::string s) {
        Value v(std::move(s));
        v.kind_ = k;
        return v;
    }
};

}  // namespace qrv::platform::tmpl

namespace qrv::platform::tmpl::detail {

// A number as templates print it: the shortest digits that read back, in exponent form from 1e6
// up and below 1e-4 ("1e+06", "3.14", "+Inf", "NaN").
std::string FormatFloat(double f);

enum class NodeType : std::uint8_t {
    List,
    Text,
    Action,
    If,
    Range,
    With,
    Template,
    Break,
    Continue,
    // Arguments of commands.
    Pipe,
    Field,
    Chain,
    Identifier,
    Variable,
    Dot,
    Nil,
    Literal,  // bool, number, string or char: its value is precomputed
};

// The escapers the contextual analysis adds to the end of an action's pipeline.
enum class Esc : std::uint8_t {
    HTML,
    RCDATA,
    Attr,
    NoSpace,
    NameFilter,
    Comment,
    URLFilter,
    URLNormalizer,
    URLEscaper,
    JSVal,
    JSStr,
    JSTmplLit,
    JSRegexp,
    CSSEscaper,
    CSSValueFilter,
    Srcset,
};

// Built-in functions, resolved when parsed; a function of the set's map with the same name wins.
enum class Builtin : std::uint8_t {
    None,
    And,
    Or,
    Not,
    Eq,
    Ne,
    Lt,
    Le,
    Gt,
    Ge,
    Len,
    Index,
    Slice,
    Print,
    Printf,
    Println,
    Html,
    Js,
    Urlquery,
    Call,
    EvalArgs,  // the arguments printed as one text (what html and urlquery escape)
};

// Where a field reference last found its first fields: per field, the record shape's id and the
// field's place in it. Templates run on many threads at once; a copy starts empty.
struct FieldSlots {
    static constexpr std::size_t kSize = 4;
    mutable std::atomic<std::uint64_t> slot[kSize] = {};
    FieldSlots() = default;
    FieldSlots(const FieldSlots&) {}
    FieldSlots& operator=(const FieldSlots&) { return *this; }
};

struct Node {
    NodeType type;
    int line = 0;
    FieldSlots slots;  // of Field, Variable and Chain nodes
    explicit Node(NodeType t, int l) : type(t), line(l) {}
    virtual ~Node() = default;
};
using NodePtr = std::shared_ptr<const Node>;

struct ListNode : Node {
    std::vector<NodePtr> nodes;
    explicit ListNode(int l) : Node(NodeType::List, l) {}
};
using ListPtr = std::shared_ptr<const ListNode>;

struct TextNode : Node {
    std::string text;
    TextNode(int l, std::string t) : Node(NodeType::Text, l), text(std::move(t)) {}
};

struct CommandNode {
    int line = 0;
    std::vector<NodePtr> args;
};

struct PipeNode : Node {
    bool isAssign = false;           // $x = … rather than $x := …
    std::vector<std::string> decls;  // variable names, with the "$"
    std::vector<CommandNode> cmds;
    explicit PipeNode(int l) : Node(NodeType::Pipe, l) {}
};
using PipePtr = std::shared_ptr<const PipeNode>;

struct ActionNode : Node {
    PipePtr pipe;
    std::vector<Esc> escapers;  // filled in the escaped copy
    ActionNode(int l, PipePtr p) : Node(NodeType::Action, l), pipe(std::move(p)) {}
};

struct BranchNode : Node {  // if, range, with
    PipePtr pipe;
    ListPtr list;
    ListPtr elseList;  // may be null
    BranchNode(NodeType t, int l) : Node(t, l) {}
};

struct CompiledEntry;

struct TemplateNode : Node {
    std::string name;
    PipePtr pipe;                           // may be null
    const CompiledEntry* target = nullptr;  // set in the escaped copy
    TemplateNode(int l, std::string n, PipePtr p)
        : Node(NodeType::Template, l), name(std::move(n)), pipe(std::move(p)) {}
};

struct FieldNode : Node {  // .A.B
    std::vector<std::string> idents;
    explicit FieldNode(int l) : Node(NodeType::Field, l) {}
};

struct ChainNode : Node {  // (pipe).A.B, or a literal followed by fields
    NodePtr node;
    std::vector<std::string> fields;
    explicit ChainNode(int l) : Node(NodeType::Chain, l) {}
};

struct IdentifierNode : Node {  // function name
    std::string name;
    Builtin builtin = Builtin::None;
    IdentifierNode(int l, std::string n, Builtin b) : Node(NodeType::Identifier, l), name(std::move(n)), builtin(b) {}
};

struct VariableNode : Node {  // $x.A.B: idents[0] is the variable
    std::vector<std::string> idents;
    explicit VariableNode(int l) : Node(NodeType::Variable, l) {}
};

struct LiteralNode : Node {
    Value value;
    std::string text;  // as written, for error texts
    LiteralNode(int l, Value v, std::string t) : Node(NodeType::Literal, l), value(std::move(v)), text(std::move(t)) {}
};

// One parsed text: the body of the named template and its definitions.
struct ParsedTree {
    std::string name;
    ListPtr root;
};

// Parses text (named `name` in error texts). `known` tells whether a function name exists.
struct ParseResult {
    ListPtr main;
    std::vector<ParsedTree> defs;
};
std::expected<ParseResult, Error> ParseText(std::string_view name, std::string_view text, const FuncMap& funcs);

bool IsEmptyTree(const Node* n);
Builtin LookupBuiltin(std::string_view name);
std::string NodeString(const Node* n);

}  // namespace qrv::platform::tmpl::detail
