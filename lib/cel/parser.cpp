// Lexer and recursive-descent parser of CEL, with macro expansion.
//
// Nesting is bounded (kMaxNestingDepth): every node records the depth of its subtree and the parser
// refuses a tree deeper than the limit, so neither the parser nor the checker and evaluator that
// walk the tree recursively can run out of stack.

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/cel/ast.h"
#include "lib/cel/utf8.h"

namespace torvane::cel {
namespace {

enum class Tok : std::uint8_t {
  kEof,
  kIdent,
  kQuotedIdent,  // a field name in backticks; text holds the name without them
  kInt,     // text holds the digits (decimal or hex), value parsed later to allow -9223372036854775808
  kUint,
  kDouble,
  kString,
  kBytes,
  kTrue,
  kFalse,
  kNull,
  kIn,
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kLBrace,
  kRBrace,
  kDot,
  kComma,
  kColon,
  kQuestion,
  kNot,
  kMinus,
  kPlus,
  kStar,
  kSlash,
  kPercent,
  kLt,
  kLe,
  kGt,
  kGe,
  kEq,
  kNe,
  kAnd,
  kOr,
  kError,
};

struct Token {
  Tok kind = Tok::kEof;
  std::uint32_t pos = 0;
  std::string text;  // identifier, number digits, decoded string/bytes, or error message
  bool hex = false;
};

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsQuotedNameChar(char c) {
  return IsIdentStart(c) || IsDigit(c) || c == '.' || c == '-' || c == '/' || c == ' ';
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int HexVal(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

const char* const kReserved[] = {"as",      "break",   "const",  "continue", "else",
                                 "for",     "function", "if",    "import",   "let",
                                 "loop",    "package", "namespace", "return", "var",
                                 "void",    "while"};

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  Token Next(bool operand_expected) {
    SkipSpace();
    Token t;
    t.pos = static_cast<std::uint32_t>(i_);
    if (i_ >= src_.size()) return t;
    char c = src_[i_];
    // String prefixes: r, R, b, B, b followed by r.
    if (c == 'r' || c == 'R' || c == 'b' || c == 'B') {
      std::size_t j = i_;
      bool bytes = false, raw = false;
      if (src_[j] == 'b' || src_[j] == 'B') {
        bytes = true;
        ++j;
        if (j < src_.size() && (src_[j] == 'r' || src_[j] == 'R')) {
          raw = true;
          ++j;
        }
      } else {
        raw = true;
        ++j;
      }
      if (j < src_.size() && (src_[j] == '"' || src_[j] == '\'')) {
        i_ = j;
        return LexString(t, raw, bytes);
      }
    }
    if (IsIdentStart(c)) {
      std::size_t j = i_;
      while (j < src_.size() && (IsIdentStart(src_[j]) || IsDigit(src_[j]))) ++j;
      t.text = std::string(src_.substr(i_, j - i_));
      i_ = j;
      if (t.text == "true") t.kind = Tok::kTrue;
      else if (t.text == "false") t.kind = Tok::kFalse;
      else if (t.text == "null") t.kind = Tok::kNull;
      else if (t.text == "in") t.kind = Tok::kIn;
      else t.kind = Tok::kIdent;
      return t;
    }
    if (IsDigit(c) || (c == '.' && operand_expected && i_ + 1 < src_.size() && IsDigit(src_[i_ + 1]))) {
      return LexNumber(t);
    }
    if (c == '"' || c == '\'') return LexString(t, false, false);
    if (c == '`') {
      // A field name in backticks: letters, digits and `_ . - /` and spaces, at least one.
      std::size_t j = i_ + 1;
      while (j < src_.size() && IsQuotedNameChar(src_[j])) ++j;
      if (j > i_ + 1 && j < src_.size() && src_[j] == '`') {
        t.kind = Tok::kQuotedIdent;
        t.text = std::string(src_.substr(i_ + 1, j - i_ - 1));
        i_ = j + 1;
        return t;
      }
    }
    auto two = [&](char a, char b) { return c == a && i_ + 1 < src_.size() && src_[i_ + 1] == b; };
    auto op = [&](Tok k, std::size_t n) {
      t.kind = k;
      i_ += n;
      return t;
    };
    if (two('<', '=')) return op(Tok::kLe, 2);
    if (two('>', '=')) return op(Tok::kGe, 2);
    if (two('=', '=')) return op(Tok::kEq, 2);
    if (two('!', '=')) return op(Tok::kNe, 2);
    if (two('&', '&')) return op(Tok::kAnd, 2);
    if (two('|', '|')) return op(Tok::kOr, 2);
    switch (c) {
      case '(': return op(Tok::kLParen, 1);
      case ')': return op(Tok::kRParen, 1);
      case '[': return op(Tok::kLBracket, 1);
      case ']': return op(Tok::kRBracket, 1);
      case '{': return op(Tok::kLBrace, 1);
      case '}': return op(Tok::kRBrace, 1);
      case '.': return op(Tok::kDot, 1);
      case ',': return op(Tok::kComma, 1);
      case ':': return op(Tok::kColon, 1);
      case '?': return op(Tok::kQuestion, 1);
      case '!': return op(Tok::kNot, 1);
      case '-': return op(Tok::kMinus, 1);
      case '+': return op(Tok::kPlus, 1);
      case '*': return op(Tok::kStar, 1);
      case '/': return op(Tok::kSlash, 1);
      case '%': return op(Tok::kPercent, 1);
      case '<': return op(Tok::kLt, 1);
      case '>': return op(Tok::kGt, 1);
      default: break;
    }
    t.kind = Tok::kError;
    unsigned char uc = static_cast<unsigned char>(c);
    if (uc >= 0x20 && uc < 0x7f) {
      t.text = fmt::format("token recognition error at: '{}'", c);
    } else {
      t.text = fmt::format("token recognition error at: byte 0x{:02x}", uc);
    }
    ++i_;
    return t;
  }

 private:
  void SkipSpace() {
    while (i_ < src_.size()) {
      char c = src_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        ++i_;
      } else if (c == '/' && i_ + 1 < src_.size() && src_[i_ + 1] == '/') {
        // Only a line feed ends a comment; a lone carriage return does not.
        while (i_ < src_.size() && src_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }

  Token LexNumber(Token& t) {
    std::size_t start = i_;
    if (src_[i_] == '0' && i_ + 1 < src_.size() && (src_[i_ + 1] == 'x' || src_[i_ + 1] == 'X')) {
      std::size_t j = i_ + 2;
      while (j < src_.size() && IsHex(src_[j])) ++j;
      if (j == i_ + 2) {
        t.kind = Tok::kError;
        t.text = "invalid hexadecimal literal";
        i_ = j;
        return t;
      }
      t.text = std::string(src_.substr(i_ + 2, j - i_ - 2));
      t.hex = true;
      i_ = j;
      t.kind = Tok::kInt;
      if (i_ < src_.size() && (src_[i_] == 'u' || src_[i_] == 'U')) {
        ++i_;
        t.kind = Tok::kUint;
      }
      return t;
    }
    std::size_t j = i_;
    while (j < src_.size() && IsDigit(src_[j])) ++j;
    bool is_double = false;
    if (j < src_.size() && src_[j] == '.' && j + 1 < src_.size() && IsDigit(src_[j + 1])) {
      is_double = true;
      ++j;
      while (j < src_.size() && IsDigit(src_[j])) ++j;
    }
    if (j < src_.size() && (src_[j] == 'e' || src_[j] == 'E')) {
      std::size_t k = j + 1;
      if (k < src_.size() && (src_[k] == '+' || src_[k] == '-')) ++k;
      if (k < src_.size() && IsDigit(src_[k])) {
        while (k < src_.size() && IsDigit(src_[k])) ++k;
        j = k;
        is_double = true;
      }
    }
    t.text = std::string(src_.substr(start, j - start));
    i_ = j;
    if (is_double) {
      t.kind = Tok::kDouble;
      return t;
    }
    t.kind = Tok::kInt;
    if (i_ < src_.size() && (src_[i_] == 'u' || src_[i_] == 'U')) {
      ++i_;
      t.kind = Tok::kUint;
    }
    return t;
  }

  Token Fail(Token& t, std::string msg) {
    t.kind = Tok::kError;
    t.text = std::move(msg);
    return t;
  }

  Token LexString(Token& t, bool raw, bool bytes) {
    char q = src_[i_];
    bool triple = i_ + 2 < src_.size() && src_[i_ + 1] == q && src_[i_ + 2] == q;
    i_ += triple ? 3 : 1;
    std::string out;
    while (true) {
      if (i_ >= src_.size()) return Fail(t, "unterminated string literal");
      char c = src_[i_];
      if (triple) {
        if (c == q && i_ + 2 < src_.size() && src_[i_ + 1] == q && src_[i_ + 2] == q) {
          i_ += 3;
          break;
        }
      } else {
        if (c == q) {
          ++i_;
          break;
        }
        if (c == '\n' || c == '\r') return Fail(t, "unterminated string literal");
      }
      if (c != '\\' || raw) {
        out += c;
        ++i_;
        continue;
      }
      // Escape sequence.
      if (i_ + 1 >= src_.size()) return Fail(t, "unterminated string literal");
      char e = src_[i_ + 1];
      i_ += 2;
      switch (e) {
        case 'a': out += '\a'; continue;
        case 'b': out += '\b'; continue;
        case 'f': out += '\f'; continue;
        case 'n': out += '\n'; continue;
        case 'r': out += '\r'; continue;
        case 't': out += '\t'; continue;
        case 'v': out += '\v'; continue;
        case '\\': out += '\\'; continue;
        case '?': out += '?'; continue;
        case '"': out += '"'; continue;
        case '\'': out += '\''; continue;
        case '`': out += '`'; continue;
        default: break;
      }
      std::uint32_t cp = 0;
      if (e == 'x' || e == 'X' || e == 'u' || e == 'U') {
        int n = (e == 'x' || e == 'X') ? 2 : (e == 'u' ? 4 : 8);
        if (i_ + n > src_.size()) return Fail(t, "invalid escape sequence");
        for (int k = 0; k < n; ++k) {
          char h = src_[i_ + k];
          if (!IsHex(h)) return Fail(t, "invalid escape sequence");
          cp = cp * 16 + static_cast<std::uint32_t>(HexVal(h));
        }
        i_ += n;
        // In bytes, \x is one octet; \u and \U add the code point's UTF-8 encoding.
        if (bytes && (e == 'x' || e == 'X')) {
          out += static_cast<char>(cp);
          continue;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
          return Fail(t, "invalid unicode code point in escape sequence");
        utf8::Append(out, cp);
        continue;
      }
      if (e >= '0' && e <= '3') {
        if (i_ + 2 > src_.size() || src_[i_] < '0' || src_[i_] > '7' || src_[i_ + 1] < '0' ||
            src_[i_ + 1] > '7')
          return Fail(t, "invalid escape sequence");
        cp = static_cast<std::uint32_t>((e - '0') * 64 + (src_[i_] - '0') * 8 + (src_[i_ + 1] - '0'));
        i_ += 2;
        if (bytes) {
          out += static_cast<char>(cp);
        } else {
          utf8::Append(out, cp);
        }
        continue;
      }
      return Fail(t, fmt::format("invalid escape sequence '\\{}'", e));
    }
    if (!bytes && !base::ValidUTF8(out)) return Fail(t, "invalid UTF-8 in string literal");
    t.kind = bytes ? Tok::kBytes : Tok::kString;
    t.text = std::move(out);
    return t;
  }

  std::string_view src_;
  std::size_t i_ = 0;
};

// Depth of a node's subtree, tracked beside the tree while parsing.
struct Node {
  ExprPtr e;
  int depth = 1;
};

class Parser {
 public:
  explicit Parser(std::string_view src) : lex_(src) { Advance(); }

  std::expected<ExprPtr, std::vector<ParseIssue>> Run() {
    Node n = ParseExpr();
    if (issues_.empty() && tok_.kind != Tok::kEof) Error(tok_.pos, UnexpectedText());
    if (!issues_.empty()) return std::unexpected(std::move(issues_));
    return std::move(n.e);
  }

 private:
  // Bails out of the parse once the first error is recorded: later errors would mostly echo it.
  bool failed() const { return !issues_.empty(); }

  void Error(std::uint32_t pos, std::string msg) {
    if (issues_.empty()) issues_.push_back({pos, std::move(msg)});
  }

  std::string UnexpectedText() const {
    switch (tok_.kind) {
      case Tok::kEof: return "unexpected end of expression";
      case Tok::kError: return tok_.text;
      default: return fmt::format("syntax error: unexpected {}", Describe(tok_));
    }
  }

  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Tok::kIdent: return fmt::format("identifier '{}'", t.text);
      case Tok::kQuotedIdent: return fmt::format("quoted name '`{}`'", t.text);
      case Tok::kInt:
      case Tok::kUint:
      case Tok::kDouble: return "number";
      case Tok::kString: return "string";
      case Tok::kBytes: return "bytes";
      case Tok::kTrue: return "'true'";
      case Tok::kFalse: return "'false'";
      case Tok::kNull: return "'null'";
      case Tok::kIn: return "'in'";
      case Tok::kLParen: return "'('";
      case Tok::kRParen: return "')'";
      case Tok::kLBracket: return "'['";
      case Tok::kRBracket: return "']'";
      case Tok::kLBrace: return "'{'";
      case Tok::kRBrace: return "'}'";
      case Tok::kDot: return "'.'";
      case Tok::kComma: return "','";
      case Tok::kColon: return "':'";
      case Tok::kQuestion: return "'?'";
      case Tok::kNot: return "'!'";
      case Tok::kMinus: return "'-'";
      case Tok::kPlus: return "'+'";
      case Tok::kStar: return "'*'";
      case Tok::kSlash: return "'/'";
      case Tok::kPercent: return "'%'";
      case Tok::kLt: return "'<'";
      case Tok::kLe: return "'<='";
      case Tok::kGt: return "'>'";
      case Tok::kGe: return "'>='";
      case Tok::kEq: return "'=='";
      case Tok::kNe: return "'!='";
      case Tok::kAnd: return "'&&'";
      case Tok::kOr: return "'||'";
      default: return "token";
    }
  }

  void Advance() {
    prev_kind_ = tok_.kind;
    bool operand_expected = !(prev_kind_ == Tok::kIdent || prev_kind_ == Tok::kQuotedIdent ||
                              prev_kind_ == Tok::kInt ||
                              prev_kind_ == Tok::kUint || prev_kind_ == Tok::kDouble ||
                              prev_kind_ == Tok::kString || prev_kind_ == Tok::kBytes ||
                              prev_kind_ == Tok::kTrue || prev_kind_ == Tok::kFalse ||
                              prev_kind_ == Tok::kNull || prev_kind_ == Tok::kRParen ||
                              prev_kind_ == Tok::kRBracket || prev_kind_ == Tok::kRBrace);
    tok_ = lex_.Next(operand_expected);
  }

  bool Accept(Tok k) {
    if (tok_.kind != k) return false;
    Advance();
    return true;
  }

  bool Expect(Tok k, const char* what) {
    if (tok_.kind == k) {
      Advance();
      return true;
    }
    if (tok_.kind == Tok::kError) {
      Error(tok_.pos, tok_.text);
    } else {
      Error(tok_.pos, fmt::format("syntax error: expected {}, found {}", what,
                                  tok_.kind == Tok::kEof ? "end of expression" : Describe(tok_)));
    }
    return false;
  }

  Node Checked(Node n) {
    if (n.depth > kMaxNestingDepth && !failed()) {
      Error(n.e ? n.e->pos : tok_.pos,
            fmt::format("expression nested too deeply (more than {} levels)", kMaxNestingDepth));
    }
    return n;
  }

  static ExprPtr NewExpr(ExprKind k, std::uint32_t pos) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->pos = pos;
    return e;
  }

  Node Call(Op op, const char* name, std::uint32_t pos, std::vector<Node> args) {
    auto e = NewExpr(ExprKind::kCall, pos);
    e->op = op;
    e->name = name;
    int depth = 0;
    for (auto& a : args) {
      depth = std::max(depth, a.depth);
      e->args.push_back(std::move(a.e));
    }
    return Checked({std::move(e), depth + 1});
  }

  // Expr = ConditionalOr ["?" ConditionalOr ":" Expr]
  Node ParseExpr() {
    if (++nesting_ > kMaxNestingDepth) {
      Error(tok_.pos, fmt::format("expression nested too deeply (more than {} levels)", kMaxNestingDepth));
      --nesting_;
      return {NewExpr(ExprKind::kConst, tok_.pos), 1};
    }
    Node cond = ParseOr();
    if (!failed() && tok_.kind == Tok::kQuestion) {
      std::uint32_t pos = tok_.pos;
      Advance();
      Node a = ParseOr();
      if (!failed()) Expect(Tok::kColon, "':'");
      Node b = failed() ? Node{NewExpr(ExprKind::kConst, pos), 1} : ParseExpr();
      std::vector<Node> args;
      args.push_back(std::move(cond));
      args.push_back(std::move(a));
      args.push_back(std::move(b));
      cond = Call(Op::kCond, "_?_:_", pos, std::move(args));
    }
    --nesting_;
    return cond;
  }

  Node ParseOr() {
    Node left = ParseAnd();
    while (!failed() && tok_.kind == Tok::kOr) {
      std::uint32_t pos = tok_.pos;
      Advance();
      Node right = ParseAnd();
      std::vector<Node> args;
      args.push_back(std::move(left));
      args.push_back(std::move(right));
      left = Call(Op::kOr, "_||_", pos, std::move(args));
    }
    return left;
  }

  Node ParseAnd() {
    Node left = ParseRelation();
    while (!failed() && tok_.kind == Tok::kAnd) {
      std::uint32_t pos = tok_.pos;
      Advance();
      Node right = ParseRelation();
      std::vector<Node> args;
      args.push_back(std::move(left));
      args.push_back(std::move(right));
      left = Call(Op::kAnd, "_&&_", pos, std::move(args));
    }
    return left;
  }

  Node ParseRelation() {
    Node left = ParseAddition();
    while (!failed()) {
      Op op;
      const char* name;
      switch (tok_.kind) {
        case Tok::kLt: op = Op::kLt; name = "_<_"; break;
        case Tok::kLe: op = Op::kLe; name = "_<=_"; break;
        case Tok::kGt: op = Op::kGt; name = "_>_"; break;
        case Tok::kGe: op = Op::kGe; name = "_>=_"; break;
        case Tok::kEq: op = Op::kEq; name = "_==_"; break;
        case Tok::kNe: op = Op::kNe; name = "_!=_"; break;
        case Tok::kIn: op = Op::kIn; name = "@in"; break;
        default: return left;
      }
      std::uint32_t pos = tok_.pos;
      Advance();
      Node right = ParseAddition();
      std::vector<Node> args;
      args.push_back(std::move(left));
      args.push_back(std::move(right));
      left = Call(op, name, pos, std::move(args));
    }
    return left;
  }

  Node ParseAddition() {
    Node left = ParseMultiplication();
    while (!failed() && (tok_.kind == Tok::kPlus || tok_.kind == Tok::kMinus)) {
      bool plus = tok_.kind == Tok::kPlus;
      std::uint32_t pos = tok_.pos;
      Advance();
      Node right = ParseMultiplication();
      std::vector<Node> args;
      args.push_back(std::move(left));
      args.push_back(std::move(right));
      left = Call(plus ? Op::kAdd : Op::kSub, plus ? "_+_" : "_-_", pos, std::move(args));
    }
    return left;
  }

  Node ParseMultiplication() {
    Node left = ParseUnary();
    while (!failed() &&
           (tok_.kind == Tok::kStar || tok_.kind == Tok::kSlash || tok_.kind == Tok::kPercent)) {
      Tok k = tok_.kind;
      std::uint32_t pos = tok_.pos;
      Advance();
      Node right = ParseUnary();
      std::vector<Node> args;
      args.push_back(std::move(left));
      args.push_back(std::move(right));
      if (k == Tok::kStar) left = Call(Op::kMul, "_*_", pos, std::move(args));
      else if (k == Tok::kSlash) left = Call(Op::kDiv, "_/_", pos, std::move(args));
      else left = Call(Op::kMod, "_%_", pos, std::move(args));
    }
    return left;
  }

  Node ParseUnary() {
    if (tok_.kind == Tok::kNot) {
      std::uint32_t pos = tok_.pos;
      Advance();
      Node operand = Nested([&] { return ParseUnary(); });
      std::vector<Node> args;
      args.push_back(std::move(operand));
      return Call(Op::kNot, "!_", pos, std::move(args));
    }
    if (tok_.kind == Tok::kMinus) {
      std::uint32_t pos = tok_.pos;
      Advance();
      // A negated integer literal is one literal, so that the most negative int can be written.
      if (tok_.kind == Tok::kInt) {
        Token num = tok_;
        Advance();
        if (tok_.kind == Tok::kDot || tok_.kind == Tok::kLBracket) {
          // `-1.f()` negates the member expression, not the literal.
          auto lit = NewExpr(ExprKind::kConst, num.pos);
          auto pv = ParseInt(num, false);
          if (pv) lit->constant = Value::Int(*pv);
          std::vector<Node> args;
          args.push_back(ParseMemberSuffix({std::move(lit), 1}));
          return Call(Op::kNeg, "-_", pos, std::move(args));
        }
        auto v = ParseInt(num, true);
        if (!v) return {NewExpr(ExprKind::kConst, pos), 1};
        auto e = NewExpr(ExprKind::kConst, pos);
        e->constant = Value::Int(*v);
        return ParseMemberSuffix({std::move(e), 1});
      }
      Node operand = Nested([&] { return ParseUnary(); });
      std::vector<Node> args;
      args.push_back(std::move(operand));
      return Call(Op::kNeg, "-_", pos, std::move(args));
    }
    return ParseMember();
  }

  template <typename F>
  Node Nested(F f) {
    if (++nesting_ > kMaxNestingDepth) {
      Error(tok_.pos, fmt::format("expression nested too deeply (more than {} levels)", kMaxNestingDepth));
      --nesting_;
      return {NewExpr(ExprKind::kConst, tok_.pos), 1};
    }
    Node n = f();
    --nesting_;
    return n;
  }

  std::optional<std::int64_t> ParseInt(const Token& t, bool negative) {
    std::uint64_t u = 0;
    auto res = std::from_chars(t.text.data(), t.text.data() + t.text.size(), u, t.hex ? 16 : 10);
    if (res.ec != std::errc() || res.ptr != t.text.data() + t.text.size()) {
      Error(t.pos, "invalid int literal");
      return std::nullopt;
    }
    if (negative) {
      if (u > 9223372036854775808ULL) {
        Error(t.pos, "invalid int literal");
        return std::nullopt;
      }
      return static_cast<std::int64_t>(0 - u);
    }
    if (u > 9223372036854775807ULL) {
      Error(t.pos, "invalid int literal");
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }

  Node ParseMember() { return ParseMemberSuffix(ParsePrimary()); }

  Node ParseMemberSuffix(Node n) {
    while (!failed()) {
      if (tok_.kind == Tok::kDot) {
        std::uint32_t pos = tok_.pos;
        Advance();
        if (tok_.kind != Tok::kIdent && tok_.kind != Tok::kQuotedIdent) {
          Expect(Tok::kIdent, "a field or method name");
          return n;
        }
        // Reserved words are refused only as bare identifiers: as field and method names they
        // stay usable, so that `object.metadata.namespace` reads a Kubernetes object. A name in
        // backticks (a label key such as app.kubernetes.io/name) is always a field, never a
        // method.
        std::string name = tok_.text;
        std::uint32_t name_pos = tok_.pos;
        bool quoted = tok_.kind == Tok::kQuotedIdent;
        Advance();
        if (!quoted && tok_.kind == Tok::kLParen) {
          Advance();
          auto args = ParseArgs(Tok::kRParen, "')'");
          if (failed()) return n;
          n = ReceiverCall(std::move(n), std::move(name), name_pos, std::move(args));
        } else {
          auto e = NewExpr(ExprKind::kSelect, pos);
          e->name = std::move(name);
          e->quoted = quoted;
          int depth = n.depth + 1;
          e->target = std::move(n.e);
          n = Checked({std::move(e), depth});
        }
      } else if (tok_.kind == Tok::kLBracket) {
        std::uint32_t pos = tok_.pos;
        Advance();
        Node index = Nested([&] { return ParseExpr(); });
        if (failed() || !Expect(Tok::kRBracket, "']'")) return n;
        std::vector<Node> args;
        args.push_back(std::move(n));
        args.push_back(std::move(index));
        n = Call(Op::kIndex, "_[_]", pos, std::move(args));
      } else if (tok_.kind == Tok::kLBrace && IsQualifiedName(*n.e)) {
        n = ParseStruct(std::move(n));
      } else {
        return n;
      }
    }
    return n;
  }

  static bool IsQualifiedName(const Expr& e) {
    if (e.kind == ExprKind::kIdent) return true;
    return e.kind == ExprKind::kSelect && !e.test_only && !e.quoted && IsQualifiedName(*e.target);
  }

  static std::string QualifiedName(const Expr& e) {
    if (e.kind == ExprKind::kIdent) return e.name;
    return QualifiedName(*e.target) + "." + e.name;
  }

  Node ParseStruct(Node type_name) {
    std::uint32_t pos = tok_.pos;
    Advance();  // {
    auto e = NewExpr(ExprKind::kStruct, pos);
    e->name = QualifiedName(*type_name.e);
    int depth = 0;
    while (!failed() && tok_.kind != Tok::kRBrace) {
      if (tok_.kind != Tok::kIdent && tok_.kind != Tok::kQuotedIdent) {
        Expect(Tok::kIdent, "a field name");
        break;
      }
      auto field = NewExpr(ExprKind::kConst, tok_.pos);
      field->constant = Value::String(tok_.text);
      Advance();
      if (!Expect(Tok::kColon, "':'")) break;
      Node v = Nested([&] { return ParseExpr(); });
      depth = std::max(depth, v.depth);
      e->args.push_back(std::move(field));
      e->args.push_back(std::move(v.e));
      if (!Accept(Tok::kComma)) break;
    }
    if (!failed()) Expect(Tok::kRBrace, "'}'");
    return Checked({std::move(e), depth + 1});
  }

  // Arguments of a call, or elements of a list literal (which may end in a comma).
  std::vector<Node> ParseArgs(Tok close, const char* close_text) {
    std::vector<Node> args;
    if (Accept(close)) return args;
    while (!failed()) {
      args.push_back(Nested([&] { return ParseExpr(); }));
      if (failed()) break;
      if (Accept(Tok::kComma)) {
        if (close == Tok::kRBracket && Accept(close)) break;
        continue;
      }
      Expect(close, close_text);
      break;
    }
    return args;
  }

  bool CheckIdent(const std::string& name, std::uint32_t pos) {
    for (const char* r : kReserved) {
      if (name == r) {
        Error(pos, fmt::format("reserved identifier: {}", name));
        return false;
      }
    }
    return true;
  }

  Node ReceiverCall(Node target, std::string name, std::uint32_t pos, std::vector<Node> args) {
    // Macros over a range.
    std::optional<MacroKind> macro;
    if ((name == "all" || name == "exists" || name == "exists_one" || name == "filter") &&
        args.size() == 2) {
      macro = name == "all"          ? MacroKind::kAll
              : name == "exists"     ? MacroKind::kExists
              : name == "exists_one" ? MacroKind::kExistsOne
                                     : MacroKind::kFilter;
    } else if (name == "map" && args.size() == 2) {
      macro = MacroKind::kMap;
    } else if (name == "map" && args.size() == 3) {
      macro = MacroKind::kMapFilter;
    }
    if (macro) {
      if (args[0].e->kind != ExprKind::kIdent) {
        Error(args[0].e->pos, fmt::format("{}() variable name must be a simple identifier", name));
        return target;
      }
      auto e = NewExpr(ExprKind::kComprehension, pos);
      e->macro = *macro;
      e->name = args[0].e->name;
      int depth = target.depth;
      e->target = std::move(target.e);
      for (std::size_t i = 1; i < args.size(); ++i) {
        depth = std::max(depth, args[i].depth);
        e->args.push_back(std::move(args[i].e));
      }
      return Checked({std::move(e), depth + 1});
    }
    auto e = NewExpr(ExprKind::kCall, pos);
    e->name = std::move(name);
    int depth = target.depth;
    e->target = std::move(target.e);
    for (auto& a : args) {
      depth = std::max(depth, a.depth);
      e->args.push_back(std::move(a.e));
    }
    return Checked({std::move(e), depth + 1});
  }

  Node ParsePrimary() {
    Token t = tok_;
    switch (t.kind) {
      case Tok::kInt: {
        Advance();
        auto e = NewExpr(ExprKind::kConst, t.pos);
        auto v = ParseInt(t, false);
        if (v) e->constant = Value::Int(*v);
        return {std::move(e), 1};
      }
      case Tok::kUint: {
        Advance();
        auto e = NewExpr(ExprKind::kConst, t.pos);
        std::uint64_t u = 0;
        auto res = std::from_chars(t.text.data(), t.text.data() + t.text.size(), u, t.hex ? 16 : 10);
        if (res.ec != std::errc() || res.ptr != t.text.data() + t.text.size()) {
          Error(t.pos, "invalid uint literal");
        }
        e->constant = Value::Uint(u);
        return {std::move(e), 1};
      }
      case Tok::kDouble: {
        Advance();
        auto e = NewExpr(ExprKind::kConst, t.pos);
        double d = 0;
        auto res = std::from_chars(t.text.data(), t.text.data() + t.text.size(), d);
        if (res.ec == std::errc::result_out_of_range) {
          // Out of range literals round to infinity or zero like strtod does.
          d = std::strtod(t.text.c_str(), nullptr);
        } else if (res.ec != std::errc()) {
          Error(t.pos, "invalid double literal");
        }
        e->constant = Value::Double(d);
        return {std::move(e), 1};
      }
      case Tok::kString:
      case Tok::kBytes: {
        Advance();
        auto e = NewExpr(ExprKind::kConst, t.pos);
        e->constant = t.kind == Tok::kString ? Value::String(std::move(t.text)) : Value::Bytes(std::move(t.text));
        return {std::move(e), 1};
      }
      case Tok::kTrue:
      case Tok::kFalse: {
        Advance();
        auto e = NewExpr(ExprKind::kConst, t.pos);
        e->constant = Value::Bool(t.kind == Tok::kTrue);
        return {std::move(e), 1};
      }
      case Tok::kNull: {
        Advance();
        return {NewExpr(ExprKind::kConst, t.pos), 1};
      }
      case Tok::kDot:
      case Tok::kIdent: {
        bool root = false;
        if (t.kind == Tok::kDot) {
          root = true;
          Advance();
          if (tok_.kind != Tok::kIdent) {
            Expect(Tok::kIdent, "an identifier");
            return {NewExpr(ExprKind::kConst, t.pos), 1};
          }
          t = tok_;
        }
        if (!CheckIdent(t.text, t.pos)) return {NewExpr(ExprKind::kConst, t.pos), 1};
        Advance();
        std::string name = root ? "." + t.text : t.text;
        if (tok_.kind == Tok::kLParen) {
          Advance();
          auto args = ParseArgs(Tok::kRParen, "')'");
          if (failed()) return {NewExpr(ExprKind::kConst, t.pos), 1};
          return GlobalCall(std::move(name), t.pos, std::move(args));
        }
        auto e = NewExpr(ExprKind::kIdent, t.pos);
        e->name = std::move(name);
        return {std::move(e), 1};
      }
      case Tok::kLParen: {
        Advance();
        Node n = Nested([&] { return ParseExpr(); });
        if (!failed()) Expect(Tok::kRParen, "')'");
        if (n.e) n.e->parenthesized = true;
        return n;
      }
      case Tok::kLBracket: {
        Advance();
        auto items = ParseArgs(Tok::kRBracket, "']'");
        auto e = NewExpr(ExprKind::kList, t.pos);
        int depth = 0;
        for (auto& a : items) {
          depth = std::max(depth, a.depth);
          e->args.push_back(std::move(a.e));
        }
        return Checked({std::move(e), depth + 1});
      }
      case Tok::kLBrace: {
        Advance();
        auto e = NewExpr(ExprKind::kMap, t.pos);
        int depth = 0;
        while (!failed() && tok_.kind != Tok::kRBrace) {
          Node k = Nested([&] { return ParseExpr(); });
          if (failed() || !Expect(Tok::kColon, "':'")) break;
          Node v = Nested([&] { return ParseExpr(); });
          if (failed()) break;
          depth = std::max({depth, k.depth, v.depth});
          e->args.push_back(std::move(k.e));
          e->args.push_back(std::move(v.e));
          if (!Accept(Tok::kComma)) break;
        }
        if (!failed()) Expect(Tok::kRBrace, "'}'");
        return Checked({std::move(e), depth + 1});
      }
      case Tok::kError:
        Error(t.pos, t.text);
        return {NewExpr(ExprKind::kConst, t.pos), 1};
      default:
        Error(t.pos, UnexpectedText());
        return {NewExpr(ExprKind::kConst, t.pos), 1};
    }
  }

  Node GlobalCall(std::string name, std::uint32_t pos, std::vector<Node> args) {
    if (name == "has") {
      if (args.size() != 1 || args[0].e->kind != ExprKind::kSelect || args[0].e->test_only) {
        Error(pos, "invalid argument to has() macro");
        return {NewExpr(ExprKind::kConst, pos), 1};
      }
      args[0].e->test_only = true;
      return std::move(args[0]);
    }
    auto e = NewExpr(ExprKind::kCall, pos);
    e->name = std::move(name);
    int depth = 0;
    for (auto& a : args) {
      depth = std::max(depth, a.depth);
      e->args.push_back(std::move(a.e));
    }
    return Checked({std::move(e), depth + 1});
  }

  Lexer lex_;
  Token tok_;
  Tok prev_kind_ = Tok::kEof;
  int nesting_ = 0;
  std::vector<ParseIssue> issues_;
};

}  // namespace

std::expected<ExprPtr, std::vector<ParseIssue>> Parse(std::string_view source) {
  if (source.size() > kMaxExpressionBytes) {
    return std::unexpected(std::vector<ParseIssue>{
        {0, fmt::format("expression too long ({} bytes, limit {})", source.size(), kMaxExpressionBytes)}});
  }
  return Parser(source).Run();
}

std::string FormatIssues(std::string_view source, const std::vector<ParseIssue>& issues) {
  std::string out;
  for (const auto& issue : issues) {
    std::size_t pos = std::min<std::size_t>(issue.pos, source.size());
    std::size_t line_start = 0;
    int line = 1;
    for (std::size_t i = 0; i < pos; ++i) {
      if (source[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    std::size_t line_end = source.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = source.size();
    // Columns count code points, not bytes.
    int col = 0;
    for (std::size_t i = line_start; i < pos; ++i) {
      if ((static_cast<unsigned char>(source[i]) & 0xC0) != 0x80) ++col;
    }
    if (!out.empty()) out += '\n';
    out += fmt::format("ERROR: <input>:{}:{}: {}", line, col + 1, issue.message);
    out += "\n | ";
    out += source.substr(line_start, line_end - line_start);
    out += "\n | ";
    out.append(static_cast<std::size_t>(col), '.');
    out += '^';
  }
  return out;
}

}  // namespace torvane::cel
